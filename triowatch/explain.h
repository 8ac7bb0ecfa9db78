// SPDX-License-Identifier: MIT
// The explanation: a sentence or two, from a verdict, on what a run shows.
#pragma once

#include "run.h"
#include "verdict.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace trio {

std::vector<std::string> explain(const Run &run, const Verdict &verdict);

// What a run reached that triowatch does not watch, see or follow, as keys
// that many runs are counted by.
std::vector<std::string> limits_of(const Run &run);

// Adds one to the count of each key the run reached.
void count_limits(std::map<std::string, std::size_t> &counts, const Run &run);

// Said once after many runs, a sentence a key, with how many of the runs
// reached it.
std::vector<std::string> limits_said(const std::map<std::string, std::size_t> &counts,
                                     std::size_t runs, Model model);

} // namespace trio
