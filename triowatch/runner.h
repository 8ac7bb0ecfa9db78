// SPDX-License-Identifier: MIT
// The runner: one child process, in a process group of its own, and what
// came back from it: its two streams, the tracer's lines and how it ended.
// triowatch's and the tests'.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trio {

class Server;

inline constexpr int kStdoutPipe = -1;
inline constexpr int kStdoutClosed = -2;

struct Launch {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env; // added to the caller's own
    std::vector<std::string> preload; // libraries to preload; the tracer writes on fd 3
    // The child's stdout: a pipe that the runner reads, kStdoutClosed, or a
    // descriptor the caller opened, which the child gets and the runner
    // closes on its side.
    int stdout_fd = kStdoutPipe;
    bool merge_err = false; // stderr on stdout's pipe too, to see the two in one order
    // How much of stdout and of stderr is kept; the rest is counted.
    std::size_t keep = 256U << 10U;
    // Called in the child before the keeper's exec, for limits and affinity,
    // which the keeper and the program then have: async-signal-safe calls only.
    std::function<void()> in_child;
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
    // Called once, in the runner's thread, when the tracer has asked for no
    // move this long after the start: a held program that spins before its
    // first point.
    std::chrono::milliseconds quiet_after{0};
    std::function<void()> on_quiet;
    // Forks the run from this program's fork server, when set, rather than
    // starting it: program, preload, env and in_child are the server's.
    const Server *server = nullptr;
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
    bool quit_sent = false;   // the held program was told to quit
    bool stopped = false;     // ended early, by on_trace
    bool asked = false;       // the tracer asked for a move
    // What failed in the child before the program ran, with its errno:
    // 1 placing its descriptors, 2 exec (a program for another machine),
    // 3 the keeper's exec.
    int setup_failed = 0;
    int setup_error = 0;
    // How much each stream carried; beyond a bound, only that much is kept.
    std::size_t out_bytes = 0;
    std::size_t err_bytes = 0;
    std::size_t trace_bytes = 0;
    // Timed out while the tracer's lines still showed the program getting
    // on, by moves and stores other than a spin's reads, rather than stuck.
    bool still_moving = false;
};

// How much of the tracer's lines a run keeps; the rest is counted.
inline constexpr std::size_t kKeepTrace = 1U << 20U;

// Whether a stream carried more than was kept of it.
bool cut_short(const Outcome &outcome);
// Whether the program's output was, rather than the tracer's lines.
bool output_cut_short(const Outcome &outcome);

// While fd is readable, every run in progress is ended at once and marked
// interrupted, but for a held one told to quit, and none starts; -1, the
// default, for none.
void set_interrupt_fd(int fd);

// Whether that descriptor has been written to.
bool interrupt_pending();

// Triowatch was stopped, from the terminal, for ns nanoseconds: not a time a
// run could have run. Safe in a signal handler.
void add_pause(long long ns);

Outcome run(const Launch &launch);

// How every run started from now on is confined: the keeper starts the
// command made from the settings the run would add to its environment and
// the libraries it preloads, when there is one, then the program and its
// arguments; in_child sets its limits, as a launch's does. Null, the
// default, for none. Set only while no run is in progress. A program run
// by a command is never forked from a fork server: its pids are those of a
// namespace of its own.
struct Confinement {
    std::function<std::vector<std::string>(const std::vector<std::string> &settings,
                                           const std::vector<std::string> &preload)>
        command;
    std::function<void()> in_child;
};
void confine_runs(std::shared_ptr<const Confinement> confinement);

// The keeper that starts each run (supervisor/keeper.cpp), opened once, before
// any run; throws std::system_error when it cannot be opened.
void use_keeper(const std::string &path);

// The fork server of a program, triowatch's side: the program started
// once, under the tracer, which forks it before its own code runs for each
// run asked of it, so that no run pays for exec and loading. Each forked run
// has its own keeper, process group and descriptors, as a started one has.
class Server {
  public:
    // Started for runs of launch's program, libraries and environment; null
    // when it cannot serve: a program the tracer is not loaded into, a build
    // that cannot fork, or an interruption. Then runs are started instead.
    static std::unique_ptr<Server> start(const Launch &launch);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server();
    int socket() const { return socket_; }

  private:
    Server(pid_t keeper, int socket, int stop, int exited)
        : keeper_(keeper), socket_(socket), stop_(stop), exited_(exited) {}
    pid_t keeper_;
    int socket_;
    int stop_;
    int exited_;
};

// How many runs go at once when asked for that many, 0 for twice the cores.
unsigned run_workers(unsigned asked);

// What kept triowatch itself from going on, in words that say so: out of
// memory, of processes or of descriptors is its own limit, and no fault of
// the program it runs.
std::string failure_of(const std::exception &error);

// Calls work(i) for each i below count, workers at a time (0 for twice the
// cores); what each returns is called under one lock, one at a time.
void for_each_run(std::size_t count, unsigned workers,
                  const std::function<std::function<void()>(std::size_t)> &work);

// The child never reached main: the loader could not map it (status 127) or
// it died before it could report anything (a signal).
bool failed_to_load(const Outcome &outcome);

// "exit 1", "signal 13", "timeout": for failure messages.
std::string describe(const Outcome &outcome);

} // namespace trio
