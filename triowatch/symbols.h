// SPDX-License-Identifier: MIT
// Finding the record: its place and size, by name, in the program's symbol
// table, or, for a stripped program, in its detached debug file, found by
// build ID as Debian installs them.
#pragma once

#include <cstdint>
#include <string>

namespace trio {

struct Record {
    std::uint64_t address = 0; // as linked, before the loader moves it
    std::uint64_t size = 0;
};

struct Found {
    bool found = false;
    Record record;
    std::string why; // when not found, in plain words
};

// debug_root is where detached debug files are, "/usr/lib/debug" on Debian.
Found find_record(const std::string &program, const std::string &name,
                  const std::string &debug_root);

// The record as the tracer reads it (events.h).
std::string record_value(const Record &record);

} // namespace trio
