// SPDX-License-Identifier: MIT
#include "runner.h"

#include "language.h"

#include "events.h"
#include "supervisor/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace trio {
namespace {

using keeper::kControlFd;
using keeper::kPreloadFd;
using keeper::kTraceFd;

std::atomic<int> interrupt_fd{-1};
std::atomic<long long> paused_ns{0}; // how long triowatch has been stopped, all told

std::mutex confinement_guard; // over the confinement, read by each start
std::shared_ptr<const Confinement> &confinement() {
    static std::shared_ptr<const Confinement> current;
    return current;
}

std::shared_ptr<const Confinement> current_confinement() {
    const std::lock_guard<std::mutex> hold(confinement_guard);
    return confinement();
}

bool interrupted() {
    const int fd = interrupt_fd.load();
    if (fd < 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

rlim_t limit_of(int resource) {
    rlimit limit{};
    return getrlimit(resource, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// The limit on open files, as ulimit -n sets it.
rlim_t open_files() { return limit_of(RLIMIT_NOFILE); }

[[noreturn]] void fail(const char *what) {
    const int error = errno;
    if (error == EMFILE) {
        throw std::system_error(error, std::generic_category(),
                                filled(_("%1$s, with the limit on open files at %2$s (ulimit -n)"),
                                       {what, std::to_string(open_files())}));
    }
    throw std::system_error(error, std::generic_category(), what);
}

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
    int take_write() { return std::exchange(write, -1); }
};

void close_fd(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// The caller's environment, with the launch's variables in place of any of
// the same name; those go to moved instead, when given.
std::vector<std::string> environment(const Launch &launch,
                                     std::vector<std::string> *moved = nullptr) {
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
    if (moved != nullptr) {
        *moved = set;
    } else {
        env.insert(env.end(), set.begin(), set.end());
    }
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
    int out;
    int err;
    int trace;
    int control;
    std::vector<int> preloads;
    int stop;  // the keeper's: closed by the parent to end the run
    int setup; // what failed before the program's exec, or nothing at it
};

// The keeper, opened once before any run: run by its descriptor, so that it
// needs no path the program's user could not reach.
int keeper_fd = -1;
// Set by a static initializer of the tests' too: made at its first use.
std::string &keeper_path() {
    static std::string path;
    return path;
}

// Child side, between vfork and exec: only async-signal-safe calls.
// Out of the way of the descriptors it is to take (the highest is
// kSetupFd), and closed at exec; low, so that a small limit on open files
// still has room.
constexpr int kLiftTo = 16;
int lifted(int fd) { return fd < 0 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, kLiftTo); }

// Into place, open across exec; none when fd is not open.
void place(int fd, int at) {
    if (fd >= 0) {
        dup2(fd, at);
    } else {
        close(at);
    }
}

// In the run's own process group, with the program's descriptors in place,
// the child becomes the run's keeper, which starts the program.
// Its signals come blocked, so that no handler of triowatch's runs in the
// child, in triowatch's memory; the handlers go back to their defaults, and
// the mask to the runner's own, before the exec.
[[noreturn]] void become_keeper(const Launch &launch, const Child &fds, char **argv,
                                const sigset_t &mask, const Confinement *box) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int each = 1; each < NSIG; ++each) {
        struct sigaction now {};
        if (sigaction(each, nullptr, &now) == 0 && now.sa_handler != SIG_DFL &&
            now.sa_handler != SIG_IGN) {
            (void)sigaction(each, &fallback, nullptr);
        }
    }
    setpgid(0, 0);
    // Lifted first: a source may stand where another is to go.
    const int out = lifted(fds.out);
    const int err = lifted(fds.err);
    const int trace = lifted(fds.trace);
    const int control = lifted(fds.control);
    const int stop = lifted(fds.stop);
    const int setup = lifted(fds.setup);
    const int keeper = lifted(keeper_fd);
    int preloads[8];
    const std::size_t count = std::min<std::size_t>(fds.preloads.size(), 8);
    bool placed = (out >= 0 || fds.out < 0) && (err >= 0 || fds.err < 0) &&
                  (trace >= 0 || fds.trace < 0) && (control >= 0 || fds.control < 0) && stop >= 0 &&
                  setup >= 0 && keeper >= 0;
    for (std::size_t i = 0; i < count; ++i) {
        preloads[i] = lifted(fds.preloads[i]);
        placed = placed && preloads[i] >= 0;
    }
    if (!placed) {
        keeper::tell_setup(fds.setup, keeper::Setup::Placing, errno);
        _exit(127);
    }
    place(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
    place(out, STDOUT_FILENO);
    place(err, STDERR_FILENO);
    place(trace, kTraceFd);
    place(control, kControlFd);
    for (std::size_t i = 0; i < count; ++i) {
        place(preloads[i], kPreloadFd + static_cast<int>(i));
    }
    place(stop, keeper::kStopFd);
    place(setup, keeper::kSetupFd);
    (void)sigaction(SIGPIPE, &fallback, nullptr);
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr); // the child has one thread
    if (launch.in_child) {
        launch.in_child();
    }
    if (box != nullptr && box->in_child) {
        box->in_child();
    }
    char *none[] = {nullptr};
    fexecve(keeper, argv, none);
    keeper::tell_setup(keeper::kSetupFd, keeper::Setup::Keeper, errno);
    _exit(127);
}

} // namespace

void set_interrupt_fd(int fd) { interrupt_fd = fd; }

void confine_runs(std::shared_ptr<const Confinement> confinement) {
    const std::lock_guard<std::mutex> hold(confinement_guard);
    trio::confinement() = std::move(confinement);
}

void use_keeper(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(filled(_("its keeper, %1$s"), {path}).c_str());
    }
    close_fd(keeper_fd);
    keeper_fd = fd;
    keeper_path() = path;
}

