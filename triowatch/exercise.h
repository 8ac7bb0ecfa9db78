// SPDX-License-Identifier: MIT
// An exercise: a teacher's file of instructions, goals and what a learner
// hands in, and whether one run reaches a goal.
#pragma once

#include "run.h"
#include "verdict.h"

#include <string>
#include <vector>

namespace trio {

struct Goal {
    enum Kind { Outcome, FinalNotLast, Mixed, Deadlock, Race, Fault, NoFault } kind = Outcome;
    std::string key;      // for Outcome
    int preemptions = -1; // for NoFault: every class of schedules when -1
};

// What the learner gives for a part, in this order on the command line.
enum class HandIn { Program, Seed, Schedule };

struct Part {
    std::string name;    // "" when the exercise is one part
    std::string program; // run when no program is handed in
    Goal goal;
    std::vector<HandIn> hand_in;
};

// Whether the part asks for this in its hand-in, wherever it stands there.
bool takes(const Part &part, HandIn what);

struct Exercise {
    std::string title, title_fr;
    std::string instructions, instructions_fr;
    Model model = Model::Guardtrio;
    std::vector<Part> parts;
};

// Throws std::runtime_error "FILE:LINE: what is wrong".
Exercise read_exercise(const std::string &path);
// The same, from the text itself; name stands for the file in errors.
Exercise parse_exercise(const std::string &text, const std::string &name);

// "reach the outcome 1aaa23F3", for the learner.
std::string goal_text(const Goal &goal);
// "program schedule"
std::string hand_in_text(const std::vector<HandIn> &hand_in);

// Whether one run reaches the goal, and what it showed, in one phrase:
// "the final record is 2 4 6, and the last block printed 1 3 5".
struct Reached {
    bool reached = false;
    std::string why;
};
Reached reached(const Goal &goal, const Run &run, const Verdict &verdict);

} // namespace trio
