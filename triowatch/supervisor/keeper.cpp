// SPDX-License-Identifier: MIT
// The keeper of one run: the run's own subreaper, so that whatever the
// program starts, even in a session of its own, ends up its child and ends
// with the run. The runner starts it, in the run's process group, with the
// program's descriptors in place; it starts the program, waits for it or for
// the runner to end the run, ends all that is left, and ends as the program
// did. A program of its own, so that the runner never forks its threads'
// memory.
//
// keeper PARENT COUNT ENV... PROGRAM ARG...
#include "setup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

using trio::keeper::kSetupFd;
using trio::keeper::kStopFd;
using trio::keeper::Setup;
using trio::keeper::tell_setup;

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

[[noreturn]] void keep(pid_t program) {
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    pollfd fds[2] = {{kStopFd, POLLIN, 0}, {ended, POLLIN, 0}};
    while (poll(fds, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 10) < 0 ||
           ((fds[0].revents | fds[1].revents) == 0 && (ended >= 0 || !has_ended(program)))) {
    }
    if (fds[0].revents != 0) {
        kill(program, SIGKILL);
    }
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    end_descendants();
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

// Everything but the stop descriptor closed, the program's streams first:
// the runner reads them to their end, which must not wait for the keeper.
void close_all_but_stop() {
    if (syscall(SYS_close_range, 0U, static_cast<unsigned>(kStopFd - 1), 0U) != 0 ||
        syscall(SYS_close_range, static_cast<unsigned>(kStopFd + 1), ~0U, 0U) != 0) {
        // A kernel before 5.9: one at a time, as far as the limit reaches.
        const long limit = sysconf(_SC_OPEN_MAX);
        for (int fd = 0; fd < limit; ++fd) {
            if (fd != kStopFd) {
                (void)close(fd);
            }
        }
    }
}

// Between vfork and exec: only what a spawned child does.
[[noreturn]] void become(char **program, char **env, pid_t keeper) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    (void)sigaction(SIGPIPE, &fallback, nullptr);
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) {
        _exit(127);
    }
    execve(program[0], program, env);
    tell_setup(kSetupFd, Setup::Exec, errno);
    _exit(127);
}

long number(const char *text) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 ? value : -1;
}

} // namespace

int main(int argc, char **argv) {
    const long parent = argc > 3 ? number(argv[1]) : -1;
    const long count = argc > 3 ? number(argv[2]) : -1;
    if (parent <= 0 || count < 0 || count > argc - 4) {
        return 127;
    }
    // The runner's end, however it ends, closes the stop descriptor, and the
    // keeper then ends the run as it would have: a death signal would kill
    // it before it ended the descendants in sessions of their own.
    if (getppid() != static_cast<pid_t>(parent) || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        _exit(127);
    }
    // A runner that ended meanwhile closed the setup pipe: the keeper still
    // ends the run, which a SIGPIPE would keep it from.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignored, nullptr);
    // The environment, moved down over its count so that it ends with a null.
    char **env = argv + 2;
    for (long i = 0; i < count; ++i) {
        env[i] = env[i + 1];
    }
    env[count] = nullptr;
    char **program = argv + 3 + count;
    (void)fcntl(kStopFd, F_SETFD, FD_CLOEXEC);
    (void)fcntl(kSetupFd, F_SETFD, FD_CLOEXEC);
    const pid_t keeper = getpid();
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork): posix_spawn's own way
    const pid_t pid = vfork(); // cppcheck-suppress vforkCalled
    if (pid == 0) {
        // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): death signal, exec
        become(program, env, keeper);
    }
    tell_setup(kSetupFd, Setup::Program, pid);
    close_all_but_stop();
    if (pid < 0) {
        _exit(127);
    }
    keep(pid);
}