bool interrupt_pending() { return interrupted(); }

void add_pause(long long ns) { paused_ns += ns; }

namespace {

// The parent's ends of the child's descriptors.
struct Ends {
    int out = -1;
    int err = -1;
    int trace = -1;
    int control = -1;
    int exited = -1; // a pidfd, readable once the keeper has ended; -1 on an old kernel
    int stop = -1;   // closed to have the keeper end the run
    pid_t program = -1;
    int failed = 0; // what failed before exec (keeper::Setup::What)
    int error = 0;  // its errno
};

// One thing said on a setup pipe; false at its end.
bool next_said(int fd, keeper::Setup &said) {
    ssize_t n = 0;
    while ((n = read(fd, &said, sizeof said)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof said);
}

// Until the program's exec, which closes the pipe: its pid, and what
// failed, if anything.
void read_setup(int fd, Ends &ends) {
    for (keeper::Setup said{}; next_said(fd, said);) {
        if (said.what == keeper::Setup::Program) {
            ends.program = said.value;
        } else {
            ends.failed = said.what;
            ends.error = said.value;
        }
    }
}

// How much later than asked a wait may end, on a loaded machine, and still
// count as the run's time.
constexpr int kLateness = 200;

// What is kept of the trace; the rest is counted. Far more than any program
// of the family writes, and bounded whatever a copy does.

// A run's pipes and control socket, made before its child takes its ends;
// stdout the caller's descriptor when it gives one.
struct Channels {
    Pipe err;
    Pipe trace;
    Pipe out;
    Pipe stop;
    Pipe setup;
    int control[2] = {-1, -1};
    bool given_out;
    int child_out;
    Channels(const Launch &launch, int control_type)
        : given_out(launch.stdout_fd != kStdoutPipe),
          child_out(given_out ? launch.stdout_fd : out.write) {
        if (launch.hold && socketpair(AF_UNIX, control_type | SOCK_CLOEXEC, 0, control) != 0) {
            fail("socketpair");
        }
        if (given_out) {
            close_fd(out.read);
        }
    }
};

// Starts the child in a process group of its own, so that all it starts can
// be ended with it; returns its pid and the parent's ends.
pid_t start(const Launch &launch, Ends &ends, int control_type = SOCK_STREAM) {
    if (keeper_fd < 0) {
        errno = ENOENT;
        fail(_("no keeper to start the run with"));
    }
    // The keeper's arguments: the parent it is to end with, then the
    // program's environment, counted, and its command line.
    const std::shared_ptr<const Confinement> box = current_confinement();
    const bool wrapped = box && box->command;
    std::vector<std::string> settings;
    std::vector<std::string> env = environment(launch, wrapped ? &settings : nullptr);
    std::vector<std::string> args{keeper_path(), std::to_string(getpid()),
                                  std::to_string(env.size())};
    args.insert(args.end(), env.begin(), env.end());
    if (wrapped) {
        const std::vector<std::string> command = box->command(settings, launch.preload);
        args.insert(args.end(), command.begin(), command.end());
    }
    args.push_back(launch.program);
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> argv = pointers(args);

    Channels channels(launch, control_type);
    Child fds{channels.child_out,
              launch.merge_err ? channels.child_out : channels.err.write,
              channels.trace.write,
              channels.control[1],
              {},
              channels.stop.read,
              channels.setup.write};
    for (const std::string &library : launch.preload) {
        fds.preloads.push_back(open(library.c_str(), O_RDONLY | O_CLOEXEC));
        if (fds.preloads.back() < 0) {
            fail(library.c_str());
        }
    }
    // The child shares triowatch's memory until the keeper's exec, as
    // posix_spawn's does: a fork would copy the page tables of every
    // thread's, and each of their stores after it would fault.
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &mask);
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork): posix_spawn's own way
    const pid_t pid = vfork(); // cppcheck-suppress vforkCalled
    if (pid == 0) {
        // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): descriptors, limits, exec
        become_keeper(launch, fds, argv.data(), mask, box.get());
    }
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) {
        const int error = errno;
        for (int &fd : fds.preloads) {
            close_fd(fd);
        }
        close_fd(channels.control[0]);
        close_fd(channels.control[1]);
        errno = error;
        fail("vfork");
    }
    for (int &fd : fds.preloads) {
        close_fd(fd);
    }
    if (channels.given_out) {
        (void)close(launch.stdout_fd);
    }
    close_fd(channels.control[1]);
    ends.out = channels.given_out ? -1 : channels.out.take_read();
    ends.err = channels.err.take_read();
    ends.trace = channels.trace.take_read();
    ends.control = channels.control[0];
    ends.exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ends.stop = channels.stop.take_write();
    close_fd(channels.setup.write);
    read_setup(channels.setup.read, ends);
    return pid;
}

