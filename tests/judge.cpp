// SPDX-License-Identifier: MIT
#include "judge.h"

#include <gtest/gtest.h>

namespace trio {

namespace {

// Whether the model allows key; for a racing run, its shape.
bool allowed(const std::string &key, Failure failure, bool racing) {
    return racing ? possible_shapes(failure).contains(shape(key))
                  : possible_outcomes(failure).contains(key);
}

} // namespace

std::string expect_complete_run(const Outcome &o, const std::string &label, bool racing) {
    SCOPED_TRACE(label);
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_EQ(o.err, "");
    std::string why;
    std::string key = outcome_key(o.out, why, racing);
    if (!why.empty() || key.empty()) {
        ADD_FAILURE() << "not a complete run: " << why << "\nstdout:\n" << o.out;
        return "";
    }
    EXPECT_TRUE(allowed(key, {}, racing)) << "impossible outcome " << key;
    // Without a trace there is no lock order to compare, and a racing run's final record may mix
    // triples, so no single last locker accounts for it.
    if (o.trace.empty() || racing) {
        return key;
    }
    const std::string order = lock_order(o.trace, why);
    EXPECT_EQ(why, "");
    // Checked before back() is called, which an empty order would make undefined; the key is still
    // returned, since stdout alone settled it.
    if (order.size() != 3U) {
        ADD_FAILURE() << "lock order '" << order << "' from trace:\n" << o.trace;
        return key;
    }
    // Both strings end in a worker's digit: key 1aaa23F3 has worker 3's final record, so an order
    // such as 123 agrees and 132 fails.
    EXPECT_EQ(key.back(), order.back()) << "final record of " << key << ", lock order " << order;
    return key;
}

void expect_cut_short(const Outcome &o, Failure failure, bool racing) {
    EXPECT_EQ(describe(o), "exit 1") << o.err;
    std::string why;
    const std::string key = outcome_key(o.out, why, racing);
    // An empty key is no failure by itself here, unlike in expect_complete_run: the model's set
    // for this failure decides.
    EXPECT_EQ(why, "") << "stdout:\n" << o.out;
    EXPECT_TRUE(allowed(key, failure, racing)) << "impossible outcome " << key;
    EXPECT_EQ(written_after_end(o.trace), "") << o.trace;
}

} // namespace trio
