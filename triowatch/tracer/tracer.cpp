// SPDX-License-Identifier: MIT
// triowatch's tracer, preloaded into the program it watches: writes a line at
// each point where a thread acts on another (its start, a creation, a lock, a
// print, a store to or a read of the record, a join, the exit) and, when
// triowatch asks for it, holds every
// thread at each point and lets exactly one go at a time, the one triowatch
// names. The program is not changed and knows nothing of it.
//
// TRIO_TRACE_FD=fd    where the lines go (see events.h); no tracing without.
// TRIO_CONTROL_FD=fd  where the moves come from; the threads run freely
//                     without, and the lines record the order they took.
// TRIO_RECORD=at:size where the record is, to watch its fields (watch.h).
// TRIO_WATCH=way      hardware or pages, to choose how; the way that works
//                     here without.
//
// When holding, one thread runs at a time: the one let go runs to its next
// point, says so, and reads the next move itself, so that no order depends
// on how long anything takes. A new thread is held at its start before its
// creator goes on.
#include "buffers.h"
#include "events.h"
#include "heap.h"
#include "interpose.h"
#include "points.h"
#include "server.h"
#include "signals.h"
#include "spin.h"
#include "variables.h"
#include "watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

constexpr const char *kLibrary = "triowatch tracer";
using trio::interpose::resolve;

namespace ev = trio::events;

constexpr int kSlots = ev::kMaxThreads; // 0 is main
constexpr int kObjects = 255;

int trace_fd = -1;
int control_fd = -1; // holding when open

// Main's is set as the tracer loads; a thread the tracer did not start is
// not traced.
thread_local int current_who = -1;
std::atomic<int> creations{0};
std::atomic<int> alive{1}; // main, and each thread from its creation to its end
std::atomic<pthread_t> handles[kSlots] = {};
std::atomic<bool> finished[kSlots] = {};            // said to have ended, by row
std::atomic<std::uintptr_t> objects[kObjects] = {}; // an object's number is its index + 1

// Futex words: go is set to let a held thread run, parked once a new thread
// is held at its start.
struct Slot {
    std::atomic<int> go{0};
    std::atomic<int> parked{0};
};
Slot slots[kSlots];

// The stacks of the threads the tracer follows, by row, main's at 0, while
// each runs: none is watched, so an address on one that a creation hands
// on is said, once.
struct Stack {
    std::atomic<std::uintptr_t> low{0};
    std::atomic<std::uintptr_t> high{0};
};
Stack stacks[kSlots];
std::atomic<bool> stack_said{false};
// What thrd_create was given, which its creation hands on in place of its own.
thread_local const void *handed_on = nullptr;
thread_local bool handing_on = false;

void futex(std::atomic<int> &word, int op, int value) {
    (void)trio::spin::real_call(SYS_futex, reinterpret_cast<long>(&word), op, value, 0, 0, 0);
}

void wait_for(std::atomic<int> &word) {
    while (word.exchange(0, std::memory_order_acquire) == 0) {
        futex(word, FUTEX_WAIT_PRIVATE, 0);
    }
}

void wake(std::atomic<int> &word) {
    word.store(1, std::memory_order_release);
    futex(word, FUTEX_WAKE_PRIVATE, 1);
}

// Without its channel a held run cannot go on: said once, and the process ends.
[[noreturn]] void lost() {
    const ssize_t written = write(STDERR_FILENO, ev::kLostChannel, std::strlen(ev::kLostChannel));
    const ssize_t ended = write(STDERR_FILENO, "\n", 1);
    (void)written;
    (void)ended;
    _exit(ev::kQuitStatus + 1);
}

