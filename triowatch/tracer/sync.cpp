// SPDX-License-Identifier: MIT
// The synchronisation of POSIX threads as points of the tracer: mutexes,
// spin locks, rwlocks, semaphores, condition variables and barriers, which
// C++'s std::mutex, std::shared_mutex and std::condition_variable are made
// of. Each call is a point before its move; triowatch lets a thread go only
// when the object would let it (events.h), so that the real call never
// waits. What would wait for another thread while one thread moves at a
// time (a condition's sleep, a barrier) is done here, by the same rules.
#include "events.h"
#include "interpose.h"
#include "points.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

namespace ev = trio::events;
namespace pt = trio::points;
using trio::points::usable;

constexpr const char *kLibrary = "triowatch tracer";

// Found before any thread exists, or at a call made before that, from
// another library's constructor.
struct Real {
    decltype(&::pthread_mutex_init) mutex_init;
    decltype(&::pthread_mutex_destroy) mutex_destroy;
    decltype(&::pthread_mutex_lock) mutex_lock;
    decltype(&::pthread_mutex_trylock) mutex_trylock;
    decltype(&::pthread_mutex_timedlock) mutex_timedlock;
    decltype(&::pthread_mutex_clocklock) mutex_clocklock;
    decltype(&::pthread_mutex_unlock) mutex_unlock;
    decltype(&::pthread_spin_init) spin_init;
    decltype(&::pthread_spin_destroy) spin_destroy;
    decltype(&::pthread_spin_lock) spin_lock;
    decltype(&::pthread_spin_trylock) spin_trylock;
    decltype(&::pthread_spin_unlock) spin_unlock;
    decltype(&::pthread_rwlock_init) rwlock_init;
    decltype(&::pthread_rwlock_destroy) rwlock_destroy;
    decltype(&::pthread_rwlock_rdlock) rwlock_rdlock;
    decltype(&::pthread_rwlock_wrlock) rwlock_wrlock;
    decltype(&::pthread_rwlock_tryrdlock) rwlock_tryrdlock;
    decltype(&::pthread_rwlock_trywrlock) rwlock_trywrlock;
    decltype(&::pthread_rwlock_timedrdlock) rwlock_timedrdlock;
    decltype(&::pthread_rwlock_timedwrlock) rwlock_timedwrlock;
    decltype(&::pthread_rwlock_clockrdlock) rwlock_clockrdlock;
    decltype(&::pthread_rwlock_clockwrlock) rwlock_clockwrlock;
    decltype(&::pthread_rwlock_unlock) rwlock_unlock;
    decltype(&::sem_init) sem_init;
    decltype(&::sem_destroy) sem_destroy;
    decltype(&::sem_wait) sem_wait;
    decltype(&::sem_trywait) sem_trywait;
    decltype(&::sem_timedwait) sem_timedwait;
    decltype(&::sem_clockwait) sem_clockwait;
    decltype(&::sem_post) sem_post;
    decltype(&::sem_getvalue) sem_getvalue;
    decltype(&::pthread_cond_init) cond_init;
    decltype(&::pthread_cond_destroy) cond_destroy;
    decltype(&::pthread_cond_wait) cond_wait;
    decltype(&::pthread_cond_timedwait) cond_timedwait;
    decltype(&::pthread_cond_clockwait) cond_clockwait;
    decltype(&::pthread_cond_signal) cond_signal;
    decltype(&::pthread_cond_broadcast) cond_broadcast;
    decltype(&::pthread_barrier_init) barrier_init;
    decltype(&::pthread_barrier_destroy) barrier_destroy;
    decltype(&::pthread_barrier_wait) barrier_wait;
};
Real found{};

const Real &real();

template <typename T> void find(T &slot, const char *name) {
    slot = trio::interpose::next<T>(kLibrary, name);
}

