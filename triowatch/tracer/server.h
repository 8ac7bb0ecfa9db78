// SPDX-License-Identifier: MIT
// The fork server: a program loaded once, held in the tracer's constructor
// before any code of its own runs, that forks one run of itself for each
// request triowatch sends. Part of the tracer.
#pragma once

namespace trio::server {

// Whether the program is to serve, which the environment says.
bool asked();

// Returns at once when the program is not to serve; else serves until
// triowatch lets go of it, returning only in each forked run, with the
// run's descriptors in place.
void serve();

} // namespace trio::server
