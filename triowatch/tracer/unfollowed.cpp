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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

namespace ev = trio::events;

constexpr const char *kLibrary = "triowatch tracer";

decltype(&::posix_spawn) real_posix_spawn = nullptr;
decltype(&::posix_spawnp) real_posix_spawnp = nullptr;
decltype(&::system) real_system = nullptr;
decltype(&::popen) real_popen = nullptr;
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

// The child of posix_spawn runs in the program's memory, with no handler of
// the tracer's, until its exec: a search of PATH there would read environ,
// which may lie on a protected page beside the record, and kill it. The
// search is made here instead, as the child would make it, and the first
// program found started by its path.
int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
    said(ev::kSpawned);
    if (*file != '\0' && std::strchr(file, '/') == nullptr) {
        const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): read only
        const char *const dirs = path != nullptr ? path : "/bin:/usr/bin";
        const std::size_t length = std::strlen(file);
        for (const char *dir = dirs;; ++dir) {
            const char *end = std::strchr(dir, ':');
            const std::size_t size =
                end != nullptr ? static_cast<std::size_t>(end - dir) : std::strlen(dir);
            char candidate[PATH_MAX];
            if (size + length + 2 <= sizeof candidate) {
                // An empty entry is the working directory.
                const int n = size == 0 ? std::snprintf(candidate, sizeof candidate, "%s", file)
                                        : std::snprintf(candidate, sizeof candidate, "%.*s/%s",
                                                        static_cast<int>(size), dir, file);
                struct stat found {};
                if (n > 0 && stat(candidate, &found) == 0 && S_ISREG(found.st_mode) &&
                    access(candidate, X_OK) == 0) {
                    return trio::interpose::resolve(real_posix_spawn, kLibrary, "posix_spawn")(
                        pid, candidate, actions, attributes, argv, envp);
                }
            }
            if (end == nullptr) {
                break;
            }
            dir = end;
        }
    }
    return trio::interpose::resolve(real_posix_spawnp, kLibrary,
                                    "posix_spawnp")(pid, file, actions, attributes, argv, envp);
}

int system(const char *command) {
    if (command != nullptr) { // a null command only asks whether a shell exists
        said(ev::kSpawned);
    }
    return trio::interpose::resolve(real_system, kLibrary, "system")(command);
}

FILE *popen(const char *command, const char *mode) {
    said(ev::kSpawned);
    return trio::interpose::resolve(real_popen, kLibrary, "popen")(command, mode);
}

// A vfork's child may only exec or end, as a fork's child may: made a
// fork, it runs on memory of its own, as the tracer's handlers for a forked
// child expect, not on its parent's stack, where this call's own frame would
// be overwritten under the parent.
pid_t vfork() { return fork(); }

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