// glibc keeps an older condition variable under the same names, which a
// plain lookup in it finds: the one its headers link to is asked for by its
// version. A sanitizer's wrapper in front of glibc's is kept, so that it
// sees the mutex released and taken again.
template <typename T> void find_condition(T &slot, const char *name) {
    find(slot, name);
    Dl_info info{};
    const bool in_libc = dladdr(reinterpret_cast<void *>(slot), &info) != 0 &&
                         info.dli_fname != nullptr &&
                         std::strstr(info.dli_fname, "libc.so") != nullptr;
    if (void *versioned = in_libc ? dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2") : nullptr) {
        slot = reinterpret_cast<T>(versioned);
    }
}

// A mutex's kind, from glibc's own word for it.
int mutex_kind(pthread_mutex_t *mutex) {
    switch (usable(mutex)->__data.__kind & 3) {
    case PTHREAD_MUTEX_RECURSIVE_NP:
        return ev::kRecursiveMutex;
    case PTHREAD_MUTEX_ERRORCHECK_NP:
        return ev::kCheckedMutex;
    default:
        return ev::kMutex;
    }
}

int number(pthread_mutex_t *mutex, bool declare = false) {
    return pt::number_of(mutex, mutex_kind(mutex), declare);
}

// Takes an object: the point, the call, the line of what came of it: a try
// may find it busy, and a take be refused (an error-checking mutex's relock).
template <typename Call> int take(char kind, int object, char taken, Call &&call) {
    pt::point(kind, object);
    const int result = call();
    const bool tried = kind == ev::kTrylock || kind == ev::kTryShare || kind == ev::kTryWait;
    pt::done(result == 0 ? taken : tried ? ev::kBusy : ev::kRefused, object);
    return result;
}

// A timed take in a held run: the object is free, or it would stay busy
// for as long as the others are held, so the time runs out at once.
template <typename Try, typename Timed>
int timed_take(char pending, int object, char taken, Try &&attempt, Timed &&timed) {
    if (!pt::holding()) {
        return take(pending == ev::kTryShare ? ev::kShare : ev::kLock, object, taken, timed);
    }
    return take(pending, object, taken, [&] {
        const int result = attempt();
        return result == EBUSY ? ETIMEDOUT : result;
    });
}

// Said before the release, so that no other thread's take comes first; held
// after it too, so that another thread may take it before this one goes on.
template <typename Call> int release(int object, Call &&call) {
    pt::point(ev::kUnlock, object);
    pt::done(ev::kUnlock, object);
    const int result = call();
    pt::point(ev::kResume, object);
    pt::done(ev::kResume, object);
    return result;
}

// Sleepers on conditions, in a held run: in the order they slept, a signal
// wakes the first, as triowatch's scheduler counts it.
std::atomic<int> sleeping_on[ev::kMaxThreads];    // the condition's number, 0 none
std::atomic<unsigned> ticket_of[ev::kMaxThreads]; // when it slept
std::atomic<bool> signalled[ev::kMaxThreads];
std::atomic<unsigned> tickets{0};
thread_local int me = -1;

int my_slot() {
    if (me < 0) {
        static std::atomic<int> next{0};
        me = next++ % ev::kMaxThreads;
    }
    return me;
}

void wake(int condition, bool all) {
    int first = -1;
    for (int who = 0; who < ev::kMaxThreads; ++who) {
        const auto at = static_cast<std::size_t>(who);
        if (sleeping_on[at].load() != condition) {
            continue;
        }
        if (all) {
            signalled[at] = true;
            sleeping_on[at] = 0;
        } else if (first < 0 || ticket_of[at] < ticket_of[static_cast<std::size_t>(first)]) {
            first = who;
        }
    }
    if (first >= 0) {
        signalled[static_cast<std::size_t>(first)] = true;
        sleeping_on[static_cast<std::size_t>(first)] = 0;
    }
}