// Said by a forked run's keeper on its setup pipe: the run's group, then its
// program; false when the server could not fork it.
bool read_forked(int fd, Ends &ends, pid_t &group) {
    for (keeper::Setup said{}; next_said(fd, said);) {
        if (said.what == keeper::Setup::Group) {
            group = said.value;
        } else if (said.what == keeper::Setup::Program) {
            ends.program = said.value;
            return group > 0;
        } else {
            ends.error = said.value;
            return false;
        }
    }
    return false;
}

// Asks the server for the run: its descriptors go in one message, and the
// run's keeper says the rest on its setup pipe, which stays open until it
// ends and then says how the program ended. The group's pid, as start's.
pid_t fork_run(const Launch &launch, Ends &ends) {
    Channels channels(launch, SOCK_STREAM);
    int fds[keeper::kCarried] = {};
    fds[keeper::kOut] = channels.child_out;
    fds[keeper::kErr] = launch.merge_err ? channels.child_out : channels.err.write;
    fds[keeper::kTrace] = channels.trace.write;
    fds[keeper::kStop] = channels.stop.read;
    fds[keeper::kSetup] = channels.setup.write;
    fds[keeper::kControl] = channels.control[1];
    const std::size_t count = launch.hold ? keeper::kCarried : keeper::kControl;
    keeper::Request request{launch.hold ? 1 : 0};
    alignas(cmsghdr) char carried[CMSG_SPACE(sizeof fds)] = {};
    iovec data{&request, sizeof request};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = carried;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    ssize_t sent = 0;
    while ((sent = sendmsg(launch.server->socket(), &message, MSG_NOSIGNAL)) < 0 &&
           errno == EINTR) {
    }
    const int error = errno;
    if (channels.given_out) {
        (void)close(launch.stdout_fd);
    }
    close_fd(channels.control[1]);
    close_fd(channels.setup.write);
    close_fd(channels.stop.read);
    pid_t group = -1;
    if (sent < 0 || !read_forked(channels.setup.read, ends, group)) {
        close_fd(channels.control[0]);
        errno = sent < 0 ? error : ends.error != 0 ? ends.error : EPIPE;
        fail(_("the program's fork server"));
    }
    ends.out = channels.given_out ? -1 : channels.out.take_read();
    ends.err = channels.err.take_read();
    ends.trace = channels.trace.take_read();
    ends.control = channels.control[0];
    ends.exited = channels.setup.take_read(); // readable once the keeper has said how it ended
    ends.stop = channels.stop.take_write();
    return group;
}