void send(const char *text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(trace_fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (control_fd >= 0) {
                lost();
            }
            trace_fd = -1; // a free run goes on untraced
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void send_line(char kind, int arg, bool pending = false, bool ask = false, long long value = 0,
               trio::watch::Made made = {}) {
    if (trace_fd < 0 || current_who < 0) {
        return;
    }
    char line[ev::kLineSize + 2];
    int n =
        ev::format(line, {kind, current_who, arg, pending, value, made.atomic, made.pc, made.size});
    if (ask) {
        line[n++] = ev::kAsk;
        line[n++] = '\n';
    }
    send(line, static_cast<std::size_t>(n));
}

// A line: a thread's number, or "q". One move at a time is ever asked for,
// so what one read brings is that move, or the start of it.
int read_move() {
    int who = 0;
    int digits = 0;
    for (;;) {
        char text[16];
        const ssize_t n = read(control_fd, text, sizeof text);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = text[i];
            if (c >= '0' && c <= '9' && who < kSlots) {
                who = who * 10 + (c - '0');
                ++digits;
            } else if (c == '\n' && digits > 0 && who < kSlots) {
                return who;
            } else if (c == ev::kQuit) {
                // Every thread is held outside stdout's lock: what the run
                // printed so far is shown.
                (void)std::fflush(stdout);
                _exit(ev::kQuitStatus);
            } else {
                lost();
            }
        }
        if (n <= 0) {
            lost();
        }
    }
}

// The running thread hands the run to the thread triowatch names next.
void pass_on(int me) {
    const int chosen = read_move();
    if (chosen != me) {
        wake(slots[chosen].go);
        if (me >= 0) {
            wait_for(slots[me].go);
        }
    }
}

// Where a thread may wait, which a free run says too: a deadlock shows
// when every thread waits at one.
constexpr bool may_wait(char kind) {
    return kind == ev::kLock || kind == ev::kJoin || kind == ev::kShare || kind == ev::kWait ||
           kind == ev::kWoken || kind == ev::kPass;
}

void point(char kind, int arg, long long value = 0) {
    if (current_who < 0) {
        return;
    }
    if (control_fd >= 0 && trace_fd >= 0) {
        trio::spin::held();
        send_line(kind, arg, true, true, value);
        pass_on(current_who);
        trio::spin::let_go();
    } else if (may_wait(kind)) {
        send_line(kind, arg, true, false, value);
    }
}

// A joined thread's handle may be given again to a later one: the latest
// creation is the one meant.
int row_of(pthread_t thread) {
    for (int row = kSlots - 1; row > 0; --row) {
        if (handles[row].load() == thread) {
            return row;
        }
    }
    return 0;
}

// Found once before any thread exists (a guarded static would be checked by
// each thread, which DRD cannot see through); resolved again on a call made
// before that, from another library's constructor.
decltype(&::pthread_create) real_pthread_create = nullptr;
decltype(&::pthread_join) real_pthread_join = nullptr;
decltype(&::pthread_tryjoin_np) real_pthread_tryjoin_np = nullptr;
decltype(&::pthread_timedjoin_np) real_pthread_timedjoin_np = nullptr;
decltype(&::pthread_clockjoin_np) real_pthread_clockjoin_np = nullptr;
decltype(&::pthread_exit) real_pthread_exit = nullptr;
decltype(&::sigaction) real_sigaction = nullptr;
decltype(&::signal) real_signal = nullptr;
decltype(&::pthread_sigmask) real_pthread_sigmask = nullptr;
decltype(&::sigprocmask) real_sigprocmask = nullptr;
decltype(&::nanosleep) real_nanosleep = nullptr;
decltype(&::clock_nanosleep) real_clock_nanosleep = nullptr;
decltype(&::usleep) real_usleep = nullptr;
decltype(&::sleep) real_sleep = nullptr;
decltype(&::vprintf) real_vprintf = nullptr;
decltype(&::vfprintf) real_vfprintf = nullptr;
decltype(&::puts) real_puts = nullptr;
decltype(&::fputs) real_fputs = nullptr;
decltype(&::fwrite) real_fwrite = nullptr;
decltype(&::fputc) real_fputc = nullptr;
decltype(&::putc) real_putc = nullptr;
decltype(&::putchar) real_putchar = nullptr;
decltype(&::flockfile) real_flockfile = nullptr;
decltype(&::ftrylockfile) real_ftrylockfile = nullptr;
decltype(&::funlockfile) real_funlockfile = nullptr;

int fd_from(const char *name) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text < '0' || *text > '9') {
        return -1;
    }
    char *end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    return *end == '\0' && fd <= 1024 ? static_cast<int>(fd) : -1;
}