// A sleep on a condition: the lock released, then woken and the lock taken
// again. In a held run the sleep is triowatch's to end: by a signal, or, for
// a timed sleep, when no other thread can move, which ends the time.
template <typename Timed>
int sleep_on(pthread_cond_t *condition, pthread_mutex_t *mutex, bool timed, Timed &&free_wait) {
    const int c = pt::number_of(condition, ev::kCondition);
    const int lock = number(mutex);
    const char kind = timed ? ev::kTimedSleepOn : ev::kSleepOn;
    pt::point(kind, c, lock);
    pt::done(kind, c, lock);
    if (!pt::holding()) {
        pt::point(ev::kWoken, c, lock);
        const int result = free_wait();
        pt::done(result == ETIMEDOUT ? ev::kTimedOut : ev::kWoken, c, lock);
        return result;
    }
    const auto at = static_cast<std::size_t>(my_slot());
    ticket_of[at] = tickets++;
    signalled[at] = false;
    sleeping_on[at] = c;
    (void)real().mutex_unlock(usable(mutex));
    pt::point(ev::kWoken, c, lock);
    const bool woken = signalled[at].exchange(false);
    sleeping_on[at] = 0;
    (void)real().mutex_lock(usable(mutex));
    pt::done(woken ? ev::kWoken : ev::kTimedOut, c, lock);
    return woken ? 0 : ETIMEDOUT;
}

// A barrier's parties, and how many have come, for a held run, where the
// barrier is crossed here.
constexpr int kBarriers = 64;
std::atomic<const void *> barriers[kBarriers];
std::atomic<unsigned> parties[kBarriers];
std::atomic<unsigned> arrived[kBarriers];

int barrier_slot(const void *barrier) {
    for (int i = 0; i < kBarriers; ++i) {
        const void *seen = barriers[i].load();
        if (seen == barrier ||
            (seen == nullptr && barriers[i].compare_exchange_strong(seen, barrier))) {
            return i;
        }
        if (seen == barrier) {
            return i;
        }
    }
    return -1;
}

} // namespace

namespace trio::points {

void configure_sync() {
    find(found.mutex_init, "pthread_mutex_init");
    find(found.mutex_destroy, "pthread_mutex_destroy");
    find(found.mutex_lock, "pthread_mutex_lock");
    find(found.mutex_trylock, "pthread_mutex_trylock");
    find(found.mutex_timedlock, "pthread_mutex_timedlock");
    find(found.mutex_clocklock, "pthread_mutex_clocklock");
    find(found.mutex_unlock, "pthread_mutex_unlock");
    find(found.spin_init, "pthread_spin_init");
    find(found.spin_destroy, "pthread_spin_destroy");
    find(found.spin_lock, "pthread_spin_lock");
    find(found.spin_trylock, "pthread_spin_trylock");
    find(found.spin_unlock, "pthread_spin_unlock");
    find(found.rwlock_init, "pthread_rwlock_init");
    find(found.rwlock_destroy, "pthread_rwlock_destroy");
    find(found.rwlock_rdlock, "pthread_rwlock_rdlock");
    find(found.rwlock_wrlock, "pthread_rwlock_wrlock");
    find(found.rwlock_tryrdlock, "pthread_rwlock_tryrdlock");
    find(found.rwlock_trywrlock, "pthread_rwlock_trywrlock");
    find(found.rwlock_timedrdlock, "pthread_rwlock_timedrdlock");
    find(found.rwlock_timedwrlock, "pthread_rwlock_timedwrlock");
    find(found.rwlock_clockrdlock, "pthread_rwlock_clockrdlock");
    find(found.rwlock_clockwrlock, "pthread_rwlock_clockwrlock");
    find(found.rwlock_unlock, "pthread_rwlock_unlock");
    find(found.sem_init, "sem_init");
    find(found.sem_destroy, "sem_destroy");
    find(found.sem_wait, "sem_wait");
    find(found.sem_trywait, "sem_trywait");
    find(found.sem_timedwait, "sem_timedwait");
    find(found.sem_clockwait, "sem_clockwait");
    find(found.sem_post, "sem_post");
    find(found.sem_getvalue, "sem_getvalue");
    find_condition(found.cond_init, "pthread_cond_init");
    find_condition(found.cond_destroy, "pthread_cond_destroy");
    find_condition(found.cond_wait, "pthread_cond_wait");
    find_condition(found.cond_timedwait, "pthread_cond_timedwait");
    find(found.cond_clockwait, "pthread_cond_clockwait");
    find_condition(found.cond_signal, "pthread_cond_signal");
    find_condition(found.cond_broadcast, "pthread_cond_broadcast");
    find(found.barrier_init, "pthread_barrier_init");
    find(found.barrier_destroy, "pthread_barrier_destroy");
    find(found.barrier_wait, "pthread_barrier_wait");
}

} // namespace trio::points

