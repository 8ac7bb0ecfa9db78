// SPDX-License-Identifier: MIT
// The general judgment: the faults any program can have, whatever it was
// meant to print, and the verdict every judgment gives, which a lesson's
// model fills further.
#pragma once

#include "run.h"

#include <optional>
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

// A run that is not possible: what is wrong, and more on it.
Verdict ruled_out(std::string what, std::string detail = "");

// How the run ended, where that is a fault under every model: a deadlock or
// a livelock, a damaged trace, a schedule that could not be followed, a stop,
// more output than is kept, a hang, the tracer's descriptor lost, a signal,
// a status other than 0, nothing traced.
std::optional<Verdict> ending_fault(const Run &run, double timeout_s);

// A program of no model that ended well, judged by the last fault any
// program can have: a data race on what was watched, the program's variables
// taken as plain. "no fault" when there is none.
Verdict judge_none(const Run &run);

std::string signal_name(int signal);

// "worker 1 waits for the lock it already holds", and the like.
std::string deadlock_text(const Halt &halt);

} // namespace trio
