// SPDX-License-Identifier: MIT
// Programs whose record triowatch watches, one a build: the record touched
// in each way an instruction can touch it, a forked child with a record of
// its own (and another program, and a clone), the program's own signal
// handlers, and its own fault.
#include <sched.h>
#include <spawn.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

struct Record {
    int v1;
    int v2;
    int v3;
};

#if defined(WATCHED_TLS)
thread_local Record maStruct; // each thread's own: no record the threads share
#else
Record maStruct;
#endif
// Loaded again at each use: the record reached through a register, and an
// address that faults, which the compiler cannot tell.
Record *volatile ici = &maStruct;
int *volatile nowhere = nullptr;

namespace {

[[maybe_unused]] sigjmp_buf back;

[[maybe_unused]] int alone(void * /*arg*/) { return 0; }

[[maybe_unused]] void say(const char *text, std::size_t length) {
    const ssize_t written = write(STDOUT_FILENO, text, length);
    (void)written;
}

} // namespace

int main() {
#if defined(WATCHED_ACCESSES)
    maStruct.v1 = 1; // named by the instruction itself
    ici->v2 = 3;
    ici->v3 = 5;
    std::puts("stored");
    maStruct.v1 = 1; // the value already there: a store all the same
    std::puts("again");
    // A string instruction, which cannot be run elsewhere: stepped over.
    Record copy{};
    void *to = &copy;
    const void *from = &maStruct;
    unsigned long words = 3;
    asm volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
    std::printf("%d %d %d\n", copy.v1, copy.v2, copy.v3);
#elif defined(WATCHED_FORKS)
    maStruct.v1 = 1;
    const pid_t child = fork();
    if (child == 0) {
        maStruct.v1 = 2; // to the child's own copy of the record
        _exit(0);
    }
    int status = -1;
    (void)waitpid(child, &status, 0);
    // The other ways to a second process: another program, and clone.
    char name[] = "true";
    char *const argv[] = {name, nullptr};
    pid_t spawned = -1;
    if (posix_spawnp(&spawned, "true", nullptr, nullptr, argv, environ) == 0) {
        (void)waitpid(spawned, nullptr, 0);
    }
    static char stack[1 << 16];
    const pid_t cloned = clone(alone, stack + sizeof stack, SIGCHLD, nullptr);
    if (cloned > 0) {
        (void)waitpid(cloned, nullptr, 0);
    }
    std::printf("child %d, v1 %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, maStruct.v1);
#elif defined(WATCHED_HANDLERS)
    struct sigaction action {};
    action.sa_handler = [](int) { siglongjmp(back, 1); };
    (void)sigaction(SIGSEGV, &action, nullptr);
    (void)std::signal(SIGTRAP, [](int) { say("trapped\n", 8); });
    maStruct.v1 = 1;
    if (sigsetjmp(back, 1) == 0) {
        *nowhere = 0; // the program's own fault
    }
    say("caught\n", 7);
    (void)std::raise(SIGTRAP);
    // raise() returns once the handler has run. cppcheck-suppress unreachableCode
    maStruct.v2 = 3;
    std::printf("%d %d\n", maStruct.v1, maStruct.v2);
#elif defined(WATCHED_TLS)
    maStruct.v1 = 1;
    std::printf("%d\n", maStruct.v1);
#elif defined(WATCHED_FAULT)
    maStruct.v1 = 1;
    *nowhere = 0; // and no handler of its own
#endif
    return 0;
}