namespace {

const Real &real() {
    if (found.barrier_wait == nullptr) { // the last one found
        trio::points::configure_sync();
    }
    return found;
}

} // namespace

// The wrapped functions keep their own parameter names, not glibc's.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attributes) {
    const int result = real().mutex_init(usable(mutex), attributes);
    if (result == 0 && pt::traced()) {
        (void)number(mutex, true);
    }
    return result;
}

int pthread_mutex_destroy(pthread_mutex_t *mutex) { return real().mutex_destroy(usable(mutex)); }

int pthread_mutex_lock(pthread_mutex_t *mutex) {
    return take(ev::kLock, number(mutex), ev::kLock,
                [&] { return real().mutex_lock(usable(mutex)); });
}

int pthread_mutex_trylock(pthread_mutex_t *mutex) {
    return take(ev::kTrylock, number(mutex), ev::kTrylock,
                [&] { return real().mutex_trylock(usable(mutex)); });
}

int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *until) {
    return timed_take(
        ev::kTrylock, number(mutex), ev::kTrylock,
        [&] { return real().mutex_trylock(usable(mutex)); },
        [&] { return real().mutex_timedlock(usable(mutex), until); });
}

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *until) {
    return timed_take(
        ev::kTrylock, number(mutex), ev::kTrylock,
        [&] { return real().mutex_trylock(usable(mutex)); },
        [&] { return real().mutex_clocklock(usable(mutex), clock, until); });
}

int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    return release(number(mutex), [&] { return real().mutex_unlock(usable(mutex)); });
}

int pthread_spin_init(pthread_spinlock_t *lock, int shared) {
    const int result = real().spin_init(usable(lock), shared);
    if (result == 0 && pt::traced()) {
        (void)pt::number_of(lock, ev::kSpinLock, true);
    }
    return result;
}

int pthread_spin_destroy(pthread_spinlock_t *lock) { return real().spin_destroy(usable(lock)); }

int pthread_spin_lock(pthread_spinlock_t *lock) {
    return take(ev::kLock, pt::number_of(lock, ev::kSpinLock), ev::kLock,
                [&] { return real().spin_lock(usable(lock)); });
}

int pthread_spin_trylock(pthread_spinlock_t *lock) {
    return take(ev::kTrylock, pt::number_of(lock, ev::kSpinLock), ev::kTrylock,
                [&] { return real().spin_trylock(usable(lock)); });
}

int pthread_spin_unlock(pthread_spinlock_t *lock) {
    return release(pt::number_of(lock, ev::kSpinLock),
                   [&] { return real().spin_unlock(usable(lock)); });
}

int pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attributes) {
    const int result = real().rwlock_init(usable(lock), attributes);
    if (result == 0 && pt::traced()) {
        (void)pt::number_of(lock, ev::kRwlock, true);
    }
    return result;
}

int pthread_rwlock_destroy(pthread_rwlock_t *lock) { return real().rwlock_destroy(usable(lock)); }

int pthread_rwlock_rdlock(pthread_rwlock_t *lock) {
    return take(ev::kShare, pt::number_of(lock, ev::kRwlock), ev::kShare,
                [&] { return real().rwlock_rdlock(usable(lock)); });
}

int pthread_rwlock_wrlock(pthread_rwlock_t *lock) {
    return take(ev::kLock, pt::number_of(lock, ev::kRwlock), ev::kLock,
                [&] { return real().rwlock_wrlock(usable(lock)); });
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t *lock) {
    return take(ev::kTryShare, pt::number_of(lock, ev::kRwlock), ev::kShare,
                [&] { return real().rwlock_tryrdlock(usable(lock)); });
}

