// SPDX-License-Identifier: MIT
// triowatch's modes, each in a file of its own (mode_*.cpp; step.cpp and
// grade.cpp beside them): main chooses one for the command line and calls
// it, and what it returns is triowatch's status.
#pragma once

#include "exercise.h"
#include "options.h"
#include "report.h"
#include "run.h"
#include "session.h"
#include "verdict.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace triowatch::mode {

// One run, said in text or TSV, its picture and page written where asked.
// goal: the exercise's, when the learner plays it.
int one_run(const trio::Options &o, const Tracer &tracer, std::uint64_t seed,
            const trio::Goal *goal = nullptr);

// Many runs, counted by outcome.
int tally(const trio::Options &o, const Tracer &tracer, std::uint64_t first_seed);
// A run counted in the row of its outcome, possible or not.
trio::TallyRow &count_run(std::map<std::string, trio::TallyRow> &rows, const trio::Verdict &v);
// The rows into the tally, the possible first, then the most frequent;
// whether every run was possible.
bool take_rows(const std::map<std::string, trio::TallyRow> &rows, trio::Tally &t);
// The tally said in text or TSV, and its page written where asked; false
// when the page could not be.
bool say_tally(const trio::Options &o, const trio::Tally &t);

// Every schedule within the bound, each outcome with the shortest schedule
// that gives it, or up to the first fault; failed says what kept triowatch
// from ending it.
trio::Tally
explored(const trio::Options &o, const Tracer &tracer, std::string &failed,
         const std::function<bool(const trio::Run &, const trio::Verdict &)> &enough = {});
int explore_all(const trio::Options &o, const Tracer &tracer);

// One aimed run for each outcome the model allows.
int every(const trio::Options &o, const Tracer &tracer);

// A learner's answers, each part's program run as the part says.
int check_exercise(const trio::Options &o, const trio::Exercise &e, const std::string &library);
// --step with an exercise: the part played is the first whose hand-in is a
// schedule, on its own program or on the one given.
const trio::Part &played_part(trio::Options &o, const trio::Exercise &e);

// --doctor: what works on this machine, said on stdout.
int doctor();

} // namespace triowatch::mode
