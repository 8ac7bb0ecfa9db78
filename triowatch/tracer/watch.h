// SPDX-License-Identifier: MIT
// Watching the record, and the program's own variables, from inside the
// program: each store to them and each read of them is heard right after the instruction that made
// it, in the thread that made it, by the processor's watchpoints where they fire and by page
// protection elsewhere. Part of the tracer.
#pragma once

#include <cstdint>

namespace trio::watch {

// Called in the thread that made the access, in a signal handler, with the
// line to say (events.h): a store to or a read of field arg, 1 to 4, or a
// variable's, with the value it holds after the access or held before it.
// One instruction may touch several: each is said, then once done. How it
// was made: by an atomic instruction or to a place of an atomic type, and by
// the instruction at pc, its link-time address in the program (0 unknown).
struct Made {
    bool atomic = false;
    std::uint64_t pc = 0;
    std::uint32_t size = 0; // the bytes it touched from the place, 0 unknown
};
using Access = void (*)(char kind, int arg, long long value, Made made);
using Done = void (*)();
// A line for triowatch, of a kind that says how the record is watched, or
// why it is not (events.h); who is 0 but for a probe's time.
using Say = void (*)(char kind, int who, int arg);

// Once, before any run is forked from the program: what configure needs
// that every run has the same, from the same arguments.
void prepare(const char *record, const char *asked);

// From the record's place ("<link-time address in hex>:<size>", or null)
// and the way asked for ("hardware", "pages", "doctor", or anything else
// for the way that works here): probes, chooses, starts, and says so.
void configure(const char *record, const char *asked, Access on_access, Done on_done, Say say);

// Each thread watches for itself: 0, or the errno of a refusal.
int start_thread();
void end_thread();

// Where a pthread object's bytes can be used: a mutex on the protected
// pages is locked through their second view, since the kernel cannot wait
// on a word it may not read.
void *view_of(const void *object);

// In a forked child: nothing watched, the memory its own again.
void forget();

// At exit, after its last point: the memory ordinary again, for what reads
// all of it then (a leak checker).
void stop();

} // namespace trio::watch
