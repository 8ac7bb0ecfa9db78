// SPDX-License-Identifier: MIT
// The reduced exploration against every schedule: one run of each class of
// schedules, none missing and none twice, on real runs of real copies.
#include "explore.h"
#include "runner.h"
#include "symbols.h"
#include "testkit.h"
#include "verdict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace trio {
namespace {

std::string pair_copy(const std::string &name) { return std::string(PAIRS_DIR) + "/pair_" + name; }

// A held run of the program, as triowatch makes one.
Run held(const std::string &program, const std::string &moves, const std::vector<Move> &asleep) {
    static std::mutex guard;
    static std::map<std::string, std::pair<std::string, std::string>> found; // record, variables
    std::pair<std::string, std::string> env;
    {
        const std::lock_guard<std::mutex> hold(guard);
        if (!found.contains(program)) {
            const Found f = find_record(program, "maStruct", "/usr/lib/debug");
            name_globals(f.globals);
            found[program] = {record_value(f.record), variables_value(f)};
        }
        env = found[program];
    }
    Scheduler scheduler({Plan::Written, 0, moves, "", {}, {}, asleep});
    Launch launch;
    launch.program = program;
    launch.preload = {tracer_path()};
    launch.env = {{events::kRecordVar, env.first}};
    if (!env.second.empty()) {
        launch.env.emplace_back(events::kVariablesVar, env.second);
    }
    launch.hold = true;
    launch.on_trace = [&scheduler](const std::string &line) { return scheduler.on_line(line); };
    return read_run(run(launch), Model::Guardtrio, scheduler);
}

struct Classes {
    std::vector<std::string> each;                  // one name a run, in the order seen
    std::set<std::string> outcomes;                 // the model's, or "a fault"
    std::set<std::string> verdicts;                 // in the verdicts' words
    std::map<std::string, std::string> schedule_of; // by outcome, the first run's
    Explored explored;
};

// Reduced, or every schedule within a bound (-1 for none).
// With cannot_follow, the runs whose moves it names cannot follow them, as
// on a loaded machine where a spin no longer fits its prefix.
Classes explored(const std::string &program, bool reduce, int bound = -1,
                 std::size_t stop_after = 0,
                 const std::function<bool(const std::string &)> &cannot_follow = {}) {
    Classes c;
    Exploring how;
    how.reduce = reduce;
    how.preemptions = bound;
    how.run = [&](const std::string &moves, const std::vector<Move> &asleep) {
        Run run = held(program, moves, asleep);
        if (cannot_follow && cannot_follow(moves)) {
            // It went half way.
            run.halt.kind = Halt::BadMove;
            run.choices.resize(std::min(run.choices.size(), moves.size() / 2));
        }
        return run;
    };
    how.seen = [&](const Run &run) {
        if (run.halt.kind == Halt::BadMove) {
            return;
        }
        c.each.push_back(class_of(moves_of(run.outcome.trace)));
        // A fault's words may differ between schedules of one class (which
        // of its faults a run shows first): a fault is a fault.
        const Verdict verdict = judge(run, 10, false);
        const std::string outcome = verdict.possible ? verdict.outcome : "a fault";
        c.outcomes.insert(outcome);
        c.verdicts.insert(verdict.outcome);
        c.schedule_of.try_emplace(outcome, run.schedule);
    };
    how.stop = [&] { return stop_after > 0 && c.each.size() >= stop_after; };
    c.explored = explore(how);
    return c;
}

std::string first_of(const std::set<std::string> &names) {
    return names.empty() ? "none" : *names.begin();
}

// A copy, and the bound within which every schedule of it runs in a few
// seconds, -1 for none: then the two explorations find the same classes.
struct Pair {
    const char *name;
    int bound;
    // Its lock is made of atomics: a ThreadSanitizer build makes each access
    // a call into its runtime, whose accesses the tracer does not take for
    // the copy's own.
    bool atomics = false;
    // Its schedules are many: a ThreadSanitizer build takes minutes over them.
    bool many = false;
};

void PrintTo(const Pair &p, std::ostream *os) { *os << p.name; }

class Reduction : public testing::TestWithParam<Pair> {};

// Every class that the schedules have, each run once.
TEST_P(Reduction, RunsOneScheduleOfEachClassThatTheSchedulesHave) {
    const Pair &p = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (p.atomics) {
        GTEST_SKIP() << "a ThreadSanitizer build hides the copy's atomic accesses";
    }
    if (p.many) {
        GTEST_SKIP() << "too many schedules for a ThreadSanitizer build";
    }
#endif
    const std::string program = pair_copy(p.name);
    const Classes every = explored(program, false, p.bound);
    const Classes reduced = explored(program, true);
    const std::set<std::string> all(every.each.begin(), every.each.end());
    const std::set<std::string> once(reduced.each.begin(), reduced.each.end());
    EXPECT_EQ(once.size(), reduced.each.size()) << "a class ran twice";
    EXPECT_EQ(reduced.explored.classes, once.size()) << "the classes said are not those run";
    std::set<std::string> missing;
    std::set<std::string> extra;
    std::set_difference(all.begin(), all.end(), once.begin(), once.end(),
                        std::inserter(missing, missing.end()));
    std::set_difference(once.begin(), once.end(), all.begin(), all.end(),
                        std::inserter(extra, extra.end()));
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << all.size()
                                 << " classes missing, the first: " << first_of(missing);
    if (p.bound < 0) {
        EXPECT_TRUE(extra.empty())
            << extra.size() << " classes no schedule has, the first: " << first_of(extra);
        EXPECT_EQ(reduced.outcomes, every.outcomes);
    } else {
        std::set<std::string> lost;
        std::set_difference(every.outcomes.begin(), every.outcomes.end(), reduced.outcomes.begin(),
                            reduced.outcomes.end(), std::inserter(lost, lost.end()));
        EXPECT_TRUE(lost.empty()) << lost.size()
                                  << " outcomes of schedules within the bound missing, the first: "
                                  << first_of(lost) << ", by --schedule "
                                  << (lost.empty() ? "" : every.schedule_of.at(first_of(lost)));
    }
    EXPECT_LT(reduced.each.size(), every.each.size());
    EXPECT_FALSE(reduced.explored.stopped);
}

INSTANTIATE_TEST_SUITE_P(Pairs, Reduction,
                         testing::Values(Pair{"unlocked", -1}, Pair{"mutex", 3}, Pair{"trylock", 3},
                                         Pair{"semaphore", 3}, Pair{"turns", 3},
                                         Pair{"flag_spin", 3}, Pair{"peterson", 3, true},
                                         Pair{"ttas", 3, true}, Pair{"ticket", 3, true},
                                         Pair{"detached", 3}, Pair{"main_returns", 3},
                                         Pair{"recursive", 3}, Pair{"checked", 3},
                                         Pair{"two_locks", 3, false, true},
                                         Pair{"heap_locks", 3, false, true}),
                         [](const auto &p) { return std::string(p.param.name); });

// Larger programs: no class twice, and every outcome of the model found.
TEST(Reduction, GuardtrioAndFourWorkersRunEachClassOnce) {
    for (const std::string &program : {guardtrio_path(), std::string(FOUR_WORKERS_PATH)}) {
        const Classes reduced = explored(program, true);
        const std::set<std::string> once(reduced.each.begin(), reduced.each.end());
        EXPECT_EQ(once.size(), reduced.each.size()) << program << ": a class ran twice";
        EXPECT_EQ(reduced.explored.classes, reduced.each.size()) << program;
        if (program == guardtrio_path()) {
            EXPECT_EQ(reduced.outcomes.size(), 114U) << "outcomes of guardtrio's model";
        }
    }
}

// What the exploration holds follows its frontier, not the classes it has
// explored: cut short after ten times as many, it holds about as much. A
// tree that kept every run's path would hold ten times as many nodes.
TEST(Reduction, WhatIsHeldDoesNotGrowWithTheClassesExplored) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "too many runs for a ThreadSanitizer build; the next test's run there";
#endif
    const std::string program = FOUR_WORKERS_PATH;
    for (const bool reduce : {true, false}) {
        SCOPED_TRACE(reduce ? "reduced" : "every schedule");
        const int bound = reduce ? -1 : 2;
        const Classes few = explored(program, reduce, bound, 200);
        const Classes many = explored(program, reduce, bound, 2000);
        ASSERT_TRUE(many.explored.stopped) << "the copy has too few classes to tell";
        EXPECT_GE(few.explored.peak_held, 1U);
        EXPECT_LT(many.explored.peak_held, 2 * few.explored.peak_held)
            << few.explored.peak_held << " held after " << few.each.size() << " classes";
    }
}

