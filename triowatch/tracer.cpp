// SPDX-License-Identifier: MIT
// triowatch's tracer, preloaded into a program it watches: traces what the
// threads do, and delays them at chosen points so that rare interleavings
// happen. The program is not changed and knows nothing of it.
//
// TRIO_TRACE_FD=fd               one line an event, "<what><who>[ <detail>]":
//                                C<main> <row> as a creation begins, L after
//                                a lock is taken, U before it is released,
//                                P as a write to stdout ends (still holding
//                                the stream, so that the trace orders writes
//                                as the output does), J<main> <row> after a
//                                join, E when exit begins.
// TRIO_DELAY=point:who:us[,...]  fixed delays.
// TRIO_AT=point:who:nth:us[,...] hold the nth pass of who at point until us
//                                after the process started.
// TRIO_SEED=n TRIO_SPREAD_US=us  seeded delays at every point, the same for a
//                                seed on every run, so that a seed replays.
// TRIO_EXIT_PAUSE_US=us          sleep in exit, before the streams are
//                                flushed: what runs then runs after the end.
//
// Points: create (main, after creating row who), join (main, before joining
// row who), start (worker who, first thing), lock (before taking a mutex),
// hold (just after taking it), unlock (just after releasing it), write
// (before each write to stdout; who is 0 for the main thread). Workers are
// numbered 1 to 3 by creation order.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum Point { kCreate, kJoin, kStart, kLock, kHold, kUnlock, kWrite, kPoints };
const char *const kPointNames[kPoints] = {"create", "join",   "start", "lock",
                                          "hold",   "unlock", "write"};

constexpr int kWho = 4; // 0 is the main thread, 1 to 3 the rows
constexpr int kNth = 8; // the n-th time a thread passes a point, from 1

struct Config {
    timespec started{};
    long fixed_us[kPoints][kWho] = {};
    long at_us[kPoints][kWho][kNth] = {}; // 0 for none
    std::uint64_t seed = 0;
    long spread_us = 0;
    long exit_pause_us = 0;
    int trace_fd = -1;
};

Config config;
int creations = 0; // only the main thread creates and joins
int joins = 0;
thread_local int current_who = 0;
thread_local int passes[kPoints] = {};

[[noreturn]] void malformed(const char *text) {
    (void)std::fprintf(stderr, "tracer: malformed '%s'\n", text);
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

long number(const char *text) { return text == nullptr ? 0 : std::strtol(text, nullptr, 10); }

// Each entry is "point:n:n...", with count numbers, all of them non-negative.
template <typename F> void each_entry(const char *text, int count, F &&take) {
    while (text != nullptr && *text != '\0') {
        const char *colon = std::strchr(text, ':');
        if (colon == nullptr) {
            malformed(text);
        }
        const int point = find_point(text, static_cast<std::size_t>(colon - text));
        long numbers[3] = {};
        char *end = const_cast<char *>(colon);
        for (int i = 0; i < count; ++i) {
            if (*end != ':') {
                malformed(text);
            }
            numbers[i] = std::strtol(end + 1, &end, 10);
            if (numbers[i] < 0) {
                malformed(text);
            }
        }
        take(point, numbers);
        text = *end == ',' ? end + 1 : end;
    }
}

void trace(char what, int detail = -1);
void sleep_us(long us);
void resolve_all();

void at_exit() {
    trace('E');
    sleep_us(config.exit_pause_us);
}

__attribute__((constructor)) void configure() {
    clock_gettime(CLOCK_MONOTONIC, &config.started);
    resolve_all();
    each_entry(std::getenv("TRIO_DELAY"), 2,
               [](int point, const long *n) { config.fixed_us[point][n[0] % kWho] = n[1]; });
    each_entry(std::getenv("TRIO_AT"), 3, [](int point, const long *n) {
        config.at_us[point][n[0] % kWho][n[1] % kNth] = n[2];
    });
    config.seed = static_cast<std::uint64_t>(number(std::getenv("TRIO_SEED")));
    config.spread_us = number(std::getenv("TRIO_SPREAD_US"));
    if (const char *fd = std::getenv("TRIO_TRACE_FD")) {
        config.trace_fd = static_cast<int>(number(fd));
    }
    config.exit_pause_us = number(std::getenv("TRIO_EXIT_PAUSE_US"));
    (void)std::atexit(at_exit);
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31U);
}

