// SPDX-License-Identifier: MIT
// Test copy: a worker takes a lock and then, by the argument, ends the
// process at once ("abort"), waits for ever where the tracer has no point
// ("hang"), or lets the lock go and returns; main joins it.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
const char *way = "";

void *worker(void * /*unused*/) {
    (void)pthread_mutex_lock(&lock);
    if (std::strcmp(way, "abort") == 0) {
        std::abort();
    }
    while (std::strcmp(way, "hang") == 0) {
        (void)pause();
    }
    (void)pthread_mutex_unlock(&lock);
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    way = argc > 1 ? argv[1] : "";
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, worker, nullptr) != 0) {
        return 2;
    }
    return pthread_join(thread, nullptr) == 0 ? 0 : 3;
}
