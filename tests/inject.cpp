// Test-only preload library: makes the programs' thread and mutex calls fail
// on demand, delays threads at chosen points so that rare interleavings happen
// on purpose, and traces the lock order. The programs know nothing of it.
//
// TRIO_FAIL=call:n:errno[,...]  the n-th call to attr|mutex|create|join
//                               returns errno instead of running.
// TRIO_FAIL_PAUSE_US=us         sleep before returning an injected failure.
// TRIO_DELAY=point:who:us[,...] fixed delays.
// TRIO_AT=point:who:nth:us[,...] hold the nth pass of who at point until us
//                               after the process started.
// TRIO_SEED=n TRIO_SPREAD_US=us seeded delays at every point, the same for a
//                               seed on every run, so a failing seed replays.
// TRIO_TRACE_FD=fd              write "L<who>" after each lock is taken,
//                               "U<who>" before each release, "P<who>" as each
//                               write to stdout ends (still holding the
//                               stream, so that the trace orders it as the
//                               output does), and "E0" when exit begins.
// TRIO_EXIT_PAUSE_US=us         sleep in exit, before the streams are flushed:
//                               what runs then runs after the end began.
// TRIO_LINEBUF=1                line-buffer stdout, as on a terminal.
//
// Points: create (main, after creating row who), join (main, before joining
// row who), start (worker who, first thing), lock (before taking the mutex),
// hold (just after taking it), unlock (just after releasing it), write (before
// each write to stdout; who is 0 for the main thread).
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
enum Call { kAttr, kMutex, kCreateCall, kJoinCall, kCalls };
const char *const kCallNames[kCalls] = {"attr", "mutex", "create", "join"};

constexpr int kWho = 4; // 0 is the main thread, 1 to 3 the rows
constexpr int kMaxFails = 8;
constexpr int kNth = 8; // the n-th time a thread passes a point, from 1

struct Failure {
    int call;
    int nth;
    int error;
};

struct Config {
    timespec started{};
    long fixed_us[kPoints][kWho] = {};
    long at_us[kPoints][kWho][kNth] = {}; // 0 for none
    std::uint64_t seed = 0;
    long spread_us = 0;
    Failure fails[kMaxFails] = {};
    int nfails = 0;
    long fail_pause_us = 0;
    long exit_pause_us = 0;
    int trace_fd = -1;
};

Config config;
int call_counts[kCalls] = {}; // only the main thread makes these calls
thread_local int current_who = 0;
thread_local int passes[kPoints] = {};

int find(const char *const *names, int count, const char *name, std::size_t len) {
    for (int i = 0; i < count; ++i) {
        if (std::strlen(names[i]) == len && std::strncmp(names[i], name, len) == 0) {
            return i;
        }
    }
    std::fprintf(stderr, "inject: unknown name '%.*s'\n", static_cast<int>(len), name);
    std::abort();
}

long number(const char *text) { return text == nullptr ? 0 : std::strtol(text, nullptr, 10); }

// Each entry is "name:n:n...", up to three numbers; calls back with the
// name's index and the numbers.
template <typename F>
void each_entry(const char *text, const char *const *names, int count, F &&take) {
    while (text != nullptr && *text != '\0') {
        const char *colon = std::strchr(text, ':');
        if (colon == nullptr) {
            std::fprintf(stderr, "inject: malformed '%s'\n", text);
            std::abort();
        }
        const int index = find(names, count, text, static_cast<std::size_t>(colon - text));
        long numbers[3] = {};
        char *end = const_cast<char *>(colon);
        for (int i = 0; i < 3 && *end == ':'; ++i) {
            numbers[i] = std::strtol(end + 1, &end, 10);
        }
        take(index, numbers);
        text = *end == ',' ? end + 1 : end;
    }
}

void trace(char what);
void sleep_us(long us);
void resolve_all();

void at_exit() {
    trace('E');
    sleep_us(config.exit_pause_us);
}

__attribute__((constructor)) void configure() {
    clock_gettime(CLOCK_MONOTONIC, &config.started);
    resolve_all();
    each_entry(std::getenv("TRIO_DELAY"), kPointNames, kPoints,
               [](int point, const long *n) { config.fixed_us[point][n[0] % kWho] = n[1]; });
    each_entry(std::getenv("TRIO_AT"), kPointNames, kPoints, [](int point, const long *n) {
        config.at_us[point][n[0] % kWho][n[1] % kNth] = n[2];
    });
    each_entry(std::getenv("TRIO_FAIL"), kCallNames, kCalls, [](int call, const long *n) {
        if (config.nfails < kMaxFails) {
            config.fails[config.nfails++] = {call, static_cast<int>(n[0]), static_cast<int>(n[1])};
        }
    });
    config.seed = static_cast<std::uint64_t>(number(std::getenv("TRIO_SEED")));
    config.spread_us = number(std::getenv("TRIO_SPREAD_US"));
    config.fail_pause_us = number(std::getenv("TRIO_FAIL_PAUSE_US"));
    if (const char *fd = std::getenv("TRIO_TRACE_FD")) {
        config.trace_fd = static_cast<int>(number(fd));
    }
    config.exit_pause_us = number(std::getenv("TRIO_EXIT_PAUSE_US"));
    std::atexit(at_exit);
    if (number(std::getenv("TRIO_LINEBUF")) != 0) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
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

// The error to return for this call, or 0 to let it run.
int injected(Call call) {
    const int nth = ++call_counts[call];
    for (int i = 0; i < config.nfails; ++i) {
        if (config.fails[i].call == call && config.fails[i].nth == nth) {
            sleep_us(config.fail_pause_us);
            return config.fails[i].error;
        }
    }
    return 0;
}

void trace(char what) {
    if (config.trace_fd >= 0) {
        const char line[] = {what, static_cast<char>('0' + current_who), '\n'};
        if (write(config.trace_fd, line, sizeof line) < 0) {
            std::abort();
        }
    }
}

template <typename T> T next(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "inject: no next %s\n", name);
        std::abort();
    }
    return reinterpret_cast<T>(symbol);
}

// The functions wrapped, found once before any thread exists (a guarded
// static would be checked by each thread, which DRD cannot see through).
decltype(&::pthread_mutexattr_init) real_pthread_mutexattr_init = nullptr;
decltype(&::pthread_mutex_init) real_pthread_mutex_init = nullptr;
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
    resolve(real_pthread_mutexattr_init, "pthread_mutexattr_init");
    resolve(real_pthread_mutex_init, "pthread_mutex_init");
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

extern "C" {

int pthread_mutexattr_init(pthread_mutexattr_t *attr) {
    auto *real = resolve(real_pthread_mutexattr_init, "pthread_mutexattr_init");
    const int error = injected(kAttr);
    return error != 0 ? error : real(attr);
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
    auto *real = resolve(real_pthread_mutex_init, "pthread_mutex_init");
    const int error = injected(kMutex);
    return error != 0 ? error : real(mutex, attr);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) {
    auto *real = resolve(real_pthread_create, "pthread_create");
    const int error = injected(kCreateCall);
    if (error != 0) {
        return error;
    }
    const int row = row_of(call_counts[kCreateCall]);
    auto *start = static_cast<Start *>(std::malloc(sizeof(Start)));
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
    pause_at(kJoin, row_of(call_counts[kJoinCall] + 1));
    const int error = injected(kJoinCall);
    return error != 0 ? error : real(thread, value);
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
