// A standard output that cannot be written is never reported as success,
// by either program.
#include "runner.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace trio {
namespace {

struct WriteCase {
    const char *name;
    bool guardtrio; // else filltrio
    Stdout out;
    const char *fail; // TRIO_FAIL, or "" for none
    std::string err;
    std::string ending;
};

class BadStdout : public testing::TestWithParam<WriteCase> {};

TEST_P(BadStdout, IsNeverReportedAsSuccess) {
    const WriteCase &c = GetParam();
    const std::string program = c.guardtrio ? guardtrio_path() : filltrio_path();
    Launch launch = std::string(c.fail).empty() ? make_launch(program)
                                                : make_launch(program, {{"TRIO_FAIL", c.fail}});
    launch.out = c.out;
    for (int i = 0; i < 3; ++i) {
        const Outcome o = run(launch);
        EXPECT_EQ(describe(o), c.ending);
        EXPECT_EQ(o.err, c.err);
    }
}

const std::string kFull = kWriteFailed + "No space left on device\n";
const std::string kBadFd = kWriteFailed + "Bad file descriptor\n";
// Line-buffered: each line fails as it is written and the final flush has
// nothing left, yet the loss is still reported.
const std::string kHungUp = kWriteFailed + "Input/output error\n";
const std::string kPipe = "signal " + std::to_string(SIGPIPE);

INSTANTIATE_TEST_SUITE_P(
    Streams, BadStdout,
    testing::Values(
        WriteCase{"GuardtrioDevFull", true, Stdout::DevFull, "", kFull, "exit 1"},
        WriteCase{"GuardtrioClosed", true, Stdout::Closed, "", kBadFd, "exit 1"},
        WriteCase{"GuardtrioHungUpTerminal", true, Stdout::HungUpTty, "", kHungUp, "exit 1"},
        WriteCase{"GuardtrioBrokenPipe", true, Stdout::NoReader, "", "", kPipe},
        // Both faults are reported, the failed call first.
        WriteCase{"GuardtrioDevFullAndCreate2", true, Stdout::DevFull, "create:2:11",
                  kCreateFailed + "Resource temporarily unavailable\n" + kFull, "exit 1"},
        // Nothing was written yet, so nothing was lost.
        WriteCase{"GuardtrioDevFullAndCreate1", true, Stdout::DevFull, "create:1:11",
                  kCreateFailed + "Resource temporarily unavailable\n", "exit 1"},
        WriteCase{"FilltrioDevFull", false, Stdout::DevFull, "", kFull, "exit 1"},
        WriteCase{"FilltrioClosed", false, Stdout::Closed, "", kBadFd, "exit 1"},
        WriteCase{"FilltrioHungUpTerminal", false, Stdout::HungUpTty, "", kHungUp, "exit 1"},
        WriteCase{"FilltrioBrokenPipe", false, Stdout::NoReader, "", "", kPipe},
        WriteCase{"FilltrioDevFullAndJoin2", false, Stdout::DevFull, "join:2:3",
                  kJoinFailed + "No such process\n" + kFull, "exit 1"},
        WriteCase{"FilltrioDevFullAndCreate3", false, Stdout::DevFull, "create:3:11",
                  kCreateFailed + "Resource temporarily unavailable\n", "exit 1"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace trio
