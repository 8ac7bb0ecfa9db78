// SPDX-License-Identifier: MIT
// Test-only preload library, loaded ahead of triowatch's tracer: delays the
// programs' threads at chosen points, so that rare timings happen while the
// threads still run at once. Never installed.
//
// TRIO_DELAY=point:who:us[,...]  fixed delays.
// TRIO_AFTER=point:who:point2:who2[:n][,...]
//                                thread who, at point, first waits until
//                                thread who2 has reached point2 n times (1 if
//                                not given): an order that no load can undo.
// TRIO_SEED=n TRIO_SPREAD_US=us  seeded delays at every point, the same for a
//                                seed on every run.
// TRIO_EXIT_PAUSE_US=us          sleep in exit, before the streams are
//                                flushed: what runs then runs after the end,
//                                which an exit line in the trace marks first.
//
// Points: create (main, after creating row who), join (main, before joining
// row who), start (worker who, first thing), lock (before taking a mutex),
// hold (just after taking it), unlock (just after releasing it), write
// (before each write to stdout; who is 0 for the main thread), wrote (after
// it), exit (main, as the process's end begins); wrote and exit are only
// waited for. Workers are numbered 1 to 3 by creation order.
#include "events.h"
#include "interpose.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *kLibrary = "pause";
using trio::interpose::resolve;

enum Point { kCreate, kJoin, kStart, kLock, kHold, kUnlock, kWrite, kWrote, kExit, kPoints };
const char *const kPointNames[kPoints] = {"create", "join",  "start", "lock", "hold",
                                          "unlock", "write", "wrote", "exit"};

constexpr int kWho = 4; // 0 is the main thread, 1 to 3 the rows
constexpr int kNth = 8; // the n-th time a thread passes a point, from 1

// Thread who, at point, waits until thread on_who has reached on_point
// times times.
struct After {
    int point, who, on_point, on_who, times;
};
constexpr int kAfters = 16;
constexpr long kLongestWaitUs = 10000000; // a plan that cannot come true

struct Config {
    long fixed_us[kPoints][kWho] = {};
    After after[kAfters] = {};
    int afters = 0;
    std::uint64_t seed = 0;
    long spread_us = 0;
    long exit_pause_us = 0;
};

Config config;
int creations = 0; // only the main thread creates and joins
int joins = 0;
thread_local int current_who = 0;
std::atomic<int> arrivals[kPoints][kWho] = {};
thread_local int passes[kPoints] = {};

[[noreturn]] void malformed(const char *text) {
    (void)std::fprintf(stderr, "pause: malformed '%s'\n", text);
    std::abort();
}

int find_point(const char *name, std::size_t len) {
    for (int i = 0; i < kPoints; ++i) {
        if (std::strlen(kPointNames[i]) == len && std::strncmp(kPointNames[i], name, len) == 0) {
            return i;
        }
    }
    malformed(name);
}

// Counted before any wait, so that two threads may each wait for the other
// to arrive. Wrote and exit are only counted: the seeded delays stay those
// of the other points.
void arrive(Point point, int who) { arrivals[point][who].fetch_add(1); }

long number(const char *text) { return text == nullptr ? 0 : std::strtol(text, nullptr, 10); }

// "point:who", the start of every entry; text is left after it.
void read_place(const char *&text, int &point, int &who) {
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr) {
        malformed(text);
    }
    point = find_point(text, static_cast<std::size_t>(colon - text));
    char *end = nullptr;
    const long row = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || row < 0 || row >= kWho) {
        malformed(text);
    }
    who = static_cast<int>(row);
    text = end;
}

// Each entry is "point:who:us".
void read_delays(const char *text) {
    while (text != nullptr && *text != '\0') {
        int point = 0;
        int who = 0;
        read_place(text, point, who);
        if (*text != ':') {
            malformed(text);
        }
        char *end = nullptr;
        config.fixed_us[point][who] = std::strtol(text + 1, &end, 10);
        text = *end == ',' ? end + 1 : end;
    }
}

// Each entry is "point:who:point2:who2" or "point:who:point2:who2:n".
void read_afters(const char *text) {
    while (text != nullptr && *text != '\0') {
        if (config.afters == kAfters) {
            malformed(text);
        }
        After &a = config.after[config.afters++];
        read_place(text, a.point, a.who);
        if (*text != ':') {
            malformed(text);
        }
        ++text;
        read_place(text, a.on_point, a.on_who);
        a.times = 1;
        if (*text == ':') {
            char *end = nullptr;
            a.times = static_cast<int>(std::strtol(text + 1, &end, 10));
            text = end;
        }
        text = *text == ',' ? text + 1 : text;
    }
}

void sleep_us(long us) {
    if (us <= 0) {
        return;
    }
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Marks the end in the tracer's own words, before the pause, so that a write
// made during it shows as one after the end.
void at_exit() {
    arrive(kExit, 0);
    if (config.exit_pause_us <= 0) {
        return;
    }
    if (const char *fd = std::getenv(trio::events::kTraceFdVar)) {
        char line[trio::events::kLineSize];
        const int n = trio::events::format(line, {trio::events::kExit, 0, 0, false});
        const ssize_t written =
            write(static_cast<int>(number(fd)), line, static_cast<std::size_t>(n));
        (void)written;
    }
    sleep_us(config.exit_pause_us);
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31U);
}

