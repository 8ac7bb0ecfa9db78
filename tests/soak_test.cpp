// SPDX-License-Identifier: MIT
// Schedule exploration: guardtrio run thousands of times under seeded delays,
// on one CPU and on all of them, then once more for each outcome the model
// allows, held to that outcome's interleaving one move at a time. Every run
// is judged by the model; the table shows what was seen.
#include "judge.h"
#include "model.h"
#include "run.h"
#include "scheduler.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trio {
namespace {

constexpr int kRandomRuns = 6000;

// guardtrio held by triowatch's tracer and scheduler, one move at a time, on
// the model's interleaving for one outcome.
Outcome aimed_at(const std::string &witness, int cpu) {
    Scheduler scheduler(Plan{Plan::Aimed, 0, "", witness, {}, {}});
    TestLaunch launch = make_launch(guardtrio_path());
    launch.preload = {tracer_path()};
    launch.hold = true;
    launch.on_trace = [&scheduler](const std::string &line) { return scheduler.on_line(line); };
    launch.cpu = cpu;
    return run(launch);
}

struct Tally {
    int random = 0;
    int targeted = 0;
};

void judge(const Outcome &o, const std::string &label, std::map<std::string, Tally> &seen,
           bool targeted) {
    const std::string key = expect_complete_run(o, label);
    if (!key.empty()) {
        ++(targeted ? seen[key].targeted : seen[key].random);
    }
}

TEST(Soak, EveryOutcomeIsPossibleAndAllOfThemAreSeen) {
    std::map<std::string, Tally> seen;
    const long spreads[] = {200, 1000, 3000};

    std::vector<TestLaunch> launches;
    for (int i = 0; i < kRandomRuns; ++i) {
        TestLaunch launch = i % 10 == 0
                                ? make_launch(guardtrio_path())
                                : make_launch(guardtrio_path(),
                                              {{"TRIO_SEED", std::to_string(i)},
                                               {"TRIO_SPREAD_US", std::to_string(spreads[i % 3])}});
        launch.cpu = i % 2 == 0 ? 0 : -1;
        launches.push_back(launch);
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        judge(outcomes[i], "run " + std::to_string(i) + ", TRIO_SEED=" + std::to_string(i), seen,
              false);
    }

    // Then each outcome on purpose, on one CPU and on all: it must come out
    // exactly, since the order no longer depends on timing.
    const auto &all = witnesses();
    std::vector<std::string> wanted;
    wanted.reserve(all.size());
    for (const auto &[key, witness] : all) {
        wanted.push_back(key);
    }
    std::vector<Outcome> results(wanted.size());
    for_each_run(wanted.size(), 0, [&](std::size_t i) -> std::function<void()> {
        auto o = std::make_shared<Outcome>(aimed_at(all.at(wanted[i]), i % 2 == 0 ? 0 : -1));
        return [&results, i, o] { results[i] = std::move(*o); };
    });
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string label = "aiming at " + wanted[i];
        EXPECT_EQ(expect_complete_run(results[i], label), wanted[i]) << label;
        judge(results[i], label, seen, true);
    }

    const auto &inside = possible_outcomes({}, true);
    int possible_seen = 0;
    int outside_only = 0;
    int outside_only_seen = 0;
    std::printf("%-10s %8s %8s  %s\n", "outcome", "random", "aimed",
                "needs the write outside the lock");
    for (const auto &[key, witness] : all) {
        const Tally tally = seen.contains(key) ? seen[key] : Tally{};
        const bool needs_outside = !inside.contains(key);
        outside_only += needs_outside ? 1 : 0;
        if (tally.random + tally.targeted > 0) {
            ++possible_seen;
            outside_only_seen += needs_outside ? 1 : 0;
        }
        std::printf("%-10s %8d %8d  %s\n", key.c_str(), tally.random, tally.targeted,
                    needs_outside ? "yes" : "");
        EXPECT_GT(tally.random + tally.targeted, 0) << key << " was never seen";
    }
    int random_seen = 0;
    int aimed_runs = 0;
    for (const auto &[key, tally] : seen) {
        random_seen += tally.random > 0 ? 1 : 0;
        aimed_runs += tally.targeted;
    }
    std::printf("seen %d of %zu possible outcomes (%d of %d that need the write outside the "
                "lock): %d random runs saw %d of them, then %d runs aimed at one outcome each\n",
                possible_seen, all.size(), outside_only_seen, outside_only, kRandomRuns,
                random_seen, aimed_runs);
    for (const auto &[key, tally] : seen) {
        EXPECT_TRUE(all.contains(key))
            << key << " is outside the model, seen " << tally.random + tally.targeted << " times";
    }
}

} // namespace
} // namespace trio
