// SPDX-License-Identifier: MIT
#include "keeping.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace trio::keeper {
namespace {

// The descendants of the run, now the keeper's children, one sweep after
// another, for each that dies hands its own to the keeper: none is left.
void end_descendants() {
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/children",
                        static_cast<int>(getpid()));
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        char list[4096];
        const ssize_t n = fd < 0 ? -1 : read(fd, list, sizeof list - 1);
        if (fd >= 0) {
            close(fd);
        }
        if (n < 0) {
            // No list of children on this kernel: each is waited for instead.
            if (kill(-getpgid(0), 0) != 0 || waitpid(-1, nullptr, 0) < 0) {
                return;
            }
            continue;
        }
        if (n == 0) {
            return;
        }
        list[n] = '\0';
        long pid = 0;
        for (const char *c = list; *c != '\0'; ++c) {
            if (*c >= '0' && *c <= '9') {
                pid = pid * 10 + (*c - '0');
            } else if (pid > 0) {
                kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
            }
        }
        (void)waitpid(-1, nullptr, 0);
    }
}

// Whether the program has ended, without reaping it; for a kernel with no
// pidfd, which is polled for instead.
bool has_ended(pid_t program) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
}

} // namespace

int keep(pid_t program, int stop) {
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    pollfd fds[2] = {{stop, POLLIN, 0}, {ended, POLLIN, 0}};
    while (poll(fds, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 10) < 0 ||
           ((fds[0].revents | fds[1].revents) == 0 && (ended >= 0 || !has_ended(program)))) {
    }
    if (fds[0].revents != 0) {
        kill(program, SIGKILL);
    }
    if (ended >= 0) {
        close(ended);
    }
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    end_descendants();
    return status;
}

void end_as(int status) {
    if (WIFSIGNALED(status)) {
        const rlimit none{0, 0}; // the program dumped its own core, if any
        (void)setrlimit(RLIMIT_CORE, &none);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        (void)sigaction(WTERMSIG(status), &fallback, nullptr);
        sigset_t all;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_UNBLOCK, &all, nullptr); // the keeper has one thread
        (void)kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

} // namespace trio::keeper
