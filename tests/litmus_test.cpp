// SPDX-License-Identifier: MIT
// The litmus tests explored: an outcome is found exactly when some
// interleaving of the threads' accesses gives it, by the reduced exploration
// and, where the threads are two, by every schedule too.
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>

namespace trio {
namespace {

struct Litmus {
    const char *test;
    int outcome;       // the registers, a bit each, as the copy packs them
    bool interleaving; // whether an interleaving gives it
    const char *what;  // the outcome in the tests' own words
};

class Litmuses : public testing::TestWithParam<Litmus> {};

TEST_P(Litmuses, FoundExactlyWhenAnInterleavingGivesIt) {
    const Litmus &l = GetParam();
    const std::string path = std::string(LITMUS_DIR) + "/litmus_" + l.test;
    const bool two = std::string(l.test) != "iriw";
    std::vector<TestLaunch> launches = {watch({"--explore", path})};
    if (two) {
        launches.push_back(watch({"--explore", "--preemptions", "4", path}));
    }
    for (TestLaunch &launch : launches) {
        launch.env.emplace_back("LITMUS_OUTCOME", std::to_string(l.outcome));
    }
    const std::vector<Outcome> outcomes = run_all(launches);
    for (const Outcome &o : outcomes) {
        SCOPED_TRACE(o.out + o.err);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.status, l.interleaving ? 1 : 0) << l.what;
        EXPECT_EQ(o.out.find("a data race on"), std::string::npos);
        EXPECT_EQ(o.out.find("abort") != std::string::npos, l.interleaving) << l.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tests, Litmuses,
    testing::Values(
        // x = 1; r1 = y  ||  y = 1; r2 = x
        Litmus{"sb", 0, false, "neither saw the other's store"},
        Litmus{"sb", 1, true, "only the first saw"}, Litmus{"sb", 2, true, "only the second saw"},
        Litmus{"sb", 3, true, "both saw"}, Litmus{"sb_fenced", 0, false, "neither saw, fenced"},
        Litmus{"sb_fenced", 3, true, "both saw, fenced"},
        // x = 1; y = 1  ||  r1 = y; r2 = x
        Litmus{"mp", 1, false, "the flag without the message"}, Litmus{"mp", 0, true, "neither"},
        Litmus{"mp", 2, true, "the message, not the flag"}, Litmus{"mp", 3, true, "both"},
        // r1 = x; y = 1  ||  r2 = y; x = 1
        Litmus{"lb", 3, false, "each read the other's later store"},
        Litmus{"lb", 0, true, "neither"}, Litmus{"lb", 1, true, "the first"},
        Litmus{"lb", 2, true, "the second"},
        // x = 1  ||  y = 1  ||  r1 = x; r2 = y  ||  r3 = y; r4 = x
        Litmus{"iriw", 5, false, "the readers saw the stores in opposite orders"},
        Litmus{"iriw", 10, true, "each reader saw only the store it read second"},
        Litmus{"iriw", 15, true, "both readers saw both"}, Litmus{"iriw", 0, true, "neither saw"},
        Litmus{"iriw", 3, true, "one saw both, the other neither"},
        // x = 1; y = 2  ||  y = 1; x = 2: the final values
        Litmus{"two_two_w", 3, false, "each thread's first store last"},
        Litmus{"two_two_w", 0, true, "x = 2, y = 2"}, Litmus{"two_two_w", 1, true, "x = 1, y = 2"},
        Litmus{"two_two_w", 2, true, "x = 2, y = 1"},
        // x = 1; r1 = x; r2 = y  ||  y = 1; r3 = y; r4 = x
        Litmus{"sf", 5, false, "each read its own store and not the other's"},
        Litmus{"sf", 7, true, "the first saw the other's store"},
        Litmus{"sf", 13, true, "the second saw the other's store"},
        Litmus{"sf", 15, true, "both saw"},
        Litmus{"sf", 4, false, "a thread missed its own store"}),
    [](const auto &p) {
        return std::string(p.param.test) + "_" + std::to_string(p.param.outcome);
    });

} // namespace
} // namespace trio
