// SPDX-License-Identifier: MIT
// What the runner and a run's keeper agree on: where the keeper finds its
// two descriptors, and what is said on the setup pipe before the program runs.
#pragma once

#include <unistd.h>

namespace trio::keeper {

// Where the runner places a run's trace and control descriptors, and its
// preloaded libraries from the last on, one a library; a forked run takes
// them at the same places.
inline constexpr int kTraceFd = 3;
inline constexpr int kControlFd = 4;
inline constexpr int kPreloadFd = 5;

// The keeper's own descriptors, open across its exec, out of the way of
// the program's (the highest of which is 12).
inline constexpr int kStopFd = 14;  // closed by the runner to end the run
inline constexpr int kSetupFd = 15; // the setup pipe

// Said on the setup pipe, which closes once the program has its exec: the
// program's pid, from the keeper, or what failed, with its errno. A run
// forked by the fork server has it open until its keeper ends: the keeper's
// pid (the run's process group), the program's, then its wait status.
struct Setup {
    enum What { Program, Placing, Exec, Keeper, Group, Ended } what;
    int value;
};

// A request to the fork server, one message on its socket, which carries
// the run's descriptors in this order; the control socket only when held.
struct Request {
    int held;
};
enum Carried { kOut, kErr, kTrace, kStop, kSetup, kControl, kCarried };

// What the server says once, on its socket, when it is ready to fork runs.
inline constexpr char kReady = 'r';

inline void tell_setup(int fd, Setup::What what, int value) {
    const Setup said{what, value};
    const ssize_t n = write(fd, &said, sizeof said);
    (void)n;
}

} // namespace trio::keeper
