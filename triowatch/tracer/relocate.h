// SPDX-License-Identifier: MIT
// One instruction of the program's that touched a protected page: the bytes
// it read and stored there, found by decoding it with the registers it ran
// with, and the same instruction encoded at another address so that it
// touches the second view of the page instead. Part of the tracer; called in
// a signal handler, so it allocates nothing.
#pragma once

#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

namespace trio::relocate {

// One memory operand: where, how many bytes, and what the instruction does
// with them.
struct Access {
    std::uintptr_t address = 0;
    std::size_t size = 0;
    bool reads = false;
    bool stores = false;
    bool maybe = false; // stores only when a condition holds (cmpxchg, a masked move)
};

constexpr int kMaxAccesses = 4;

struct Instruction {
    std::uintptr_t at = 0;
    std::uint8_t bytes[15] = {};
    std::size_t length = 0;
    Access accesses[kMaxAccesses];
    int count = 0;
    // A lock prefix, or an xchg with memory, which the processor locks.
    bool atomic = false;
    // Whether it can run elsewhere: one memory operand in the page, which
    // its encoding names, and no branch whose return would come back there.
    bool movable = false;
    int operand = -1; // that operand's index
    // A store or a move of a string, which the handler can make itself:
    // each element's size, and whether rcx repeats it.
    enum String { None, Store, Move } string = None;
    std::size_t element = 0;
    bool repeated = false;
};

// Once, before any fault.
bool init();

// Whether the instruction at at, in the program's code, is atomic as
// Instruction::atomic says.
bool atomic_at(std::uintptr_t at);

// Decodes the instruction at pc, with the general registers of a signal's
// context (gregs), and keeps the accesses that touch [low, high).
bool decode(std::uintptr_t pc, const greg_t *gregs, std::uintptr_t low, std::uintptr_t high,
            Instruction &out);

// Each place a memory operand or an address taken names relative to its
// instruction, in the
// code at [begin, end), decoded from end to end: where, and how many bytes.
void each_named_place(std::uintptr_t begin, std::uintptr_t end,
                      void (*named)(std::uintptr_t at, std::size_t size));

// The instructions in the code at [begin, end), decoded from end to end,
// whose memory operand names a place in [low, high) relative to the
// instruction: each one's first byte and the byte after it.
void each_naming(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t low, std::uintptr_t high,
                 void (*found)(std::uintptr_t at, std::uintptr_t next));

// What the instruction at at, just run, did to the 4 bytes at field, told
// by the registers it left (context): stored a register's or an immediate
// value there, or read them into a register. Not known for any other kind
// of instruction, or operand.
struct Moved {
    bool known = false;
    bool stored = false;
    bool read = false;
    std::uint32_t value = 0;
};
Moved moved_by(std::uintptr_t at, std::uintptr_t field, const ucontext_t *context);

// Encodes it to run at address at, its access to the page moved by delta
// bytes; the length written into out, or 0 when it cannot be.
std::size_t encode(const Instruction &instruction, long long delta, std::uintptr_t at,
                   std::uint8_t *out, std::size_t room);

} // namespace trio::relocate
