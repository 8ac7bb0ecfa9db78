// SPDX-License-Identifier: MIT
// The record watched by the processor's debug registers: each thread has a
// read-write watchpoint on every field of the record for it, and hears of
// each store and read right after the instruction that made it. On some
// virtual machines they are accepted and never fire, which the probe tells
// before they are relied on. Part of the tracer.
#pragma once

#include "watch.h"

#include <signal.h>
#include <sys/ucontext.h>

#include <cstdint>

namespace trio::hardware {

// The probe's answer: one watchpoint of the kind the record's use, on a
// variable of the tracer's own, stored to and read.
struct Probe {
    enum Answer { Fires, Silent, Refused } answer = Refused;
    int error = 0; // when refused
};
Probe probe();

// Once, before any run is forked: finds the program's instructions that
// name the record, whose every store and read is then said with the value
// the instruction moved, though another thread stored since.
void prepare(std::uintptr_t record, int count);

// Watches count 4-byte fields at record from this thread on; 0 or the errno
// of the refusal.
int watch(std::uintptr_t record, int count, watch::Access on_access, watch::Done on_done);

// Each thread watches for itself; 0 or the errno of the refusal.
int start_thread();
void end_thread();

// From the trap handler: true when the trap was a watchpoint's.
bool on_trap(const siginfo_t *info, ucontext_t *context);

} // namespace trio::hardware
