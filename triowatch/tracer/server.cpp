// SPDX-License-Identifier: MIT
// Each run is forked twice: a keeper of its own, the run's process group and
// its subreaper, as one started by triowatch would be; then the run itself,
// which goes on into the program with the descriptors triowatch sent.
#include "server.h"

#include "events.h"
#include "supervisor/keeping.h"
#include "supervisor/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace trio::server {
namespace {

namespace ev = trio::events;
using keeper::Carried;
using keeper::Setup;

// ThreadSanitizer's runtime has a thread of its own, and refuses threads
// in the child of a process that had one: such a build runs each run afresh.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCanFork = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kCanFork = false;
#else
constexpr bool kCanFork = true;
#endif
#else
constexpr bool kCanFork = true;
#endif

constexpr int kLiftTo = 16;

// One request: its descriptors and whether the run is held; false when
// triowatch has let go, or said something that is no request.
bool next_request(int server, int (&fds)[keeper::kCarried], bool &held) {
    keeper::Request request{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * keeper::kCarried)];
    iovec data{&request, sizeof request};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = 0;
    while ((n = recvmsg(server, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const cmsghdr *carried = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (carried == nullptr || carried->cmsg_level != SOL_SOCKET ||
        carried->cmsg_type != SCM_RIGHTS) {
        return false;
    }
    const std::size_t count = (carried->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    std::memcpy(fds, CMSG_DATA(carried), count * sizeof(int));
    held = request.held != 0;
    if (count != static_cast<std::size_t>(held ? keeper::kCarried : keeper::kControl) ||
        n != static_cast<ssize_t>(sizeof request)) {
        for (std::size_t i = 0; i < count; ++i) {
            close(fds[i]);
        }
        return false;
    }
    if (!held) {
        fds[keeper::kControl] = -1;
    }
    return true;
}

void close_all(const int (&fds)[keeper::kCarried]) {
    for (const int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// The run's descriptors where the program expects them, lifted first: one
// may stand where another is to go; the environment says which it has.
void become_run(int (&fds)[keeper::kCarried], bool held, pid_t keeper) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) {
        _exit(127);
    }
    const Carried placed[] = {keeper::kOut, keeper::kErr, keeper::kTrace, keeper::kControl};
    const int at[] = {STDOUT_FILENO, STDERR_FILENO, keeper::kTraceFd, keeper::kControlFd};
    int up[4];
    for (int i = 0; i < 4; ++i) {
        up[i] = fds[placed[i]] < 0 ? -1 : fcntl(fds[placed[i]], F_DUPFD_CLOEXEC, kLiftTo);
        if (fds[placed[i]] >= 0 && up[i] < 0) {
            _exit(127);
        }
    }
    close_all(fds);
    for (int i = 0; i < 4; ++i) {
        if (up[i] >= 0) {
            (void)dup2(up[i], at[i]);
            close(up[i]);
        } else {
            close(at[i]);
        }
    }
    // NOLINTBEGIN(concurrency-mt-unsafe): the run has one thread yet
    (void)unsetenv(ev::kServerFdVar);
    if (held) {
        static_assert(keeper::kControlFd == 4);
        (void)setenv(ev::kControlFdVar, "4", 1);
    } else {
        (void)unsetenv(ev::kControlFdVar);
    }
    // NOLINTEND(concurrency-mt-unsafe)
}

// The run's keeper: returns only in the run.
void keep_run(int (&fds)[keeper::kCarried], bool held) {
    const pid_t self = getpid();
    if (setpgid(0, 0) != 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        _exit(127);
    }
    const int setup = fds[keeper::kSetup];
    const int stop = fds[keeper::kStop];
    keeper::tell_setup(setup, Setup::Group, self);
    const pid_t program = fork();
    if (program == 0) {
        become_run(fds, held, self);
        return;
    }
    for (const Carried mine : {keeper::kOut, keeper::kErr, keeper::kTrace, keeper::kControl}) {
        if (fds[mine] >= 0) {
            close(fds[mine]);
        }
    }
    if (program < 0) {
        keeper::tell_setup(setup, Setup::Placing, errno);
        _exit(127);
    }
    keeper::tell_setup(setup, Setup::Program, program);
    keeper::tell_setup(setup, Setup::Ended, keeper::keep(program, stop));
    // The group stays the run's own until the runner lets go of it.
    pollfd until{stop, POLLIN, 0};
    while (poll(&until, 1, -1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

} // namespace

void serve(int server) {
    if (!kCanFork) {
        _exit(127);
    }
    if (send(server, &keeper::kReady, 1, MSG_NOSIGNAL) != 1) {
        _exit(0);
    }
    for (;;) {
        // The keepers that ended, reaped by their parent, so that their time
        // counts as triowatch's children's.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        int fds[keeper::kCarried];
        bool held = false;
        if (!next_request(server, fds, held)) {
            _exit(0);
        }
        const pid_t keeper = fork();
        if (keeper == 0) {
            close(server);
            keep_run(fds, held);
            return;
        }
        if (keeper < 0) {
            keeper::tell_setup(fds[keeper::kSetup], Setup::Placing, errno);
        }
        close_all(fds);
    }
}

} // namespace trio::server
