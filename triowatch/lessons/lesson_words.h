// SPDX-License-Identifier: MIT
// The lessons' explanations of a run, a layer on the general one.
#pragma once

#include "run.h"
#include "verdict.h"

#include <string>
#include <vector>

namespace trio {

// What a run under guardtrio's or filltrio's model shows: its outcome and
// why, in the lesson's words.
std::vector<std::string> explain_lesson(const Run &run, const Verdict &v);

} // namespace trio
