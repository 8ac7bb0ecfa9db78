// SPDX-License-Identifier: MIT
// A standard output that cannot be written is never reported as success, by
// any of the programs, and a diagnostic never overtakes the output before it.
#include "model.h"
#include "run.h"
#include "testkit.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace trio {
namespace {

TestLaunch launch_of(const Program &program, const char *fail, bool line_buffered) {
    std::vector<std::pair<std::string, std::string>> env;
    if (!std::string(fail).empty()) {
        env.emplace_back("TRIO_FAIL", fail);
    }
    if (line_buffered) {
        env.emplace_back("TRIO_LINEBUF", "1");
    }
    return make_launch(program.path(), env);
}

struct WriteCase {
    std::string name;
    Program program;
    Stdout out;
    const char *fail; // TRIO_FAIL, or "" for none
    bool line_buffered;
    std::string err;
    std::string ending;
};

class BadStdout : public testing::TestWithParam<WriteCase> {};

TEST_P(BadStdout, IsNeverReportedAsSuccess) {
    const WriteCase &c = GetParam();
    TestLaunch launch = launch_of(c.program, c.fail, c.line_buffered);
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
const std::string kAgain = kCreateFailed + "Resource temporarily unavailable\n";

// Each row for each program it names.
std::vector<WriteCase> write_cases() {
    struct Row {
        const char *name;
        const char *fail;
        std::vector<Program> programs;
        std::string err;
        std::string ending;
        Stdout out;
        bool line_buffered;
    };
    const std::vector<Program> all = {kGuardtrio, kRacetrio, kFilltrio};
    const std::vector<Program> drivers = {kGuardtrio, kRacetrio};
    const Row rows[] = {
        {"DevFull", "", all, kFull, "exit 1", Stdout::DevFull, false},
        {"LineBufferedDevFull", "", all, kFull, "exit 1", Stdout::DevFull, true},
        {"Closed", "", all, kBadFd, "exit 1", Stdout::Closed, false},
        {"HungUpTerminal", "", all, kHungUp, "exit 1", Stdout::HungUpTty, false},
        {"ReadOnlyTerminal", "", all, kBadFd, "exit 1", Stdout::ReadOnlyTty, false},
        {"BrokenPipe", "", all, "", kPipe, Stdout::NoReader, false},
        // Both faults are reported, the failed call first.
        {"DevFullAndCreate2", "create:2:11", drivers, kAgain + kFull, "exit 1", Stdout::DevFull,
         false},
        {"LineBufferedDevFullAndJoin1", "join:1:22", drivers,
         kJoinFailed + "Invalid argument\n" + kFull, "exit 1", Stdout::DevFull, true},
        {"DevFullAndJoin2",
         "join:2:3",
         {kFilltrio},
         kJoinFailed + "No such process\n" + kFull,
         "exit 1",
         Stdout::DevFull,
         false},
        // Nothing was written yet, so nothing was lost.
        {"DevFullAndCreate1", "create:1:11", drivers, kAgain, "exit 1", Stdout::DevFull, false},
        {"DevFullAndCreate3", "create:3:11", {kFilltrio}, kAgain, "exit 1", Stdout::DevFull, false},
    };
    std::vector<WriteCase> cases;
    for (const Row &row : rows) {
        for (const Program &program : row.programs) {
            cases.push_back({std::string(program.name) + row.name, program, row.out, row.fail,
                             row.line_buffered, row.err, row.ending});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, BadStdout, testing::ValuesIn(write_cases()),
                         [](const auto &p) { return p.param.name; });

// With both streams on one pipe, a diagnostic comes after all that was
// written before the failure, never ahead of it.
struct OrderCase {
    const char *name;
    Program program;
    const char *fail;
    Failure where;
    std::string err;
    int announcements; // written before the failure
};

class OneFile : public testing::TestWithParam<OrderCase> {};

TEST_P(OneFile, DiagnosticComesAfterEarlierOutput) {
    const OrderCase &c = GetParam();
    std::vector<TestLaunch> launches;
    for (int seed = 0; seed < 20; ++seed) {
        TestLaunch launch = make_launch(c.program.path(), {{"TRIO_FAIL", c.fail},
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
        const std::string key = outcome_key(o.out.substr(0, cut), why, c.program.racing);
        EXPECT_EQ(why, "") << o.out;
        EXPECT_EQ(std::count(key.begin(), key.end(), 'a'), c.announcements) << key;
        if (c.program.racing) {
            EXPECT_TRUE(possible_shapes(c.where).contains(shape(key)))
                << "impossible outcome " << key;
        } else if (c.program.driver) {
            EXPECT_TRUE(possible_outcomes(c.where).contains(key)) << "impossible outcome " << key;
        } else {
            EXPECT_EQ(key, std::string(static_cast<std::size_t>(c.announcements), 'a'));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OneFile,
    testing::Values(
        OrderCase{"GuardtrioCreate3", kGuardtrio, "create:3:11", {Failure::Create, 3}, kAgain, 2},
        OrderCase{"GuardtrioJoin2",
                  kGuardtrio,
                  "join:2:3",
                  {Failure::Join, 2},
                  kJoinFailed + "No such process\n",
                  3},
        OrderCase{"RacetrioCreate3", kRacetrio, "create:3:11", {Failure::Create, 3}, kAgain, 2},
        OrderCase{"FilltrioJoin3",
                  kFilltrio,
                  "join:3:22",
                  {Failure::Join, 3},
                  kJoinFailed + "Invalid argument\n",
                  3}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace trio
