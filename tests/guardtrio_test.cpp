// SPDX-License-Identifier: MIT
// guardtrio from outside: every output is judged by the model, the rare
// interleavings are forced with the test library, and every fallible call is
// made to fail. racetrio shares its driver, texts and failure paths, and is
// judged by the same tables, on the shape of its outcomes only: its blocks may
// mix triples.
#include "judge.h"
#include "model.h"
#include "run.h"
#include "testkit.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace trio {
namespace {

TestLaunch guardtrio(std::vector<std::pair<std::string, std::string>> env = {}) {
    return make_launch(guardtrio_path(), std::move(env));
}

TestLaunch seeded(const Program &subject, int seed, long spread_us) {
    return make_launch(subject.path(), {{"TRIO_SEED", std::to_string(seed)},
                                        {"TRIO_SPREAD_US", std::to_string(spread_us)}});
}

// Programs with guardtrio's driver: guardtrio itself, and racetrio.
class Driver : public testing::TestWithParam<Program> {};

const auto kDrivers = testing::Values(kGuardtrio, kRacetrio);
const auto kProgramName = [](const auto &p) { return std::string(p.param.name); };

TEST_P(Driver, EveryPlainRunIsPossible) {
    std::vector<TestLaunch> launches;
    const std::vector<std::vector<std::string>> argument_sets = {
        {}, {"-h"}, {"--version", "extra"}, {""}, {"1", "2", "3"}};
    for (int i = 0; i < 300; ++i) {
        TestLaunch launch = make_launch(GetParam().path());
        launch.args = argument_sets[static_cast<std::size_t>(i) % argument_sets.size()];
        launches.push_back(launch);
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        expect_complete_run(outcomes[i], "run " + std::to_string(i), GetParam().racing);
    }
}

// guardtrio's runs also end with the last locker's triple, by the trace.
TEST_P(Driver, EverySeededRunIsPossible) {
    std::vector<TestLaunch> launches;
    for (int seed = 1; seed <= 400; ++seed) {
        launches.push_back(seeded(GetParam(), seed, 3000));
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].trace.find('L') == std::string::npos, GetParam().racing)
            << "locks taken, by the trace:\n"
            << outcomes[i].trace;
        expect_complete_run(outcomes[i], "TRIO_SEED=" + std::to_string(i + 1), GetParam().racing);
    }
}

struct Plan {
    const char *name;
    const char *after;  // TRIO_AFTER: who waits for whom
    const char *delays; // TRIO_DELAY
    const char *keys;   // the outcomes those force, '|' between them
    const char *locks;  // and the lock orders
};

// Whether x is one of the '|'-separated choices.
bool one_of(const std::string &choices, const std::string &x) {
    return ("|" + choices + "|").find("|" + x + "|") != std::string::npos;
}

class ForcedInterleaving : public testing::TestWithParam<Plan> {};

TEST_P(ForcedInterleaving, HappensAndIsPossible) {
    const Plan &plan = GetParam();
    const Outcome o = run(guardtrio({{"TRIO_AFTER", plan.after}, {"TRIO_DELAY", plan.delays}}));
    expect_complete_run(o, plan.after);
    std::string why;
    const std::string key = outcome_key(o.out, why);
    const std::string locks = lock_order(o.trace, why);
    EXPECT_TRUE(one_of(plan.keys, key)) << key << " is not one of " << plan.keys;
    EXPECT_TRUE(one_of(plan.locks, locks)) << locks << " is not one of " << plan.locks;
}

