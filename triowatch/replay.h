// SPDX-License-Identifier: MIT
// The command that replays a run: its order (a seed or a schedule) and the
// options that made it what it was.
#pragma once

#include "options.h"
#include "run.h"

#include <cstdint>
#include <string>

namespace triowatch {

// The options that make a run what it was, for a replay line.
std::string replay_options(const trio::Options &o, const std::string &order);
std::string replay_command(const trio::Options &o, const std::string &order);

std::string seed_order(std::uint64_t seed);
std::string schedule_order(const std::string &moves);
// A run's key: its seed when shaken, else the moves its threads took.
std::string order_of(const trio::Options &o, const trio::Run &run, std::uint64_t seed);

} // namespace triowatch
