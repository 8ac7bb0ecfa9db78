// SPDX-License-Identifier: MIT
// The record's watchpoints, from inside the program: each thread has the
// processor watch every field of the record for it, and hears of each store
// and read right after the instruction that made it. Part of the tracer.
#pragma once

#include <cstdint>

namespace trio::watch {

// Called in the thread that made the access, in a signal handler: field is
// 1 to 4, value what the field holds after the access. One instruction may
// touch several fields: each is said, then once done.
using Access = void (*)(bool store, int field, std::int32_t value);
using Done = void (*)();

// From the record's place ("<link-time address in hex>:<size>"): 0 when
// watching, -1 when there is nothing to watch, else the errno of the refusal.
int configure(const char *record, Access on_access, Done on_done);

// Each thread watches for itself; 0 or the errno of the refusal.
int start_thread();
void end_thread();

} // namespace trio::watch
