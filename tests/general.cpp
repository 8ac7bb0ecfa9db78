// SPDX-License-Identifier: MIT
// Small programs of no lesson's shape, each built for one kind, judged by the
// faults any program can have: a counter shared without a lock and under
// one, a main that aborts, fails an assertion, exits 3 or crashes, two
// philosophers who take their forks in opposite orders and in one order,
// Peterson's lock on plain ints and on atomics, a bounded buffer whose
// consumers wait in a while and in an if, a lazy initialisation without a
// lock, a writer that takes a read lock, a pointer published under a mutex,
// and a counter on the heap and on main's stack reached by pointer.
#undef NDEBUG // the assertion is the point, in every build
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>

[[maybe_unused]] static pthread_mutex_t verrou = PTHREAD_MUTEX_INITIALIZER;
[[maybe_unused]] static pthread_mutex_t fourchettes[2] = {PTHREAD_MUTEX_INITIALIZER,
                                                          PTHREAD_MUTEX_INITIALIZER};
static int compteur;
[[maybe_unused]] static int drapeau[2];
[[maybe_unused]] static int tour;
[[maybe_unused]] static std::atomic<int> drapeau_atomique[2];
[[maybe_unused]] static std::atomic<int> tour_atomique;
[[maybe_unused]] static pthread_cond_t non_vide = PTHREAD_COND_INITIALIZER;
[[maybe_unused]] static pthread_cond_t non_plein = PTHREAD_COND_INITIALIZER;
[[maybe_unused]] static int plein; // the buffer's one place: its article, or 0
[[maybe_unused]] static int pret;
[[maybe_unused]] static pthread_rwlock_t lecture_ecriture = PTHREAD_RWLOCK_INITIALIZER;
[[maybe_unused]] static int *publie;
[[maybe_unused]] static int valeur;

#if defined(GENERAL_BUFFER) || defined(GENERAL_BUFFER_IF)
// One producer and two consumers: a consumer woken for an item the other
// took first finds the place empty unless it waits again.
constexpr int kFils = 3;
#else
constexpr int kFils = 2;
#endif

#if defined(GENERAL_BUFFER_IF)
#define ATTENDRE_TANT_QUE if
#else
#define ATTENDRE_TANT_QUE while
#endif

static void *travailler(void *arg) {
#if defined(GENERAL_HEAP) || defined(GENERAL_LOCAL)
    // main's block or main's local, the same for both workers
    int *const partage = static_cast<int *>(arg);
#else
    [[maybe_unused]] const int moi = *static_cast<int *>(arg);
#endif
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
#elif defined(GENERAL_PETERSON_ATOMIC)
    drapeau_atomique[moi] = 1;
    tour_atomique = 1 - moi;
    while (drapeau_atomique[1 - moi] == 1 && tour_atomique == 1 - moi) {
    }
    compteur = compteur + 1;
    drapeau_atomique[moi] = 0;
#elif defined(GENERAL_BUFFER) || defined(GENERAL_BUFFER_IF)
    pthread_mutex_lock(&verrou);
    if (moi == 0) {
        for (int article = 1; article <= 2; ++article) {
            while (plein != 0) {
                pthread_cond_wait(&non_plein, &verrou);
            }
            plein = article;
            pthread_cond_signal(&non_vide);
        }
    } else {
        ATTENDRE_TANT_QUE(plein == 0) { pthread_cond_wait(&non_vide, &verrou); }
        assert(plein != 0 && "un article");
        plein = 0;
        pthread_cond_signal(&non_plein);
    }
    pthread_mutex_unlock(&verrou);
#elif defined(GENERAL_LAZY)
    if (pret == 0) {
        valeur = 42;
        pret = 1;
    }
    compteur = compteur + valeur;
#elif defined(GENERAL_READ_LOCKED_WRITER)
    pthread_rwlock_rdlock(&lecture_ecriture);
    if (moi == 0) {
        compteur = 1;
    } else {
        valeur = compteur;
    }
    pthread_rwlock_unlock(&lecture_ecriture);
#elif defined(GENERAL_POINTER)
    if (moi == 0) {
        valeur = 7;
        pthread_mutex_lock(&verrou);
        publie = &valeur;
        pthread_mutex_unlock(&verrou);
    } else {
        pthread_mutex_lock(&verrou);
        int *vu = publie;
        pthread_mutex_unlock(&verrou);
        compteur = vu == nullptr ? 0 : *vu;
    }
#elif defined(GENERAL_HEAP) || defined(GENERAL_LOCAL)
    *partage = *partage + 1;
#endif
    return nullptr;
}

int main(int argc, char ** /*argv*/) {
#if defined(GENERAL_HEAP)
    int *const partage = static_cast<int *>(std::calloc(1, sizeof(int)));
    if (partage == nullptr) {
        return 1;
    }
#elif defined(GENERAL_LOCAL)
    int local = 0;
    int *const partage = &local;
#endif
    pthread_t fils[kFils];
    [[maybe_unused]] int numeros[kFils];
    for (int i = 0; i < kFils; ++i) {
#if defined(GENERAL_HEAP) || defined(GENERAL_LOCAL)
        (void)pthread_create(&fils[i], nullptr, travailler, partage);
#else
        numeros[i] = i;
        (void)pthread_create(&fils[i], nullptr, travailler, &numeros[i]);
#endif
    }
    for (pthread_t &f : fils) {
        (void)pthread_join(f, nullptr);
    }
#if defined(GENERAL_HEAP) || defined(GENERAL_LOCAL)
    compteur = *partage;
#endif
#if defined(GENERAL_HEAP)
    std::free(partage);
#endif
    (void)std::printf("%d %d\n", compteur, valeur);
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
