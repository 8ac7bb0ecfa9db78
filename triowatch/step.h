// SPDX-License-Identifier: MIT
// The step mode: the learner is the scheduler. At each point triowatch shows
// the timeline so far and what each thread would do next, and a key moves one.
#pragma once

#include "run.h"
#include "scheduler.h"

namespace trio {

// A plan that asks on stdin, one key at a time on a terminal (no Enter), one
// line a move otherwise, and shows its questions on stderr.
Plan step_plan(Model model);

} // namespace trio
