// SPDX-License-Identifier: MIT
// Two workers that each add to a shared counter many times: without a lock,
// with one, and, for a run past its time, with one many more times. Their
// stores and reads fill more of the timeline than triowatch keeps.
#include <pthread.h>

#include <cstdio>

static long compteur;
[[maybe_unused]] static pthread_mutex_t verrou = PTHREAD_MUTEX_INITIALIZER;

#if defined(LONG_ENDLESS)
constexpr int kFois = 10000000;
#else
constexpr int kFois = 20000;
#endif

static void *ajouter(void * /*arg*/) {
    for (int i = 0; i < kFois; ++i) {
#if defined(LONG_RACING)
        compteur = compteur + 1;
#else
        pthread_mutex_lock(&verrou);
        compteur = compteur + 1;
        pthread_mutex_unlock(&verrou);
#endif
    }
    return nullptr;
}

int main() {
    pthread_t fils[2];
    for (pthread_t &f : fils) {
        (void)pthread_create(&f, nullptr, ajouter, nullptr);
    }
    for (pthread_t &f : fils) {
        (void)pthread_join(f, nullptr);
    }
    (void)std::printf("%ld\n", compteur);
    return 0;
}
