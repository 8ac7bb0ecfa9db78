// SPDX-License-Identifier: MIT
// The calls that hand the kernel a buffer on a protected page, made whole
// through a bounce. Part of the tracer.
#pragma once

#include <cstddef>
#include <cstdio>

namespace trio::buffers {

using FileCall = std::size_t (*)(const void *, std::size_t, std::size_t, FILE *);

// write_file(data, size, count, stream), with data bounced when a byte of it
// lies on a protected page: stdio writes a large request straight from it.
std::size_t fwrite(FileCall write_file, const void *data, std::size_t size, std::size_t count,
                   FILE *stream);

} // namespace trio::buffers
