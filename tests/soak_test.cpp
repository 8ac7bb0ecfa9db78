// SPDX-License-Identifier: MIT
// Schedule exploration: guardtrio run thousands of times under seeded delays,
// on one CPU and on all of them, then once more for each outcome the model
// allows, on a schedule built from that outcome's interleaving. Every run is
// judged by the model; the table shows what was seen.
#include "judge.h"
#include "model.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace trio {
namespace {

constexpr int kRandomRuns = 6000;
constexpr long kSlotUs = 4000;  // time given to each event of a witness, on a first try
constexpr long kFirstUs = 6000; // leaves the process time to start

// Holds each event of the witness until its slot: announcements are the main
// thread's first three writes, an update is a worker's pass at the lock, a
// block its first write.
std::string schedule(const std::string &witness, long slot_us) {
    std::string at;
    for (std::size_t i = 0; i < witness.size(); i += 2) {
        const char event = witness[i];
        const char who = witness[i + 1];
        const std::string us = std::to_string(kFirstUs + static_cast<long>(i / 2) * slot_us);
        std::string entry;
        if (event == 'A') {
            entry = std::string("write:0:") + who + ":" + us;
        } else if (event == 'L') {
            entry = std::string("lock:") + who + ":1:" + us;
        } else if (event == 'P') {
            entry = std::string("write:") + who + ":1:" + us;
        } else {
            continue; // creations follow the announcement before them at once
        }
        at += (at.empty() ? "" : ",") + entry;
    }
    return at;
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

    std::vector<Launch> launches;
    for (int i = 0; i < kRandomRuns; ++i) {
        Launch launch = i % 10 == 0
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

    // Then each outcome on purpose, with more room on each try where timing
    // slipped.
    const auto &all = witnesses();
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<Launch> targeted;
        std::vector<std::string> wanted;
        for (const auto &[key, witness] : all) {
            if (seen.contains(key) && seen.at(key).targeted > 0) {
                continue;
            }
            Launch launch =
                make_launch(guardtrio_path(), {{"TRIO_AT", schedule(witness, kSlotUs << attempt)}});
            launch.cpu = attempt % 2 == 0 ? -1 : 0;
            targeted.push_back(launch);
            wanted.push_back(key);
        }
        const auto results = run_all(targeted);
        for (std::size_t i = 0; i < results.size(); ++i) {
            judge(results[i], "aiming at " + wanted[i], seen, true);
        }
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
