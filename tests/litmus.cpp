// SPDX-License-Identifier: MIT
// The classic litmus tests of memory models, one a build: store buffering
// (with and without a fence), message passing, load buffering, independent
// reads of independent writes, two stores against two, and a thread reading
// its own store early. Relaxed atomics, which x86 makes plain moves, so that
// no run has a data race. Each run's outcome, its registers packed a bit
// each, is compared with LITMUS_OUTCOME: the run aborts on that one, so an
// exploration finds it exactly when some schedule gives it.
#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<int> x{0};
std::atomic<int> y{0};
int r1 = 0;
int r2 = 0;
int r3 = 0;
int r4 = 0;

constexpr auto kRelaxed = std::memory_order_relaxed;

// The processor's own fence, as a compiler makes a sequentially consistent one.
[[maybe_unused]] void fence() { asm volatile("mfence" ::: "memory"); }

void *first(void * /*arg*/) {
#if defined(LITMUS_SB) || defined(LITMUS_SB_FENCED)
    x.store(1, kRelaxed);
#ifdef LITMUS_SB_FENCED
    fence();
#endif
    r1 = y.load(kRelaxed);
#elif defined(LITMUS_MP)
    x.store(1, kRelaxed);
    y.store(1, kRelaxed);
#elif defined(LITMUS_LB)
    r1 = x.load(kRelaxed);
    y.store(1, kRelaxed);
#elif defined(LITMUS_IRIW)
    x.store(1, kRelaxed);
#elif defined(LITMUS_TWO_TWO_W)
    x.store(1, kRelaxed);
    y.store(2, kRelaxed);
#elif defined(LITMUS_SF)
    x.store(1, kRelaxed);
    r1 = x.load(kRelaxed);
    r2 = y.load(kRelaxed);
#endif
    return nullptr;
}

void *second(void * /*arg*/) {
#if defined(LITMUS_SB) || defined(LITMUS_SB_FENCED)
    y.store(1, kRelaxed);
#ifdef LITMUS_SB_FENCED
    fence();
#endif
    r2 = x.load(kRelaxed);
#elif defined(LITMUS_MP)
    r1 = y.load(kRelaxed);
    r2 = x.load(kRelaxed);
#elif defined(LITMUS_LB)
    r2 = y.load(kRelaxed);
    x.store(1, kRelaxed);
#elif defined(LITMUS_IRIW)
    y.store(1, kRelaxed);
#elif defined(LITMUS_TWO_TWO_W)
    y.store(1, kRelaxed);
    x.store(2, kRelaxed);
#elif defined(LITMUS_SF)
    y.store(1, kRelaxed);
    r3 = y.load(kRelaxed);
    r4 = x.load(kRelaxed);
#endif
    return nullptr;
}

// The readers of independent writes.
[[maybe_unused]] void *third(void * /*arg*/) {
    r1 = x.load(kRelaxed);
    r2 = y.load(kRelaxed);
    return nullptr;
}

[[maybe_unused]] void *fourth(void * /*arg*/) {
    r3 = y.load(kRelaxed);
    r4 = x.load(kRelaxed);
    return nullptr;
}

int outcome() {
#ifdef LITMUS_TWO_TWO_W
    return (x.load(kRelaxed) == 1 ? 1 : 0) | (y.load(kRelaxed) == 1 ? 2 : 0);
#else
    return r1 | r2 << 1 | r3 << 2 | r4 << 3;
#endif
}

} // namespace

int main() {
    const char *asked = std::getenv("LITMUS_OUTCOME");
    const long abort_on = asked == nullptr ? -1 : std::strtol(asked, nullptr, 10);
    pthread_t threads[4];
    void *(*const routines[])(void *) = {first, second, third, fourth};
#ifdef LITMUS_IRIW
    const int count = 4;
#else
    const int count = 2;
#endif
    for (int t = 0; t < count; ++t) {
        if (pthread_create(&threads[t], nullptr, routines[t], nullptr) != 0) {
            return 2;
        }
    }
    for (int t = 0; t < count; ++t) {
        (void)pthread_join(threads[t], nullptr);
    }
    if (outcome() == abort_on) {
        std::abort();
    }
    return 0;
}
