// SPDX-License-Identifier: MIT
// Every lock a learner reaches for: copies of guardtrio that lock with a
// rwlock, a spin lock, a semaphore, std::mutex, timed takes with a clock
// (std::shared_timed_mutex, sem_clockwait) or a condition variable
// taking turns, and mains that join by trying or on a clock, each also with a pause inside the
// section, are judged as guardtrio and never hang; a rwlock's read lock taken to write is caught;
// a semaphore never posted and a condition never signalled are deadlocks
// said in the learner's words; written schedules and --step go through a
// sleep on a condition and a post.
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace trio {
namespace {

std::string copy(const std::string &name) { return std::string(LOCKS_DIR) + "/guardtrio_" + name; }

struct Copy {
    const char *name;
    bool correct;
    const char *shows; // a row of its free run's timeline, event and detail
    // What every outcome it can produce begins and ends with: the final
    // record worker 3's when the workers take turns in creation order, two
    // announcements first when all three workers meet before they lock.
    const char *begins = "";
    const char *ends = "";
};

class Locks : public testing::TestWithParam<Copy> {};

// A correct copy has only outcomes guardtrio can produce, none of them hung;
// a wrong one has two workers in the section at once, in a shaken tally and
// in an exploration alike.
TEST_P(Locks, JudgedAsGuardtrioAndNeverHung) {
    const Copy &c = GetParam();
    const std::string program = copy(c.name);
    const auto outcomes = run_all({
        watch_long({"--runs", "100", "--seed", "1", "--tsv", program}),
        watch_long({"--explore", "--preemptions", "1", "--tsv", program}),
        watch({"--tsv", program}),
    });
    for (std::size_t i = 0; i < 2; ++i) {
        const Outcome &o = outcomes[i];
        const auto rows = outcomes_of(o);
        ASSERT_FALSE(rows.empty()) << o.out << o.err;
        bool overlapped = false;
        for (const auto &row : rows) {
            EXPECT_EQ(row[0].find("hung"), std::string::npos) << row[0] << "\n" << o.out;
            EXPECT_EQ(row[0].find("deadlock"), std::string::npos) << row[0] << "\n" << o.out;
            overlapped = overlapped || row[0] == "two workers held the lock at once";
            if (c.correct) {
                EXPECT_EQ(row[2], "yes") << "impossible for guardtrio: " << row[0] << "\n" << o.out;
            }
            if (row[2] == "yes") {
                EXPECT_TRUE(row[0].starts_with(c.begins) && row[0].ends_with(c.ends))
                    << "expected " << c.begins << "..." << c.ends << ", got " << row[0];
            }
        }
        EXPECT_EQ(describe(o), c.correct ? "exit 0" : "exit 1") << o.out << o.err;
        EXPECT_EQ(overlapped, !c.correct) << o.out;
    }
    EXPECT_NE(outcomes[2].out.find(c.shows), std::string::npos)
        << "expected a row '" << c.shows << "' in:\n"
        << outcomes[2].out;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Locks,
    testing::Values(
        Copy{"rwlock", true, "write lock\trwlock"}, Copy{"rwlock_paused", true, "unlock\trwlock"},
        Copy{"spin_lock", true, "lock\tspin lock"},
        Copy{"spin_lock_paused", true, "unlock\tspin lock"},
        Copy{"semaphore", true, "wait\tsem: count 0"},
        Copy{"semaphore_paused", true, "post\tsem: count 1"},
        Copy{"std_mutex", true, "lock\tverrou"}, Copy{"std_mutex_paused", true, "unlock\tverrou"},
        Copy{"timed_shared", true, "try write lock\trwlock"},
        Copy{"timed_shared_paused", true, "unlock\trwlock"},
        Copy{"clocked_semaphore", true, "wait\tsem: count 0"},
        Copy{"clocked_semaphore_paused", true, "post\tsem: count 1"},
        Copy{"recursive", true, "lock\t\n"}, Copy{"checked_twice", true, "lock refused\t\n"},
        Copy{"turns", true, "broadcast\tcond", "", "F3"},
        Copy{"turns_paused", true, "broadcast\tcond", "", "F3"},
        Copy{"std_turns", true, "broadcast\tcond", "", "F3"},
        Copy{"c11_mutex", true, "lock\tverrou"}, Copy{"c11_mutex_paused", true, "unlock\tverrou"},
        Copy{"c11_threads", true, "main\tjoin\t3\n"}, Copy{"tryjoin", true, "main\tjoin\t3\n"},
        Copy{"clockjoin", true, "main\tjoin\t3\n"},
        Copy{"c11_turns", true, "broadcast\tcond", "", "F3"},
        Copy{"c11_turns_paused", true, "broadcast\tcond", "", "F3"},
        Copy{"std_turns_paused", true, "broadcast\tcond", "", "F3"},
        Copy{"barrier", true, "pass\tbarrier", "aa"},
        Copy{"barrier_paused", true, "arrive at\tbarrier", "aa"},
        Copy{"read_locked", false, "read lock\trwlock"},
        Copy{"read_locked_paused", false, "read lock\trwlock"}),
    [](const auto &p) { return std::string(p.param.name); });

// In a held run a try at a join finds its thread ended exactly when the
// timeline has it end, and a timed join runs out at once before that.
TEST(Locks, ATryAtAJoinFindsItsThreadEndedWhenTheTimelineDoes) {
    const std::string expected = "main\ttryjoin busy\t1\n1\tlock\t\n1\tunlock\t\n"
                                 "1\tprint\t1 3 5\nmain\tjoin\t1\nmain\ttryjoin busy\t2\n";
    for (const char *name : {"tryjoin", "clockjoin"}) {
        // Main tries first; then worker 1 makes all its moves, as many as
        // this build's run of it has, and main moves once more.
        const Outcome first = run(watch({"--schedule", "mmmmmmm", "--tsv", copy(name)}));
        const std::size_t at = first.err.find("schedule mmmmmmm");
        ASSERT_NE(at, std::string::npos) << first.err;
        const std::string moves_of_1 =
            first.err.substr(at + 16, first.err.find_first_not_of('1', at + 16) - at - 16);
        ASSERT_FALSE(moves_of_1.empty()) << first.err;
        const Outcome o =
            run(watch({"--schedule", "mmmmmmm" + moves_of_1 + "m", "--tsv", copy(name)}));
        EXPECT_EQ(describe(o), "exit 0") << o.err;
        std::string moves;
        for (const auto &row : rows_of(o.out)) {
            if (row.size() == 3 && row[1] != "store" && row[1] != "read") {
                moves += row[0] + "\t" + row[1] + "\t" + row[2] + "\n";
            }
        }
        EXPECT_NE(moves.find(expected), std::string::npos) << name << ": expected\n"
                                                           << expected << "in:\n"
                                                           << moves;
    }
}

// Every schedule an exploration prints replays to the outcome it was found with.
TEST(Locks, ExploredSchedulesReplayThroughSleepsAndPosts) {
    for (const char *name : {"turns", "semaphore_paused"}) {
        const Outcome explored =
            run(watch_long({"--explore", "--preemptions", "1", "--tsv", copy(name)}));
        std::vector<TestLaunch> replays;
        std::vector<std::string> keys;
        for (const auto &row : outcomes_of(explored)) {
            ASSERT_TRUE(row[4].starts_with("--schedule ")) << row[4];
            replays.push_back(watch({"--schedule", row[4].substr(11), "--tsv", copy(name)}));
            keys.push_back(row[0]);
        }
        ASSERT_FALSE(replays.empty()) << explored.out;
        const auto replayed = run_all(replays);
        for (std::size_t i = 0; i < replayed.size(); ++i) {
            EXPECT_EQ(check_timeline(replayed[i].out), keys[i])
                << name << ", " << replays[i].args[2] << ":\n"
                << replayed[i].out << replayed[i].err;
        }
    }
}

struct Spinner {
    const char *name;
    std::string rows; // what worker 2 does while worker 1 is in, in a written schedule
    bool correct = true;
};

// Whether one worker's stores were split by another's: in a free run of a
// correct lock of atomics they never are.
bool stores_split(const std::string &tsv) {
    std::string done; // the workers whose stores another's followed
    std::string last;
    for (const auto &row : rows_of(tsv)) {
        if (row.size() != 3 || row[1] != "store" || row[2].size() < 2 || row[2][0] != 'v' ||
            row[2][1] < '1' || row[2][1] > '4') {
            continue;
        }
        if (row[0] != last) {
            if (done.find(row[0]) != std::string::npos) {
                return true;
            }
            done += last;
            last = row[0];
        }
    }
    return false;
}

class Spinners : public testing::TestWithParam<Spinner> {};

// A lock made of the program's own variables: each read and store of one is
// a point, a thread that reads again what it read, nothing changed since,
// spins, and another goes first, so that no held run hangs. A correct lock
// is judged as guardtrio's mutex is, in a tally and an exploration, and a
// flag tested then set is caught letting two workers in.
TEST_P(Spinners, NoHeldRunHangsOnASpin) {
    const Spinner &c = GetParam();
    const std::string program = copy(c.name);
    const auto outcomes = run_all({
        watch_long({"--runs", "100", "--shake", "--seed", "1", "--tsv", program}),
        watch_long({"--explore", "--preemptions", "1", "--tsv", program}),
        watch({"--schedule", "mmmmmm1222", "--tsv", program}),
    });
    if (c.correct) {
        const auto free = run_all(std::vector<TestLaunch>(10, watch({"--tsv", program})));
        for (const Outcome &o : free) {
            EXPECT_FALSE(stores_split(o.out)) << "a free run shows stores it could not make:\n"
                                              << o.out;
        }
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const auto rows = outcomes_of(outcomes[i]);
        ASSERT_FALSE(rows.empty()) << outcomes[i].out << outcomes[i].err;
        bool wrong = false;
        for (const auto &row : rows) {
            EXPECT_EQ(row[0].find("hung"), std::string::npos) << row[0];
            EXPECT_EQ(row[0].find("wrote more"), std::string::npos) << row[0];
            if (c.correct) {
                EXPECT_EQ(row[2], "yes") << "judged wrong: " << row[0];
            }
            wrong = wrong || row[2] == "no";
        }
        if (!c.correct) {
            EXPECT_TRUE(wrong) << "nothing caught in:\n" << outcomes[i].out;
        }
    }
    // Within one preemption any worker may take the lock last: a thread
    // that reads the flag before it takes it is no spinner to leave out.
    for (const char *last : {"F1", "F2", "F3"}) {
        if (c.correct) {
            EXPECT_NE(outcomes[1].out.find(last), std::string::npos)
                << "no exploration ends with " << last << ":\n"
                << outcomes[1].out;
        }
    }
    EXPECT_NE(outcomes[2].out.find(c.rows), std::string::npos) << "expected rows\n"
                                                               << c.rows << "in:\n"
                                                               << outcomes[2].out;
    EXPECT_TRUE(without_verdict(outcomes[2].out).ends_with("main\texit\t0\n")) << outcomes[2].out;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Spinners,
    testing::Values(
        Spinner{"flag_spin", "1\texchange\tdrapeau 0 1\n2\texchange\tdrapeau 1 1\n1\tstore\tv"},
        Spinner{"flag_spin_paused",
                "1\texchange\tdrapeau 0 1\n2\texchange\tdrapeau 1 1\n1\tstore\tv"},
        // Both read the flag clear before either sets it.
        Spinner{"tested_flag", "1\tread\tdrapeau 0\n2\tread\tdrapeau 0\n", false},
        Spinner{"tested_flag_paused", "1\tread\tdrapeau 0\n2\tread\tdrapeau 0\n", false},
        // Atomic fields without a lock: worker 2 stores between worker 1's.
        Spinner{"atomic_fields", "1\tstore\tv1 1\n2\tread\tv1 1\n2\tstore\tv1 2\n", false},
        Spinner{"binary_semaphore", "2\texchange\tverrou 1 0\n"},
        Spinner{"binary_semaphore_paused", "2\texchange\tverrou 1 0\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// A thread alone waits on no other: however long it computes, it is no
// spin.
TEST(Locks, AThreadAloneIsNeverASpinner) {
    const std::string program = copy("computes_alone");
    for (const Outcome &o : run_all({watch({"--seed", "1", "--tsv", program}),
                                     watch({"--seed", "2", "--tsv", program})})) {
        EXPECT_EQ(o.out.find("\tspin\t"), std::string::npos) << o.out << o.err;
        EXPECT_TRUE(without_verdict(o.out).ends_with("main\texit\t0\n")) << o.out << o.err;
    }
}

struct Stuck {
    const char *name;
    std::vector<std::string> args; // before the program
    std::string said;              // the verdict's sentence, unwrapped, or stderr
    int status;
};

class Stucks : public testing::TestWithParam<Stuck> {};

// What no thread is left to do, in the words of the object waited on; a
// written move that cannot be made says why the thread cannot move.
TEST_P(Stucks, SaysWhoWaitsOnWhat) {
    const Stuck &s = GetParam();
    std::vector<std::string> args = s.args;
    args.push_back(copy(s.name));
    const Outcome o = run(watch(args));
    EXPECT_NE(unwrapped(o.out + o.err).find(s.said), std::string::npos)
        << "expected: " << s.said << "\nout: " << o.out << "\nerr: " << o.err;
    EXPECT_EQ(describe(o), "exit " + std::to_string(s.status)) << o.out << o.err;
}

const std::string kNeverPosted =
    "could not produce this run: deadlock: workers 1, 2 and 3 wait on sem, whose count is 0; no "
    "thread is left that could post it; main waits to join worker 1.";
const std::string kBarrierOfFour =
    "could not produce this run: deadlock: workers 1, 2 and 3 wait at barrier for 1 more, 3 of "
    "4 there; no thread is left that could come; main waits to join worker 1.";
const std::string kNeverSignalled =
    "could not produce this run: deadlock: workers 1, 2 and 3 wait on cond; no thread is left "
    "that could signal it; main waits to join worker 1.";

INSTANTIATE_TEST_SUITE_P(
    Copies, Stucks,
    testing::Values(
        Stuck{"never_posted", {}, kNeverPosted, 1},
        Stuck{"never_posted", {"--seed", "3"}, kNeverPosted, 1},
        Stuck{"never_signalled", {}, kNeverSignalled, 1},
        Stuck{"never_signalled", {"--seed", "3"}, kNeverSignalled, 1},
        Stuck{"barrier_of_four", {}, kBarrierOfFour, 1},
        Stuck{"barrier_of_four", {"--seed", "3"}, kBarrierOfFour, 1},
        Stuck{"never_posted",
              {"--schedule", "mmmmmm111"},
              "move 8, '1', cannot be made: worker 1 waits on sem, whose count is 0; 2 and 3 "
              "could move",
              2},
        Stuck{"turns",
              {"--schedule", "mmmmmm33333"},
              "move 11, '3', cannot be made: worker 3 sleeps on cond until it is signalled; 1 "
              "and 2 could move",
              2}),
    [](const auto &p) {
        return std::string(p.param.name) + (p.param.args.empty() ? "Free" : "Held") +
               std::to_string(p.index);
    });

// The learner's moves through a sleep: the sleeper cannot move until a
// signal, says so, and a semaphore's count shows as it goes.
TEST(Locks, StepShowsWhoWaitsOnWhat) {
    // Keys for main's six moves, then n of one worker's: enough to reach the
    // post however many reads the build compiled the print into.
    const auto keys = [](const std::string &worker, int n) {
        std::string k;
        for (int i = 0; i < 6; ++i) {
            k += "m\\n";
        }
        for (int i = 0; i < n; ++i) {
            k += worker + "\\n";
        }
        return k;
    };
    const auto outcomes =
        run_all({stepped(keys("3", 5), copy("turns")), stepped(keys("1", 10), copy("semaphore"))});
    const std::string &screens = outcomes[0].err;
    EXPECT_NE(screens.find("  3: wait on cond, releasing the lock\n"), std::string::npos)
        << screens;
    EXPECT_NE(screens.find("  3: cannot move: worker 3 sleeps on cond until it is signalled\n"),
              std::string::npos)
        << screens;
    EXPECT_NE(screens.find("worker 3 cannot move: worker 3 sleeps on cond until it is signalled."),
              std::string::npos)
        << screens;
    EXPECT_NE(outcomes[0].out.find("wait on cond, releasing the lock"), std::string::npos)
        << outcomes[0].out;
    const std::string &counted = outcomes[1].err;
    EXPECT_NE(counted.find("  1: wait on sem (count 1)\n"), std::string::npos) << counted;
    EXPECT_NE(counted.find("  sem: count 0\n"), std::string::npos) << counted;
    EXPECT_NE(counted.find("  1: post sem\n"), std::string::npos) << counted;
    EXPECT_NE(outcomes[1].out.find("post sem: count 1"), std::string::npos) << outcomes[1].out;
}

} // namespace
} // namespace trio
