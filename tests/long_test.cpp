// SPDX-License-Identifier: MIT
// Runs longer than triowatch's bounds: a timeline fuller than it keeps and a
// held run past its time are triowatch's limits, not the program's faults,
// and are said as such; a race met before them is the program's.
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>

namespace trio {
namespace {

std::string copy(const std::string &kind) { return std::string(LONG_DIR) + "/long_" + kind; }

const std::string kCut = "The timeline keeps the first 1 MiB of the tracer's lines: the moves "
                         "after those are not in it, and were not checked for a data race.";

// Each run given the time it needs, in any build: its bound here is the
// timeline's.
TEST(Long, ARacingCounterCutByTheTimelineIsStillItsRace) {
    const Outcome o = run(watch({"--timeout", "600", copy("racing")}));
    const std::string said = unwrapped(o.out);
    EXPECT_EQ(said.find("wrote more than"), std::string::npos) << said;
    EXPECT_EQ(o.status, 1) << said;
    EXPECT_NE(said.find("This run shows a fault: a data race on compteur ("), std::string::npos)
        << said;
    EXPECT_NE(said.find(kCut), std::string::npos) << said;
}

TEST(Long, ATimelineFullerThanKeptIsNoFaultOfTheProgram) {
    const auto outcomes =
        run_all({watch({"--timeout", "600", copy("locked")}),
                 watch({"--timeout", "600", "--model", "guardtrio", copy("locked")})});
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(unwrapped(o.out).find("wrote more than"), std::string::npos) << o.out;
    }
    const std::string locked = unwrapped(outcomes[0].out);
    EXPECT_EQ(outcomes[0].status, 0) << locked;
    EXPECT_EQ(locked.rfind("40000 ", 0), 0U) << locked;
    EXPECT_NE(locked.find("No fault: the program ended with status 0"), std::string::npos)
        << locked;
    EXPECT_NE(locked.find(kCut), std::string::npos) << locked;
    // A lesson's model needs the whole run: the cut is its fault, said so.
    const std::string lesson = unwrapped(outcomes[1].out);
    EXPECT_EQ(outcomes[1].status, 1) << lesson;
    EXPECT_NE(lesson.find("made more moves than triowatch keeps ("), std::string::npos) << lesson;
    EXPECT_NE(lesson.find(" bytes of the tracer's lines, of which the timeline keeps the first "
                          "1 MiB)"),
              std::string::npos)
        << lesson;
}

// An exploration whose run was cut while it moved cannot say that every
// class was explored: the moves past the cut are unknown.
TEST(Long, AnExplorationCutByTheTimelineDoesNotSayItIsWhole) {
    const auto outcomes = run_all({watch_long({"--explore", copy("locked")}),
                                   watch_long({"--explore", "--tsv", copy("locked")})});
    const std::string said = unwrapped(outcomes[0].out);
    EXPECT_EQ(said.find("explored: schedules of one class"), std::string::npos) << said;
    // On a loaded machine a run may reach its time before its timeline's end:
    // one cut or more, either way.
    EXPECT_TRUE(said.find("1 run was cut by triowatch's own bounds, the timeline it keeps or the "
                          "time it gives, while the program still moved: what lies past the cut "
                          "was not explored, so not every class of schedules is said to be.") !=
                    std::string::npos ||
                said.find(" runs were cut by triowatch's own bounds") != std::string::npos)
        << said;
    EXPECT_NE(outcomes[1].out.find("\ncut\t"), std::string::npos) << outcomes[1].out;
}

// The endless copy is still moving when its time ends: not said to hang.
TEST(Long, AHeldRunPastItsTimeWhileMovingIsNotHung) {
    const Outcome o = run(watch({"--timeout", "1", copy("endless")}));
    const std::string said = unwrapped(o.out);
    EXPECT_EQ(o.status, 1) << said;
    EXPECT_EQ(said.find("hung:"), std::string::npos) << said;
    EXPECT_NE(said.find("This run shows a fault: still running after 1 s (its threads were still "
                        "making moves and stores when triowatch stopped it: a long loop, slower "
                        "under triowatch than alone, or one that never ends; --timeout gives it "
                        "more time)."),
              std::string::npos)
        << said;
}

} // namespace
} // namespace trio