// Moved away from the number the program could know, before it runs: what
// it then writes to, or closes, there is not the tracer's.
int out_of_reach(int fd) {
    if (fd < 0) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    if (moved < 0) {
        return fd;
    }
    close(fd);
    return moved;
}

// Right after the access, in the thread that made it: the store or read
// is said while every other thread is held, so the lines order the accesses
// as memory took them; then the thread is held, so that another may act
// before it goes on.
void on_access(char kind, int arg, long long value, trio::watch::Made made) {
    send_line(kind, arg, false, false, value, made);
}

void after_access() {
    point(ev::kGoOn, 0);
    send_line(ev::kGoOn, 0);
}

void start_watching(int refused) {
    if (refused > 0) {
        send_line(ev::kNoWatch, refused);
    }
}

void say(char kind, int who, int arg) {
    const int me = current_who;
    current_who = who;
    send_line(kind, arg);
    current_who = me;
}

// A forked child is not the run: it watches nothing and says nothing, and
// its memory is its own again.
void in_child() {
    trio::watch::forget();
    for (int *fd : {&trace_fd, &control_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// The run's settings are the run's only: a program the run starts, by
// system, popen, posix_spawn or an exec, runs as it would without
// triowatch, with no tracer to take the descriptors its numbers would
// name there, nor to hold it. Taken out of the environment as the
// program finds it and as main was given it, which a setenv before
// may have left apart, and in place, so that a copy made of either later
// has none of them.
void forget_settings(char **given) {
    const char *const names[] = {ev::kTraceFdVar, ev::kControlFdVar, ev::kServerFdVar,
                                 ev::kRecordVar,  ev::kVariablesVar, ev::kWatchVar,
                                 "LD_PRELOAD"};
    for (char **env : {environ, given}) {
        if (env == nullptr) {
            continue;
        }
        char **kept = env;
        for (char **e = env; *e != nullptr; ++e) {
            const bool ours = std::any_of(std::begin(names), std::end(names), [e](const char *n) {
                const std::size_t length = std::strlen(n);
                return std::strncmp(*e, n, length) == 0 && (*e)[length] == '=';
            });
            if (!ours) {
                *kept++ = *e;
            }
        }
        *kept = nullptr;
    }
}

// This thread's stack, learned as it starts, where what it hands on may lie.
void learn_stack(int row) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return;
    }
    void *low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
        const auto at = reinterpret_cast<std::uintptr_t>(low);
        stacks[row].low.store(at);
        stacks[row].high.store(at + size);
    }
    (void)pthread_attr_destroy(&attributes);
}

// The row whose stack holds the address, or -1.
int stack_of(const void *address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const int rows = std::min(creations.load(), kSlots - 1);
    for (int row = 0; row <= rows && at != 0; ++row) {
        if (at >= stacks[row].low.load() && at < stacks[row].high.load()) {
            return row;
        }
    }
    return -1;
}

void at_exit() {
    point(ev::kExit, 0);
    send_line(ev::kExit, 0);
    trio::watch::stop();
}

