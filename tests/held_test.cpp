// SPDX-License-Identifier: MIT
// A held run's lines reach triowatch whole and in order however the run
// ends: those a thread says after its last move, before it dies or hangs
// where it asks for no other, as well as those it asks with.
#include "events.h"
#include "runner.h"
#include "scheduler.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace trio {
namespace {

Launch held(const std::string &way) {
    Launch launch;
    launch.program = MID_MOVE_PATH;
    launch.args = {way};
    launch.preload = {tracer_path()};
    launch.hold = true;
    launch.timeout = std::chrono::milliseconds(500);
    return launch;
}

struct Ending {
    const char *way;
    const char *ends; // as describe says it
    char last;        // the kind of the last line, said by the worker when it is not main
    int who;
};

class Held : public testing::TestWithParam<Ending> {};

TEST_P(Held, EveryLineSaidBeforeTheEndIsRead) {
    const Ending &e = GetParam();
    const auto server = kForks ? Server::start(held(e.way)) : nullptr;
    for (const bool forked : {false, true}) {
        if (forked && server == nullptr) {
            continue;
        }
        Scheduler scheduler({Plan::Written, 0, "", "", {}, {}, {}});
        Launch launch = held(e.way);
        launch.server = forked ? server.get() : nullptr;
        launch.on_trace = [&scheduler](const std::string &line) { return scheduler.on_line(line); };
        const Outcome o = run(launch);
        const std::string way = forked ? "forked: " : "started: ";
        EXPECT_EQ(describe(o), e.ends) << way << o.err;
        EXPECT_NE(scheduler.halt().kind, Halt::Damaged) << way << scheduler.halt().why;
        EXPECT_EQ(o.trace_bytes, o.trace.size()) << way;
        std::vector<events::Line> lines;
        std::istringstream in(o.trace);
        for (std::string text; std::getline(in, text);) {
            events::Line line;
            if (text != std::string(1, events::kAsk)) {
                ASSERT_TRUE(events::parse(text.data(), text.size(), line)) << way << text;
                lines.push_back(line);
            }
        }
        ASSERT_FALSE(lines.empty()) << way;
        EXPECT_EQ(lines.back().kind, e.last) << way << o.trace;
        EXPECT_EQ(lines.back().who, e.who) << way << o.trace;
        EXPECT_FALSE(lines.back().pending) << way << o.trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, Held,
                         testing::Values(Ending{"abort", "signal 6", events::kLock, 1},
                                         Ending{"hang", "timeout", events::kLock, 1},
                                         Ending{"return", "exit 0", events::kExit, 0}),
                         [](const auto &each) { return std::string(each.param.way); });

} // namespace
} // namespace trio
