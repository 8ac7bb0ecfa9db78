// SPDX-License-Identifier: MIT
// What this machine lets triowatch do: the tracer's answers on watching the
// record, in words, for a run's one line on stderr and for --doctor.
#pragma once

#include "run.h"

#include <string>

namespace trio {

// Why a run saw no store or read of the record, when the machine is the
// reason; "" when it saw them. asked is --watch's way, "" for either.
std::string unwatched(const Run &run, const std::string &asked);

// triowatch --doctor: the tracer loaded into a program of triowatch's own
// (self), both ways of watching probed, and the tools the tests use looked
// for; each said in a line, with what it costs the learner. 0 when the
// record can be watched one way or the other.
int doctor(const std::string &tracer, const std::string &self, std::string &said);

} // namespace trio
