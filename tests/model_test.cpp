// SPDX-License-Identifier: MIT
// The model of guardtrio that the program's tests judge outputs by.
#include "events.h"
#include "model.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace trio {
namespace {

// The same set by another road: a worker can print only once it exists, so
// block 2 comes after the first announcement and block 3 after the second;
// the last locker took the lock after the third worker existed, so its block
// comes after the second announcement as well.
std::set<std::string> by_rules() {
    std::set<std::string> keys;
    std::string items = "123aaa";
    std::sort(items.begin(), items.end());
    do {
        const auto after_announcement = [&](char worker, int count) {
            int seen = 0;
            for (char c : items) {
                if (c == worker) {
                    return seen >= count;
                }
                seen += c == 'a' ? 1 : 0;
            }
            return false;
        };
        if (!after_announcement('2', 1) || !after_announcement('3', 2)) {
            continue;
        }
        for (char last : {'1', '2', '3'}) {
            if (after_announcement(last, 2)) {
                keys.insert(items + 'F' + last);
            }
        }
    } while (std::next_permutation(items.begin(), items.end()));
    return keys;
}

TEST(Model, ExplorationAgreesWithTheRules) {
    const auto explored = possible_outcomes();
    EXPECT_EQ(explored, by_rules());
    EXPECT_EQ(explored.size(), 114U);
}

TEST(Model, PrintingInsideTheLockLosesOutcomes) {
    const auto outside = possible_outcomes();
    const auto inside = possible_outcomes({}, true);
    EXPECT_TRUE(std::includes(outside.begin(), outside.end(), inside.begin(), inside.end()));
    EXPECT_LT(inside.size(), outside.size());
    // Inside the lock the final record is always the last block printed.
    for (const auto &key : inside) {
        EXPECT_EQ(key[key.size() - 1], key[key.find_last_of("123", key.size() - 3)]) << key;
    }
}

struct KeyCase {
    const char *key;
    bool possible;
    bool needs_write_outside_lock;
};

class ModelKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ModelKeys, Verdict) {
    const auto &c = GetParam();
    EXPECT_EQ(possible_outcomes().contains(c.key), c.possible) << c.key;
    EXPECT_EQ(!possible_outcomes({}, true).contains(c.key) && c.possible,
              c.needs_write_outside_lock)
        << c.key;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelKeys,
    testing::Values(KeyCase{"a1a2a3F3", true, false}, KeyCase{"1aaa23F3", true, false},
                    KeyCase{"aaa123F1", true, true}, KeyCase{"aaa231F3", true, true},
                    KeyCase{"2aaa13F3", false, false}, // 2 before it exists
                    KeyCase{"a13aa2F2", false, false}, // 3 before it exists
                    KeyCase{"1a2aa3F1", false, false}, // 1 last but printed early
                    KeyCase{"a1a2a3", false, false},   // no final record
                    KeyCase{"a1a2a3F3F3", false, false}, KeyCase{"a1a1a3F3", false, false}),
    [](const auto &p) { return std::string(p.param.key); });

TEST(Model, FailuresCutTheRunShort) {
    EXPECT_EQ(possible_outcomes({Failure::Init}), std::set<std::string>{""});
    EXPECT_EQ(possible_outcomes({Failure::Create, 1}), std::set<std::string>{""});
    EXPECT_EQ(possible_outcomes({Failure::Create, 2}), (std::set<std::string>{"a", "1a", "a1"}));
    for (int row = 1; row <= 3; ++row) {
        for (const auto &key : possible_outcomes({Failure::Join, row})) {
            EXPECT_EQ(std::count(key.begin(), key.end(), 'a'), 3) << key;
            EXPECT_EQ(key.find('F'), std::string::npos) << key;
            // The workers joined before the failing join have printed.
            for (int w = 1; w < row; ++w) {
                EXPECT_NE(key.find(static_cast<char>('0' + w)), std::string::npos) << key;
            }
        }
    }
}

struct ParseCase {
    const char *name;
    std::string out;
    const char *key; // nullptr when the text must be refused
};

class ParseOutput : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseOutput, Key) {
    const auto &c = GetParam();
    std::string why;
    const std::string key = outcome_key(c.out, why);
    if (c.key == nullptr) {
        EXPECT_EQ(key, "");
        EXPECT_FALSE(why.empty());
    } else {
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(why, "");
    }
}

const std::string kA = "Attente de la fin du thread...\n";
const std::string kB = "Valeur en cours de Thread :\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOutput,
    testing::Values(ParseCase{"Whole",
                              kA + kB + "\t1\t3\t5\n\n" + kA + kA + "Val finale :\n\t1\t3\t5\n",
                              "a1aaF1"},
                    ParseCase{"Empty", "", ""},
                    ParseCase{"TornBlock", kA + kB + "\t1\t3\t5\n", nullptr},
                    ParseCase{"HalfLine", kA + kB + "\t1\t3", nullptr},
                    ParseCase{"MixedTriple", kB + "\t1\t4\t30\n\n", nullptr},
                    ParseCase{"AfterFinal", "Val finale :\n\t2\t4\t6\n" + kA, nullptr},
                    ParseCase{"NoTrailingNewline", "Val finale :\n\t2\t4\t6", nullptr},
                    ParseCase{"Garbage", "Attente de la fin du thread..\n", nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

// A trace in the tracer's own lines, from words of a kind and a thread: "L2"
// is worker 2 taking lock 1, "X0" main beginning to exit.
std::string trace(const std::string &words) {
    std::string text;
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        char line[events::kLineSize];
        const char kind = word[0];
        const int lock = kind == events::kLock || kind == events::kUnlock ? 1 : 0;
        text.append(line, static_cast<std::size_t>(
                              events::format(line, {kind, word[1] - '0', lock, false})));
    }
    return text;
}

TEST(LockOrder, ReadsWholeHoldsOnly) {
    std::string why;
    EXPECT_EQ(lock_order(trace("L2 U2 L1 U1 L3 U3"), why), "213");
    EXPECT_EQ(lock_order(trace("L2 L1 U2 U1"), why), "");
    EXPECT_FALSE(why.empty());
    why.clear();
    EXPECT_EQ(lock_order(trace("L2 U2 L1"), why), "");
    EXPECT_FALSE(why.empty());
    why.clear();
    EXPECT_EQ(lock_order(trace("P0 L3 U3 P3 X0"), why), "3");
    EXPECT_EQ(why, "");
}

TEST(LockOrder, WritesAfterTheEndAreNamed) {
    EXPECT_EQ(written_after_end(trace("P0 L1 U1 P1")), "");
    EXPECT_EQ(written_after_end(trace("P0 P1 X0")), "");
    EXPECT_EQ(written_after_end(trace("P0 X0 L1 U1 P1 P3")), "13");
}

} // namespace
} // namespace trio
