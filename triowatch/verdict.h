// SPDX-License-Identifier: MIT
// The verdict: one run judged by the general judgment, and by the lesson's
// model on it when the program has one, the reasons kept as data for the
// explanation and the reports.
#pragma once

#include "judgment.h"
#include "run.h"

#include <string>

namespace trio {

// strict: a line the model's program does not print fails the run, where
// otherwise it is shown and left out of the verdict.
Verdict judge(const Run &run, double timeout_s, bool strict = false);

// How many outcomes the model allows.
std::size_t possible_count(Model model);

} // namespace trio
