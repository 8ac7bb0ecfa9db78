// SPDX-License-Identifier: MIT
// Small programs, one a build, whose threads share memory that triowatch may
// not watch: an address on main's stack handed on by C11's thrd_create, or
// by a worker; arguments that are no stack's (a global array's elements, an
// integer, null); a counter mmap'd by the program, by either name; and blocks the C library
// allocates for it (strdup, strndup, asprintf, getline, realpath, a memory
// stream's buffer), on whose first byte two workers race.
#include <pthread.h>
#include <sys/mman.h>
#include <threads.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char *volatile partage = nullptr; // what both workers touch
[[maybe_unused]] int numeros[2];
[[maybe_unused]] int *volatile sur_la_pile = nullptr;

[[maybe_unused]] void *ecrire(void * /*arg*/) {
    partage[0] = static_cast<char>(partage[0] + 1);
    return nullptr;
}

[[maybe_unused]] int ecrire_c11(void *arg) {
    int *const compteur = static_cast<int *>(arg);
    *compteur = *compteur + 1;
    return 0;
}

[[maybe_unused]] void *rien(void * /*arg*/) { return nullptr; }

[[maybe_unused]] void *creer_encore(void * /*arg*/) {
    pthread_t fils;
    (void)pthread_create(&fils, nullptr, rien, sur_la_pile);
    (void)pthread_join(fils, nullptr);
    return nullptr;
}

// The two workers, each given arg.
[[maybe_unused]] void deux(void *(*routine)(void *), void *(*arg)(int)) {
    pthread_t fils[2];
    for (int i = 0; i < 2; ++i) {
        (void)pthread_create(&fils[i], nullptr, routine, arg(i));
    }
    for (pthread_t &f : fils) {
        (void)pthread_join(f, nullptr);
    }
}

[[maybe_unused]] void *aucun(int /*i*/) { return nullptr; }

} // namespace

int main() {
#if defined(UNWATCHED_C11)
    int local = 0;
    thrd_t fils[2];
    for (thrd_t &f : fils) {
        (void)thrd_create(&f, ecrire_c11, &local);
    }
    for (thrd_t &f : fils) {
        (void)thrd_join(f, nullptr);
    }
    std::printf("%d\n", local);
    return 0;
#elif defined(UNWATCHED_OTHER_STACK)
    // main hands on nothing of its stack itself; its worker does.
    int local = 0;
    sur_la_pile = &local;
    pthread_t fils;
    (void)pthread_create(&fils, nullptr, creer_encore, nullptr);
    (void)pthread_join(fils, nullptr);
    sur_la_pile = nullptr;
    return local;
#elif defined(UNWATCHED_NO_STACK)
    static char octet = 0;
    partage = &octet;
    deux(ecrire, [](int i) -> void * { return &numeros[i]; });
    deux(ecrire, [](int i) -> void * {
        return reinterpret_cast<void *>(static_cast<std::intptr_t>(i + 1)); // NOLINT
    });
    deux(ecrire, aucun);
    return 0;
#else
#if defined(UNWATCHED_MMAP) || defined(UNWATCHED_MMAP64)
    partage = static_cast<char *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
#elif defined(UNWATCHED_STRDUP)
    partage = strdup("a");
#elif defined(UNWATCHED_STRNDUP)
    partage = strndup("abc", 1);
#elif defined(UNWATCHED_ASPRINTF)
    if (asprintf(const_cast<char **>(&partage), "%d", 1) < 0) {
        return 1;
    }
#elif defined(UNWATCHED_GETLINE)
    char texte[] = "a\n";
    FILE *lu = fmemopen(texte, std::strlen(texte), "r");
    std::size_t place = 0;
    char *ligne = nullptr;
    if (lu == nullptr || getline(&ligne, &place, lu) < 0) {
        return 1;
    }
    (void)std::fclose(lu);
    partage = ligne;
#elif defined(UNWATCHED_REALPATH)
    partage = realpath("/", nullptr);
#elif defined(UNWATCHED_MEMSTREAM)
    char *tampon = nullptr;
    std::size_t taille = 0;
    FILE *flux = open_memstream(&tampon, &taille);
    if (flux == nullptr) {
        return 1;
    }
    (void)std::fputs("a", flux);
    (void)std::fclose(flux);
    partage = tampon;
#endif
    if (partage == nullptr || partage == MAP_FAILED) {
        return 1;
    }
    deux(ecrire, aucun);
    std::printf("%d\n", partage[0]);
#if !defined(UNWATCHED_MMAP) && !defined(UNWATCHED_MMAP64)
    std::free(partage);
#endif
    return 0;
#endif
}