// glibc calls a constructor with main's arguments and environment.
__attribute__((constructor)) void configure(int /*argc*/, char ** /*argv*/, char **given) {
    current_who = 0;
    resolve(real_pthread_create, kLibrary, "pthread_create");
    resolve(real_pthread_join, kLibrary, "pthread_join");
    resolve(real_pthread_tryjoin_np, kLibrary, "pthread_tryjoin_np");
    resolve(real_pthread_timedjoin_np, kLibrary, "pthread_timedjoin_np");
    resolve(real_pthread_clockjoin_np, kLibrary, "pthread_clockjoin_np");
    resolve(real_pthread_exit, kLibrary, "pthread_exit");
    resolve(real_sigaction, kLibrary, "sigaction");
    resolve(real_signal, kLibrary, "signal");
    resolve(real_pthread_sigmask, kLibrary, "pthread_sigmask");
    resolve(real_sigprocmask, kLibrary, "sigprocmask");
    resolve(real_nanosleep, kLibrary, "nanosleep");
    resolve(real_clock_nanosleep, kLibrary, "clock_nanosleep");
    resolve(real_usleep, kLibrary, "usleep");
    resolve(real_sleep, kLibrary, "sleep");
    resolve(real_vprintf, kLibrary, "vprintf");
    resolve(real_vfprintf, kLibrary, "vfprintf");
    resolve(real_puts, kLibrary, "puts");
    resolve(real_fputs, kLibrary, "fputs");
    resolve(real_fwrite, kLibrary, "fwrite");
    resolve(real_fputc, kLibrary, "fputc");
    resolve(real_putc, kLibrary, "putc");
    resolve(real_putchar, kLibrary, "putchar");
    resolve(real_flockfile, kLibrary, "flockfile");
    resolve(real_ftrylockfile, kLibrary, "ftrylockfile");
    resolve(real_funlockfile, kLibrary, "funlockfile");
    trio::points::configure_sync();
    trio::variables::learn_program();
    trio::heap::start();
    learn_stack(0);
    // What is above is the same in every run; what is below, each its own.
    if (const int server = fd_from(ev::kServerFdVar); server >= 0) {
        trio::watch::prepare(std::getenv(ev::kRecordVar), std::getenv(ev::kWatchVar));
        trio::server::serve(server);
    }
    trace_fd = out_of_reach(fd_from(ev::kTraceFdVar));
    control_fd = trace_fd >= 0 ? out_of_reach(fd_from(ev::kControlFdVar)) : -1;
    trio::spin::configure(control_fd >= 0);
    trio::spin::start_thread();
    (void)std::atexit(at_exit);
    if (trace_fd >= 0) {
        (void)pthread_atfork(nullptr, trio::points::forked, in_child);
        trio::watch::configure(std::getenv(ev::kRecordVar), std::getenv(ev::kWatchVar), on_access,
                               after_access, say);
        // Preloaded by hand, with no run to trace, the tracer leaves the
        // environment as it is, for a program such as valgrind that passes
        // its preloads on.
        forget_settings(given);
    }
}

// A thread's routine is over, or main leaves by pthread_exit: it hands the
// run on and does not wait.
void end_thread() {
    if (current_who < 0) {
        return;
    }
    trio::watch::end_thread();
    trio::spin::held();
    trio::spin::end_thread();
    const bool holding = control_fd >= 0 && trace_fd >= 0;
    if (current_who >= 0 && current_who < kSlots) {
        stacks[current_who].high.store(0);
    }
    if (current_who > 0 && current_who < kSlots) {
        finished[current_who].store(true);
    }
    send_line(ev::kEnd, 0, false, holding);
    --alive;
    if (holding) {
        pass_on(-1);
    }
    current_who = -1;
}

struct Start {
    void *(*routine)(void *);
    void *arg;
    int who;
};

void *trampoline(void *raw) {
    const Start start = *static_cast<Start *>(raw);
    std::free(raw);
    current_who = start.who;
    learn_stack(start.who);
    start_watching(trio::watch::start_thread());
    if (control_fd >= 0 && trace_fd >= 0) {
        trio::spin::start_thread();
        trio::spin::held();
        send_line(ev::kStart, 0, true);
        wake(slots[start.who].parked);
        wait_for(slots[start.who].go);
        trio::spin::let_go();
    }
    send_line(ev::kStart, 0);
    void *result = start.routine(start.arg);
    end_thread();
    return result;
}

// A write to stdout: the move, then the write and its line under the
// stream's lock, so that the lines order writes as the output does. The
// line says how many bytes the call wrote, which bytes(result) tells, so
// that each piece of the output is known by the call that made it.
template <typename F, typename B> auto traced_write(F &&write, B &&bytes) {
    point(ev::kPrint, 0);
    resolve(real_flockfile, kLibrary, "flockfile")(stdout);
    const auto result = write();
    const long long n = bytes(result);
    send_line(ev::kPrint, static_cast<int>(std::clamp<long long>(n, 0, ev::kMaxPrinted)));
    resolve(real_funlockfile, kLibrary, "funlockfile")(stdout);
    return result;
}

