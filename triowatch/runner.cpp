// SPDX-License-Identifier: MIT
#include "runner.h"

#include "events.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace trio {
namespace {

constexpr int kTraceFd = 3;
constexpr int kControlFd = 4;

std::atomic<int> interrupt_fd{-1};

bool interrupted() {
    const int fd = interrupt_fd.load();
    if (fd < 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        read = fds[0];
        write = fds[1];
    }
};

void close_fd(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The caller's environment, with the launch's variables in place of any of
// the same name.
std::vector<std::string> environment(const Launch &launch) {
    std::vector<std::string> env;
    std::vector<std::string> set;
    for (const auto &[name, value] : launch.env) {
        set.push_back(name);
        set.back().append("=").append(value);
    }
    if (!launch.preload.empty()) {
        std::string preload = "LD_PRELOAD=";
        for (const auto &library : launch.preload) {
            preload += (&library == &launch.preload.front() ? "" : ":") + library;
        }
        set.push_back(preload);
        set.push_back(std::string(events::kTraceFdVar) + "=" + std::to_string(kTraceFd));
        if (launch.hold) {
            set.push_back(std::string(events::kControlFdVar) + "=" + std::to_string(kControlFd));
        }
    }
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(set.begin(), set.end(),
                         [&](const std::string &s) { return s.starts_with(name); })) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> result(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), result.begin(),
                   [](std::string &s) { return s.data(); });
    return result;
}

// Child side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const Launch &launch, int out_fd, int err_fd, int trace_fd, int control_fd,
                         char **argv, char **envp) {
    if (out_fd >= 0) {
        dup2(out_fd, STDOUT_FILENO);
    } else {
        close(STDOUT_FILENO);
    }
    dup2(err_fd, STDERR_FILENO);
    dup2(trace_fd, kTraceFd);
    if (control_fd >= 0) {
        dup2(control_fd, kControlFd);
    }
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) {
        dup2(null_in, STDIN_FILENO);
    }
    (void)signal(SIGPIPE, SIG_DFL);
    if (launch.in_child) {
        launch.in_child();
    }
    execve(argv[0], argv, envp);
    _exit(127);
}

} // namespace

void set_interrupt_fd(int fd) { interrupt_fd = fd; }

namespace {

// The parent's ends of the child's descriptors.
struct Ends {
    int out = -1;
    int err = -1;
    int trace = -1;
    int control = -1;
};

// Starts the child in a process group of its own, so that all it starts can
// be ended with it; returns its pid and the parent's ends.
pid_t start(const Launch &launch, Ends &ends) {
    std::vector<std::string> args{launch.program};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env = environment(launch);
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);

    Pipe err;
    Pipe trace;
    Pipe out_pipe;
    int control[2] = {-1, -1};
    if (launch.hold && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        fail("socketpair");
    }
    int child_out = out_pipe.write;
    int read_out = out_pipe.read;
    if (launch.stdout_fd != kStdoutPipe) {
        child_out = launch.stdout_fd;
        close_fd(out_pipe.read);
        read_out = -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        setpgid(0, 0);
        become(launch, child_out, launch.merge_err ? child_out : err.write, trace.write, control[1],
               argv.data(), envp.data());
    }
    setpgid(pid, pid); // as the child does, whichever runs first
    if (child_out != out_pipe.write) {
        close_fd(child_out);
    }
    close_fd(out_pipe.write);
    if (read_out != out_pipe.read) {
        close_fd(out_pipe.read);
    }
    close_fd(err.write);
    close_fd(trace.write);
    close_fd(control[1]);
    ends = {read_out, err.read, trace.read, control[0]};
    return pid;
}

// Hands each whole line of the trace to on_trace, and its answer to the
// child; false when the run is to stop.
bool take_lines(const Launch &launch, int control, Outcome &outcome, std::size_t &done) {
    for (std::size_t end; (end = outcome.trace.find('\n', done)) != std::string::npos;) {
        const std::string line = outcome.trace.substr(done, end - done);
        done = end + 1;
        const int reply = launch.on_trace(line);
        if (reply == kStopRun) {
            return false;
        }
        if (reply >= 0 || reply == kQuitRun) {
            const char move = reply == kQuitRun ? events::kQuit : static_cast<char>('0' + reply);
            if (send(control, &move, 1, MSG_NOSIGNAL) != 1) {
                return true; // the child is gone: its end comes next
            }
        }
    }
    return true;
}

