// SPDX-License-Identifier: MIT
// The verdict: one run judged by the model of its program, the reasons kept
// as data for the explanation and the reports.
#pragma once

#include "run.h"

#include <string>

namespace trio {

struct Verdict {
    bool possible = false;
    std::string outcome; // the key when possible, else what is wrong, in plain words
    bool needs_unlocked_write = false;
    std::string detail; // for one run: more on what is wrong
    // The copy is not the model's shape, so the key is its own, and the run
    // was judged by what memory did alone.
    bool own = false;
    // How a copy of another shape differs, when memory alone judged it,
    // whether it passed or not.
    std::string shape{};
};

// strict: a line the model's program does not print fails the run, where
// otherwise it is shown and left out of the verdict.
Verdict judge(const Run &run, double timeout_s, bool strict = false);

// How many outcomes the model allows.
std::size_t possible_count(Model model);

std::string signal_name(int signal);

// The order in which the workers held the lock, as lock_order gives it; of
// several locks, that of the one every worker took, whose number is then
// lock (0 otherwise), whatever else they held besides.
std::string held_order(const std::vector<Event> &events, std::string &why, int &lock);

// "worker 1 waits for the lock it already holds", and the like.
std::string deadlock_text(const Halt &halt);

} // namespace trio
