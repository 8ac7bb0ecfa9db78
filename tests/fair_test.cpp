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
// 3), the filter lock for three on atomics, Dekker's lock in a
// tournament, a ticket lock, a test and test-and-set, Lamport's bakery,
// C++20's counting semaphore, loops on the tries of a mutex, a spin lock,
// a rwlock and a semaphore, each let go again once its lock is given back,
// and a test and test-and-set that pauses as it spins.
INSTANTIATE_TEST_SUITE_P(Copies, SpinLocks,
                         testing::Values("peterson", "filter_atomic", "dekker", "ticket", "ttas",
                                         "bakery", "counting_semaphore", "trylock", "spin_trylock",
                                         "rwlock_trylock", "sem_trywait", "ttas_sleeping"),
                         [](const auto &p) { return std::string(p.param); });

// The filter lock on plain ints, built without optimisation: interleavings
// alone cannot break it, but its flags are plain variables that the workers
// store and read with nothing ordering them, a data race in every run, which
// no mode mistakes for a hang.
TEST(PlainFlags, AreADataRaceInEveryMode) {
    const std::string program = copy("filter_plain");
    const auto outcomes = run_all({
        watch_long({"--seed", "1", "--tsv", program}),
        watch_long({"--runs", "20", "--shake", "--seed", "1", "--tsv", program}),
        watch_long({"--explore", "--preemptions", "1", "--tsv", program}),
    });
    const auto on_flags = [](const std::string &outcome) {
        return outcome.starts_with("a data race on niveau[") ||
               outcome.starts_with("a data race on victime[");
    };
    EXPECT_TRUE(on_flags(verdict_of(outcomes[0].out).at(1))) << outcomes[0].out;
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(describe(o), "exit 1") << o.out << o.err;
    }
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        const auto rows = outcomes_of(outcomes[i]);
        ASSERT_FALSE(rows.empty()) << outcomes[i].out << outcomes[i].err;
        for (const auto &row : rows) {
            EXPECT_TRUE(on_flags(row[0])) << row[0] << "\n" << outcomes[i].out;
        }
    }
}

// Main holds the mutex and joins: every try of the workers' finds it busy,
// for ever. Each mode says so, naming each worker, and the timeline shows
// the tries that found it busy.
TEST(Livelock, OfTriesThatNoReleaseCanEndIsNamedSo) {
    const std::string program = copy("try_forever");
    const auto outcomes = run_all({
        watch_long({"--seed", "1", "--tsv", program}),
        watch_long({"--runs", "20", "--shake", "--seed", "1", "--tsv", program}),
        watch_long({"--explore", "--preemptions", "1", "--tsv", program}),
    });
    const auto said = [](const std::string &what) {
        EXPECT_TRUE(what.starts_with("livelock: ")) << what;
        for (const char *who : {"worker 1", "worker 2", "worker 3"}) {
            EXPECT_NE(what.find(std::string(who) + " keeps trying the lock that main holds"),
                      std::string::npos)
                << what;
        }
        EXPECT_NE(what.find("main waits to join worker 1"), std::string::npos) << what;
    };
    const Outcome &one = outcomes[0];
    EXPECT_EQ(describe(one), "exit 1") << one.out << one.err;
    said(verdict_of(one.out).at(1));
    const std::string timeline = without_verdict(one.out);
    EXPECT_TRUE(timeline.ends_with("main\texit\tlivelock\n")) << one.out;
    for (const char *who : {"\n1\ttrylock busy", "\n2\ttrylock busy", "\n3\ttrylock busy"}) {
        EXPECT_NE(timeline.find(who), std::string::npos) << one.out;
    }
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        const auto rows = outcomes_of(outcomes[i]);
        ASSERT_FALSE(rows.empty()) << outcomes[i].out << outcomes[i].err;
        for (const auto &row : rows) {
            said(row[0]);
        }
        EXPECT_EQ(describe(outcomes[i]), "exit 1") << outcomes[i].out;
    }
}

// guardtrio ends holding stdout's lock, then exits: a worker detached and
// still running when main ends may be at its print, which the process's
// exit cuts short, as it would without triowatch. No run of it hangs.
TEST(Exit, EndsTheRunWhileADetachedWorkerWaitsForStdout) {
    const std::string program = copy("detached");
    const auto outcomes = run_all({
        watch_long({"--runs", "50", "--shake", "--seed", "1", "--tsv", program}),
        watch_long({"--explore", "--tsv", program}),
    });
    for (const Outcome &o : outcomes) {
        const auto rows = outcomes_of(o);
        ASSERT_FALSE(rows.empty()) << o.out << o.err;
        for (const auto &row : rows) {
            EXPECT_EQ(row[0].find("hung"), std::string::npos) << row[0] << "\n" << o.out;
        }
    }
    // Worker 3's block comes last while main's final print waits; or never,
    // as the exit cuts it short.
    std::string cut;
    bool late = false;
    for (const auto &row : outcomes_of(outcomes[1])) {
        late = late || row[0] == "aaa123F2";
        if (row[0].find('F') != std::string::npos && row[0].find('3') == std::string::npos) {
            cut = row[4];
        }
    }
    EXPECT_TRUE(late) << outcomes[1].out;
    ASSERT_TRUE(cut.starts_with("--schedule ")) << outcomes[1].out;
    const Outcome again = run(watch({"--schedule", cut.substr(11), "--tsv", program}));
    const std::string timeline = without_verdict(again.out);
    EXPECT_TRUE(timeline.ends_with("main\texit\t0\n")) << again.out << again.err;
    EXPECT_EQ(timeline.find("3\tprint"), std::string::npos) << again.out;
}

// A worker that waits for ever on what the tracer does not see, while main
// joins it, hangs the process: the run is still called hung.
TEST(Exit, AWaitTheTracerDoesNotSeeStillHangs) {
    const Outcome o = run(watch({"--seed", "1", "--timeout", "1", "--tsv", copy("unseen_wait")}));
    EXPECT_EQ(describe(o), "exit 1") << o.out << o.err;
    EXPECT_EQ(verdict_of(o.out).at(1), "hung: killed after 1 s") << o.out;
}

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
// set theirs wait on each other for ever, reading only the others' flags,
// whether they pause as they spin or not.
class Polite : public testing::TestWithParam<const char *> {};

TEST_P(Polite, LivelockIsNamedWithItsSpinnersAndWhatTheyRead) {
    const std::string program = copy(GetParam());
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

INSTANTIATE_TEST_SUITE_P(Copies, Polite, testing::Values("polite", "polite_sleeping"),
                         [](const auto &p) { return std::string(p.param); });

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
