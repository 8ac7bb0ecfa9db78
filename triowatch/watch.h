// SPDX-License-Identifier: MIT
// What triowatch makes of a run: its timeline, the model's verdict on it,
// and a few words on what it shows.
#pragma once

#include "runner.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trio {

enum class Model { Guardtrio, Filltrio };

// One row of a timeline: thread 0 is main, 1 to 3 the workers by creation
// order; event create, announce, lock, unlock, write, join, final or exit.
struct Step {
    int thread;
    std::string event;
    std::string detail;
};

std::vector<Step> timeline(const Outcome &outcome, Model model);

struct Verdict {
    bool possible = false;
    std::string outcome; // the key when possible, else what is wrong, in plain words
    bool needs_unlocked_write = false;
    std::string detail; // for one run: more on what is wrong
};

Verdict judge(const Outcome &outcome, Model model, double timeout_s);

// A sentence or two on what the run shows.
std::vector<std::string> explain(const Outcome &outcome, Model model, const Verdict &verdict);

// How many outcomes the model allows.
std::size_t possible_count(Model model);

// Holds each thread at the points it passes, each pass in a slot of its own
// in an order that the seed shuffles: a value for the tracer's TRIO_AT.
std::string shake_schedule(std::uint64_t seed, Model model);

} // namespace trio