// One read of a ready descriptor, closed at its end.
void take(int *fd, std::string &into) {
    char buffer[4096];
    const ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
    } else {
        close_fd(*fd);
    }
}

// Reads the child's descriptors until all are closed, or the run ends early.
void pump(const Launch &launch, pid_t pid, Ends &ends, Outcome &outcome) {
    const auto begun = std::chrono::steady_clock::now();
    const auto signal_at = begun + std::chrono::milliseconds(launch.signal_after_ms);
    bool signalled = launch.signal == 0;
    const int stop_fd = interrupt_fd.load();
    std::size_t lines_done = 0;
    struct Source {
        int *fd;
        std::string *into;
    } const sources[] = {
        {&ends.out, &outcome.out}, {&ends.err, &outcome.err}, {&ends.trace, &outcome.trace}};
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - begun > launch.timeout) {
            outcome.timed_out = true;
            return;
        }
        if (!signalled && now >= signal_at) {
            kill(pid, launch.signal);
            signalled = true;
        }
        pollfd fds[4];
        nfds_t count = 0;
        for (const auto &source : sources) {
            if (*source.fd >= 0) {
                fds[count++] = {*source.fd, POLLIN, 0};
            }
        }
        const bool waiting = !signalled;
        if (count == 0 && !waiting) {
            return;
        }
        const nfds_t streams = count;
        if (stop_fd >= 0) {
            fds[count++] = {stop_fd, POLLIN, 0};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(launch.timeout - (now - begun))
                .count();
        const int timeout = waiting ? 1 : static_cast<int>(std::clamp<long>(left + 1, 1, 1000));
        if (poll(fds, count, timeout) < 0 && errno != EINTR) {
            fail("poll");
        }
        if (count > streams && (fds[streams].revents & POLLIN) != 0) {
            outcome.interrupted = true;
            return;
        }
        for (nfds_t i = 0; i < streams; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                for (const auto &source : sources) {
                    if (*source.fd == fds[i].fd) {
                        take(source.fd, *source.into);
                    }
                }
            }
        }
        if (launch.on_trace && !take_lines(launch, ends.control, outcome, lines_done)) {
            outcome.stopped = true;
            return;
        }
    }
}

void wait_for(pid_t pid, Outcome &outcome) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
}

} // namespace

Outcome run(const Launch &launch) {
    Outcome outcome;
    if (interrupted()) {
        outcome.interrupted = true;
        return outcome;
    }
    Ends ends;
    const pid_t pid = start(launch, ends);
    pump(launch, pid, ends, outcome);
    // Whatever the run left behind ends with it.
    kill(-pid, SIGKILL);
    for (int *fd : {&ends.out, &ends.err, &ends.trace, &ends.control}) {
        close_fd(*fd);
    }
    wait_for(pid, outcome);
    return outcome;
}

void for_each_run(std::size_t count, unsigned workers,
                  const std::function<std::function<void()>(std::size_t)> &work) {
    std::atomic<std::size_t> next{0};
    std::mutex guard; // over the results and error
    std::exception_ptr error;
    auto loop = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                const std::function<void()> result = work(i);
                const std::lock_guard<std::mutex> hold(guard);
                result();
            } catch (...) {
                const std::lock_guard<std::mutex> hold(guard);
                error = error ? error : std::current_exception();
                next = count;
            }
        }
    };
    if (workers == 0) {
        // The children mostly sleep or wait on the caller, so run more than the cores.
        workers = std::max(8U, 2 * std::thread::hardware_concurrency());
    }
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers && i < count; ++i) {
        pool.emplace_back(loop);
    }
    for (auto &thread : pool) {
        thread.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

bool failed_to_load(const Outcome &outcome) {
    return (outcome.exited && outcome.status == 127) || outcome.signal != 0;
}

std::string describe(const Outcome &outcome) {
    if (outcome.interrupted) {
        return "interrupted";
    }
    if (outcome.timed_out) {
        return "timeout";
    }
    if (outcome.exited) {
        return "exit " + std::to_string(outcome.status);
    }
    return "signal " + std::to_string(outcome.signal);
}

} // namespace trio
