// SPDX-License-Identifier: MIT
// C programs with no record, one a build: two workers share the program's
// own globals, plain, volatile or atomic, by name or through a pointer.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

#if defined(POINTS_ATOMIC)
static _Atomic int compteur;
#elif defined(POINTS_VOLATILE)
static volatile int compteur;
#else
static int compteur;
#endif
static int drapeau[2];
#if defined(POINTS_MANY)
static int tableau[1100]; // more places than the tracer numbers
#endif
static struct {
    int n;
    int m;
} paire;
#if defined(POINTS_HALVES)
static int *adresse;
#endif
#if defined(POINTS_LARGE)
static char tampon[1 << 20];
#endif

static void *travail(void *arg) {
    int *mien = arg;
    const int moi = mien == &drapeau[0] ? 0 : 1;
#if defined(POINTS_ARRAY)
    // Each worker's flag through the pointer it was given, then the other's.
    *mien = 1;
    return (void *)(long)mien[moi == 0 ? 1 : -1];
#elif defined(POINTS_STRUCT)
    if (moi == 0) {
        paire.n = 1;
    } else {
        paire.m = 2;
    }
#elif defined(POINTS_LARGE)
    tampon[moi] = 1;
    *mien = 1;
#elif defined(POINTS_HALVES)
    // Both members stored by one instruction, as a compiler joins two
    // stores; the other worker reads the second member alone.
    if (moi == 0) {
        const unsigned long long les_deux = 0x200000001ULL;
        __asm__ volatile("movq %1, %0" : "=m"(paire) : "r"(les_deux));
    } else {
        drapeau[1] = *adresse;
    }
#elif defined(POINTS_MANY)
    for (int i = moi; i < 1100; i += 2) {
        tableau[i] = i;
    }
#elif defined(POINTS_ATOMIC)
    // A plain load and a plain store, atomic by the variable's type.
    const int lu = atomic_load_explicit(&compteur, memory_order_acquire);
    atomic_store_explicit(&compteur, lu + 1, memory_order_release);
#elif defined(POINTS_FETCH_ADD)
    __atomic_fetch_add(&compteur, 1, __ATOMIC_SEQ_CST);
#else
    compteur++;
#endif
    (void)moi;
    return NULL;
}

int main(void) {
    pthread_t un;
    pthread_t deux;
#if defined(POINTS_HALVES)
    adresse = &paire.m; // 8 bytes, published by the creations
#endif
    if (pthread_create(&un, NULL, travail, &drapeau[0]) != 0 ||
        pthread_create(&deux, NULL, travail, &drapeau[1]) != 0) {
        return 1;
    }
    (void)pthread_join(un, NULL);
    (void)pthread_join(deux, NULL);
    printf("%d %d %d\n", (int)compteur, paire.n + paire.m, drapeau[0] + drapeau[1]);
#if defined(POINTS_LARGE)
    printf("%d\n", tampon[0] + tampon[1]);
#elif defined(POINTS_MANY)
    printf("%d\n", tableau[1099]);
#endif
    return 0;
}