// How many times this thread holds stdout's lock by its own calls: while it
// does, another's print waits, which triowatch is told so that it lets no
// print go into a lock that will not be given back (as by a main that ends
// holding stdout, and exits).
thread_local int stdout_holds = 0;

void held_stdout(const FILE *stream, int change) {
    if (stream != stdout) {
        return;
    }
    stdout_holds += change;
    if (stdout_holds == (change > 0 ? 1 : 0)) {
        send_line(ev::kStreamHeld, change > 0 ? 1 : 0);
    }
}

// What a call that returns a count, or EOF, wrote; one that returns a
// character wrote one.
long long counted(long long result) { return result; }
long long one_char(int result) { return result == EOF ? 0 : 1; }

// A mask the program sets, but for the signals that watching needs.
int with_open_mask(int (*real)(int, const sigset_t *, sigset_t *), int how, const sigset_t *set,
                   sigset_t *old) {
    if (set == nullptr || how == SIG_UNBLOCK) {
        return real(how, set, old);
    }
    sigset_t open = *set;
    trio::signals::unmasked(&open);
    return real(how, &open, old);
}

} // namespace

namespace trio::points {

bool traced() { return current_who >= 0 && trace_fd >= 0; }

bool holding() { return traced() && control_fd >= 0; }

int who() { return current_who; }

bool alone() { return alive.load() <= 1; }

void done(char kind, int arg, long long value) { send_line(kind, arg, false, false, value); }

void point(char kind, int arg, long long value) { ::point(kind, arg, value); }

void hand_on(const void *arg) {
    handed_on = arg;
    handing_on = true;
}

int number_of(const volatile void *object, int type, bool declare) {
    const auto key = reinterpret_cast<std::uintptr_t>(object);
    for (int i = 0; i < kObjects; ++i) {
        std::uintptr_t seen = objects[i].load();
        const bool fresh = seen == 0 && objects[i].compare_exchange_strong(seen, key);
        if (fresh || seen == key) {
            if (fresh || declare) {
                send_line(ev::kObject, i + 1, false, false, type);
                // What names it to the learner: its global, or who made it.
                const auto linked = static_cast<long long>(trio::variables::linked_global(key));
                if (linked != 0) {
                    send_line(ev::kPlace, i + 1, false, false, linked);
                } else if (declare) {
                    send_line(ev::kMade, i + 1, false, false, current_who);
                }
            }
            return i + 1;
        }
    }
    return 0;
}

} // namespace trio::points

// The wrapped functions keep their own parameter names, not glibc's.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) {
    auto *real = resolve(real_pthread_create, kLibrary, "pthread_create");
    const void *given = handing_on ? handed_on : arg;
    handing_on = false;
    const int row = creations.load() < kSlots - 1 ? ++creations : 0;
    auto *start = row == 0 ? nullptr : static_cast<Start *>(std::malloc(sizeof(Start)));
    if (start == nullptr) {
        return real(thread, attr, routine, arg);
    }
    *start = {routine, arg, row};
    point(ev::kCreate, row);
    // Said before the thread exists, so that none of its lines comes first.
    send_line(ev::kCreate, row);
    ++alive;
    const int result = real(thread, attr, trampoline, start);
    if (result != 0) {
        --alive;
        std::free(start);
        return result;
    }
    handles[row].store(*thread);
    // Said of a thread made, which may have run meanwhile: the line is no move.
    if (const int owner = stack_of(given);
        owner >= 0 && trace_fd >= 0 && current_who >= 0 && !stack_said.exchange(true)) {
        send_line(ev::kOnStack, row, false, false, owner);
    }
    if (control_fd >= 0 && trace_fd >= 0) {
        wait_for(slots[row].parked);
    }
    return result;
}

int pthread_join(pthread_t thread, void **value) {
    auto *real = resolve(real_pthread_join, kLibrary, "pthread_join");
    const int row = row_of(thread);
    point(ev::kJoin, row);
    const int result = real(thread, value);
    send_line(ev::kJoin, row);
    if (result == 0 && row > 0) {
        handles[row].store(pthread_t{});
    }
    return result;
}

