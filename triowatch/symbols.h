// SPDX-License-Identifier: MIT
// Finding the record: its place and size, by name, in the program's symbol
// table, or, for a stripped program, in its detached debug file, found by
// build ID as Debian installs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trio {

struct Record {
    std::uint64_t address = 0; // as linked, before the loader moves it
    std::uint64_t size = 0;
};

// What the debug information says a global is made of, so that a byte of
// it is named as the source names it: "veut[2]", "s.compte".
struct Shape {
    enum Kind { Whole, Array, Struct } kind = Whole;
    std::uint64_t size = 0;
    bool atomic = false; // _Atomic, std::atomic<T>, std::atomic_flag: each access atomic
    std::shared_ptr<const Shape> element; // an array's
    struct Member {
        std::string name; // "" for an anonymous one
        std::uint64_t offset = 0;
        std::shared_ptr<const Shape> shape;
    };
    std::vector<Member> members; // a struct's, by offset
};

// A global of the program's, by its symbol.
struct Global {
    std::uint64_t address = 0; // as linked
    std::uint64_t size = 0;
    std::string name;                   // demangled: "drapeau", not "_ZL7drapeau"
    std::shared_ptr<const Shape> shape; // null without debug information
};

struct Found {
    bool found = false;
    Record record;
    std::string why;               // when not found, in plain words
    std::vector<Global> globals{}; // in the same table of symbols, found or not
    bool debug_info = false;       // whether the types of the globals are known
};

// debug_root is where detached debug files are, "/usr/lib/debug" on Debian.
Found find_record(const std::string &program, const std::string &name,
                  const std::string &debug_root);

// The program's globals, known once before any run, by which its variables
// are named: "drapeau[1]", "s.compte" by their types, "tour+4" by the
// symbol alone, or "the global at 0x4064" without one.
void name_globals(std::vector<Global> globals);
std::string global_name(std::uint64_t address);

// The size of the value of a scalar type that begins at address, by the
// program's debug information: 4 for an int, 8 for a pointer; 0 when not
// known.
std::uint64_t whole_size(std::uint64_t address);

// A synchronisation object of size bytes at address, by the global that
// holds it: "mA", "verrous[1]" in an array of them; "" in none.
std::string object_global(std::uint64_t address, std::uint64_t size);

// The globals of the program's that may be its variables, as the tracer
// reads them (events.h): all but the record, the C runtime's own and what
// the loader copies in from a library (stdout).
std::string variables_value(const Found &found);

// The program's own globals that variables_value leaves out, each said in a
// sentence: one too large to watch, those past as many as the tracer lists.
std::vector<std::string> unwatched_globals(const Found &found);

// Whether the program's debug information says what its globals are:
// without it no plain load or store is known to be an atomic's.
bool without_types(const Found &found);

// The record as the tracer reads it (events.h).
std::string record_value(const Record &record);

// Where a debugger looks for the detached debug file of the program at
// path, of build ID id (hex, "" for none) and .gnu_debuglink link (null for
// none): by build ID under the debug root, then by the link's name beside
// the program, in its .debug directory, and under the debug root.
std::vector<std::string> debug_candidates(const std::string &id, const char *link,
                                          const std::string &path, const std::string &debug_root);

// The program's build ID, in hex; "" when it has none.
std::string build_id_of(const std::string &program);

} // namespace trio
