// SPDX-License-Identifier: MIT
// The fork server: a program loaded once, held in the tracer's constructor
// before any code of its own runs, that forks one run of itself for each
// request triowatch sends. Part of the tracer.
#pragma once

namespace trio::server {

// Serves the requests on the socket server until triowatch lets go of it,
// returning only in each forked run, with the run's descriptors in place.
void serve(int server);

} // namespace trio::server
