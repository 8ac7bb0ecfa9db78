// SPDX-License-Identifier: MIT
// The race check on made-up traces: accesses to the record and to the
// program's own variables, plain or atomic, ordered by a lock, by an atomic
// flag's release and acquire, or by nothing; under a lesson's model, where
// the variables are taken as atomics, and with no model, where they are
// plain unless the tracer says otherwise.
#include "race.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trio {
namespace {

constexpr int kData = 1; // a variable, or the record's field v1
constexpr int kFlag = 2; // a variable
constexpr int kLock = 1;

Event access(char what, int who, int detail, bool atomic = false) {
    Event e{what, who, detail};
    e.atomic = atomic;
    return e;
}

Event sized(char what, int who, int detail, unsigned size) {
    Event e{what, who, detail};
    e.size = size;
    return e;
}

// Where the tracer says variable number is: a global linked at linked, or
// a byte of a block.
Event global(int number, long long linked) { return {events::kVariable, 0, number, linked}; }
Event in_block(int number, long long block, long long byte) {
    return {events::kInBlock, 0, number, events::in_block_value(block, byte)};
}

// Worker 1 touches first bytes from the start of a, worker 2 second bytes
// from the start of b: places apart, whose bytes may meet.
std::vector<Event> meeting(Event a, Event b, unsigned first, unsigned second,
                           char later = events::kLoad) {
    return {a, b, sized(events::kSet, 1, a.detail, first), sized(later, 2, b.detail, second)};
}

struct Trace {
    const char *name;
    std::vector<Event> events;
    bool race_under_model; // plain_variables false
    bool race_with_none;   // plain_variables true
};

class Races : public testing::TestWithParam<Trace> {};

TEST_P(Races, FoundWhereNothingOrdersThem) {
    const Trace &t = GetParam();
    EXPECT_EQ(first_race(t.events).has_value(), t.race_under_model);
    EXPECT_EQ(first_race(t.events, true).has_value(), t.race_with_none);
}

// Worker 1 stores the data then sets the flag; worker 2 reads the flag,
// then the data: what orders them is the flag alone.
std::vector<Event> published(char store, char read, bool flag_atomic) {
    return {access(store, 1, kData), access(events::kSet, 1, kFlag, flag_atomic),
            access(events::kLoad, 2, kFlag, flag_atomic), access(read, 2, kData)};
}

INSTANTIATE_TEST_SUITE_P(
    Traces, Races,
    testing::Values(
        Trace{"PlainVariables",
              {access(events::kSet, 1, kData), access(events::kLoad, 2, kData)},
              false,
              true},
        Trace{"AtomicVariables",
              {access(events::kSet, 1, kData, true), access(events::kLoad, 2, kData, true)},
              false,
              false},
        Trace{"AtomicStorePlainRead",
              {access(events::kSet, 1, kData, true), access(events::kLoad, 2, kData)},
              false,
              true},
        Trace{"AtomicRecordFields",
              {access(events::kStore, 1, kData, true), access(events::kStore, 2, kData, true)},
              true,
              false},
        Trace{"PlainRecordFields",
              {access(events::kStore, 1, kData), access(events::kRead, 2, kData)},
              true,
              true},
        Trace{"RecordUnderALock",
              {{events::kLock, 1, kLock},
               access(events::kStore, 1, kData),
               {events::kUnlock, 1, kLock},
               {events::kLock, 2, kLock},
               access(events::kRead, 2, kData),
               {events::kUnlock, 2, kLock}},
              false,
              false},
        Trace{"RecordPublishedByAnAtomicFlag", published(events::kStore, events::kRead, true),
              false, false},
        Trace{"RecordPublishedByAPlainFlag", published(events::kStore, events::kRead, false), false,
              true},
        Trace{"VariablePublishedByAnAtomicFlag", published(events::kSet, events::kLoad, true),
              false, false},
        Trace{"VariablePublishedByAPlainFlag", published(events::kSet, events::kLoad, false), false,
              true},
        Trace{"EightBytesMeetFourAtTheirSecondHalf",
              meeting(global(1, 0x4010), global(2, 0x4014), 8, 4), false, true},
        Trace{"FourMeetEightBeforeThem", meeting(global(2, 0x4014), global(1, 0x4010), 4, 8), false,
              true},
        Trace{"AWideStoreMeetsAnEarlierRead",
              {global(1, 0x4010), global(2, 0x4014), sized(events::kLoad, 2, 2, 4),
               sized(events::kSet, 1, 1, 16)},
              false,
              true},
        Trace{"NeighboursDoNotMeet", meeting(global(1, 0x4010), global(2, 0x4014), 4, 4), false,
              false},
        Trace{"ReadsDoNotRaceReads",
              {global(1, 0x4010), global(2, 0x4014), sized(events::kLoad, 1, 1, 8),
               sized(events::kLoad, 2, 2, 4)},
              false,
              false},
        Trace{"ABlocksBytesMeet", meeting(in_block(1, 1, 0), in_block(2, 1, 4), 8, 4), false, true},
        Trace{"TwoBlocksDoNotMeet", meeting(in_block(1, 1, 0), in_block(2, 2, 4), 8, 4), false,
              false},
        Trace{"AGlobalAndABlockDoNotMeet", meeting(global(1, 4), in_block(2, 1, 4), 8, 4), false,
              false},
        // The flag read before it was set orders nothing.
        Trace{"FlagReadTooEarly",
              {access(events::kLoad, 2, kFlag, true), access(events::kStore, 1, kData),
               access(events::kSet, 1, kFlag, true), access(events::kRead, 2, kData)},
              true,
              true}),
    [](const auto &p) { return std::string(p.param.name); });

// The race names the variable, and both accesses by their threads.
TEST(Races, SaidByBothAccesses) {
    const auto race =
        first_race({access(events::kSet, 1, kData), access(events::kLoad, 2, kData)}, true);
    ASSERT_TRUE(race.has_value());
    EXPECT_EQ(race->first, "worker 1's store to a variable");
    EXPECT_EQ(race->second, "worker 2's read of a variable");
    EXPECT_EQ(race->hint, "neither held a lock there");
    EXPECT_EQ(race->where, "a variable");
}

} // namespace
} // namespace trio
