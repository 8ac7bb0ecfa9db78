// SPDX-License-Identifier: MIT
// The record watched through page protection, with no debug register: every
// access to the pages that hold it faults, and the fault says which bytes
// and the instruction whether it read or stored them. Part of the tracer.
#pragma once

#include "variables.h"
#include "watch.h"

#include <signal.h>
#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

namespace trio::pages {

// Protects the pages that hold count 4-byte fields at at, and also; 0 or the
// errno of what failed.
int protect(std::uintptr_t at, int count, variables::Span also, watch::Access on_access,
            watch::Done on_done);

// The pages as ordinary memory again, private to this process, as a forked
// child needs them, and as a sanitizer's scan of memory at exit does. At
// exit the second view stays, for the threads still running through it.
void release(bool keep_view);

// Where the bytes at object can be used without a fault: the second view,
// for an object on the protected pages, such as a mutex beside the record.
void *view_of(const void *object);

// Whether a byte of [begin, begin + n) is on a protected page: a system
// call given it would fail with EFAULT.
bool touches(std::uintptr_t begin, std::size_t n);

// How many bytes from at lie on the same side of the protected pages'
// bounds, and on which.
std::size_t same_side(std::uintptr_t at, bool &protected_side);

// From the signal handlers: true when the fault or trap was the watching's.
bool on_fault(const siginfo_t *info, ucontext_t *context);
bool on_trap(const siginfo_t *info, ucontext_t *context);

// A thread that ends gives its slots back.
void end_thread();

// Protects a page of the tracer's own, stores to it and reads it: 0 when
// both were seen, else the errno of what failed (EIO when nothing was seen).
int probe();

} // namespace trio::pages
