// SPDX-License-Identifier: MIT
// racetrio from outside: without the mutex, mixed triples do appear, and each
// of their fields still holds some worker's value for it.
#include "judge.h"
#include "model.h"
#include "run.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace trio {
namespace {

// Measured, a mixed block comes in nearly every run; one in 300 is a floor
// far below that, so that this never fails by chance.
TEST(Racetrio, MixedTriplesAppear) {
    std::vector<TestLaunch> launches;
    for (int i = 0; i < 300; ++i) {
        TestLaunch launch = make_launch(racetrio_path());
        launch.cpu = i % 2 == 0 ? 0 : -1;
        launches.push_back(launch);
    }
    const auto outcomes = run_all(launches);
    int mixed = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::string key = expect_complete_run(outcomes[i], "run " + std::to_string(i), true);
        mixed += std::count(key.begin(), key.end(), 'x') > 0 ? 1 : 0;
    }
    EXPECT_GT(mixed, 0) << "no mixed triple in " << outcomes.size() << " runs";
}

// The verdicts racetrio's runs are judged by.
TEST(Racetrio, MixedTriplesAreKeyedAndOthersRefused) {
    std::string why;
    const std::string block = "Valeur en cours de Thread :\n";
    const std::string mixed = "Attente de la fin du thread...\n" + block + "\t1\t4\t30\n\n";
    EXPECT_EQ(outcome_key(mixed, why, true), "ax");
    EXPECT_EQ(outcome_key(mixed, why), "");
    EXPECT_EQ(why, "a mixed triple in a block");
    why.clear();
    // 3 is no worker's first field: not a mix of theirs, a torn line.
    EXPECT_EQ(outcome_key(block + "\t3\t4\t30\n\n", why, true), "");
    EXPECT_EQ(why, "a torn block at byte 28");
    EXPECT_EQ(shape("axa2a3Fx"), "abababF");
}

} // namespace
} // namespace trio
