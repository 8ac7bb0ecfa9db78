// SPDX-License-Identifier: MIT
// What the tracer does not follow, said as the program does it: a second
// process, a thread made by clone rather than pthread_create, another
// program started. None of it reaches the timeline, so triowatch says it
// once, by name, rather than judging the run as if it saw it all.
#include "events.h"
#include "interpose.h"
#include "points.h"

#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdlib>

namespace {

namespace ev = trio::events;

constexpr const char *kLibrary = "triowatch tracer";

decltype(&::posix_spawn) real_posix_spawn = nullptr;
decltype(&::posix_spawnp) real_posix_spawnp = nullptr;
decltype(&::system) real_system = nullptr;
using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
Clone real_clone = nullptr;

void said(int what) { trio::points::done(ev::kUnfollowed, what); }

} // namespace

namespace trio::points {

void forked() { said(ev::kForked); }

void unfollowed_call(long number) {
    if (number == SYS_clone || number == SYS_clone3) {
        said(ev::kCloned);
    } else if (number == SYS_fork || number == SYS_vfork) {
        said(ev::kForked);
    }
}

} // namespace trio::points

// The wrapped functions keep their own parameter names, not glibc's.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
    said(ev::kSpawned);
    return trio::interpose::resolve(real_posix_spawn, kLibrary,
                                    "posix_spawn")(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
    said(ev::kSpawned);
    return trio::interpose::resolve(real_posix_spawnp, kLibrary,
                                    "posix_spawnp")(pid, file, actions, attributes, argv, envp);
}

int system(const char *command) {
    if (command != nullptr) { // a null command only asks whether a shell exists
        said(ev::kSpawned);
    }
    return trio::interpose::resolve(real_system, kLibrary, "system")(command);
}

// The C library's own, whose last three arguments are there only for some
// flags: passed on as the registers hold them, as it reads them.
int clone(int (*routine)(void *), void *stack, int flags, void *arg, ...) {
    va_list list;
    va_start(list, arg);
    auto *parent_tid = va_arg(list, pid_t *);
    void *tls = va_arg(list, void *);
    auto *child_tid = va_arg(list, pid_t *);
    va_end(list);
    said(ev::kCloned);
    return trio::interpose::resolve(real_clone, kLibrary, "clone")(routine, stack, flags, arg,
                                                                   parent_tid, tls, child_tid);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