// Each order is forced by who waits for whom, not by how long, so that it
// holds however loaded the machine: a worker asks for the lock once the one
// before it holds it, and writes once the writes before it are out.
INSTANTIATE_TEST_SUITE_P(
    Plans, ForcedInterleaving,
    testing::Values(
        // Worker 1 updates first but prints last: a block comes out after the
        // block of a worker that took the lock later. Needs the write outside
        // the lock.
        Plan{"LateWriterUpdatedFirst",
             "lock:2:hold:1,lock:3:hold:2,write:2:wrote:0:3,write:3:wrote:2,write:1:wrote:3", "",
             "aaa231F3", "123"},
        // Worker 1 updates last but prints first: the final record is not the
        // last block printed. Needs the write outside the lock too.
        Plan{"LastLockerPrintsFirst",
             "lock:3:hold:2,lock:1:hold:3,write:1:wrote:0:3,write:2:wrote:1,write:3:wrote:2", "",
             "aaa123F1", "231"},
        // A worker may print before the announcement of its own creation.
        Plan{"BlocksBeforeAnnouncements", "create:1:wrote:1,create:2:wrote:2,create:3:wrote:3", "",
             "1a2a3aF3", "123"},
        // Workers 2 and 3 ask for the mutex while worker 1 holds it, and it
        // holds it 300 ms more, so that both wait; then they update in either
        // order: the mutex promises no queue. Once it is free, the blocks may
        // come out in any order.
        Plan{"WaitersGetTheLockInTurn",
             "lock:2:hold:1,lock:3:hold:1,hold:1:lock:2,hold:1:lock:3,write:1:wrote:0:3,"
             "write:2:wrote:0:3,write:3:wrote:0:3",
             "hold:1:300000",
             "aaa123F3|aaa132F3|aaa213F3|aaa231F3|aaa312F3|aaa321F3|"
             "aaa123F2|aaa132F2|aaa213F2|aaa231F2|aaa312F2|aaa321F2",
             "123|132"}),
    [](const auto &p) { return std::string(p.param.name); });

struct FailCase {
    std::string name;
    Program subject;
    const char *fail; // TRIO_FAIL
    Failure where;
    std::string err;
};

class FailingCall : public testing::TestWithParam<FailCase> {};

// Each failure is run with and without delays, and with a pause before the
// failure is returned so that workers are busy printing when the end comes.
TEST_P(FailingCall, DiagnosticStatusAndWholeOutput) {
    const FailCase &c = GetParam();
    std::vector<TestLaunch> launches;
    for (int i = 0; i < 40; ++i) {
        TestLaunch launch = i % 2 == 0 ? make_launch(c.subject.path(), {{"TRIO_SEED", "0"}})
                                       : seeded(c.subject, i, 3000);
        launch.env.emplace_back("TRIO_FAIL", c.fail);
        launch.env.emplace_back("TRIO_FAIL_PAUSE_US", std::to_string((i % 4) * 1000));
        launch.env.emplace_back("TRIO_EXIT_PAUSE_US", std::to_string((i % 3) * 2000));
        launches.push_back(launch);
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(o.err, c.err);
        expect_cut_short(o, c.where, c.subject.racing);
    }
}

// Once the end has begun, no worker may write: the workers wait at their
// first write until the end has begun, and it lasts 300 ms.
TEST_P(Driver, NoBlockIsWrittenOnceTheEndBegins) {
    for (const char *fail : {"create:2:11", "create:3:11", "join:1:22"}) {
        const Outcome o = run(make_launch(
            GetParam().path(), {{"TRIO_FAIL", fail},
                                {"TRIO_AFTER", "write:1:exit:0,write:2:exit:0,write:3:exit:0"},
                                {"TRIO_EXIT_PAUSE_US", "300000"}}));
        SCOPED_TRACE(fail);
        EXPECT_EQ(describe(o), "exit 1");
        EXPECT_EQ(written_after_end(o.trace), "") << o.trace;
        std::string why;
        EXPECT_EQ(outcome_key(o.out, why, true).find_first_of("123x"), std::string::npos) << o.out;
    }
}

