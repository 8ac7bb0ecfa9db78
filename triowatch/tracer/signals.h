// SPDX-License-Identifier: MIT
// The tracer's SIGSEGV and SIGTRAP handlers, in front of the program's own:
// a fault or a trap of the watching's is taken there, any other is passed
// to the handler the program set, or ends the process as the default
// would. Part of the tracer.
#pragma once

#include <signal.h>
#include <sys/ucontext.h>

namespace trio::signals {

// true when the fault or trap was the watching's.
using Handler = bool (*)(const siginfo_t *info, ucontext_t *context);

// Installs the tracer's handlers in front of whatever the program had;
// 0 or the errno.
int install(Handler on_fault, Handler on_trap);

// Whether the program's own action for signal is kept here rather than
// installed: while the tracer's handlers stand.
bool keeps(int signal);

// sigaction for the program, for a signal that is kept: its action is
// recorded and given back, and the tracer's stays in place.
void program_action(int signal, const struct sigaction *action, struct sigaction *old);

// Takes the two signals out of a mask the program asks for: blocked, the
// fault of an access to the record would end the process.
void unmasked(sigset_t *set);

// In a forked child that watches nothing: the program's own handlers back.
void restore();

} // namespace trio::signals
