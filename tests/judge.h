// SPDX-License-Identifier: MIT
// Verdicts on guardtrio runs by the model, shared by the suite and the soak.
#pragma once

#include "model.h"
#include "run.h"
#include "testkit.h"

#include <string>

namespace trio {

// A normal run: status 0, nothing on stderr, an outcome the model allows and,
// when traced, a final record that is the last locker's triple. Returns the
// outcome's key, or "" when stdout is not made of whole lines and blocks.
// A racing run (racetrio's) may show mixed triples: only its shape is judged.
std::string expect_complete_run(const Outcome &o, const std::string &label, bool racing = false);

// A run cut short by a failure: status 1, whole blocks only, an outcome the
// model allows for that failure, and no write once the end began.
void expect_cut_short(const Outcome &o, Failure failure, bool racing = false);

} // namespace trio
