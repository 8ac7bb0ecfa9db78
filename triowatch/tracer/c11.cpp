// SPDX-License-Identifier: MIT
// C11's <threads.h>: glibc builds each call on its own pthread calls, out of
// the interposer's reach, so each is made again here through the traced
// pthread ones, with C11's results.
#include "points.h"

#include <pthread.h>
#include <threads.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {

int c11_result(int error) {
    switch (error) {
    case 0:
        return thrd_success;
    case EBUSY:
        return thrd_busy;
    case ENOMEM:
        return thrd_nomem;
    case ETIMEDOUT:
        return thrd_timedout;
    default:
        return thrd_error;
    }
}

// glibc lays a mtx_t, a cnd_t and a thrd_t over the pthread ones.
pthread_mutex_t *as_mutex(mtx_t *mutex) { return reinterpret_cast<pthread_mutex_t *>(mutex); }
pthread_cond_t *as_cond(cnd_t *condition) { return reinterpret_cast<pthread_cond_t *>(condition); }

// The int travels in the pointer, as glibc carries it.
void *as_pointer(int value) {
    return reinterpret_cast<void *>( // NOLINT(performance-no-int-to-ptr): C11's result
        static_cast<std::intptr_t>(value));
}

// A C11 start routine returns an int, which comes back from the join as the
// pointer's value, as glibc makes it.
struct C11Start {
    thrd_start_t routine;
    void *arg;
};

C11Start *new_start(thrd_start_t routine, void *arg) {
    return new (std::nothrow) C11Start{routine, arg};
}

void *c11_start(void *given) {
    const C11Start start = *static_cast<C11Start *>(given);
    delete static_cast<C11Start *>(given);
    return as_pointer(start.routine(start.arg));
}

} // namespace

// The wrapped functions keep their own parameter names, not glibc's.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int thrd_create(thrd_t *thread, thrd_start_t routine, void *arg) {
    C11Start *start = new_start(routine, arg);
    if (start == nullptr) {
        return thrd_nomem;
    }
    trio::points::hand_on(arg);
    const int error = pthread_create(thread, nullptr, c11_start, start);
    if (error != 0) {
        delete start;
    }
    return c11_result(error);
}

int thrd_join(thrd_t thread, int *result) {
    void *value = nullptr;
    const int error = pthread_join(thread, &value);
    if (error == 0 && result != nullptr) {
        *result = static_cast<int>(reinterpret_cast<std::intptr_t>(value));
    }
    return c11_result(error);
}

void thrd_exit(int result) { pthread_exit(as_pointer(result)); }

// A pause, as nanosleep's is.
int thrd_sleep(const struct timespec *duration, struct timespec *left) {
    if (nanosleep(duration, left) == 0) {
        return 0;
    }
    return errno == EINTR ? -1 : -2;
}

int mtx_init(mtx_t *mutex, int type) {
    pthread_mutexattr_t attributes;
    (void)pthread_mutexattr_init(&attributes);
    if ((type & mtx_recursive) != 0) {
        (void)pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    }
    const int error = pthread_mutex_init(as_mutex(mutex), &attributes);
    (void)pthread_mutexattr_destroy(&attributes);
    return c11_result(error);
}

void mtx_destroy(mtx_t *mutex) { (void)pthread_mutex_destroy(as_mutex(mutex)); }
int mtx_lock(mtx_t *mutex) { return c11_result(pthread_mutex_lock(as_mutex(mutex))); }
int mtx_trylock(mtx_t *mutex) { return c11_result(pthread_mutex_trylock(as_mutex(mutex))); }
int mtx_unlock(mtx_t *mutex) { return c11_result(pthread_mutex_unlock(as_mutex(mutex))); }

int mtx_timedlock(mtx_t *__restrict mutex, const struct timespec *__restrict until) {
    return c11_result(pthread_mutex_timedlock(as_mutex(mutex), until));
}

int cnd_init(cnd_t *condition) {
    return c11_result(pthread_cond_init(as_cond(condition), nullptr));
}
void cnd_destroy(cnd_t *condition) { (void)pthread_cond_destroy(as_cond(condition)); }
int cnd_signal(cnd_t *condition) { return c11_result(pthread_cond_signal(as_cond(condition))); }
int cnd_broadcast(cnd_t *condition) {
    return c11_result(pthread_cond_broadcast(as_cond(condition)));
}

int cnd_wait(cnd_t *condition, mtx_t *mutex) {
    return c11_result(pthread_cond_wait(as_cond(condition), as_mutex(mutex)));
}

int cnd_timedwait(cnd_t *__restrict condition, mtx_t *__restrict mutex,
                  const struct timespec *__restrict until) {
    return c11_result(pthread_cond_timedwait(as_cond(condition), as_mutex(mutex), until));
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