int pthread_rwlock_trywrlock(pthread_rwlock_t *lock) {
    return take(ev::kTrylock, pt::number_of(lock, ev::kRwlock), ev::kTrylock,
                [&] { return real().rwlock_trywrlock(usable(lock)); });
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t *lock, const struct timespec *until) {
    return timed_take(
        ev::kTryShare, pt::number_of(lock, ev::kRwlock), ev::kShare,
        [&] { return real().rwlock_tryrdlock(usable(lock)); },
        [&] { return real().rwlock_timedrdlock(usable(lock), until); });
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const struct timespec *until) {
    return timed_take(
        ev::kTrylock, pt::number_of(lock, ev::kRwlock), ev::kTrylock,
        [&] { return real().rwlock_trywrlock(usable(lock)); },
        [&] { return real().rwlock_timedwrlock(usable(lock), until); });
}

// std::shared_timed_mutex's timed takes.
int pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock,
                               const struct timespec *until) {
    return timed_take(
        ev::kTryShare, pt::number_of(lock, ev::kRwlock), ev::kShare,
        [&] { return real().rwlock_tryrdlock(usable(lock)); },
        [&] { return real().rwlock_clockrdlock(usable(lock), clock, until); });
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock,
                               const struct timespec *until) {
    return timed_take(
        ev::kTrylock, pt::number_of(lock, ev::kRwlock), ev::kTrylock,
        [&] { return real().rwlock_trywrlock(usable(lock)); },
        [&] { return real().rwlock_clockwrlock(usable(lock), clock, until); });
}

int pthread_rwlock_unlock(pthread_rwlock_t *lock) {
    return release(pt::number_of(lock, ev::kRwlock),
                   [&] { return real().rwlock_unlock(usable(lock)); });
}

// The semaphores whose count was said: by their init, or at first sight.
static std::atomic<bool> counted[256];

int sem_init(sem_t *semaphore, int shared, unsigned count) {
    const int result = real().sem_init(usable(semaphore), shared, count);
    if (result == 0 && pt::traced()) {
        const int n = pt::number_of(semaphore, ev::kSemaphore, true);
        if (n > 0 && n < 256) {
            // Not read again at its first wait: in a free run another
            // thread may have moved the count by then.
            counted[n] = true;
        }
        pt::done(ev::kCount, n, count);
    }
    return result;
}

int sem_destroy(sem_t *semaphore) { return real().sem_destroy(usable(semaphore)); }

// A semaphore first seen at a wait or a post, not at its init (one of
// sem_open's): its count is read then, while no other thread moves.
int semaphore_number(sem_t *semaphore) {
    const int n = pt::number_of(semaphore, ev::kSemaphore);
    if (n > 0 && n < 256 && !counted[n].exchange(true)) {
        int count = 0;
        (void)real().sem_getvalue(usable(semaphore), &count);
        pt::done(ev::kCount, n, count);
    }
    return n;
}

// A semaphore's calls answer -1 and errno, not the error.
int sem_result(int result) {
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

int sem_call(int result) { return result == 0 ? 0 : errno; }

int sem_wait(sem_t *semaphore) {
    return sem_result(take(ev::kWait, semaphore_number(semaphore), ev::kWait,
                           [&] { return sem_call(real().sem_wait(usable(semaphore))); }));
}

int sem_trywait(sem_t *semaphore) {
    return sem_result(take(ev::kTryWait, semaphore_number(semaphore), ev::kWait,
                           [&] { return sem_call(real().sem_trywait(usable(semaphore))); }));
}

// A timed wait in a held run: the count is there, or it would stay 0 for as
// long as the others are held, so the time runs out at once.
extern "C++" {
template <typename Timed> int timed_wait(sem_t *semaphore, Timed &&timed) {
    const int n = semaphore_number(semaphore);
    if (!pt::holding()) {
        return sem_result(take(ev::kWait, n, ev::kWait, [&] { return sem_call(timed()); }));
    }
    return sem_result(take(ev::kTryWait, n, ev::kWait, [&] {
        const int result = sem_call(real().sem_trywait(usable(semaphore)));
        return result == EAGAIN ? ETIMEDOUT : result;
    }));
}
}

int sem_timedwait(sem_t *semaphore, const struct timespec *until) {
    return timed_wait(semaphore, [&] { return real().sem_timedwait(usable(semaphore), until); });
}

int sem_clockwait(sem_t *semaphore, clockid_t clock, const struct timespec *until) {
    return timed_wait(semaphore,
                      [&] { return real().sem_clockwait(usable(semaphore), clock, until); });
}

// Said before the count goes up, so that the wait it lets through comes after.
int sem_post(sem_t *semaphore) {
    const int n = semaphore_number(semaphore);
    pt::point(ev::kPost, n);
    pt::done(ev::kPost, n);
    const int result = real().sem_post(usable(semaphore));
    pt::point(ev::kResume, n);
    pt::done(ev::kResume, n);
    return result;
}

int sem_getvalue(sem_t *semaphore, int *count) {
    return real().sem_getvalue(usable(semaphore), count);
}

int pthread_cond_init(pthread_cond_t *condition, const pthread_condattr_t *attributes) {
    const int result = real().cond_init(usable(condition), attributes);
    if (result == 0 && pt::traced()) {
        (void)pt::number_of(condition, ev::kCondition, true);
    }
    return result;
}

int pthread_cond_destroy(pthread_cond_t *condition) {
    return real().cond_destroy(usable(condition));
}

int pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex) {
    if (!pt::traced()) {
        return real().cond_wait(usable(condition), usable(mutex));
    }
    return sleep_on(condition, mutex, false,
                    [&] { return real().cond_wait(usable(condition), usable(mutex)); });
}

