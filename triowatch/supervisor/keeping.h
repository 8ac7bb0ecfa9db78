// SPDX-License-Identifier: MIT
// Keeping one run: waiting for its program or for the runner's word to end
// it, then ending whatever it left behind. The keeper's, and the fork
// server's for each run it forks.
#pragma once

#include <sys/types.h>

namespace trio::keeper {

// Until the program ends, or stop is closed or written to, which kills it;
// then every descendant, now the caller's children as their subreaper, is
// ended too. The program's wait status.
int keep(pid_t program, int stop);

// Ends the caller as the program ended, by the same signal or status.
[[noreturn]] void end_as(int status);

} // namespace trio::keeper
