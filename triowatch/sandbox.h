// SPDX-License-Identifier: MIT
// The sandbox a graded copy is built and run in: bubblewrap's namespaces,
// with no network, only what the build or the run needs to see, and limits.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace trio {

// What a build or a run may take; RLIM_INFINITY for no limit.
struct Limits {
    rlim_t memory = RLIM_INFINITY;  // address space, in bytes
    rlim_t seconds = RLIM_INFINITY; // processor time
    rlim_t file_size = RLIM_INFINITY;
    rlim_t processes = RLIM_INFINITY;
    rlim_t files = RLIM_INFINITY;
};

// Sets them on the calling process, which its children then have:
// async-signal-safe, for a child between vfork and exec.
void apply_limits(const Limits &limits) noexcept;

// What one copy's box shows: the system's programs and libraries read-only,
// these paths at their own places, read-only or writable, and nothing else
// (no home, no other copy, no network). Its working folder is the first
// writable one, a fresh one when there is none.
struct Box {
    std::vector<std::string> read_only;
    std::vector<std::string> writable;
    // Libraries preloaded into the program: their folders, and the folders
    // their loader looks in, read-only.
    std::vector<std::string> libraries = {};
};

// Whether the program was built with a sanitizer, which reserves terabytes
// of address space before main: no limit on it leaves room for that.
bool sanitized(const std::string &program);

// bwrap, found on PATH; "" when there is none.
std::string find_bwrap();

// "" when bwrap can make a box on this machine, else what it said.
std::string box_refused(const std::string &bwrap);

// The command that runs a program in box, with these NAME=VALUE settings
// added to its environment: the program and its arguments follow it.
std::vector<std::string> boxed(const std::string &bwrap, const Box &box,
                               const std::vector<std::string> &settings);

} // namespace trio