// How a forked run's program ended, as its keeper said; killed, when the
// keeper itself was.
void read_ended(int fd, Outcome &outcome) {
    int status = SIGKILL;
    for (keeper::Setup said{}; next_said(fd, said);) {
        if (said.what == keeper::Setup::Ended) {
            status = said.value;
        }
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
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

constexpr std::size_t kManyMoving = 1000;

// Whether a line shows the program getting on: a move made, a store; not
// what a thread that waits or spins makes again and again, a read, a busy
// try, a look at a thread still running, a pause, a wait the tracer does
// not see.
bool gets_on(const std::string &line) {
    constexpr char kWaiting[] = {events::kPending, events::kAsk,  events::kLoad,  events::kRead,
                                 events::kBusy,    events::kSpin, events::kAlive, events::kTryJoin,
                                 events::kSleep,   events::kGoOn};
    return !line.empty() &&
           std::find(std::begin(kWaiting), std::end(kWaiting), line[0]) == std::end(kWaiting);
}

// Hands each whole line of the trace to on_trace, and its answer to the
// child; false when the run is to stop. The lines are kept while they fit;
// moving counts those that show the program getting on.
bool take_lines(const Launch &launch, int control, std::string &partial, Outcome &outcome,
                std::size_t &moving) {
    std::size_t done = 0;
    for (std::size_t end; (end = partial.find('\n', done)) != std::string::npos; done = end + 1) {
        const std::string line = partial.substr(done, end - done);
        moving += gets_on(line) ? 1U : 0U;
        if (outcome.trace.size() + line.size() < kKeepTrace) {
            outcome.trace += line + '\n';
        }
        outcome.asked = outcome.asked || line == std::string(1, events::kAsk);
        const int reply = launch.on_trace ? launch.on_trace(line) : kNoMove;
        if (reply == kStopRun) {
            return false;
        }
        outcome.quit_sent = outcome.quit_sent || reply == kQuitRun;
        if (reply >= 0 || reply == kQuitRun) {
            const std::string move =
                reply == kQuitRun ? std::string(1, events::kQuit) : std::to_string(reply) + "\n";
            // A child gone says so by its end.
            (void)send(control, move.data(), move.size(), MSG_NOSIGNAL);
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
    std::size_t moving = 0; // lines that show the program getting on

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
        return take_lines(launch, ends.control, partial, outcome, moving);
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
// Whether the process is stopped (SIGSTOP), as its state in /proc says.
bool is_stopped(pid_t pid) {
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char stat[512] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : read(fd, stat, sizeof stat - 1);
    if (fd >= 0) {
        close(fd);
    }
    const char *end = n > 0 ? std::strrchr(stat, ')') : nullptr; // the name may hold anything
    return end != nullptr && (end[2] == 'T' || end[2] == 't');
}

// Reads the child's streams until it ends, or the run ends early. The
// timeout counts the time the run could have run: not the time triowatch
// itself was stopped (Ctrl-Z, then fg), nor the time the program was.
void Pump::run() {
    using std::chrono::milliseconds;
    const auto begun = std::chrono::steady_clock::now();
    const auto signal_at = begun + milliseconds(launch.signal_after_ms);
    bool signalled = launch.signal == 0;
    const int stop_fd = interrupt_fd.load();
    auto last = begun;
    long long paused = paused_ns;
    bool quiet_said = !launch.on_quiet;
    std::chrono::steady_clock::duration ran{};
    std::chrono::steady_clock::duration lines_came{}; // the last getting on, in ran
    int wait = 0;
    bool idle = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // A stop from the terminal is known to the nanosecond; any other (a
        // SIGSTOP) shows as a wait longer than asked for, and some.
        const long long stopped = paused_ns.load() - paused;
        paused += stopped;
        const auto interval = std::min<std::chrono::steady_clock::duration>(
            std::max<std::chrono::steady_clock::duration>(
                now - last - std::chrono::nanoseconds(stopped), {}),
            milliseconds(wait + kLateness));
        last = now;
        if (!idle || ends.program <= 0 || !is_stopped(ends.program)) {
            ran += interval;
        }
        if (ran > launch.timeout) {
            outcome.timed_out = true;
            // Many, the last within the last quarter of its time, or second:
            // not the few of a start before a spin.
            outcome.still_moving =
                moving >= kManyMoving &&
                ran - lines_came < std::min<std::chrono::steady_clock::duration>(
                                       std::chrono::seconds(1), launch.timeout / 4);
            return;
        }
        if (!signalled && now >= signal_at) {
            kill(ends.program > 0 ? ends.program : pid, launch.signal);
            signalled = true;
        }
        if (!quiet_said && !outcome.asked && ran > launch.quiet_after) {
            launch.on_quiet();
            quiet_said = true;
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
        // Once the program is told to quit, it shows what it printed and
        // ends: an interrupt that made the learner quit does not cut it short.
        const bool stoppable = stop_fd >= 0 && !outcome.quit_sent;
        if (stoppable) {
            fds[count++] = {stop_fd, POLLIN, 0};
        }
        const auto left = std::chrono::duration_cast<milliseconds>(launch.timeout - ran).count();
        wait = signalled ? static_cast<int>(std::clamp<long>(left + 1, 1, 250)) : 1;
        const int ready = poll(fds, count, wait);
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        idle = ready == 0;
        if (stoppable && (fds[count - 1].revents & POLLIN) != 0) {
            outcome.interrupted = true;
            return;
        }
        const std::size_t lines_before = moving;
        if (!read_ready(fds, open)) {
            outcome.stopped = true;
            return;
        }
        if (moving != lines_before) {
            lines_came = ran;
        }
        if (ends.exited >= 0 && (fds[open].revents & (POLLIN | POLLHUP)) != 0) {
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
    const bool forked = launch.server != nullptr;
    const std::shared_ptr<const Confinement> box = current_confinement();
    const bool confined = !forked && box && box->command;
    const pid_t pid = forked ? fork_run(launch, ends) : start(launch, ends);
    outcome.setup_failed = ends.failed;
    outcome.setup_error = ends.error;
    if (ends.failed == 0) {
        Pump{launch, pid, ends, outcome, {}, {}}.run();
    }
    // Whatever the run left behind ends with it: the keeper ends all its
    // descendants, then itself, and the group is ended after it.
    close_fd(ends.stop);
    if (ends.exited >= 0) {
        pollfd keeper{ends.exited, POLLIN, 0};
        while (poll(&keeper, 1, -1) < 0 && errno == EINTR) {
        }
    }
    kill(-pid, SIGKILL);
    if (forked) {
        read_ended(ends.exited, outcome);
    }
    for (int *fd : {&ends.out, &ends.err, &ends.trace, &ends.control, &ends.exited}) {
        close_fd(*fd);
    }
    if (!forked) {
        wait_for(pid, outcome);
    }
    // The sandbox ends as its program did, but a signal's end as 128 and it.
    if (confined && outcome.exited && outcome.status > 128 && outcome.status < 128 + NSIG) {
        outcome.exited = false;
        outcome.signal = std::exchange(outcome.status, -1) - 128;
    }
    if (outcome.setup_failed == keeper::Setup::Keeper) {
        errno = outcome.setup_error;
        fail(filled(_("cannot start its keeper, %1$s"), {keeper_path()}).c_str());
    }
    return outcome;
}

std::unique_ptr<Server> Server::start(const Launch &launch) {
    if (const auto box = current_confinement(); interrupted() || (box && box->command)) {
        return nullptr;
    }
    // Its own streams go nowhere: each run has its own.
    Launch served = launch;
    served.env.emplace_back(events::kServerFdVar, std::to_string(kControlFd));
    served.hold = true;
    served.stdout_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    served.merge_err = true;
    served.server = nullptr;
    if (served.stdout_fd < 0) {
        fail("/dev/null");
    }
    Ends ends;
    const pid_t pid = trio::start(served, ends, SOCK_SEQPACKET);
    for (int *fd : {&ends.out, &ends.err, &ends.trace}) {
        close_fd(*fd);
    }
    // Ready within seconds, or it is no server: a program the tracer is not
    // loaded into runs as itself, and is ended.
    constexpr int kReadyWithin = 10000;
    pollfd ready[2] = {{ends.control, POLLIN, 0}, {interrupt_fd.load(), POLLIN, 0}};
    char said = 0;
    if (ends.failed == 0 && poll(ready, ready[1].fd < 0 ? 1 : 2, kReadyWithin) > 0 &&
        ready[1].revents == 0 && recv(ends.control, &said, 1, 0) == 1 && said == keeper::kReady) {
        return std::unique_ptr<Server>(new Server(pid, ends.control, ends.stop, ends.exited));
    }
    Server refused(pid, ends.control, ends.stop, ends.exited);
    return nullptr;
}

// Whatever it still runs ends with it: its keeper ends every run's keeper,
// and so every run.
Server::~Server() {
    close_fd(socket_);
    close_fd(stop_);
    if (exited_ >= 0) {
        pollfd keeper{exited_, POLLIN, 0};
        while (poll(&keeper, 1, -1) < 0 && errno == EINTR) {
        }
    }
    kill(-keeper_, SIGKILL);
    close_fd(exited_);
    while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

unsigned run_workers(unsigned asked) {
    unsigned workers = asked;
    if (workers == 0) {
        // The children mostly sleep or wait on the caller, so run more than the cores.
        workers = std::max(8U, 2 * std::thread::hardware_concurrency());
    }
    // Each run in progress holds some 16 descriptors: as many at once as the
    // limit on open files leaves room for.
    const rlim_t files = open_files();
    if (files != RLIM_INFINITY) {
        workers = std::min(workers, static_cast<unsigned>(std::max<rlim_t>(files, 32) / 16 - 1));
    }
    // And some 8 processes and threads, a keeper, the program, its workers
    // and the tracer's: a run that could not make its threads would seem
    // the program's fault.
    if (const rlim_t processes = limit_of(RLIMIT_NPROC); processes != RLIM_INFINITY) {
        workers = std::min(workers, static_cast<unsigned>(std::max<rlim_t>(processes / 8, 1)));
    }
    return std::max(workers, 1U);
}

std::string failure_of(const std::exception &error) {
    if (dynamic_cast<const std::bad_alloc *>(&error) != nullptr) {
        const rlim_t space = limit_of(RLIMIT_AS);
        return space == RLIM_INFINITY
                   ? std::string(_("triowatch itself ran out of memory"))
                   : filled(_("triowatch itself ran out of memory, with the limit on its address "
                              "space at %1$s KiB (ulimit -v)"),
                            {std::to_string(space / 1024)});
    }
    const auto *system = dynamic_cast<const std::system_error *>(&error);
    const int code = system == nullptr ? 0 : system->code().value();
    if (code == EAGAIN || code == ENOMEM) {
        const rlim_t processes = limit_of(RLIMIT_NPROC);
        return processes == RLIM_INFINITY
                   ? filled(_("%1$s: triowatch itself could not make another process or thread"),
                            {error.what()})
                   : filled(_("%1$s: triowatch itself could not make another process or thread, "
                              "with the limit on processes at %2$s (ulimit -u)"),
                            {error.what(), std::to_string(processes)});
    }
    return error.what();
}

void for_each_run(std::size_t count, unsigned workers,
                  const std::function<std::function<void()>(std::size_t)> &work) {
    std::atomic<std::size_t> next{0};
    std::mutex guard; // over the results and error
    std::exception_ptr error;
    // An interruption hands out no more work: what is left of a billion
    // runs is not stepped through.
    auto loop = [&] {
        for (std::size_t i = next++; i < count && !interrupted(); i = next++) {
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
    workers = run_workers(workers);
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

bool output_cut_short(const Outcome &outcome) {
    return outcome.out_bytes > outcome.out.size() || outcome.err_bytes > outcome.err.size();
}

bool cut_short(const Outcome &outcome) {
    return output_cut_short(outcome) || outcome.trace_bytes >= kKeepTrace;
}

bool failed_to_load(const Outcome &outcome) {
    return (outcome.exited && outcome.status == 127) || outcome.signal != 0;
}

std::string describe(const Outcome &outcome) {
    if (outcome.interrupted) {
        return _("interrupted");
    }
    if (outcome.timed_out) {
        return _("timeout");
    }
    if (outcome.exited) {
        return filled(_("exit %1$s"), {std::to_string(outcome.status)});
    }
    return filled(_("signal %1$s"), {std::to_string(outcome.signal)});
}

} // namespace trio
