// SPDX-License-Identifier: MIT
// The runner: one child process, in a process group of its own, and what
// came back from it: its two streams, the tracer's lines and how it ended.
// triowatch's and the tests'.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace trio {

enum class Stdout {
    Pipe,        // read by the test
    DevFull,     // every write fails with ENOSPC
    Closed,      // descriptor 1 not open
    NoReader,    // a pipe whose read end is closed: SIGPIPE
    HungUpTty,   // a terminal whose master is gone: line-buffered, writes fail with EIO
    ReadOnlyTty, // a terminal opened for reading only: line-buffered, writes fail with EBADF
};

struct Launch {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env; // added to the caller's own
    std::vector<std::string> preload; // libraries to preload; the tracer writes on fd 3
    Stdout out = Stdout::Pipe;
    bool merge_err = false; // stderr on stdout's pipe too, to see the two in one order
    long address_space = 0; // RLIMIT_AS in bytes, 0 for none; sets an 8 MiB stack limit too
    int cpu = -1;           // pin the child to this CPU, -1 for all
    // A stdout pipe shrunk to one page and filled with this many bytes first,
    // so that the child's writes block until the test starts reading, which
    // it does after drain_after_ms.
    int prefill = 0;
    int drain_after_ms = 0;
    // Then reads at most this many bytes of stdout a millisecond, so that
    // the writes keep stalling; 0 reads as fast as it can.
    int drip = 0;
    // Killed, and counted as hung, past this.
    std::chrono::milliseconds timeout{30000};
    // Sent this signal that long after its start, when set.
    int signal = 0;
    int signal_after_ms = 0;
    // Sees each line of the tracer's as it comes, without its newline, and
    // answers kNoMove, kStopRun to end the run or, when hold is set, kQuitRun
    // or the thread to let go next: the tracer then holds every thread at each of
    // its points, and takes its moves on a descriptor of its own.
    std::function<int(const std::string &)> on_trace;
    bool hold = false;
};

inline constexpr int kNoMove = -1;
inline constexpr int kStopRun = -2;
inline constexpr int kQuitRun = -3; // a held child shows its output, then ends

struct Outcome {
    std::string out;
    std::string err;
    std::string trace; // the library's lock trace
    bool exited = false;
    int status = -1; // exit status, when exited
    int signal = 0;  // the signal that ended it, when not
    bool timed_out = false;
    bool interrupted = false; // ended early, by the interrupt descriptor
    bool stopped = false;     // ended early, by on_trace
};

// While fd is readable, every run in progress is ended at once and marked
// interrupted, and none starts; -1, the default, for none.
void set_interrupt_fd(int fd);

// The same launch under address-space limits of 2 to 40 MiB: from too small to
// load the program, through too small for one more worker's stack, to enough.
std::vector<Launch> under_address_limits(const Launch &base);

Outcome run(const Launch &launch);

// Runs them all, several at a time; the outcomes in the same order.
std::vector<Outcome> run_all(const std::vector<Launch> &launches);

// Calls work(i) for each i below count, workers at a time (0 for twice the
// cores); what each returns is called under one lock, one at a time.
void for_each_run(std::size_t count, unsigned workers,
                  const std::function<std::function<void()>(std::size_t)> &work);

// Runs count launches made by make, workers at a time (0 for twice the
// cores), handing each outcome to done as it ends, one call at a time.
void run_each(std::size_t count, unsigned workers, const std::function<Launch(std::size_t)> &make,
              const std::function<void(std::size_t, Outcome &&)> &done);

// The child never reached main: the loader could not map it (status 127) or
// it died before it could report anything (a signal).
bool failed_to_load(const Outcome &outcome);

// "exit 1", "signal 13", "timeout": for failure messages.
std::string describe(const Outcome &outcome);

} // namespace trio
