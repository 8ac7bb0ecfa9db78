// SPDX-License-Identifier: MIT
// The tracer's points, for the files of the tracer that wrap a call: a line
// said, a thread held before its move, a synchronisation object numbered.
#pragma once

#include "watch.h"

namespace trio::points {

// Whether this thread is one the tracer follows.
bool traced();

// The thread's number in the lines (events.h).
int who();

// Whether one thread moves at a time: triowatch chooses every move.
bool holding();

// Whether no other thread the tracer follows is alive: a thread alone
// waits on none of them.
bool alone();

// A done line, in the order the moves took effect.
void done(char kind, int arg, long long value = 0);

// Before a move: held until triowatch lets this thread go. A free run only
// says where a thread may wait, so that a deadlock can be seen.
void point(char kind, int arg, long long value = 0);

// The number of a synchronisation object, the same for every kind, said
// with its type (events::Object) at its first use or when declared again,
// as by its init; 0 past as many as the tracer numbers.
int number_of(const volatile void *object, int type, bool declare = false);

// Where a pthread object's bytes can be used (watch.h).
template <typename T> T *usable(T *object) {
    const auto *bytes = const_cast<const void *>(static_cast<const volatile void *>(object));
    return static_cast<T *>(watch::view_of(bytes));
}

// The argument a creation made next by this thread hands on, when it is
// not the one pthread_create is given (thrd_create's, wrapped).
void hand_on(const void *arg);

// What the tracer does not follow, said: a fork, from its parent's handler;
// a raw syscall that clones or forks.
void forked();
void unfollowed_call(long number);

// What wraps the synchronisation calls finds their definitions before any
// thread exists.
void configure_sync();

} // namespace trio::points
