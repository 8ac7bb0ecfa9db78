// SPDX-License-Identifier: MIT
#include "runner.h"

#include "events.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
#include <utility>

namespace trio {
namespace {

constexpr int kTraceFd = 3;
constexpr int kControlFd = 4;
constexpr int kPreloadFd = 5; // and up, one a library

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

void close_fd(int &fd);

// Both ends closed with it, but for those taken out of it.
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
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int take_read() { return std::exchange(read, -1); }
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
        // By descriptor, since the loader splits LD_PRELOAD at blanks and
        // colons, which an install path may hold.
        std::string preload = "LD_PRELOAD=";
        for (std::size_t i = 0; i < launch.preload.size(); ++i) {
            preload += (i == 0 ? "/proc/self/fd/" : ":/proc/self/fd/") +
                       std::to_string(kPreloadFd + static_cast<int>(i));
        }
        set.push_back(preload);
        set.push_back(std::string(events::kTraceFdVar) + "=" + std::to_string(kTraceFd));
        if (launch.hold) {
            set.push_back(std::string(events::kControlFdVar) + "=" + std::to_string(kControlFd));
        }
    }
    // The caller's own settings for the tracer and the test libraries would
    // change the run: they are left out.
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (!name.starts_with("TRIO_") &&
            std::none_of(set.begin(), set.end(),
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

// The descriptors the child gets, from the parent's side.
struct Child {
    pid_t parent;
    int out;
    int err;
    int trace;
    int control;
    std::vector<int> preloads;
};

// Child side, between fork and exec: only async-signal-safe calls.
// Out of the way of the descriptors it is to take, and closed at exec.
int lifted(int fd) { return fd < 0 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 64); }

// Into place, open across exec; none when fd is not open.
void place(int fd, int at) {
    if (fd >= 0) {
        dup2(fd, at);
    } else {
        close(at);
    }
}

[[noreturn]] void become(const Launch &launch, const Child &fds, char **argv, char **envp) {
    // Ended with triowatch, however triowatch ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != fds.parent) {
        _exit(127);
    }
    // Lifted first: a source may stand where another is to go.
    const int out = lifted(fds.out);
    const int err = lifted(fds.err);
    const int trace = lifted(fds.trace);
    const int control = lifted(fds.control);
    int preloads[8];
    const std::size_t count = std::min<std::size_t>(fds.preloads.size(), 8);
    for (std::size_t i = 0; i < count; ++i) {
        preloads[i] = lifted(fds.preloads[i]);
    }
    place(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
    place(out, STDOUT_FILENO);
    place(err, STDERR_FILENO);
    place(trace, kTraceFd);
    place(control, kControlFd);
    for (std::size_t i = 0; i < count; ++i) {
        place(preloads[i], kPreloadFd + static_cast<int>(i));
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
    int exited = -1; // a pidfd, readable once the child has ended; -1 on an old kernel
};

// What is kept of the trace; the rest is counted. Far more than any program
// of the family writes, and bounded whatever a copy does.
constexpr std::size_t kKeepTrace = 1U << 20U;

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
    Child fds{getpid(),    child_out,  launch.merge_err ? child_out : err.write,
              trace.write, control[1], {}};
    for (const std::string &library : launch.preload) {
        fds.preloads.push_back(open(library.c_str(), O_RDONLY | O_CLOEXEC));
        if (fds.preloads.back() < 0) {
            fail(library.c_str());
        }
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        for (int &fd : fds.preloads) {
            close_fd(fd);
        }
        close_fd(control[0]);
        close_fd(control[1]);
        errno = error;
        fail("fork");
    }
    if (pid == 0) {
        setpgid(0, 0);
        become(launch, fds, argv.data(), envp.data());
    }
    setpgid(pid, pid); // as the child does, whichever runs first
    for (int &fd : fds.preloads) {
        close_fd(fd);
    }
    if (child_out != out_pipe.write) {
        close_fd(child_out);
    }
    close_fd(control[1]);
    ends = {read_out == out_pipe.read ? out_pipe.take_read() : -1, err.take_read(),
            trace.take_read(), control[0], static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    return pid;
}

// One stream of the child's, read as it comes.
struct Stream {
    int *fd;
    std::string *into;
    std::size_t keep;
    std::size_t *total;
};

// One read of a ready stream, closed at its end.
void take(const Stream &stream, std::string &buffer) {
    buffer.resize(4096);
    const ssize_t n = read(*stream.fd, buffer.data(), buffer.size());
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        close_fd(*stream.fd);
        return;
    }
    buffer.resize(static_cast<std::size_t>(n));
    *stream.total += buffer.size();
    if (stream.into->size() < stream.keep) {
        stream.into->append(buffer, 0, stream.keep - stream.into->size());
    }
}

// Hands each whole line of the trace to on_trace, and its answer to the
// child; false when the run is to stop. The lines are kept while they fit.
bool take_lines(const Launch &launch, int control, std::string &partial, Outcome &outcome) {
    std::size_t done = 0;
    for (std::size_t end; (end = partial.find('\n', done)) != std::string::npos; done = end + 1) {
        const std::string line = partial.substr(done, end - done);
        if (outcome.trace.size() + line.size() < kKeepTrace) {
            outcome.trace += line + '\n';
        }
        const int reply = launch.on_trace ? launch.on_trace(line) : kNoMove;
        if (reply == kStopRun) {
            return false;
        }
        if (reply >= 0 || reply == kQuitRun) {
            const char move = reply == kQuitRun ? events::kQuit : static_cast<char>('0' + reply);
            (void)send(control, &move, 1, MSG_NOSIGNAL); // a child gone says so by its end
        }
    }
    partial.erase(0, done);
    return true;
}

struct Pump {
    const Launch &launch;
    pid_t pid;
    Ends &ends;
    Outcome &outcome;
    std::string partial; // the trace's line in progress
    std::string buffer;

    std::vector<Stream> streams() {
        return {{&ends.out, &outcome.out, launch.keep, &outcome.out_bytes},
                {&ends.err, &outcome.err, launch.keep, &outcome.err_bytes},
                {&ends.trace, &partial, kKeepTrace, &outcome.trace_bytes}};
    }

    // Reads every ready stream once; false when the run is to stop.
    bool read_ready(const pollfd *fds, nfds_t count) {
        for (nfds_t i = 0; i < count; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            for (const Stream &stream : streams()) {
                if (*stream.fd == fds[i].fd) {
                    take(stream, buffer);
                }
            }
        }
        return take_lines(launch, ends.control, partial, outcome);
    }

    // The program has ended: what it left running ends too, and what it
    // wrote is read to the last byte, without waiting for any other holder.
    void drain() {
        kill(-pid, SIGKILL);
        for (;;) {
            pollfd fds[3];
            nfds_t count = 0;
            for (const Stream &stream : streams()) {
                if (*stream.fd >= 0) {
                    fds[count++] = {*stream.fd, POLLIN, 0};
                }
            }
            if (count == 0 || poll(fds, count, 0) <= 0 || !read_ready(fds, count)) {
                return;
            }
        }
    }

    void run();
};

// Reads the child's streams until it ends, or the run ends early.
void Pump::run() {
    const auto begun = std::chrono::steady_clock::now();
    const auto signal_at = begun + std::chrono::milliseconds(launch.signal_after_ms);
    bool signalled = launch.signal == 0;
    const int stop_fd = interrupt_fd.load();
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
        pollfd fds[5];
        nfds_t count = 0;
        for (const Stream &stream : streams()) {
            if (*stream.fd >= 0) {
                fds[count++] = {*stream.fd, POLLIN, 0};
            }
        }
        const nfds_t open = count;
        if (ends.exited >= 0) {
            fds[count++] = {ends.exited, POLLIN, 0};
        } else if (open == 0 && signalled) {
            return; // without a pidfd, the end of the streams ends the run
        }
        if (stop_fd >= 0) {
            fds[count++] = {stop_fd, POLLIN, 0};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(launch.timeout - (now - begun))
                .count();
        const int wait = signalled ? static_cast<int>(std::clamp<long>(left + 1, 1, 1000)) : 1;
        if (poll(fds, count, wait) < 0 && errno != EINTR) {
            fail("poll");
        }
        if (stop_fd >= 0 && (fds[count - 1].revents & POLLIN) != 0) {
            outcome.interrupted = true;
            return;
        }
        if (!read_ready(fds, open)) {
            outcome.stopped = true;
            return;
        }
        if (ends.exited >= 0 && (fds[open].revents & POLLIN) != 0) {
            drain();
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
    Pump{launch, pid, ends, outcome, {}, {}}.run();
    // Whatever the run left behind ends with it.
    kill(-pid, SIGKILL);
    for (int *fd : {&ends.out, &ends.err, &ends.trace, &ends.control, &ends.exited}) {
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
    // As many threads as can be had, down to none: then this one does it all.
    std::vector<std::thread> pool;
    try {
        for (unsigned i = 0; i < workers && i < count; ++i) {
            pool.emplace_back(loop);
        }
    } catch (const std::system_error &) {
        if (pool.empty()) {
            loop();
        }
    }
    for (auto &thread : pool) {
        thread.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

bool cut_short(const Outcome &outcome) {
    return outcome.out_bytes > outcome.out.size() || outcome.err_bytes > outcome.err.size() ||
           outcome.trace_bytes >= kKeepTrace;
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
