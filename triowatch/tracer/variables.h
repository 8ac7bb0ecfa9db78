// SPDX-License-Identifier: MIT
// The program's own variables: the writable globals its own code reads or
// stores by name, such as the flag of a spin lock made by hand. Each access
// of the program's code to one is a point, as an access to the record is.
// Part of the tracer; what a fault asks here allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trio::variables {

// Where the program's code names the globals listed, as triowatch lists
// them (events.h); empty when it names none.
struct Span {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool empty() const { return low >= high; }
};

// Once, at load, before any thread: the record is at [at, at + bytes).
Span find(std::uintptr_t at, std::size_t bytes, const char *list);

// Whether the program's own code at pc, touching at, touches a variable.
bool is_variable(std::uintptr_t pc, std::uintptr_t at);

// How many bytes from at to the end of the listed global that holds it;
// SIZE_MAX when none does.
std::size_t bytes_left(std::uintptr_t at);

// Whether any variable has a byte in [begin, end).
bool any_within(std::uintptr_t begin, std::uintptr_t end);

// The variable's number, 1 on, by its address; fresh at its first access; 0
// past as many as are numbered.
int number_of(std::uintptr_t at, bool &fresh);

// True once for each number: where the variable is is said with its first
// access said, which may not be the access that numbered it.
bool first_said(int number);

// Where the linker put it, as triowatch names it.
std::uintptr_t linked(std::uintptr_t at);

// Once, at load: where the program's writable data is.
void learn_program();

// Once, at load, from the list of variables (events.h): the places whose
// type is atomic, as the program's debug information says.
void learn_atomics(const char *list);

// Whether a byte of [at, at + size) is of an atomic type.
bool atomic_type(std::uintptr_t at, std::size_t size);

// The link-time address of the instruction at pc, when it is the
// program's own code; 0 when it is not (a library's).
std::uint64_t linked_code(std::uintptr_t pc);

// Where the linker put at, when it is in the program's writable data (a
// global's); 0 when it is not (the heap, a stack).
std::uintptr_t linked_global(std::uintptr_t at);

// The bytes the program's segments span, code and data, once learned.
Span image();

} // namespace trio::variables