// A join that may find its thread running. In a held run it finds the
// thread ended exactly when triowatch does, whatever the kernel has yet to
// do for it, and a timed one runs out at once, as a timed take does: the
// thread would stay running for as long as the others are held.
extern "C++" {
template <typename Call> int try_join(pthread_t thread, void **value, int running, Call &&call) {
    const int row = row_of(thread);
    point(ev::kTryJoin, row);
    int result = 0;
    if (row > 0 && control_fd >= 0 && trace_fd >= 0) {
        result = finished[row].load()
                     ? resolve(real_pthread_join, kLibrary, "pthread_join")(thread, value)
                     : running;
    } else {
        result = call();
    }
    send_line(result == 0 ? ev::kJoin : ev::kAlive, row);
    if (result == 0 && row > 0) {
        handles[row].store(pthread_t{});
    }
    return result;
}
}

int pthread_tryjoin_np(pthread_t thread, void **value) {
    auto *real = resolve(real_pthread_tryjoin_np, kLibrary, "pthread_tryjoin_np");
    return try_join(thread, value, EBUSY, [&] { return real(thread, value); });
}

int pthread_timedjoin_np(pthread_t thread, void **value, const struct timespec *until) {
    auto *real = resolve(real_pthread_timedjoin_np, kLibrary, "pthread_timedjoin_np");
    return try_join(thread, value, ETIMEDOUT, [&] { return real(thread, value, until); });
}

int pthread_clockjoin_np(pthread_t thread, void **value, clockid_t clock,
                         const struct timespec *until) {
    auto *real = resolve(real_pthread_clockjoin_np, kLibrary, "pthread_clockjoin_np");
    return try_join(thread, value, ETIMEDOUT, [&] { return real(thread, value, clock, until); });
}

void pthread_exit(void *value) {
    auto *real = resolve(real_pthread_exit, kLibrary, "pthread_exit");
    end_thread();
    real(value);
    __builtin_unreachable();
}

// The program's own handlers for the signals that watching needs are kept
// behind the tracer's, which pass on what is not theirs.
int sigaction(int signal, const struct sigaction *action, struct sigaction *old) {
    auto *real = resolve(real_sigaction, kLibrary, "sigaction");
    if (!trio::signals::keeps(signal)) {
        if (action == nullptr) {
            return real(signal, action, old);
        }
        struct sigaction open = *action;
        trio::signals::unmasked(&open.sa_mask);
        return real(signal, &open, old);
    }
    trio::signals::program_action(signal, action, old);
    return 0;
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
    return with_open_mask(resolve(real_pthread_sigmask, kLibrary, "pthread_sigmask"), how, set,
                          old);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
    return with_open_mask(resolve(real_sigprocmask, kLibrary, "sigprocmask"), how, set, old);
}

sighandler_t signal(int signal, sighandler_t handler) {
    auto *real = resolve(real_signal, kLibrary, "signal");
    if (!trio::signals::keeps(signal)) {
        return real(signal, handler);
    }
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART; // as glibc's signal() gives it
    trio::signals::program_action(signal, &action, &old);
    return old.sa_handler;
}

// A thread that sleeps lets the others run: a point, before the sleep.
int nanosleep(const struct timespec *duration, struct timespec *left) {
    auto *real = resolve(real_nanosleep, kLibrary, "nanosleep");
    point(ev::kSleep, 0);
    send_line(ev::kSleep, 0);
    return real(duration, left);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *duration,
                    struct timespec *left) {
    auto *real = resolve(real_clock_nanosleep, kLibrary, "clock_nanosleep");
    point(ev::kSleep, 0);
    send_line(ev::kSleep, 0);
    return real(clock, flags, duration, left);
}

int usleep(useconds_t duration) {
    auto *real = resolve(real_usleep, kLibrary, "usleep");
    point(ev::kSleep, 0);
    send_line(ev::kSleep, 0);
    return real(duration);
}

unsigned sleep(unsigned seconds) {
    auto *real = resolve(real_sleep, kLibrary, "sleep");
    point(ev::kSleep, 0);
    send_line(ev::kSleep, 0);
    return real(seconds);
}

