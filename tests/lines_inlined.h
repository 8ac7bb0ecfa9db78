// SPDX-License-Identifier: MIT
// The inlined lines fixture's own header: code inlined from here keeps
// this file's line, as a learner's helper would.
#pragma once

inline void add_one(int *place) { *place += 1; } // line of add_one
