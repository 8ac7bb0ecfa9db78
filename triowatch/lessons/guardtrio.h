// SPDX-License-Identifier: MIT
// guardtrio's layer on the general judgment: a run that ended well, read
// against the outcomes its model allows, or, for a copy of another shape,
// against what its mutex guarantees.
#pragma once

#include "judgment.h"
#include "run.h"

#include <string>
#include <vector>

namespace trio {

// strict: a line guardtrio does not print fails the run, where otherwise it
// is shown and left out of the verdict.
Verdict judge_guardtrio(const Run &run, bool strict);

// The order in which the workers held the lock, as lock_order gives it; of
// several locks, that of the one every worker took, whose number is then
// lock (0 otherwise), whatever else they held besides.
std::string held_order(const std::vector<Event> &events, std::string &why, int &lock);

} // namespace trio
