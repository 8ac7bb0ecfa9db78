// SPDX-License-Identifier: MIT
// filltrio's model, as a layer on the general judgment: three
// announcements, main's steps in order, the fields 1 3 5, and no worker at
// another's field.
#pragma once

#include "judgment.h"
#include "run.h"

namespace trio {

Verdict judge_filltrio(const Run &run);

} // namespace trio
