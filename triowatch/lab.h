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

// How the lab runs what it checks: main's runs, with their tracer.
struct Lab {
    std::function<Judged(const Options &)> once;   // a seed or a schedule, replayed
    std::function<Tally(const Options &)> explore; // every class within o.preemptions
    std::function<void(const std::string &)> say;  // a line on stdout
};

// The options that run part with its answers, from the first unused one.
// Exits with status 2, as parse does, on an answer that is not one.
Options part_options(const Options &base, const Exercise &e, const Part &part,
                     const std::vector<std::string> &answers, std::size_t &next);

// Checks every answer; 0 when each part's goal is reached, else 1.
int check_answers(const Options &base, const Exercise &e, const Lab &lab);

// The title and the instructions, in the learner's language.
std::string exercise_text(const Exercise &e);

} // namespace trio
