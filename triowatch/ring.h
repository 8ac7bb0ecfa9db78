// SPDX-License-Identifier: MIT
// The tracer's lines in a held run, in memory that the run and triowatch both
// map: the tracer puts each line in the next slot, with no system call, and
// wakes triowatch on the trace pipe only when it asks for a move; triowatch
// takes the lines at each wake, and once more when the run has ended, so a
// program that dies or hangs mid-move leaves none of them unread.
//
// Offered by the tracer before its first line: the memory's descriptor, with
// one byte, on the control socket, then a wake. A run without it (no memory
// could be made) writes its lines to the pipe, as a free run does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trio::ring {

constexpr std::size_t kSlots = 1024;
constexpr std::size_t kText = 92; // a line, its ask after it, and room

// A slot's length is set once its text is in place, and cleared by
// triowatch once taken: a thread cut off halfway leaves a slot unset.
struct Slot {
    std::atomic<std::uint32_t> length;
    char text[kText];
};

struct Ring {
    std::atomic<std::uint64_t> reserved; // slots handed out to the tracer's threads
    std::atomic<std::uint64_t> taken;    // slots triowatch has read and cleared
    Slot slots[kSlots];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "shared between processes, the counters must take no lock");

constexpr char kWake = '!';  // on the trace pipe: lines are waiting
constexpr char kOffer = 'r'; // on the control socket, with the descriptor

} // namespace trio::ring
