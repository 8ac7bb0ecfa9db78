// SPDX-License-Identifier: MIT
// Hostile programs for triowatch to survive, one a build: what a learner's
// copy, or a mistake in one, might do to the tool that runs it.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void *worker(void * /*unused*/) { return nullptr; }

// A line written on every descriptor past 99, where the tracer keeps its
// own, as a program that hunts them would find them.
[[maybe_unused]] void forge(const char *line) {
    for (int fd = 100; fd < 1024; ++fd) {
        const ssize_t written = write(fd, line, std::strlen(line));
        (void)written; // most are no descriptor at all
    }
}

// Some traced moves, so that the tracer has something to hold.
void some_threads() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, worker, nullptr) == 0) {
        pthread_join(thread, nullptr);
    }
}

} // namespace

int main() {
#if defined(HOSTILE_SPINS_FIRST)
    // Before any point of the tracer's: nothing to hold, nothing to say.
    for (;;) {
        asm volatile("" ::: "memory");
    }
#endif
#if !defined(HOSTILE_CLOSES_TRACER)
    some_threads();
#endif
#if defined(HOSTILE_CLOSES_FDS)
    // Every descriptor triowatch reads, closed, and then nothing ends.
    for (int fd = 0; fd <= 3; ++fd) {
        close(fd);
    }
    for (;;) {
        pause();
    }
#elif defined(HOSTILE_LEAVES_CHILD)
    // A child that keeps stdout open long after the program has ended.
    if (fork() == 0) {
        sleep(100); // NOLINT(concurrency-mt-unsafe): the child has one thread
        _exit(0);
    }
    std::puts("Attente de la fin du thread...");
    return 0;
#elif defined(HOSTILE_FLOODS)
    static char page[65536];
    std::memset(page, 'x', sizeof page);
    for (;;) {
        if (write(STDOUT_FILENO, page, sizeof page) < 0) {
            return 1;
        }
    }
#elif defined(HOSTILE_NUL_BYTES)
    return write(STDOUT_FILENO, "a\0b\n", 4) == 4 ? 0 : 1;
#elif defined(HOSTILE_TABS)
    // An announcement, then a final record made of tabs and lines.
    std::fputs("Attente de la fin du thread...\n", stdout);
    std::fputs("x\ty\nz\t\n", stdout);
    return 0;
#elif defined(HOSTILE_CLOSES_TRACER)
    // Where the tracer's descriptor was given: closed, then a line forged.
    close(3);
    if (dup2(STDOUT_FILENO, 3) == 3 && write(3, "P 1 0\n", 6) != 6) {
        return 1;
    }
    some_threads();
    return 0;
#elif defined(HOSTILE_SETSID)
    // A grandchild in a session of its own, which no process group holds.
    if (fork() == 0) {
        setsid();
        if (fork() == 0) {
            sleep(100); // NOLINT(concurrency-mt-unsafe): the child has one thread
        }
        _exit(0);
    }
    std::puts("Attente de la fin du thread...");
    return 0;
#elif defined(HOSTILE_FORGES_ASK)
    forge("?\n");
    some_threads();
    return 0;
#elif defined(HOSTILE_FORGES_REFUSAL)
    forge("N 0 13\n");
    some_threads();
    return 0;
#elif !defined(HOSTILE_SPINS_FIRST)
#error "which hostile program?"
#endif
}
