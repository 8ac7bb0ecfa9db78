// SPDX-License-Identifier: MIT
// Copies of guardtrio that start another program before their threads, by
// system, popen, posix_spawn, or fork or vfork and exec: the child runs as
// it would without triowatch (each copy fails if its child did not
// succeed), one left running ends with the run, and the threads are held
// and judged as guardtrio's in every mode, either way of watching.
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trio {
namespace {

std::string copy(const std::string &name) {
    return std::string(CHILDREN_DIR) + "/guardtrio_" + name;
}

class Children : public testing::TestWithParam<const char *> {};

TEST_P(Children, RunAsTheyWouldAndTheThreadsAreJudged) {
    const std::string program = copy(GetParam());
    const auto outcomes = run_all({
        watch({"--seed", "1", "--tsv", program}),
        watch({"--seed", "2", "--watch", "pages", "--tsv", program}),
        watch_long({"--runs", "30", "--seed", "1", "--tsv", program}),
        watch_long({"--explore", "--preemptions", "1", "--tsv", program}),
        watch({program}),
    });
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(describe(o), "exit 0") << o.out << o.err;
        EXPECT_EQ(o.err.find("lost its channel"), std::string::npos) << o.err;
    }
    // The held runs' timelines follow the model's rules, and their verdicts say so.
    (void)check_timeline(outcomes[0].out);
    (void)check_timeline(outcomes[1].out);
    for (std::size_t i = 2; i < 4; ++i) {
        const auto rows = outcomes_of(outcomes[i]);
        ASSERT_FALSE(rows.empty()) << outcomes[i].out << outcomes[i].err;
        for (const auto &row : rows) {
            EXPECT_EQ(row[2], "yes") << row[0] << "\n" << outcomes[i].out;
        }
    }
    EXPECT_NE(unwrapped(outcomes[4].out).find("which triowatch does not follow"), std::string::npos)
        << outcomes[4].out;
}

INSTANTIATE_TEST_SUITE_P(Copies, Children,
                         testing::Values("system", "popen", "spawn", "exec", "vfork"));

} // namespace
} // namespace trio
