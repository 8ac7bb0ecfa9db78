// SPDX-License-Identifier: MIT
// The options: triowatch's command line, checked whole before anything runs.
#pragma once

#include "run.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trio {

struct Options {
    std::size_t runs = 0; // 0: one run, with its timeline
    bool shake = false;
    std::optional<std::uint64_t> seed;
    std::optional<std::string> schedule;
    std::optional<std::string> outcome;
    bool every = false;
    bool explore = false;
    int preemptions = -1; // for explore: no bound
    bool preemptions_given = false;
    bool step = false;
    double timeout_s = 10;
    std::string timeout_given; // as written, for the replay hint
    std::optional<Model> model;
    bool model_given = false;
    std::string record = "maStruct"; // whose stores and reads are shown
    bool record_given = false;
    std::optional<std::string> svg;  // where to draw the one run
    std::optional<std::string> html; // where to write the report to hand in
    std::string command;             // as it was run, quoted as a shell would need
    std::string watch;               // how to watch the record: "", "hardware" or "pages"
    std::string watch_default;       // the same, from TRIOWATCH_WATCH
    bool doctor = false;             // tell what works on this machine, and run nothing
    bool tsv = false;
    bool strict = false;                 // a line the model's program does not print fails the run
    std::optional<std::string> exercise; // the exercise file, whose answers are the arguments
    std::vector<std::string> answers;
    std::optional<std::string> grade; // a folder of learners' copies, graded against the exercise
    // Grading: each copy in a sandbox unless unconfined; what each build and
    // each run may take; the time each copy's exploration may take.
    bool unconfined = false;
    unsigned long long memory_mib = 1024;
    unsigned long long cpu_s = 60;
    unsigned long long budget_s = 60;
    bool grading_given = false;  // one of those four was given
    double explore_budget_s = 0; // an exploration's time, 0 for none
    std::string program;         // as given
    std::string path;            // as found
};

extern const char *const kUsage;

// Exits with status 2 and the usage on stderr on any bad input; with status
// 0 after --help.
Options parse(int argc, char **argv);

// o made to run program, found as PROGRAM is; its model the one its name
// says, else fallback, said in its replay lines. When there is no such
// program, exits as parse does if it was given on the command line, else
// throws std::runtime_error.
void use_program(Options &o, const std::string &program, Model fallback, bool given = true);

// The word as a shell reads it back: bare when it can be, quoted when not.
std::string shell_quoted(const std::string &word);

// Whether text is a seed, as --seed takes it.
std::optional<std::uint64_t> seed_of(const std::string &text);

} // namespace trio
