// SPDX-License-Identifier: MIT
// Programs whose threads share memory from the heap, one a build: a counter
// in a block main allocates, an array made by new[], calloc's and realloc's
// blocks read back, blocks given back and served again, and more than the
// tracer's arena holds.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Loaded again at each use, so that every access is the block's own.
int *volatile shared = nullptr;

[[maybe_unused]] void *count(void * /*arg*/) {
    for (int i = 0; i < 2; ++i) {
        pthread_mutex_lock(&lock);
        ++*shared;
        pthread_mutex_unlock(&lock);
    }
    return nullptr;
}

[[maybe_unused]] void *write_third(void * /*arg*/) {
    shared[2] = 7;
    return nullptr;
}

[[maybe_unused]] void *read_third(void * /*arg*/) {
    std::printf("third %d\n", shared[2]);
    return nullptr;
}

[[maybe_unused]] void run(void *(*routine)(void *)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, routine, nullptr) != 0 ||
        pthread_join(thread, nullptr) != 0) {
        std::abort();
    }
}

} // namespace

int main() {
#if defined(HEAP_COUNTER)
    shared = static_cast<int *>(std::malloc(sizeof(int)));
    *shared = 0;
    pthread_t one;
    pthread_t two;
    if (pthread_create(&one, nullptr, count, nullptr) != 0 ||
        pthread_create(&two, nullptr, count, nullptr) != 0 || pthread_join(one, nullptr) != 0 ||
        pthread_join(two, nullptr) != 0) {
        return 1;
    }
    std::printf("counter %d\n", *shared);
    std::free(shared);
#elif defined(HEAP_ARRAY)
    shared = new int[4]();
    run(write_third);
    run(read_third);
    delete[] shared;
#elif defined(HEAP_COPIES)
    // calloc's zeros, in a block that a given-back one of the same size
    // would be served again from.
    unsigned char *volatile dirty = static_cast<unsigned char *>(std::malloc(64));
    for (int i = 0; i < 64; ++i) {
        dirty[i] = 0xa5;
    }
    std::free(dirty);
    int *volatile zeros = static_cast<int *>(std::calloc(16, sizeof(int)));
    int sum = 0;
    for (int i = 0; i < 16; ++i) {
        sum += zeros[i];
        zeros[i] = i + 1;
    }
    int *volatile grown = static_cast<int *>(std::realloc(zeros, 1000 * sizeof(int)));
    int kept = 0;
    for (int i = 0; i < 16; ++i) {
        kept += grown[i];
    }
    grown[999] = 5;
    std::printf("zeros %d kept %d last %d\n", sum, kept, grown[999]);
    std::free(grown);
    // Served again where the last one was given back.
    const int *last = nullptr;
    for (int round = 0; round < 3; ++round) {
        int *volatile again = static_cast<int *>(std::malloc(sizeof(int)));
        *again = round;
        std::printf("round %d same %d\n", *again, again == last ? 1 : 0);
        last = again;
        std::free(again);
    }
#elif defined(HEAP_BEYOND)
    // Twenty blocks of 1 MiB: more than the arena holds.
    constexpr std::size_t kBlock = 1U << 20U;
    char *blocks[20];
    long sum = 0;
    for (int i = 0; i < 20; ++i) {
        blocks[i] = static_cast<char *>(std::malloc(kBlock));
        if (blocks[i] == nullptr) {
            std::abort();
        }
        blocks[i][0] = static_cast<char>(i);
        blocks[i][kBlock - 1] = 1;
    }
    for (char *block : blocks) {
        sum += block[0] + block[kBlock - 1];
        std::free(block);
    }
    std::printf("sum %ld\n", sum);
#elif defined(HEAP_PATHS)
    // A file's name in a block, handed to the calls that give it the kernel.
    auto *name = static_cast<char *>(std::malloc(16));
    if (name == nullptr) {
        std::abort();
    }
    std::memcpy(name, "/dev/null", sizeof "/dev/null");
    std::FILE *file = std::fopen(name, "w");
    const int fd = open(name, O_RDONLY);
    const bool seen = access(name, R_OK) == 0;
    std::printf("fopen %s, open %s, access %s\n", file != nullptr ? "ok" : "failed",
                fd >= 0 ? "ok" : "failed", seen ? "ok" : "failed");
    if (file != nullptr) {
        (void)std::fclose(file);
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    std::free(name);
#elif defined(HEAP_MANY_BYTES)
    // More bytes of one block than the tracer numbers, each stored once.
    constexpr std::size_t kBytes = 3000;
    auto *bytes = static_cast<unsigned char *>(std::calloc(kBytes, 1));
    if (bytes == nullptr) {
        std::abort();
    }
    long sum = 0;
    for (std::size_t i = 0; i < kBytes; ++i) {
        bytes[i] = 1;
    }
    for (std::size_t i = 0; i < kBytes; ++i) {
        sum += bytes[i];
    }
    std::free(bytes);
    std::printf("sum %ld\n", sum);
#endif
    return 0;
}
