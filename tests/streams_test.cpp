// A standard output that cannot be written is never reported as success,
// by either program.
#include "model.h"
#include "runner.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

namespace trio {
namespace {

struct WriteCase {
    const char *name;
    bool guardtrio; // else filltrio
    Stdout out;
    const char *fail; // TRIO_FAIL, or "" for none
    bool line_buffered;
    std::string err;
    std::string ending;
};

class BadStdout : public testing::TestWithParam<WriteCase> {};

TEST_P(BadStdout, IsNeverReportedAsSuccess) {
    const WriteCase &c = GetParam();
    const std::string program = c.guardtrio ? guardtrio_path() : filltrio_path();
    std::vector<std::pair<std::string, std::string>> env;
    if (!std::string(c.fail).empty()) {
        env.emplace_back("TRIO_FAIL", c.fail);
    }
    if (c.line_buffered) {
        env.emplace_back("TRIO_LINEBUF", "1");
    }
    Launch launch = make_launch(program, env);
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
// nothing left, yet the loss is still reported, with the error the write had.
const std::string kHungUp = kWriteFailed + "Input/output error\n";
const std::string kPipe = "signal " + std::to_string(SIGPIPE);

INSTANTIATE_TEST_SUITE_P(
    Streams, BadStdout,
    testing::Values(
        WriteCase{"GuardtrioDevFull", true, Stdout::DevFull, "", false, kFull, "exit 1"},
        WriteCase{"GuardtrioLineBufferedDevFull", true, Stdout::DevFull, "", true, kFull, "exit 1"},
        WriteCase{"GuardtrioClosed", true, Stdout::Closed, "", false, kBadFd, "exit 1"},
        WriteCase{"GuardtrioHungUpTerminal", true, Stdout::HungUpTty, "", false, kHungUp, "exit 1"},
        WriteCase{"GuardtrioReadOnlyTerminal", true, Stdout::ReadOnlyTty, "", false, kBadFd,
                  "exit 1"},
        WriteCase{"GuardtrioBrokenPipe", true, Stdout::NoReader, "", false, "", kPipe},
        // Both faults are reported, the failed call first.
        WriteCase{"GuardtrioDevFullAndCreate2", true, Stdout::DevFull, "create:2:11", false,
                  kCreateFailed + "Resource temporarily unavailable\n" + kFull, "exit 1"},
        WriteCase{"GuardtrioLineBufferedDevFullAndJoin1", true, Stdout::DevFull, "join:1:22", true,
                  kJoinFailed + "Invalid argument\n" + kFull, "exit 1"},
        // Nothing was written yet, so nothing was lost.
        WriteCase{"GuardtrioDevFullAndCreate1", true, Stdout::DevFull, "create:1:11", false,
                  kCreateFailed + "Resource temporarily unavailable\n", "exit 1"},
        WriteCase{"FilltrioDevFull", false, Stdout::DevFull, "", false, kFull, "exit 1"},
        WriteCase{"FilltrioLineBufferedDevFull", false, Stdout::DevFull, "", true, kFull, "exit 1"},
        WriteCase{"FilltrioClosed", false, Stdout::Closed, "", false, kBadFd, "exit 1"},
        WriteCase{"FilltrioHungUpTerminal", false, Stdout::HungUpTty, "", false, kHungUp, "exit 1"},
        WriteCase{"FilltrioReadOnlyTerminal", false, Stdout::ReadOnlyTty, "", false, kBadFd,
                  "exit 1"},
        WriteCase{"FilltrioBrokenPipe", false, Stdout::NoReader, "", false, "", kPipe},
        WriteCase{"FilltrioDevFullAndJoin2", false, Stdout::DevFull, "join:2:3", false,
                  kJoinFailed + "No such process\n" + kFull, "exit 1"},
        WriteCase{"FilltrioDevFullAndCreate3", false, Stdout::DevFull, "create:3:11", false,
                  kCreateFailed + "Resource temporarily unavailable\n", "exit 1"}),
    [](const auto &p) { return std::string(p.param.name); });

// With both streams on one pipe, a diagnostic comes after all that was
// written before the failure, never ahead of it.
struct OrderCase {
    const char *name;
    bool guardtrio; // else filltrio
    const char *fail;
    Failure where;
    std::string err;
    int announcements; // written before the failure
};

class OneFile : public testing::TestWithParam<OrderCase> {};

TEST_P(OneFile, DiagnosticComesAfterEarlierOutput) {
    const OrderCase &c = GetParam();
    std::vector<Launch> launches;
    for (int seed = 0; seed < 20; ++seed) {
        Launch launch = make_launch(c.guardtrio ? guardtrio_path() : filltrio_path(),
                                    {{"TRIO_FAIL", c.fail},
                                     {"TRIO_SEED", std::to_string(seed)},
                                     {"TRIO_SPREAD_US", "1000"}});
        launch.merge_err = true;
        launches.push_back(launch);
    }
    const auto outcomes = run_all(launches);
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(describe(o), "exit 1");
        ASSERT_GE(o.out.size(), c.err.size()) << o.out;
        const std::size_t cut = o.out.size() - c.err.size();
        EXPECT_EQ(o.out.substr(cut), c.err) << "both streams:\n" << o.out;
        std::string why;
        const std::string key = outcome_key(o.out.substr(0, cut), why);
        EXPECT_EQ(why, "") << o.out;
        EXPECT_EQ(std::count(key.begin(), key.end(), 'a'), c.announcements) << key;
        if (c.guardtrio) {
            EXPECT_TRUE(possible_outcomes(c.where).contains(key)) << "impossible outcome " << key;
        } else {
            EXPECT_EQ(key, std::string(static_cast<std::size_t>(c.announcements), 'a'));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, OneFile,
                         testing::Values(OrderCase{"GuardtrioCreate3",
                                                   true,
                                                   "create:3:11",
                                                   {Failure::Create, 3},
                                                   kCreateFailed +
                                                       "Resource temporarily unavailable\n",
                                                   2},
                                         OrderCase{"GuardtrioJoin2",
                                                   true,
                                                   "join:2:3",
                                                   {Failure::Join, 2},
                                                   kJoinFailed + "No such process\n",
                                                   3},
                                         OrderCase{"FilltrioJoin3",
                                                   false,
                                                   "join:3:22",
                                                   {Failure::Join, 3},
                                                   kJoinFailed + "Invalid argument\n",
                                                   3}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace trio
