// SPDX-License-Identifier: MIT
// The explorer: one schedule of each class of schedules of a program, where
// schedules of one class differ only in the order of moves that do not
// depend on each other; or, unreduced, every schedule, which a bound on
// preemptions keeps to those with at most that many, as systematic
// schedulers of real programs do.
#pragma once

#include "footprint.h"
#include "run.h"

#include <functional>
#include <string>
#include <vector>

namespace trio {

struct Exploring {
    int preemptions = -1; // at most this many, -1 for no bound: then reduced
    bool reduce = true;   // one schedule of each class, else every schedule
    unsigned workers = 0; // runs at once, 0 for the runner's default
    // One run that follows the moves given, then goes on by default, never
    // by default to a thread asleep.
    std::function<Run(const std::string &moves, const std::vector<Move> &asleep)> run;
    // Each run that is not cut short, as it ends, one at a time.
    std::function<void(const Run &)> seen;
    // Asked between runs: true ends the exploration early.
    std::function<bool()> stop;
    // Now and then, with how far it got.
    std::function<void(std::size_t classes, std::size_t waiting)> progress;
};

struct Explored {
    std::size_t classes = 0;  // runs seen: one of each class, or each schedule
    std::size_t left_out = 0; // choices the bound kept from being made
    bool stopped = false;     // stop said so before the end
    // The most the exploration held at once of what it has still to branch
    // from: reduced, the nodes of its tree; else the runs whose schedules
    // wait. It follows the frontier, not the classes explored.
    std::size_t peak_held = 0;
    // What kept triowatch itself from going on, as failure_of says it; what
    // was seen before is kept.
    std::string failed{};
};

Explored explore(const Exploring &how);

// The unreduced explorer, every schedule within the bound: for comparison.
Explored explore_every(const Exploring &how);

// One run of how.run, tried again when it could not follow the moves: a
// spin is known by the time it takes, and on a loaded machine a prefix's
// spin may come or go, and a move of it no longer fit.
Run follow(const Exploring &how, const std::string &moves, const std::vector<Move> &asleep);

} // namespace trio
