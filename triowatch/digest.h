// SPDX-License-Identifier: MIT
// A file's digest, for a report to name the very program it ran.
#pragma once

#include <string>

namespace trio {

// The SHA-256 of the file, in hex, by OpenSSL; "" when the file cannot be
// read.
std::string sha256_of(const std::string &path);

} // namespace trio
