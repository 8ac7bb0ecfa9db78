// SPDX-License-Identifier: MIT
// The reduced exploration against every schedule: one run of each class of
// schedules, none missing and none twice, on real runs of real copies.
#include "explore.h"
#include "runner.h"
#include "symbols.h"
#include "testkit.h"
#include "verdict.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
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
    std::vector<std::string> each; // one name a run, in the order seen
    std::set<std::string> outcomes;
    Explored explored;
};

// Reduced, or every schedule within a bound (-1 for none).
Classes explored(const std::string &program, bool reduce, int bound = -1,
                 std::size_t stop_after = 0) {
    Classes c;
    Exploring how;
    how.reduce = reduce;
    how.preemptions = bound;
    how.run = [&](const std::string &moves, const std::vector<Move> &asleep) {
        return held(program, moves, asleep);
    };
    how.seen = [&](const Run &run) {
        if (run.halt.kind == Halt::BadMove) {
            return;
        }
        c.each.push_back(class_of(moves_of(run.outcome.trace)));
        c.outcomes.insert(judge(run, 10, false).outcome);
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
};

void PrintTo(const Pair &p, std::ostream *os) { *os << p.name; }

class Reduction : public testing::TestWithParam<Pair> {};

// Every class that the schedules have, each run once.
TEST_P(Reduction, RunsOneScheduleOfEachClassThatTheSchedulesHave) {
    const Pair &p = GetParam();
    const std::string program = pair_copy(p.name);
    const Classes every = explored(program, false, p.bound);
    const Classes reduced = explored(program, true);
    const std::set<std::string> all(every.each.begin(), every.each.end());
    const std::set<std::string> once(reduced.each.begin(), reduced.each.end());
    EXPECT_EQ(once.size(), reduced.each.size()) << "a class ran twice";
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
        EXPECT_TRUE(std::includes(reduced.outcomes.begin(), reduced.outcomes.end(),
                                  every.outcomes.begin(), every.outcomes.end()))
            << "an outcome of a schedule within the bound is missing";
    }
    EXPECT_LT(reduced.each.size(), every.each.size());
    EXPECT_FALSE(reduced.explored.stopped);
}

INSTANTIATE_TEST_SUITE_P(Pairs, Reduction,
                         testing::Values(Pair{"unlocked", -1}, Pair{"mutex", 3}, Pair{"trylock", 3},
                                         Pair{"semaphore", 3}, Pair{"turns", 3},
                                         Pair{"flag_spin", 3}),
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

// The first runs of a copy without its lock already mix the record: the
// races nearest the end are reversed first.
TEST(Reduction, RacingCopysRaceIsInTheFirstClasses) {
    const Classes first = explored(racetrio_path(), true, -1, 10);
    EXPECT_TRUE(first.explored.stopped);
    bool mixed = false;
    for (const std::string &outcome : first.outcomes) {
        mixed = mixed || outcome.find("mixed") != std::string::npos;
    }
    EXPECT_TRUE(mixed) << "no mixed record in the first " << first.each.size() << " classes";
}

} // namespace
} // namespace trio
