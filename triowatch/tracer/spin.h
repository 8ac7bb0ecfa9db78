// SPDX-License-Identifier: MIT
// Where a thread waits unseen, in a held run, made a point (spin.cpp). Part
// of the tracer.
#pragma once

#include <signal.h>

#include <cstdint>

namespace trio::spin {

// The signal of a thread's timer of its own time: asked of the C library
// when needed, since the constructor that needs it may run first.
inline int timer_signal() { return SIGRTMAX - 1; }

// Before any thread: the program's own code found, and, when triowatch holds
// the threads, the timer's handler set.
void configure(bool holding);

// Each traced thread's timer, made as it starts and deleted as it ends.
void start_thread();
void end_thread();

// Where the tracer runs an instruction of the program's for it (page
// protection's fault), at: the spin point, if the time ran out meanwhile
// and the instruction is the program's own, which holds no lock of a
// library's.
void at_safe_place(std::uintptr_t at);

// At a point, held: the timer stopped; let go: started again.
void held();
void let_go();

// The system call itself, for the tracer's own futex waits.
long real_call(long number, long a, long b, long c, long d, long e, long f);

} // namespace trio::spin
