// SPDX-License-Identifier: MIT
// The lab: a learner's answers to an exercise checked, each part's goal
// said reached or not in one line.
#pragma once

#include "exercise.h"
#include "options.h"
#include "report.h"

#include <functional>
#include <string>

namespace trio {

struct Judged {
    Run run;
    Verdict verdict;
};

// What an exploration sought: the first run that reached the goal (for
// no-fault, the first fault), or that hung or crashed.
struct Sought {
    bool found = false;
    std::string broke; // "hangs" or "crashes", when a run did first
    std::string schedule;
    std::string why;
    std::string replay; // the command that replays it
    Tally tally;
    bool undecided = false; // the time given ran out first
    int signal = 0;         // what ended the run that broke, if a signal did
};

// How the lab runs what it checks: main's runs, with their tracer.
struct Lab {
    std::function<Judged(const Options &)> once; // a seed or a schedule, replayed
    // The classes of schedules within o.preemptions, until the goal is found
    // or o.explore_budget_s has passed.
    std::function<Sought(const Options &, const Goal &)> explore;
    std::function<void(const std::string &)> say; // a line on stdout
};

// The options that run part with its answers, from the first unused one.
// Exits with status 2, as parse does, on an answer that is not one.
Options part_options(const Options &base, const Exercise &e, const Part &part,
                     const std::vector<std::string> &answers, std::size_t &next);

// Whether an exploration reached the goal: for no-fault, the fault found
// is what fails; for any other goal, what reaches it.
Reached explored_goal(const Goal &goal, const Sought &s);

// Checks every answer; 0 when each part's goal is reached, else 1.
int check_answers(const Options &base, const Exercise &e, const Lab &lab);

// Each copy in o.grade built and graded against one part: the one o.answers
// names, else the first that takes a program; one CSV row a copy, in the
// folder's order. 0 once all are graded.
int grade(const Options &o, const Exercise &e, const Lab &lab);

// The title and the instructions, in the learner's language.
std::string exercise_text(const Exercise &e);

} // namespace trio
