// SPDX-License-Identifier: MIT
// The program's heap as shared locations: what its own code allocates
// comes from an arena that the pages way protects as it protects the
// variables, so that each access of the program's code to a live block is
// a point, named after the block. Part of the tracer; what a fault asks
// here allocates nothing.
#pragma once

#include "variables.h"

#include <cstddef>
#include <cstdint>

namespace trio::heap {

// Once the tracer is configured, before the program's code runs: from then
// on a call is told by its caller. Calls made before, such as a sanitizer's
// runtime makes as it starts, go straight on to the ordinary heap.
void start();

// Whether the program's code calls an allocation function at all: such a
// program is watched by pages, which see its blocks.
bool program_allocates();

// Once per run, before the pages are protected: the arena reserved beside
// the program, or empty when it cannot be, or the heap is a sanitizer's.
variables::Span reserve();
variables::Span reserved();

// Whether the pages way took the arena: blocks are served from it only then.
void watched(bool taken);

// Whether the program's code at pc, touching at, touches a live block; key
// is then the block's number and the byte's offset (events::kInBlock).
bool block_of(std::uintptr_t pc, std::uintptr_t at, std::uint64_t &key);

// A number for the byte key names, as the variables are numbered, from
// first, fresh at its first access; 0 past as many as are numbered.
int number_of(std::uint64_t key, int first, bool &fresh);

// True once for each number, counted from first: its byte's block is said
// with its first access said.
bool first_said(int index);

// The arena's bytes in use, from its start: what a release copies.
std::size_t used();

// In a forked child, or once nothing is watched: no block is served from
// the arena any more; those there are still given back.
void forget();

} // namespace trio::heap