// The driver's failures, for both programs; the mutex's only for guardtrio.
std::vector<FailCase> failing_calls() {
    const FailCase init[] = {{"AttrInit",
                              kGuardtrio,
                              "attr:1:12",
                              {Failure::Init},
                              kMutexFailed + "Cannot allocate memory\n"},
                             {"MutexInit",
                              kGuardtrio,
                              "mutex:1:11",
                              {Failure::Init},
                              kMutexFailed + "Resource temporarily unavailable\n"}};
    const FailCase driver[] = {
        {"Create1",
         {},
         "create:1:11",
         {Failure::Create, 1},
         kCreateFailed + "Resource temporarily unavailable\n"},
        {"Create2",
         {},
         "create:2:1",
         {Failure::Create, 2},
         kCreateFailed + "Operation not permitted\n"},
        {"Create3", {}, "create:3:22", {Failure::Create, 3}, kCreateFailed + "Invalid argument\n"},
        {"Join1", {}, "join:1:35", {Failure::Join, 1}, kJoinFailed + "Resource deadlock avoided\n"},
        {"Join2", {}, "join:2:3", {Failure::Join, 2}, kJoinFailed + "No such process\n"},
        {"Join3", {}, "join:3:22", {Failure::Join, 3}, kJoinFailed + "Invalid argument\n"},
        {"UnknownErrno",
         {},
         "create:1:4242",
         {Failure::Create, 1},
         kCreateFailed + "Unknown error 4242\n"}};
    std::vector<FailCase> cases;
    for (FailCase c : init) {
        c.name = std::string(c.subject.name) + c.name;
        cases.push_back(c);
    }
    for (const Program &subject : {kGuardtrio, kRacetrio}) {
        for (FailCase c : driver) {
            c.name = std::string(subject.name) + c.name;
            c.subject = subject;
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingCall, testing::ValuesIn(failing_calls()),
                         [](const auto &p) { return p.param.name; });

// A line-buffered stdout (a terminal, here emulated) whose reader is slow:
// a worker's block goes out line by line and can stall halfway. The end of
// the process must wait for the rest of it, and no other block may start.
TEST_P(Driver, FailureNeverTearsABlockOnAStalledTerminal) {
    const std::vector<std::pair<const char *, Failure>> failures = {
        {"create:2:11", {Failure::Create, 2}},
        {"create:3:11", {Failure::Create, 3}},
        {"join:1:22", {Failure::Join, 1}},
        {"join:2:22", {Failure::Join, 2}},
        {"join:3:22", {Failure::Join, 3}}};
    std::vector<TestLaunch> launches;
    std::vector<Failure> where;
    for (const auto &[fail, failure] : failures) {
        // Leave from 0 to 200 bytes of room: the stall falls at every byte of
        // the output in turn.
        for (int room = 0; room <= 200; room += 2) {
            TestLaunch launch = make_launch(
                GetParam().path(), {{"TRIO_LINEBUF", "1"},
                                    {"TRIO_FAIL", fail},
                                    {"TRIO_FAIL_PAUSE_US", "0"},
                                    {"TRIO_EXIT_PAUSE_US", std::to_string(room % 5 * 1000)}});
            launch.prefill = 4096 - room;
            launch.drain_after_ms = 20;
            launch.drip = 1 + room % 11;
            launches.push_back(launch);
            where.push_back(failure);
        }
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        SCOPED_TRACE(std::string(launches[i].env[1].second) + ", room " +
                     std::to_string(4096 - launches[i].prefill));
        expect_cut_short(o, where[i], GetParam().racing);
    }
}

// Real failures: each worker's stack needs several megabytes of address
// space, so a limit in the right range makes a creation fail for real.
TEST_P(Driver, CreationFailsUnderAnAddressSpaceLimit) {
    const bool racing = GetParam().racing;
    const auto launches = under_address_limits(make_launch(GetParam().path()));
    const auto outcomes = run_all(launches);
    std::map<std::size_t, int> failed_at; // announcements before the failure
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        SCOPED_TRACE(std::to_string(launches[i].address_space >> 20) + " MiB");
        if (failed_to_load(o)) {
            continue; // too small to load the program at all
        }
        if (describe(o) == "exit 0") {
            expect_complete_run(o, "", racing);
            continue;
        }
        EXPECT_EQ(describe(o), "exit 1");
        ASSERT_EQ(o.err, kCreateFailed + "Resource temporarily unavailable\n");
        std::string why;
        const std::string key = outcome_key(o.out, why, racing);
        ASSERT_EQ(why, "") << o.out;
        const auto rows = static_cast<std::size_t>(std::count(key.begin(), key.end(), 'a'));
        const Failure failure{Failure::Create, static_cast<int>(rows) + 1};
        EXPECT_TRUE(racing ? possible_shapes(failure).contains(shape(key))
                           : possible_outcomes(failure).contains(key))
            << key;
        ++failed_at[rows];
    }
    // Each of the three creations failed at some limit.
    EXPECT_EQ(failed_at.size(), 3U);
}

INSTANTIATE_TEST_SUITE_P(Programs, Driver, kDrivers, kProgramName);

} // namespace
} // namespace trio