// The compiler may turn the programs' stdio calls into any of these.
// Named vprintf for the linker only: the fortified header has an inline one.
int traced_vprintf(const char *format, va_list args) __asm__("vprintf");
int traced_vprintf(const char *format, va_list args) {
    auto *real = resolve(real_vprintf, kLibrary, "vprintf");
    return traced_write([&] { return real(format, args); }, counted);
}

TRIO_PRINTF_CALLS(traced_vprintf)

int __vprintf_chk(int flag, const char *format, va_list args) {
    (void)flag;
    return traced_vprintf(format, args);
}

// The same to stdout by name; to any other stream, untraced.
int traced_vfprintf(FILE *stream, const char *format, va_list args) __asm__("vfprintf");
int traced_vfprintf(FILE *stream, const char *format, va_list args) {
    auto *real = resolve(real_vfprintf, kLibrary, "vfprintf");
    if (stream != stdout) {
        return real(stream, format, args);
    }
    return traced_write([&] { return real(stream, format, args); }, counted);
}

int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args) {
    (void)flag;
    return traced_vfprintf(stream, format, args);
}

int traced_fprintf(FILE *stream, const char *format, ...) __asm__("fprintf");
int traced_fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = traced_vfprintf(stream, format, args);
    va_end(args);
    return result;
}

int __fprintf_chk(FILE *stream, int flag, const char *format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    const int result = traced_vfprintf(stream, format, args);
    va_end(args);
    return result;
}

int puts(const char *text) {
    auto *real = resolve(real_puts, kLibrary, "puts");
    return traced_write([&] { return real(text); },
                        [text](int result) {
                            return result == EOF ? 0LL
                                                 : static_cast<long long>(std::strlen(text)) + 1;
                        });
}

int fputs(const char *text, FILE *stream) {
    auto *real = resolve(real_fputs, kLibrary, "fputs");
    if (stream != stdout) {
        return real(text, stream);
    }
    return traced_write([&] { return real(text, stream); },
                        [text](int result) {
                            return result == EOF ? 0LL : static_cast<long long>(std::strlen(text));
                        });
}

std::size_t fwrite(const void *data, std::size_t size, std::size_t count, FILE *stream) {
    auto *real = resolve(real_fwrite, kLibrary, "fwrite");
    if (stream != stdout) {
        return trio::buffers::fwrite(real, data, size, count, stream);
    }
    return traced_write([&] { return trio::buffers::fwrite(real, data, size, count, stream); },
                        [size](std::size_t items) {
                            return static_cast<long long>(items) * static_cast<long long>(size);
                        });
}

// What iostream reaches through stdio, one character a call.
int fputc(int c, FILE *stream) {
    auto *real = resolve(real_fputc, kLibrary, "fputc");
    if (stream != stdout) {
        return real(c, stream);
    }
    return traced_write([&] { return real(c, stream); }, one_char);
}

int putc(int c, FILE *stream) {
    auto *real = resolve(real_putc, kLibrary, "putc");
    if (stream != stdout) {
        return real(c, stream);
    }
    return traced_write([&] { return real(c, stream); }, one_char);
}

void flockfile(FILE *stream) {
    resolve(real_flockfile, kLibrary, "flockfile")(stream);
    held_stdout(stream, 1);
}

int ftrylockfile(FILE *stream) {
    const int result = resolve(real_ftrylockfile, kLibrary, "ftrylockfile")(stream);
    if (result == 0) {
        held_stdout(stream, 1);
    }
    return result;
}

void funlockfile(FILE *stream) {
    if (stream != stdout || stdout_holds > 0) {
        held_stdout(stream, -1);
    }
    resolve(real_funlockfile, kLibrary, "funlockfile")(stream);
}

// Named putchar for the linker only: the optimising headers have an inline one.
int traced_putchar(int c) __asm__("putchar");
int traced_putchar(int c) {
    auto *real = resolve(real_putchar, kLibrary, "putchar");
    return traced_write([&] { return real(c); }, one_char);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
