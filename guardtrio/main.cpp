// guardtrio: three workers overwrite one record, each whole, under one mutex.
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

static laStruct maStruct;
static pthread_mutex_t mutex;

static void *fonction_update(void *val) {
    const auto *triplet = static_cast<const std::int32_t *>(val);
    pthread_mutex_lock(&mutex);
    maStruct.v1 = triplet[0];
    maStruct.v2 = triplet[1];
    maStruct.v3 = triplet[2];
    const laStruct lu = maStruct;
    pthread_mutex_unlock(&mutex);
    // Outside the lock, so that the blocks may come out in another order than
    // the updates: that is what the program is here to show.
    (void)std::printf("Valeur en cours de Thread :\n\t%d\t%d\t%d\n\n", lu.v1, lu.v2, lu.v3);
    return nullptr;
}

// Only main reports and exits, so neither strerror's buffer nor exit is shared.
static void signaler(const char *message, int erreur) {
    (void)std::fprintf(stderr, "%s: %s\n", message,
                       std::strerror(erreur)); // NOLINT(concurrency-mt-unsafe)
}

// Ends the process with stdout's lock held: a worker halfway through its block
// finishes it first, and none can start one that the exit would cut short.
[[noreturn]] static void terminer(const char *message, int erreur) {
    flockfile(stdout);
    int statut = EXIT_SUCCESS;
    if (message != nullptr) {
        signaler(message, erreur);
        statut = EXIT_FAILURE;
    }
    int erreurEcriture = std::fflush(stdout) == 0 ? 0 : errno;
    // An earlier write may have failed in a worker, whose errno is lost.
    if (erreurEcriture == 0 && std::ferror(stdout) != 0) {
        erreurEcriture = EIO;
    }
    if (erreurEcriture != 0) {
        signaler("Erreur d'écriture sur la sortie standard", erreurEcriture);
        statut = EXIT_FAILURE;
    }
    std::exit(statut); // NOLINT(concurrency-mt-unsafe)
}

static void verifier(int statut, const char *message) {
    if (statut != 0) {
        terminer(message, statut);
    }
}

static void annoncer(int resultat) {
    verifier(resultat, "Thread creation failed");
    // A failed write shows in ferror() when the program ends.
    (void)std::fputs("Attente de la fin du thread...\n", stdout);
}

int main() {
    std::int32_t valT1[] = {1, 3, 5};
    std::int32_t valT2[] = {2, 4, 6};
    std::int32_t valT3[] = {10, 20, 30};

    pthread_mutexattr_t mutexattr;
    int retourMutex = pthread_mutexattr_init(&mutexattr);
    if (retourMutex == 0) {
        retourMutex = pthread_mutex_init(&mutex, &mutexattr);
    }
    verifier(retourMutex, "Erreur peu probable dans l'initialisation du mutex.");

    pthread_t un_thread;
    pthread_t deux_thread;
    pthread_t trois_thread;
    int resultat = pthread_create(&un_thread, nullptr, fonction_update, valT1);
    annoncer(resultat);
    resultat = pthread_create(&deux_thread, nullptr, fonction_update, valT2);
    annoncer(resultat);
    resultat = pthread_create(&trois_thread, nullptr, fonction_update, valT3);
    annoncer(resultat);

    const char *const echecJoin = "Thread join a foir... echoué";
    resultat = pthread_join(un_thread, nullptr);
    verifier(resultat, echecJoin);
    resultat = pthread_join(deux_thread, nullptr);
    verifier(resultat, echecJoin);
    resultat = pthread_join(trois_thread, nullptr);
    verifier(resultat, echecJoin);

    // All three joins are done, so every update is visible without the lock.
    (void)std::printf("Val finale :\n\t%d\t%d\t%d\n", maStruct.v1, maStruct.v2, maStruct.v3);
    terminer(nullptr, 0);
}
