// SPDX-License-Identifier: MIT
// The fork server: a run forked from one start of the program ends as a
// started one would, each its own way, and leaves nothing behind.
#include "testkit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace trio {
namespace {

// The test's own, as tests run side by side.
struct Files {
    std::string what = testing::TempDir() + "served_what_" + std::to_string(getpid());
    std::string orphan = testing::TempDir() + "served_orphan_" + std::to_string(getpid());
    Files() = default;
    Files(const Files &) = delete;
    Files &operator=(const Files &) = delete;
    ~Files() {
        (void)std::remove(what.c_str());
        (void)std::remove(orphan.c_str());
    }
    void say(const std::string &what_to_do) const { std::ofstream(what) << what_to_do << '\n'; }
};

Launch served(const Files &files) {
    Launch launch;
    launch.program = SERVED_PATH;
    launch.args = {files.what, files.orphan};
    launch.preload = {tracer_path()};
    launch.timeout = std::chrono::milliseconds(400);
    return launch;
}

struct Case {
    const char *name;
    const char *what;
    const char *ends;     // as describe says it
    const char *orphaned; // the left-behind child's pid is in the file
};

class Forked : public testing::TestWithParam<Case> {};

TEST_P(Forked, EndsAsAStartedRunAndLeavesNothing) {
    if (!kForks) {
        GTEST_SKIP() << "a ThreadSanitizer build starts each run afresh";
    }
    const Files files;
    files.say("exit 0");
    const auto server = Server::start(served(files));
    ASSERT_NE(server, nullptr) << "the program did not serve";
    files.say(GetParam().what);
    for (const bool fork : {false, true}) {
        Launch launch = served(files);
        launch.server = fork ? server.get() : nullptr;
        (void)std::remove(files.orphan.c_str());
        const Outcome o = run(launch);
        const std::string way = fork ? "forked" : "started";
        EXPECT_EQ(describe(o), GetParam().ends) << way << ": " << o.err;
        EXPECT_EQ(o.out, way + ", group of its parent, server unset, control unset\n") << o.err;
        EXPECT_EQ(o.err, "");
        if (*GetParam().orphaned != '\0') {
            long pid = 0;
            std::ifstream(files.orphan) >> pid;
            ASSERT_GT(pid, 0) << way << ": no orphan made";
            EXPECT_TRUE(kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                << way << ": the orphan " << pid << " outlived its run";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, Forked,
                         testing::Values(Case{"Exits", "exit 0", "exit 0", ""},
                                         Case{"Fails", "exit 3", "exit 3", ""},
                                         Case{"Aborts", "abort", "signal 6", ""},
                                         Case{"Hangs", "hang", "timeout", ""},
                                         Case{"Orphans", "orphan", "exit 0", "yes"}),
                         [](const auto &each) { return std::string(each.param.name); });

// A program the tracer is not loaded into cannot serve; it is ended.
TEST(Server, NoneWithoutTheTracer) {
    const Files files;
    files.say("exit 0");
    Launch launch = served(files);
    launch.preload.clear();
    EXPECT_EQ(Server::start(launch), nullptr);
}

} // namespace
} // namespace trio
