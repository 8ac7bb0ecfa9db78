// SPDX-License-Identifier: MIT
// racetrio: guardtrio without its mutex. Wrong on purpose: the workers' stores
// and reads of the record race, which C++ leaves undefined, to show what the
// mutex prevents.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct laStruct {
    std::int32_t v1;
    std::int32_t v2;
    std::int32_t v3;
};

// Not static, so that the compiler must assume that nanosleep may read it:
// each store is then made before the pause that follows it.
laStruct maStruct;

// Stands for a preemption, which can strike a thread between any two instructions.
static void pause_courte() {
    const timespec duree{0, 1000}; // 1 microsecond
    (void)nanosleep(&duree, nullptr);
}

// How the process ends: after main, out of the lesson's way.
static void annoncer();
static void retenir(int ecrit);
static void verifier(int statut, const char *message);
[[noreturn]] static void terminer(const char *message, int erreur);

static void *fonction_update(void *val) {
    const auto *triplet = static_cast<const std::int32_t *>(val);
    // No lock: other workers' stores can land between these, and the read-back races with them.
    maStruct.v1 = triplet[0];
    pause_courte();
    maStruct.v2 = triplet[1];
    pause_courte();
    maStruct.v3 = triplet[2];
    const laStruct lu = maStruct;
    // The block still comes out whole: one printf holds stdout's own lock for its whole length.
    retenir(std::printf("Valeur en cours de Thread :\n\t%d\t%d\t%d\n\n", lu.v1, lu.v2, lu.v3));
    return nullptr;
}

int main() {
    std::int32_t valT1[] = {1, 3, 5};
    std::int32_t valT2[] = {2, 4, 6};
    std::int32_t valT3[] = {10, 20, 30};

    const char *const echecCreation = "Thread creation failed";
    pthread_t un_thread;
    pthread_t deux_thread;
    pthread_t trois_thread;
    int resultat = pthread_create(&un_thread, nullptr, fonction_update, valT1);
    verifier(resultat, echecCreation);
    annoncer();
    resultat = pthread_create(&deux_thread, nullptr, fonction_update, valT2);
    verifier(resultat, echecCreation);
    annoncer();
    resultat = pthread_create(&trois_thread, nullptr, fonction_update, valT3);
    verifier(resultat, echecCreation);
    annoncer();

    const char *const echecJoin = "Thread join a foir... echoué";
    resultat = pthread_join(un_thread, nullptr);
    verifier(resultat, echecJoin);
    resultat = pthread_join(deux_thread, nullptr);
    verifier(resultat, echecJoin);
    resultat = pthread_join(trois_thread, nullptr);
    verifier(resultat, echecJoin);

    // All three joins are done: whatever the record holds now is final.
    retenir(std::printf("Val finale :\n\t%d\t%d\t%d\n", maStruct.v1, maStruct.v2, maStruct.v3));
    terminer(nullptr, 0);
}

// The error number of a failed write, kept for main to report at the end: on a
// line-buffered stdout, a worker's write may fail where main cannot see it.
static std::atomic<int> erreurSortie{0};

static void annoncer() { retenir(std::fputs("Attente de la fin du thread...\n", stdout)); }

static void retenir(int ecrit) {
    if (ecrit < 0) {
        erreurSortie = errno;
    }
}

static void verifier(int statut, const char *message) {
    if (statut != 0) {
        terminer(message, statut);
    }
}

// Only main reports and exits, so neither strerror's buffer nor exit is shared.
static void signaler(const char *message, int erreur) {
    (void)std::fprintf(stderr, "%s: %s\n", message,
                       std::strerror(erreur)); // NOLINT(concurrency-mt-unsafe)
}

// Ends holding stdout's lock: a worker halfway through its block finishes it first, and none
// can start one that the end would cut short. exit() flushes stdout again without deadlock,
// since the lock is recursive and this thread owns it.
[[noreturn]] static void terminer(const char *message, int erreur) {
    flockfile(stdout);
    // Flushed before any diagnostic: with both streams in one file, the order stays true.
    const int erreurEcriture = std::fflush(stdout) == 0 ? erreurSortie.load() : errno;
    int statut = EXIT_SUCCESS;
    if (message != nullptr) {
        signaler(message, erreur);
        statut = EXIT_FAILURE;
    }
    if (erreurEcriture != 0) {
        signaler("Erreur d'écriture sur la sortie standard", erreurEcriture);
        statut = EXIT_FAILURE;
    }
    std::exit(statut); // NOLINT(concurrency-mt-unsafe)
}
