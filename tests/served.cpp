// SPDX-License-Identifier: MIT
// A program for the fork server's tests, which does what the file named by
// its first argument says, so that one start of it can end each run its own
// way: "exit N", "abort", "hang", or "orphan", which leaves a child in a
// session of its own and writes its pid to the second argument. It first
// says who started it: the server (its parent runs its own program) or
// a keeper, and what the tracer's variables left it.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string exe_of(const std::string &pid) {
    char path[4096] = {};
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

const char *env(const char *name) {
    const char *value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): one thread
    return value == nullptr ? "unset" : value;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        return 2;
    }
    std::string what;
    std::getline(std::ifstream(argv[1]), what);
    const bool forked = exe_of(std::to_string(getppid())) == exe_of("self");
    std::printf("%s, group of %s, server %s, control %s\n", forked ? "forked" : "started",
                getpgrp() == getppid() ? "its parent" : "its own", env("TRIO_SERVER_FD"),
                env("TRIO_CONTROL_FD"));
    (void)std::fflush(stdout);
    if (what.starts_with("exit ")) {
        return static_cast<int>(std::strtol(what.c_str() + 5, nullptr, 10));
    }
    if (what == "abort") {
        std::abort();
    }
    if (what == "orphan") {
        const pid_t child = fork();
        if (child == 0) {
            (void)setsid();
            for (;;) {
                pause();
            }
        }
        std::ofstream(argv[2]) << child << '\n';
        return 0;
    }
    for (;;) {
        pause();
    }
}
