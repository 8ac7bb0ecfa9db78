// SPDX-License-Identifier: MIT
// Where a thread waits unseen, in a held run: a spin in the program's own
// code (on an atomic_flag, a volatile int) for a flag that a held thread
// must clear, or a futex wait of its own (std::atomic::wait and the C++20
// semaphores, latches and barriers made of it, or a raw call). Either would
// hang the run, since the thread it waits for moves only when it is let
// go. So each is made a point, said as a spin: a futex wait is given back
// at once, as a wake without a cause may be, and the caller looks again; a
// thread that has run 10 ms of its own time without a point is held where
// it is, in its own code. triowatch then lets another thread go first.
// The time is looked at three times, at 8, 9 and 10 ms: one long stall in
// the kernel, such as a page fault that compacts memory, is not a spin, and
// a spin taken where none was would move the schedule's moves.
#include "spin.h"
#include "events.h"
#include "interpose.h"
#include "points.h"

#include <link.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>

namespace {

namespace ev = trio::events;
namespace pt = trio::points;

constexpr const char *kLibrary = "triowatch tracer";
constexpr long kSpinNs = 8'000'000;
constexpr long kAgainNs = 1'000'000;
constexpr int kStrikes = 3; // the timer's ends with no point between them

decltype(&::syscall) real_syscall = nullptr;

// The program's own code: a spin stopped inside a library, a sanitizer's
// runtime too, could hold a lock of the library's that the next thread
// needs.
struct Code {
    std::uintptr_t begin;
    std::uintptr_t end;
};
constexpr int kCodes = 8;
Code codes[kCodes] = {};
int code_count = 0;
bool timing = false;

thread_local timer_t timer{};
thread_local bool has_timer = false;
thread_local bool at_point = false;
thread_local int strikes = 0;

void set(long ns) {
    if (!has_timer) {
        return;
    }
    itimerspec when{};
    when.it_value.tv_nsec = ns;
    (void)timer_settime(timer, 0, &when, nullptr);
}

bool own(std::uintptr_t at) {
    return std::any_of(codes, codes + code_count,
                       [at](const Code &c) { return at >= c.begin && at < c.end; });
}

void on_timer(int /*signal*/, siginfo_t * /*info*/, void *raw) {
    if (at_point || !pt::holding()) {
        return;
    }
    if (pt::alone()) { // computing, as at exit: none to wait for
        strikes = 0;
        set(kSpinNs);
        return;
    }
    const auto *context = static_cast<ucontext_t *>(raw);
    if (++strikes < kStrikes ||
        !own(static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]))) {
        set(kAgainNs);
        return;
    }
    strikes = 0;
    pt::point(ev::kSpin, ev::kSpunLong);
    pt::done(ev::kSpin, ev::kSpunLong);
}

int find_code(dl_phdr_info *info, std::size_t /*size*/, void *data) {
    auto &first = *static_cast<bool *>(data);
    if (first) {
        for (int i = 0; i < info->dlpi_phnum && code_count < kCodes; ++i) {
            const ElfW(Phdr) &h = info->dlpi_phdr[i];
            if (h.p_type == PT_LOAD && (h.p_flags & PF_X) != 0) {
                const std::uintptr_t begin = info->dlpi_addr + h.p_vaddr;
                codes[code_count++] = {begin, begin + h.p_memsz};
            }
        }
    }
    first = false; // the program is the first object
    return 0;
}

} // namespace

namespace trio::spin {

void configure(bool holding) {
    trio::interpose::resolve(real_syscall, kLibrary, "syscall");
    if (!holding) {
        return;
    }
    bool first = true;
    (void)dl_iterate_phdr(find_code, &first);
    struct sigaction action {};
    action.sa_sigaction = on_timer;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    timing = code_count > 0 && sigaction(timer_signal(), &action, nullptr) == 0;
}

void start_thread() {
    if (!timing) {
        return;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = timer_signal();
    event._sigev_un._tid = static_cast<pid_t>(gettid());
    has_timer = timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer) == 0;
}

void end_thread() {
    if (has_timer) {
        (void)timer_delete(timer);
        has_timer = false;
    }
}

void at_safe_place(std::uintptr_t at) {
    if (strikes >= kStrikes && own(at) && !at_point && pt::holding() && !pt::alone()) {
        strikes = 0;
        pt::point(ev::kSpin, ev::kSpunLong);
        pt::done(ev::kSpin, ev::kSpunLong);
    }
}

void held() {
    strikes = 0;
    at_point = true;
    set(0);
}

void let_go() {
    at_point = false;
    set(kSpinNs);
}

long real_call(long number, long a, long b, long c, long d, long e, long f) {
    return trio::interpose::resolve(real_syscall, kLibrary, "syscall")(number, a, b, c, d, e, f);
}

} // namespace trio::spin

// The wrapped function keeps its own parameter names, not glibc's.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// The C library has no wrapper for futex: the program calls it through here.
long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    const trio::interpose::SyscallArguments arguments = trio::interpose::syscall_arguments(list);
    va_end(list);
    const long *a = arguments.at;
    const long op = a[1] & FUTEX_CMD_MASK;
    if (number == SYS_futex && (op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET) && pt::holding()) {
        pt::point(ev::kSpin, ev::kFutexWait);
        pt::done(ev::kSpin, ev::kFutexWait);
        return 0;
    }
    pt::unfollowed_call(number);
    long at[6] = {a[0], a[1], a[2], a[3], a[4], a[5]};
    if (number == SYS_futex) {
        // A word on the protected pages, as a variable of the program's is,
        // is waited on and woken through their second view: the kernel may
        // not read the first.
        const auto viewed = [](long address) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the caller's own word
            return reinterpret_cast<long>(pt::usable(reinterpret_cast<int *>(address)));
        };
        at[0] = viewed(a[0]);
        if (op == FUTEX_REQUEUE || op == FUTEX_CMP_REQUEUE || op == FUTEX_WAKE_OP) {
            at[4] = viewed(a[4]);
        }
    }
    return trio::spin::real_call(number, at[0], at[1], at[2], at[3], at[4], at[5]);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
