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
#include "keeping.h"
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
    trio::keeper::end_as(trio::keeper::keep(pid, kStopFd));
}
