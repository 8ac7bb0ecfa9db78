// SPDX-License-Identifier: MIT
// The explanation: a sentence or two, from a verdict, on what a run shows.
#pragma once

#include "run.h"
#include "verdict.h"

#include <string>
#include <vector>

namespace trio {

std::vector<std::string> explain(const Run &run, const Verdict &verdict);

} // namespace trio