void wait_turn(Point point, int who) {
    arrive(point, who);
    for (int i = 0; i < config.afters; ++i) {
        const After &a = config.after[i];
        if (a.point != point || a.who != who) {
            continue;
        }
        for (long waited = 0; arrivals[a.on_point][a.on_who].load() < a.times; waited += 1000) {
            if (waited >= kLongestWaitUs) {
                (void)std::fprintf(stderr, "pause: %s:%d still waits for %s:%d\n",
                                   kPointNames[point], who, kPointNames[a.on_point], a.on_who);
                std::abort();
            }
            sleep_us(1000);
        }
    }
}

// Keyed by the point, the thread and how often it passed there, so that a
// seed gives every thread the same delays on every run.
void pause_at(Point point, int who) {
    wait_turn(point, who);
    const int nth = ++passes[point];
    long us = config.fixed_us[point][who];
    if (config.spread_us > 0) {
        const std::uint64_t key =
            (static_cast<std::uint64_t>(point) * kWho + static_cast<std::uint64_t>(who)) * kNth +
            static_cast<std::uint64_t>(nth);
        const std::uint64_t h = mix(config.seed ^ mix(key));
        // Half the points run at once, so that close races stay in play too.
        if ((h & 1U) != 0) {
            us += static_cast<long>((h >> 1U) % static_cast<std::uint64_t>(config.spread_us));
        }
    }
    sleep_us(us);
}

// Found once before any thread exists, as the tracer does, for DRD's sake.
decltype(&::pthread_create) real_pthread_create = nullptr;
decltype(&::pthread_join) real_pthread_join = nullptr;
decltype(&::pthread_mutex_lock) real_pthread_mutex_lock = nullptr;
decltype(&::pthread_mutex_unlock) real_pthread_mutex_unlock = nullptr;
decltype(&::puts) real_puts = nullptr;
decltype(&::fputs) real_fputs = nullptr;
decltype(&::fwrite) real_fwrite = nullptr;
decltype(&::vprintf) real_vprintf = nullptr;

__attribute__((constructor)) void configure() {
    resolve(real_pthread_create, kLibrary, "pthread_create");
    resolve(real_pthread_join, kLibrary, "pthread_join");
    resolve(real_pthread_mutex_lock, kLibrary, "pthread_mutex_lock");
    resolve(real_pthread_mutex_unlock, kLibrary, "pthread_mutex_unlock");
    resolve(real_puts, kLibrary, "puts");
    resolve(real_fputs, kLibrary, "fputs");
    resolve(real_fwrite, kLibrary, "fwrite");
    resolve(real_vprintf, kLibrary, "vprintf");
    read_delays(std::getenv("TRIO_DELAY"));
    read_afters(std::getenv("TRIO_AFTER"));
    config.seed = static_cast<std::uint64_t>(number(std::getenv("TRIO_SEED")));
    config.spread_us = number(std::getenv("TRIO_SPREAD_US"));
    config.exit_pause_us = number(std::getenv("TRIO_EXIT_PAUSE_US"));
    (void)std::atexit(at_exit);
}

struct Start {
    void *(*routine)(void *);
    void *arg;
    int who;
};

void *trampoline(void *raw) {
    Start start = *static_cast<Start *>(raw);
    std::free(raw);
    current_who = start.who;
    pause_at(kStart, start.who);
    return start.routine(start.arg);
}

int row_of(int nth) { return nth >= 1 && nth < kWho ? nth : 0; }

// The tracer, next in line, still sees one write a call.
int delayed_vprintf(const char *format, va_list args) {
    pause_at(kWrite, current_who);
    const int result = real_vprintf(format, args);
    arrive(kWrote, current_who);
    return result;
}

} // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) {
    auto *real = resolve(real_pthread_create, kLibrary, "pthread_create");
    const int row = row_of(++creations);
    auto *start = static_cast<Start *>(std::malloc(sizeof(Start)));
    if (start == nullptr) {
        return real(thread, attr, routine, arg);
    }
    *start = {routine, arg, row};
    const int result = real(thread, attr, trampoline, start);
    if (result != 0) {
        std::free(start);
    }
    pause_at(kCreate, row);
    return result;
}

int pthread_join(pthread_t thread, void **value) {
    auto *real = resolve(real_pthread_join, kLibrary, "pthread_join");
    pause_at(kJoin, row_of(++joins));
    return real(thread, value);
}

int pthread_mutex_lock(pthread_mutex_t *mutex) {
    auto *real = resolve(real_pthread_mutex_lock, kLibrary, "pthread_mutex_lock");
    pause_at(kLock, current_who);
    const int result = real(mutex);
    pause_at(kHold, current_who);
    return result;
}

int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    auto *real = resolve(real_pthread_mutex_unlock, kLibrary, "pthread_mutex_unlock");
    const int result = real(mutex);
    pause_at(kUnlock, current_who);
    return result;
}

TRIO_PRINTF_CALLS(delayed_vprintf)

int puts(const char *text) {
    pause_at(kWrite, current_who);
    const int result = resolve(real_puts, kLibrary, "puts")(text);
    arrive(kWrote, current_who);
    return result;
}

int fputs(const char *text, FILE *stream) {
    const bool out = stream == stdout;
    if (out) {
        pause_at(kWrite, current_who);
    }
    const int result = resolve(real_fputs, kLibrary, "fputs")(text, stream);
    if (out) {
        arrive(kWrote, current_who);
    }
    return result;
}

std::size_t fwrite(const void *data, std::size_t size, std::size_t count, FILE *stream) {
    const bool out = stream == stdout;
    if (out) {
        pause_at(kWrite, current_who);
    }
    const std::size_t result = resolve(real_fwrite, kLibrary, "fwrite")(data, size, count, stream);
    if (out) {
        arrive(kWrote, current_who);
    }
    return result;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