int pthread_cond_timedwait(pthread_cond_t *condition, pthread_mutex_t *mutex,
                           const struct timespec *until) {
    if (!pt::traced()) {
        return real().cond_timedwait(usable(condition), usable(mutex), until);
    }
    return sleep_on(condition, mutex, true,
                    [&] { return real().cond_timedwait(usable(condition), usable(mutex), until); });
}

int pthread_cond_clockwait(pthread_cond_t *condition, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *until) {
    if (!pt::traced()) {
        return real().cond_clockwait(usable(condition), usable(mutex), clock, until);
    }
    return sleep_on(condition, mutex, true, [&] {
        return real().cond_clockwait(usable(condition), usable(mutex), clock, until);
    });
}

int pthread_cond_signal(pthread_cond_t *condition) {
    const int c = pt::number_of(condition, ev::kCondition);
    pt::point(ev::kSignal, c);
    pt::done(ev::kSignal, c);
    if (pt::holding()) {
        wake(c, false);
    }
    return real().cond_signal(usable(condition));
}

int pthread_cond_broadcast(pthread_cond_t *condition) {
    const int c = pt::number_of(condition, ev::kCondition);
    pt::point(ev::kBroadcast, c);
    pt::done(ev::kBroadcast, c);
    if (pt::holding()) {
        wake(c, true);
    }
    return real().cond_broadcast(usable(condition));
}

int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attributes,
                         unsigned count) {
    const int result = real().barrier_init(usable(barrier), attributes, count);
    if (result == 0 && pt::traced()) {
        const int n = pt::number_of(barrier, ev::kBarrier, true);
        pt::done(ev::kCount, n, count);
        if (const int slot = barrier_slot(barrier); slot >= 0) {
            parties[slot] = count;
            arrived[slot] = 0;
        }
    }
    return result;
}

int pthread_barrier_destroy(pthread_barrier_t *barrier) {
    return real().barrier_destroy(usable(barrier));
}

// In a held run the last party to come is the serial one, and every party
// passes once it has come.
int pthread_barrier_wait(pthread_barrier_t *barrier) {
    const int n = pt::number_of(barrier, ev::kBarrier);
    const int slot = barrier_slot(barrier);
    pt::point(ev::kArrive, n);
    pt::done(ev::kArrive, n);
    if (!pt::holding() || slot < 0) {
        pt::point(ev::kPass, n);
        const int result = real().barrier_wait(usable(barrier));
        pt::done(ev::kPass, n);
        return result;
    }
    const bool last = ++arrived[slot] >= parties[slot];
    if (last) {
        arrived[slot] = 0;
    }
    pt::point(ev::kPass, n);
    pt::done(ev::kPass, n);
    return last ? PTHREAD_BARRIER_SERIAL_THREAD : 0;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
