// SPDX-License-Identifier: MIT
// Spin locks that learners write by hand: each correct one ends in a seeded
// run, a shaken tally and an exploration, never hung, with only outcomes
// guardtrio's mutex allows; a lock that lets no one in once two want it is
// a livelock, named with its spinners and what they read.
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace trio {
namespace {

std::string copy(const std::string &name) { return std::string(FAIR_DIR) + "/guardtrio_" + name; }

class SpinLocks : public testing::TestWithParam<const char *> {};

TEST_P(SpinLocks, EndInEveryModeWithTheMutexsOutcomes) {
    const std::string program = copy(GetParam());
    const auto outcomes = run_all({
        watch_long({"--seed", "1", "--tsv", program}),
        watch_long({"--runs", "100", "--shake", "--seed", "1", "--tsv", program}),
        watch_long({"--explore", "--preemptions", "1", "--tsv", program}),
    });
    const Outcome &one = outcomes[0];
    EXPECT_EQ(describe(one), "exit 0") << one.out << one.err;
    EXPECT_EQ(verdict_of(one.out).at(2), "yes") << one.out;
    EXPECT_TRUE(without_verdict(one.out).ends_with("main\texit\t0\n")) << one.out;
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        const auto rows = outcomes_of(o);
        ASSERT_FALSE(rows.empty()) << o.out << o.err;
        for (const auto &row : rows) {
            EXPECT_EQ(row[2], "yes") << "impossible with a lock: " << row[0] << "\n" << o.out;
        }
        EXPECT_EQ(describe(o), "exit 0") << o.out << o.err;
    }
    // The spinners are let go once the holder has moved: any worker may
    // take the lock last.
    for (const char *last : {"F1", "F2", "F3"}) {
        EXPECT_NE(outcomes[2].out.find(last), std::string::npos)
            << "no exploration ends with " << last << ":\n"
            << outcomes[2].out;
    }
}

// Peterson's locks for two in a tournament (a pair's winner against worker
// 3), the filter lock for three on atomics and on plain ints built without
// optimisation, which interleavings alone cannot break, Dekker's lock in a
// tournament, a ticket lock, a test and test-and-set, Lamport's bakery and
// C++20's counting semaphore.
INSTANTIATE_TEST_SUITE_P(Copies, SpinLocks,
                         testing::Values("peterson", "filter_atomic", "filter_plain", "dekker",
                                         "ticket", "ttas", "bakery", "counting_semaphore"),
                         [](const auto &p) { return std::string(p.param); });

// The parts of a livelock's sentence that say who spins on what, as
// {worker's digit, what it reads}.
std::vector<std::pair<char, std::string>> spinners(const std::string &said) {
    std::vector<std::pair<char, std::string>> found;
    const std::string head = "worker ";
    const std::string middle = " spins reading ";
    for (std::size_t at = said.find(middle); at != std::string::npos;
         at = said.find(middle, at + 1)) {
        const std::size_t end = said.find(", which no thread is left to change", at);
        if (at < head.size() + 1 || end == std::string::npos) {
            ADD_FAILURE() << "not a spinner's part: " << said;
            break;
        }
        found.emplace_back(said[at - 1], said.substr(at + middle.size(), end - at - middle.size()));
    }
    return found;
}

// Each worker sets its flag, then waits until no other's is set: two that
// set theirs wait on each other for ever, reading only the others' flags.
TEST(Livelock, IsNamedWithItsSpinnersAndWhatTheyRead) {
    const std::string program = copy("polite");
    const Outcome explored = run(watch_long({"--explore", "--preemptions", "1", "--tsv", program}));
    EXPECT_EQ(describe(explored), "exit 1") << explored.out << explored.err;
    const char *const flags[] = {"veut[0]", "veut[1]", "veut[2]"};
    std::string replayed;
    bool alone = false;
    for (const auto &row : outcomes_of(explored)) {
        EXPECT_EQ(row[0].find("hung"), std::string::npos) << row[0];
        if (!row[0].starts_with("livelock: ")) {
            // One worker through before another wants in: a mutex's outcome.
            EXPECT_EQ(row[2], "yes") << row[0];
            alone = true;
            continue;
        }
        const auto spins = spinners(row[0]);
        EXPECT_GE(spins.size(), 2U) << row[0];
        for (auto [who, read] : spins) {
            ASSERT_TRUE(who >= '1' && who <= '3') << row[0];
            std::replace(read.begin(), read.end(), ',', ' ');
            EXPECT_EQ((" " + read + " ").find(std::string(" ") + flags[who - '1'] + " "),
                      std::string::npos)
                << "worker " << who << " reads its own flag: " << row[0];
        }
        if (replayed.empty()) {
            ASSERT_TRUE(row[4].starts_with("--schedule ")) << row[4];
            const Outcome again = run(watch({"--schedule", row[4].substr(11), "--tsv", program}));
            EXPECT_EQ(describe(again), "exit 1") << again.out << again.err;
            EXPECT_EQ(verdict_of(again.out).at(1), row[0]) << again.out;
            EXPECT_TRUE(without_verdict(again.out).ends_with("main\texit\tlivelock\n"))
                << again.out;
            replayed = row[0];
        }
    }
    EXPECT_FALSE(replayed.empty()) << "no livelock found:\n" << explored.out;
    EXPECT_TRUE(alone) << explored.out;
}

// The outcomes of a TSV tally or exploration.
std::set<std::string> keys_of(const Outcome &o) {
    std::set<std::string> keys;
    for (const auto &row : outcomes_of(o)) {
        keys.insert(row[0]);
    }
    return keys;
}

// On two workers, whose every schedule within three preemptions runs in
// seconds: the reduced exploration finds every outcome and every livelock
// that those schedules show, spins and all.
TEST(SpinningPairs, ReducedExplorationFindsWhatEveryScheduleShows) {
    for (const char *name : {"peterson", "polite"}) {
        const std::string program = std::string(FAIR_DIR) + "/pair_" + name;
        const auto outcomes = run_all({
            watch_long({"--explore", "--model", "guardtrio", "--tsv", program}),
            watch_long(
                {"--explore", "--preemptions", "3", "--model", "guardtrio", "--tsv", program}),
        });
        const std::set<std::string> reduced = keys_of(outcomes[0]);
        const std::set<std::string> every = keys_of(outcomes[1]);
        ASSERT_FALSE(every.empty()) << outcomes[1].out << outcomes[1].err;
        for (const std::string &key : every) {
            EXPECT_TRUE(reduced.contains(key))
                << name << ": the reduced exploration misses " << key << "\n"
                << outcomes[0].out;
        }
        bool livelock = false;
        for (const std::string &key : reduced) {
            EXPECT_EQ(key.find("hung"), std::string::npos) << name << ": " << key;
            livelock = livelock || key.starts_with("livelock: ");
        }
        EXPECT_EQ(livelock, std::string(name) == "polite") << outcomes[0].out;
        EXPECT_EQ(describe(outcomes[0]), describe(outcomes[1])) << outcomes[0].out;
    }
}

} // namespace
} // namespace trio
