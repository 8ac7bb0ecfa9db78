// SPDX-License-Identifier: MIT
// filltrio: three workers each set one field of a record, with no lock.
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct laStruct {
    std::int32_t v1;
    std::int32_t v2;
    std::int32_t v3;
};

// One writer per field, and the fields are distinct objects: no lock needed.
static laStruct maStruct;

// How the process ends: after main, out of the lesson's way.
static void annoncer();
static void retenir(int ecrit);
static void verifier(int statut, const char *message);
[[noreturn]] static void terminer(const char *message, int erreur);

// The value itself travels in the pointer, sign-extended: no address into main's frame.
static void *en_argument(std::int32_t valeur) {
    return reinterpret_cast<void *>( // NOLINT(performance-no-int-to-ptr): the Part's argument
        static_cast<std::intptr_t>(valeur));
}

static std::int32_t de_argument(void *val) {
    return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(val));
}

static void *fonction_update1(void *val) {
    maStruct.v1 = de_argument(val);
    return nullptr;
}

static void *fonction_update2(void *val) {
    maStruct.v2 = de_argument(val);
    return nullptr;
}

static void *fonction_update3(void *val) {
    maStruct.v3 = de_argument(val);
    return nullptr;
}

int main() {
    std::int32_t val[] = {1, 3, 5};

    const char *const echecCreation = "Thread creation failed";
    pthread_t un_thread;
    pthread_t deux_thread;
    pthread_t trois_thread;
    int resultat = pthread_create(&un_thread, nullptr, fonction_update1, en_argument(val[0]));
    verifier(resultat, echecCreation);
    resultat = pthread_create(&deux_thread, nullptr, fonction_update2, en_argument(val[1]));
    verifier(resultat, echecCreation);
    resultat = pthread_create(&trois_thread, nullptr, fonction_update3, en_argument(val[2]));
    verifier(resultat, echecCreation);

    const char *const echecJoin = "Thread join a foir... echoué";
    annoncer();
    resultat = pthread_join(un_thread, nullptr);
    verifier(resultat, echecJoin);
    annoncer();
    resultat = pthread_join(deux_thread, nullptr);
    verifier(resultat, echecJoin);
    annoncer();
    resultat = pthread_join(trois_thread, nullptr);
    verifier(resultat, echecJoin);

    // The joins order every worker's store before these reads.
    retenir(std::printf("%d\n%d\n%d\n", maStruct.v1, maStruct.v2, maStruct.v3));
    terminer(nullptr, 0);
}

// The error number of a failed write, kept for the end; only main writes.
static int erreurSortie = 0;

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

// No need to hold stdout's lock here, as guardtrio does: the workers never write.
[[noreturn]] static void terminer(const char *message, int erreur) {
    // Flushed before any diagnostic: with both streams in one file, the order stays true.
    const int erreurEcriture = std::fflush(stdout) == 0 ? erreurSortie : errno;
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
