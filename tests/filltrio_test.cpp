// SPDX-License-Identifier: MIT
// filltrio from outside: the same six lines whatever the scheduling, and every
// fallible call made to fail.
#include "testkit.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trio {
namespace {

const std::string kExpected = kAnnouncement + kAnnouncement + kAnnouncement + "1\n3\n5\n";

TestLaunch filltrio(std::vector<std::pair<std::string, std::string>> env = {}) {
    return make_launch(filltrio_path(), std::move(env));
}

// Seeded delays reorder the workers' stores against each other and against
// the announcements; one CPU or all of them; with and without arguments.
TEST(Filltrio, SameSixLinesWhateverTheScheduling) {
    std::vector<TestLaunch> launches;
    for (int i = 0; i < 400; ++i) {
        TestLaunch launch =
            i % 4 == 0 ? filltrio()
                       : filltrio({{"TRIO_SEED", std::to_string(i)}, {"TRIO_SPREAD_US", "2000"}});
        launch.cpu = i % 3 == 0 ? 0 : -1;
        if (i % 5 == 0) {
            launch.args = {"--help", "-v", ""};
        }
        launches.push_back(launch);
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(describe(outcomes[i]), "exit 0");
        EXPECT_EQ(outcomes[i].out, kExpected);
        EXPECT_EQ(outcomes[i].err, "");
    }
}

// The third worker stores first and the first last: the fields still end
// as 1, 3 and 5, printed in the order v1, v2, v3.
TEST(Filltrio, FieldsKeepTheirWriterWhateverOrderTheyAreStored) {
    const Outcome o = run(filltrio({{"TRIO_DELAY", "start:1:100000,start:2:50000"}}));
    EXPECT_EQ(describe(o), "exit 0");
    EXPECT_EQ(o.out, kExpected);
}

struct FailCase {
    const char *name;
    const char *fail;
    std::string out;
    std::string err;
};

class FailingCall : public testing::TestWithParam<FailCase> {};

TEST_P(FailingCall, DiagnosticStatusAndOutputSoFar) {
    const FailCase &c = GetParam();
    for (int seed = 1; seed <= 20; ++seed) {
        const Outcome o = run(filltrio({{"TRIO_FAIL", c.fail},
                                        {"TRIO_SEED", std::to_string(seed)},
                                        {"TRIO_SPREAD_US", "1000"}}));
        SCOPED_TRACE("TRIO_SEED=" + std::to_string(seed));
        EXPECT_EQ(describe(o), "exit 1");
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCall,
    testing::Values(
        FailCase{"Create1", "create:1:11", "",
                 kCreateFailed + "Resource temporarily unavailable\n"},
        FailCase{"Create2", "create:2:1", "", kCreateFailed + "Operation not permitted\n"},
        FailCase{"Create3", "create:3:22", "", kCreateFailed + "Invalid argument\n"},
        FailCase{"Join1", "join:1:35", kAnnouncement, kJoinFailed + "Resource deadlock avoided\n"},
        FailCase{"Join2", "join:2:3", kAnnouncement + kAnnouncement,
                 kJoinFailed + "No such process\n"},
        FailCase{"Join3", "join:3:22", kAnnouncement + kAnnouncement + kAnnouncement,
                 kJoinFailed + "Invalid argument\n"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Filltrio, CreationFailsUnderAnAddressSpaceLimit) {
    const auto launches = under_address_limits(filltrio());
    const auto outcomes = run_all(launches);
    int failures = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        SCOPED_TRACE(std::to_string(launches[i].address_space >> 20) + " MiB");
        if (failed_to_load(o)) {
            continue; // too small to load the program at all
        }
        if (describe(o) == "exit 0") {
            EXPECT_EQ(o.out, kExpected);
            EXPECT_EQ(o.err, "");
            continue;
        }
        EXPECT_EQ(describe(o), "exit 1");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, kCreateFailed + "Resource temporarily unavailable\n");
        ++failures;
    }
    EXPECT_GT(failures, 0) << "no limit made a creation fail";
}

} // namespace
} // namespace trio
