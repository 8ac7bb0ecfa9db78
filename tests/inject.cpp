// SPDX-License-Identifier: MIT
// Test-only preload library, loaded ahead of triowatch's tracer: makes the
// programs' thread and mutex calls fail on demand. The programs know nothing
// of it, and it is never installed.
//
// TRIO_FAIL=call:n:errno[,...]  the n-th call to attr|mutex|create|join
//                               returns errno instead of running.
// TRIO_FAIL_PAUSE_US=us         sleep before returning an injected failure.
// TRIO_LINEBUF=1                line-buffer stdout, as on a terminal.
// TRIO_WATCHPOINTS=silent       the kernel's answer on machines whose
//                               watchpoints never fire: perf_event_open
//                               accepts them, and they watch a variable of
//                               this library's that nothing touches.
// TRIO_WATCHPOINTS=refused:errno perf_event_open fails with errno.
#include "interpose.h"

#include <dlfcn.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *kLibrary = "inject";
using trio::interpose::next;

enum Call { kAttr, kMutex, kCreateCall, kJoinCall, kCalls };
const char *const kCallNames[kCalls] = {"attr", "mutex", "create", "join"};

constexpr int kMaxFails = 8;

struct Failure {
    int call;
    int nth;
    int error;
};

Failure fails[kMaxFails] = {};
int nfails = 0;
long fail_pause_us = 0;
int call_counts[kCalls] = {}; // only the main thread makes these calls

decltype(&::syscall) real_syscall = nullptr;
int decoy = 0; // what silent watchpoints watch

// The watchpoints' stand-in, read at the first call: the tracer's
// constructor may run before this library's.
struct Watchpoints {
    bool silent = false;
    int refused = 0;
};

Watchpoints watchpoints() {
    Watchpoints w;
    if (const char *text = std::getenv("TRIO_WATCHPOINTS")) {
        w.silent = std::strcmp(text, "silent") == 0;
        if (std::strncmp(text, "refused:", 8) == 0) {
            w.refused = static_cast<int>(std::strtol(text + 8, nullptr, 10));
        }
    }
    return w;
}

int find(const char *name, std::size_t len) {
    for (int i = 0; i < kCalls; ++i) {
        if (std::strlen(kCallNames[i]) == len && std::strncmp(kCallNames[i], name, len) == 0) {
            return i;
        }
    }
    std::fprintf(stderr, "inject: unknown call '%.*s'\n", static_cast<int>(len), name);
    std::abort();
}

// Found once before any thread exists, as the tracer does, for DRD's sake.
decltype(&::pthread_mutexattr_init) real_pthread_mutexattr_init = nullptr;
decltype(&::pthread_mutex_init) real_pthread_mutex_init = nullptr;
decltype(&::pthread_create) real_pthread_create = nullptr;
decltype(&::pthread_join) real_pthread_join = nullptr;

__attribute__((constructor)) void configure() {
    real_pthread_mutexattr_init =
        next<decltype(&::pthread_mutexattr_init)>(kLibrary, "pthread_mutexattr_init");
    real_pthread_mutex_init = next<decltype(&::pthread_mutex_init)>(kLibrary, "pthread_mutex_init");
    real_pthread_create = next<decltype(&::pthread_create)>(kLibrary, "pthread_create");
    real_pthread_join = next<decltype(&::pthread_join)>(kLibrary, "pthread_join");
    // Each entry is "call:n:errno".
    for (const char *text = std::getenv("TRIO_FAIL"); text != nullptr && *text != '\0';) {
        const char *colon = std::strchr(text, ':');
        if (colon == nullptr) {
            std::fprintf(stderr, "inject: malformed '%s'\n", text);
            std::abort();
        }
        const int call = find(text, static_cast<std::size_t>(colon - text));
        char *end = nullptr;
        const long nth = std::strtol(colon + 1, &end, 10);
        const long error = *end == ':' ? std::strtol(end + 1, &end, 10) : 0;
        if (nfails < kMaxFails) {
            fails[nfails++] = {call, static_cast<int>(nth), static_cast<int>(error)};
        }
        text = *end == ',' ? end + 1 : end;
    }
    if (const char *pause = std::getenv("TRIO_FAIL_PAUSE_US")) {
        fail_pause_us = std::strtol(pause, nullptr, 10);
    }
    if (const char *linebuf = std::getenv("TRIO_LINEBUF");
        linebuf != nullptr && std::strcmp(linebuf, "1") == 0) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
}

// The error to return for this call, or 0 to let it run.
int injected(Call call) {
    const int nth = ++call_counts[call];
    for (int i = 0; i < nfails; ++i) {
        if (fails[i].call == call && fails[i].nth == nth) {
            if (fail_pause_us > 0) {
                timespec ts{fail_pause_us / 1000000, (fail_pause_us % 1000000) * 1000};
                while (nanosleep(&ts, &ts) != 0) {
                }
            }
            return fails[i].error;
        }
    }
    return 0;
}

} // namespace

extern "C" {

int pthread_mutexattr_init(pthread_mutexattr_t *attr) {
    const int error = injected(kAttr);
    return error != 0 ? error : real_pthread_mutexattr_init(attr);
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
    const int error = injected(kMutex);
    return error != 0 ? error : real_pthread_mutex_init(mutex, attr);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) {
    const int error = injected(kCreateCall);
    return error != 0 ? error : real_pthread_create(thread, attr, routine, arg);
}

int pthread_join(pthread_t thread, void **value) {
    const int error = injected(kJoinCall);
    return error != 0 ? error : real_pthread_join(thread, value);
}

// The tracer arms its watchpoints through syscall(), which glibc has no
// wrapper for.
long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    trio::interpose::SyscallArguments call = trio::interpose::syscall_arguments(list);
    long *args = call.at;
    va_end(list);
    auto *real = trio::interpose::resolve(real_syscall, kLibrary, "syscall");
    const Watchpoints w = number == SYS_perf_event_open ? watchpoints() : Watchpoints{};
    if (w.refused != 0) {
        errno = w.refused;
        return -1;
    }
    perf_event_attr decoyed{};
    if (w.silent) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the tracer's own attributes
        std::memcpy(&decoyed, reinterpret_cast<const void *>(args[0]), sizeof decoyed);
        decoyed.bp_addr = reinterpret_cast<std::uintptr_t>(&decoy);
        args[0] = reinterpret_cast<long>(&decoyed);
    }
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

} // extern "C"
