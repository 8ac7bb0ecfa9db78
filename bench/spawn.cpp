// SPDX-License-Identifier: MIT
// What a command costs, started as the benchmark's floor starts programs.
//
// Usage: trio_spawn RUNS AT_ONCE [--out FILE] [--cut SECONDS] PROGRAM [ARG]...
// Starts RUNS runs of PROGRAM by posix_spawn, AT_ONCE at a time (0: one a
// core, as triowatch's free tally runs them), its output to FILE or to
// /dev/null, and prints one line: the wall time, the user and system time
// of every process it started and their descendants waited for, in seconds,
// the largest resident set among them in KiB, and how many runs did not
// end with status 0. --cut sends each run SIGINT after SECONDS.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace {

double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

int usage() {
    (void)std::fputs(
        "usage: trio_spawn RUNS AT_ONCE [--out FILE] [--cut SECONDS] PROGRAM [ARG]...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        return usage();
    }
    const long runs = std::strtol(argv[1], nullptr, 10);
    long at_once = std::strtol(argv[2], nullptr, 10);
    if (at_once <= 0) {
        at_once = std::max(1U, std::thread::hardware_concurrency());
    }
    const char *out = "/dev/null";
    double cut = 0;
    int first = 3;
    for (; first + 1 < argc; first += 2) {
        if (std::strcmp(argv[first], "--out") == 0) {
            out = argv[first + 1];
        } else if (std::strcmp(argv[first], "--cut") == 0) {
            cut = std::strtod(argv[first + 1], nullptr);
        } else {
            break;
        }
    }
    if (first >= argc || runs <= 0) {
        return usage();
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::map<pid_t, std::pair<clock::time_point, bool>> running; // since, cut
    long started = 0;
    long failed = 0;
    while (started < runs || !running.empty()) {
        while (started < runs && static_cast<long>(running.size()) < at_once) {
            pid_t pid = 0;
            const int error =
                posix_spawn(&pid, argv[first], &files, nullptr, argv + first, environ);
            if (error != 0) {
                (void)std::fprintf(
                    stderr, "trio_spawn: %s: %s\n", argv[first],
                    std::strerror(error)); // NOLINT(concurrency-mt-unsafe): one thread
                return 1;
            }
            running.emplace(pid, std::pair{clock::now(), false});
            ++started;
        }
        int status = 0;
        // With a cut, look again every 10 ms for a run past it.
        const pid_t pid = waitpid(-1, &status, cut > 0 ? WNOHANG : 0);
        if (pid > 0) {
            running.erase(pid);
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        } else if (pid < 0) {
            return 1;
        } else {
            for (auto &[child, run] : running) {
                if (!run.second &&
                    std::chrono::duration<double>(clock::now() - run.first).count() > cut) {
                    (void)kill(child, SIGINT);
                    run.second = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const double wall = std::chrono::duration<double>(clock::now() - start).count();
    rusage children{};
    (void)getrusage(RUSAGE_CHILDREN, &children);
    (void)std::printf("%.6f %.6f %.6f %ld %ld\n", wall, seconds(children.ru_utime),
                      seconds(children.ru_stime), children.ru_maxrss, failed);
    posix_spawn_file_actions_destroy(&files);
    return 0;
}
