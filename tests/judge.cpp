#include "judge.h"

#include <gtest/gtest.h>

namespace trio {

std::string expect_complete_run(const Outcome &o, const std::string &label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_EQ(o.err, "");
    std::string why;
    std::string key = outcome_key(o.out, why);
    if (!why.empty() || key.empty()) {
        ADD_FAILURE() << "not a complete run: " << why << "\nstdout:\n" << o.out;
        return "";
    }
    EXPECT_TRUE(possible_outcomes().contains(key)) << "impossible outcome " << key;
    if (o.trace.empty()) {
        return key;
    }
    const std::string order = lock_order(o.trace, why);
    EXPECT_EQ(why, "");
    if (order.size() != 3U) {
        ADD_FAILURE() << "lock order '" << order << "' from trace:\n" << o.trace;
        return key;
    }
    EXPECT_EQ(key.back(), order.back()) << "final record of " << key << ", lock order " << order;
    return key;
}

void expect_cut_short(const Outcome &o, Failure failure) {
    EXPECT_EQ(describe(o), "exit 1") << o.err;
    std::string why;
    const std::string key = outcome_key(o.out, why);
    EXPECT_EQ(why, "") << "stdout:\n" << o.out;
    EXPECT_TRUE(possible_outcomes(failure).contains(key)) << "impossible outcome " << key;
    EXPECT_EQ(written_after_end(o.trace), "") << o.trace;
}

} // namespace trio
