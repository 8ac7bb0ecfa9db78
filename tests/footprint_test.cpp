// SPDX-License-Identifier: MIT
// Which moves depend on each other, on made-up traces: two threads' accesses
// to the program's variables depend where their bytes meet and one stores,
// whichever place each began at.
#include "footprint.h"

#include <gtest/gtest.h>

#include <string>

namespace trio {
namespace {

struct Pair {
    const char *name;
    const char *first;  // worker 1's start, then what it touched
    const char *second; // worker 2's
    bool depend;
};

class Footprints : public testing::TestWithParam<Pair> {};

TEST_P(Footprints, DependWhereBytesMeet) {
    const Pair &p = GetParam();
    const auto moves = moves_of(std::string("S 1 0\n") + p.first + "S 2 0\n" + p.second);
    ASSERT_EQ(moves.size(), 2U);
    EXPECT_EQ(depend(moves[0].touches, moves[1].touches), p.depend);
    EXPECT_EQ(depend(moves[1].touches, moves[0].touches), p.depend);
}

// "h who number linked" says where a variable is; "t" stores to it and "l"
// reads it: value, atomic, pc, then the bytes touched.
INSTANTIATE_TEST_SUITE_P(
    Traces, Footprints,
    testing::Values(
        Pair{"OnePlace", "h 1 1 16400\nt 1 1 7 0 0 4\n", "l 2 1 7 0 0 4\n", true},
        Pair{"EightBytesAndTheirSecondHalf", "h 1 1 16400\nt 1 1 7 0 0 8\n",
             "h 2 2 16404\nl 2 2 0 0 0 4\n", true},
        Pair{"FourBytesAndTheEightBeforeThem", "h 1 1 16404\nt 1 1 7 0 0 4\n",
             "h 2 2 16400\nl 2 2 0 0 0 8\n", true},
        Pair{"Neighbours", "h 1 1 16400\nt 1 1 7 0 0 4\n", "h 2 2 16404\nt 2 2 0 0 0 4\n", false},
        Pair{"TwoReads", "h 1 1 16400\nl 1 1 7 0 0 8\n", "h 2 2 16404\nl 2 2 0 0 0 4\n", false},
        Pair{"SizeNotSaid", "h 1 1 16400\nt 1 1 7 0 0\n", "l 2 1 7 0 0\n", true}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace trio