// Nor when some runs cannot follow their moves: each stops before its own
// node, which is freed all the same once nothing below it is pending.
TEST(Reduction, UnfollowedRunsLeaveNothingHeld) {
    const auto cannot_follow = [](const std::string &moves) {
        return !moves.empty() && std::hash<std::string>{}(moves) % 10 == 0;
    };
    const Classes few = explored(FOUR_WORKERS_PATH, true, -1, 100, cannot_follow);
    const Classes many = explored(FOUR_WORKERS_PATH, true, -1, 1000, cannot_follow);
    ASSERT_TRUE(many.explored.stopped) << "the copy has too few classes to tell";
    EXPECT_LT(many.explored.peak_held, 2 * few.explored.peak_held)
        << few.explored.peak_held << " held after " << few.each.size() << " classes";
}

// The first runs of a copy without its lock already mix the record: the
// races nearest the end are reversed first.
TEST(Reduction, RacingCopysRaceIsInTheFirstClasses) {
    const Classes first = explored(racetrio_path(), true, -1, 10);
    EXPECT_TRUE(first.explored.stopped);
    bool mixed = false;
    for (const std::string &outcome : first.verdicts) {
        mixed = mixed || outcome.find("mixed") != std::string::npos;
    }
    EXPECT_TRUE(mixed) << "no mixed record in the first " << first.each.size() << " classes";
}