void sleep_us(long us) {
    if (us <= 0) {
        return;
    }
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void sleep_until_us(long us) {
    timespec at = config.started;
    at.tv_sec += us / 1000000;
    at.tv_nsec += (us % 1000000) * 1000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

// Keyed by the point, the thread and how often it passed there, so that a
// seed gives every thread the same delays on every run.
void pause_at(Point point, int who) {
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
    if (nth < kNth && config.at_us[point][who][nth] > 0) {
        sleep_until_us(config.at_us[point][who][nth]);
    }
}

// One write() a line, so that lines from several threads never interleave.
void trace(char what, int detail) {
    if (config.trace_fd < 0) {
        return;
    }
    char line[16];
    const int n = detail < 0
                      ? std::snprintf(line, sizeof line, "%c%d\n", what, current_who)
                      : std::snprintf(line, sizeof line, "%c%d %d\n", what, current_who, detail);
    if (write(config.trace_fd, line, static_cast<std::size_t>(n)) < 0) {
        std::abort();
    }
}

template <typename T> T next(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        (void)std::fprintf(stderr, "tracer: no next %s\n", name);
        std::abort();
    }
    return reinterpret_cast<T>(symbol);
}

// The functions wrapped, found once before any thread exists (a guarded
// static would be checked by each thread, which DRD cannot see through).
decltype(&::pthread_create) real_pthread_create = nullptr;
decltype(&::pthread_join) real_pthread_join = nullptr;
decltype(&::pthread_mutex_lock) real_pthread_mutex_lock = nullptr;
decltype(&::pthread_mutex_unlock) real_pthread_mutex_unlock = nullptr;
decltype(&::puts) real_puts = nullptr;
decltype(&::fputs) real_fputs = nullptr;
decltype(&::fwrite) real_fwrite = nullptr;

template <typename T> T resolve(T &slot, const char *name) {
    if (slot == nullptr) {
        slot = next<T>(name);
    }
    return slot;
}

void resolve_all() {
    resolve(real_pthread_create, "pthread_create");
    resolve(real_pthread_join, "pthread_join");
    resolve(real_pthread_mutex_lock, "pthread_mutex_lock");
    resolve(real_pthread_mutex_unlock, "pthread_mutex_unlock");
    resolve(real_puts, "puts");
    resolve(real_fputs, "fputs");
    resolve(real_fwrite, "fwrite");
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

// A write to stdout: the write point first, then the write and its trace
// line under the stream's lock, so that the trace orders it as the output does.
template <typename F> auto traced_write(F &&write) {
    pause_at(kWrite, current_who);
    flockfile(stdout);
    const auto result = write();
    trace('P');
    funlockfile(stdout);
    return result;
}

} // namespace

// The wrapped functions keep their own parameter names, not glibc's.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) {
    auto *real = resolve(real_pthread_create, "pthread_create");
    const int row = row_of(++creations);
    // Traced before the thread exists, so that none of its events comes first.
    trace('C', row);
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
    auto *real = resolve(real_pthread_join, "pthread_join");
    const int row = row_of(++joins);
    pause_at(kJoin, row);
    const int result = real(thread, value);
    if (result == 0) {
        trace('J', row);
    }
    return result;
}

int pthread_mutex_lock(pthread_mutex_t *mutex) {
    auto *real = resolve(real_pthread_mutex_lock, "pthread_mutex_lock");
    pause_at(kLock, current_who);
    const int result = real(mutex);
    trace('L');
    pause_at(kHold, current_who);
    return result;
}

int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    auto *real = resolve(real_pthread_mutex_unlock, "pthread_mutex_unlock");
    trace('U');
    const int result = real(mutex);
    pause_at(kUnlock, current_who);
    return result;
}

// The compiler may turn the programs' stdio calls into any of these.
int printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = traced_write([&] { return std::vprintf(format, args); });
    va_end(args);
    return result;
}

int __printf_chk( // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
    int flag, const char *format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    const int result = traced_write([&] { return std::vprintf(format, args); });
    va_end(args);
    return result;
}

int puts(const char *text) {
    auto *real = resolve(real_puts, "puts");
    return traced_write([&] { return real(text); });
}

int fputs(const char *text, FILE *stream) {
    auto *real = resolve(real_fputs, "fputs");
    if (stream != stdout) {
        return real(text, stream);
    }
    return traced_write([&] { return real(text, stream); });
}

std::size_t fwrite(const void *data, std::size_t size, std::size_t count, FILE *stream) {
    auto *real = resolve(real_fwrite, "fwrite");
    if (stream != stdout) {
        return real(data, size, count, stream);
    }
    return traced_write([&] { return real(data, size, count, stream); });
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
