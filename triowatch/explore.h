// SPDX-License-Identifier: MIT
// The explorer: every schedule of a program with at most a given number of
// preemptions, each run once, as systematic schedulers of real programs do.
#pragma once

#include "run.h"

#include <functional>
#include <string>

namespace trio {

struct Exploring {
    int preemptions = 2;
    unsigned workers = 0; // runs at once, 0 for the runner's default
    // One run that follows the moves given, then goes on by default.
    std::function<Run(const std::string &)> run;
    // Each run, as it ends, one at a time.
    std::function<void(const Run &)> seen;
    // Asked between rounds: true ends the exploration early.
    std::function<bool()> stop;
};

// Returns how many schedules ran.
std::size_t explore(const Exploring &how);

} // namespace trio