// Out of memory or of processes is triowatch's own failure: the
// exploration stops, says so in its own words, and keeps what it found.
TEST(Reduction, OwnFailureStopsTheExplorationAndKeepsWhatItFound) {
    const std::pair<std::exception_ptr, std::string> failures[] = {
        {std::make_exception_ptr(std::bad_alloc()), "triowatch itself ran out of memory"},
        {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "fork")),
         "fork: Resource temporarily unavailable: triowatch itself could not make another "
         "process or thread"}};
    for (const bool reduce : {true, false}) {
        for (const auto &[error, words] : failures) {
            SCOPED_TRACE(words + (reduce ? ", reduced" : ", every schedule"));
            std::atomic<int> made{0};
            std::size_t seen = 0;
            Exploring how;
            how.reduce = reduce;
            how.preemptions = reduce ? -1 : 3;
            how.workers = 1;
            how.run = [&, error = error](const std::string &moves,
                                         const std::vector<Move> &asleep) {
                if (made++ >= 3) {
                    std::rethrow_exception(error);
                }
                return held(pair_copy("mutex"), moves, asleep);
            };
            how.seen = [&](const trio::Run &run) {
                seen += run.halt.kind == Halt::BadMove ? 0 : 1;
            };
            how.stop = [] { return false; };
            const Explored result = explore(how);
            EXPECT_EQ(result.failed.substr(0, words.size()), words);
            EXPECT_TRUE(result.stopped);
            EXPECT_GE(seen, 1U);
            EXPECT_EQ(result.classes, seen) << "the classes run before are kept";
        }
    }
}

} // namespace
} // namespace trio
