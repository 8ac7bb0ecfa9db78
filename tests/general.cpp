// SPDX-License-Identifier: MIT
// Small programs of no lesson's shape, each built for one kind, judged by the
// faults any program can have: a counter shared without a lock and under
// one, a main that aborts, fails an assertion, exits 3 or crashes, two
// philosophers who take their forks in opposite orders and in one order, and
// Peterson's lock on plain ints.
#undef NDEBUG // the assertion is the point, in every build
#include <pthread.h>

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>

// A record beside the program's variables: the tracer finds a program's own
// variables from it.
struct laStruct {
    int v1;
    int v2;
    int v3;
};
laStruct maStruct;

[[maybe_unused]] static pthread_mutex_t verrou = PTHREAD_MUTEX_INITIALIZER;
[[maybe_unused]] static pthread_mutex_t fourchettes[2] = {PTHREAD_MUTEX_INITIALIZER,
                                                          PTHREAD_MUTEX_INITIALIZER};
static int compteur;
[[maybe_unused]] static int drapeau[2];
[[maybe_unused]] static int tour;

static void *travailler(void *arg) {
    [[maybe_unused]] const int moi = *static_cast<int *>(arg);
#if defined(GENERAL_COUNTER)
    compteur = compteur + 1; // the unlocked increment
#elif defined(GENERAL_COUNTER_LOCKED)
    pthread_mutex_lock(&verrou);
    compteur = compteur + 1;
    pthread_mutex_unlock(&verrou);
#elif defined(GENERAL_PHILOSOPHERS) || defined(GENERAL_ORDERED_FORKS)
#if defined(GENERAL_PHILOSOPHERS)
    pthread_mutex_t *gauche = &fourchettes[moi];
    pthread_mutex_t *droite = &fourchettes[1 - moi];
#else
    pthread_mutex_t *gauche = &fourchettes[0];
    pthread_mutex_t *droite = &fourchettes[1];
#endif
    pthread_mutex_lock(gauche);
    pthread_mutex_lock(droite);
    compteur = compteur + 1;
    pthread_mutex_unlock(droite);
    pthread_mutex_unlock(gauche);
#elif defined(GENERAL_PETERSON_PLAIN)
    drapeau[moi] = 1;
    tour = 1 - moi;
    while (drapeau[1 - moi] == 1 && tour == 1 - moi) {
    }
    compteur = compteur + 1;
    drapeau[moi] = 0;
#endif
    return nullptr;
}

int main(int argc, char ** /*argv*/) {
    pthread_t fils[2];
    int numeros[2] = {0, 1};
    for (int i = 0; i < 2; ++i) {
        (void)pthread_create(&fils[i], nullptr, travailler, &numeros[i]);
    }
    for (pthread_t &f : fils) {
        (void)pthread_join(f, nullptr);
    }
    (void)std::printf("%d %d\n", compteur, maStruct.v1);
#if defined(GENERAL_ABORTS)
    std::abort();
#elif defined(GENERAL_ASSERTS)
    assert(argc == 2 && "un argument");
#elif defined(GENERAL_EXITS)
    return 3;
#elif defined(GENERAL_CRASHES)
    (void)std::raise(SIGSEGV);
#endif
    (void)argc;
    return 0;
}
