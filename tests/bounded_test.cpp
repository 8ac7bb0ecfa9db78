// SPDX-License-Identifier: MIT
// The unreduced explorer over a made-up program of independent threads:
// every schedule within the bound exactly once, and the heap it holds not
// growing with the number of schedules run.
#include "explore.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace trio {
namespace {

constexpr int kThreads = 3;

// A run of threads 1 to 3, each with so many moves, that follows the moves
// given and then lets the thread that moved last go on, or the first that
// can: as the scheduler's default does.
Run made_up(int each, const std::string &moves) {
    std::vector<int> left(kThreads + 1, each);
    left[0] = 0;
    Run made;
    made.held = true;
    int last = 1;
    std::size_t at = 0;
    for (;;) {
        std::vector<int> ready;
        for (int who = 1; who <= kThreads; ++who) {
            if (left[static_cast<std::size_t>(who)] > 0) {
                ready.push_back(who);
            }
        }
        if (ready.empty()) {
            return made;
        }
        int chosen = Choice::among(ready, last) ? last : ready.front();
        if (at < moves.size()) {
            chosen = move_who(moves, at);
        }
        if (!Choice::among(ready, chosen)) {
            made.halt = {Halt::BadMove, {}, "not ready"};
            return made;
        }
        made.choices.push_back({ready, chosen, last});
        made.schedule += move_name(chosen);
        --left[static_cast<std::size_t>(chosen)];
        last = chosen;
    }
}

// The schedules of the made-up program with at most bound preemptions
// from here, where left holds each thread's moves still to make: a move
// away from a thread that could go on costs one.
std::size_t schedules_within(std::vector<int> &left, int last, int bound) {
    if (bound < 0) {
        return 0;
    }
    std::size_t count = 0;
    bool moved = false;
    for (int who = 1; who <= kThreads; ++who) {
        int &mine = left[static_cast<std::size_t>(who)];
        if (mine == 0) {
            continue;
        }
        moved = true;
        const bool preempts = who != last && left[static_cast<std::size_t>(last)] > 0;
        --mine;
        count += schedules_within(left, who, preempts ? bound - 1 : bound);
        ++mine;
    }
    return moved ? count : 1;
}

struct Bound {
    int each;
    int preemptions;
};

class Bounded : public testing::TestWithParam<Bound> {};

// What the explorer holds is the runs whose choices are still to branch
// from, which grows with the bound and a run's length: once the first
// tenth of the schedules has run, the heap in use grows no further,
// whatever the number still to come.
TEST_P(Bounded, EachScheduleOnceInAHeapThatDoesNotGrowWithTheRuns) {
    const Bound b = GetParam();
    std::vector<int> left(kThreads + 1, b.each);
    left[0] = 0;
    const std::size_t expected =
        schedules_within(left, 1, b.preemptions < 0 ? INT_MAX : b.preemptions);
    // Each schedule's hash, in room made before: the record of what ran
    // would otherwise be the growth itself.
    std::vector<std::size_t> each;
    each.reserve(expected + 1);
    std::size_t peak_early = 0;
    std::size_t peak = 0;
    std::size_t runs = 0;
    Exploring how;
    how.reduce = false;
    how.preemptions = b.preemptions;
    how.workers = 1;
    how.run = [&b](const std::string &moves, const std::vector<Move> &) {
        return made_up(b.each, moves);
    };
    how.seen = [&](const trio::Run &run) {
        ++runs;
        EXPECT_NE(run.halt.kind, Halt::BadMove) << run.schedule;
        if (each.size() < expected) {
            each.push_back(std::hash<std::string>{}(run.schedule));
        }
        const std::size_t used = mallinfo2().uordblks;
        peak = std::max(peak, used);
        if (runs <= expected / 10) {
            peak_early = peak;
        }
    };
    how.stop = [] { return false; };
    const Explored ran = explore(how);
    EXPECT_EQ(ran.classes, expected);
    EXPECT_EQ(runs, expected);
    EXPECT_TRUE(ran.failed.empty()) << ran.failed;
    std::sort(each.begin(), each.end());
    EXPECT_EQ(std::adjacent_find(each.begin(), each.end()), each.end()) << "a schedule ran twice";
    // A sanitizer's allocator is not glibc's, which tells the heap in use:
    // there the count and the schedules are checked, not the heap. The
    // test's own allocations come and go within the slack.
    constexpr std::size_t kSlack = 128U << 10U;
    if (peak_early > 0) {
        EXPECT_LE(peak, peak_early + kSlack) << "the heap grew from " << peak_early << " to "
                                             << peak << " bytes over " << runs << " schedules";
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, Bounded,
                         testing::Values(Bound{3, -1}, Bound{6, 3}, Bound{20, 2}));

} // namespace
} // namespace trio
