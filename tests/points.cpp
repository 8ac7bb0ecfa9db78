// SPDX-License-Identifier: MIT
// A C++ program with no record: two workers share an atomic counter, read
// and stored by plain moves, and take turns by an atomic flag.
#include <pthread.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> compteur{0};
std::atomic_flag drapeau = ATOMIC_FLAG_INIT;

void *travail(void * /*arg*/) {
    while (drapeau.test_and_set(std::memory_order_acquire)) {
    }
    const int lu = compteur.load(std::memory_order_relaxed);
    compteur.store(lu + 1, std::memory_order_relaxed);
    drapeau.clear(std::memory_order_release);
    return nullptr;
}

} // namespace

int main() {
    pthread_t un;
    pthread_t deux;
    if (pthread_create(&un, nullptr, travail, nullptr) != 0 ||
        pthread_create(&deux, nullptr, travail, nullptr) != 0) {
        return 1;
    }
    (void)pthread_join(un, nullptr);
    (void)pthread_join(deux, nullptr);
    std::printf("%d\n", compteur.load());
    return 0;
}
