// SPDX-License-Identifier: MIT
// The program's own globals watched with no record: C and C++ programs whose
// workers share a counter, an array reached through a pointer, a struct, a
// buffer too large to watch; each store and read said as memory took it,
// by page protection whether the processor's watchpoints fire or not.
#include "run.h"
#include "symbols.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trio {
namespace {

std::string copy(const std::string &name) { return std::string(POINTS_DIR) + "/points_" + name; }

// One access the run must show: by whom (-1 for any worker), a store or a
// read, of which variable as triowatch names it.
struct Expected {
    int who;
    char what;
    std::string name;
};

struct Case {
    const char *name;
    std::vector<Expected> shown;
    std::vector<std::string> unwatched{}; // globals no line names
};

// A store or a read, with the variable named.
struct Seen {
    Event event;
    std::string name;
};

// The variables' accesses of a run of program under the tracer, the way of
// watching set by env.
std::vector<Seen> accesses_of(const std::string &program,
                              std::vector<std::pair<std::string, std::string>> env,
                              std::string &trace) {
    const Found found = find_record(program, "maStruct", "/nonexistent");
    name_globals(found.globals);
    env.emplace_back("TRIO_VARIABLES", variables_value(found));
    const Outcome o = run(make_launch(program, env));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    trace = o.trace;
    std::map<int, long long> places; // variable numbers to link-time addresses
    std::vector<Seen> seen;
    for (const Event &e : read_trace(o.trace)) {
        if (e.what == 'h') {
            places[e.detail] = e.value;
        } else if (e.what == 't' || e.what == 'l') {
            EXPECT_TRUE(places.contains(e.detail)) << "a variable never placed:\n" << o.trace;
            seen.push_back({e, global_name(static_cast<std::uint64_t>(places[e.detail]))});
        }
    }
    return seen;
}

const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> kWays =
    {{"default", {}},
     {"pages", {{"TRIO_WATCH", "pages"}}},
     {"silent watchpoints", {{"TRIO_WATCHPOINTS", "silent"}}}};

class Points : public testing::TestWithParam<Case> {};

// Each access the case names is shown; each read finds what the last store
// left there, the globals starting at 0; nothing of the runtime's is shown.
TEST_P(Points, EachAccessIsShownAsMemoryTookIt) {
    const Case &c = GetParam();
    for (const auto &[way, env] : kWays) {
        std::string trace;
        const std::vector<Seen> seen = accesses_of(copy(c.name), env, trace);
        std::map<std::string, long long> held;
        for (const Seen &s : seen) {
            if (s.event.what == 'l') {
                EXPECT_EQ(s.event.value, held[s.name])
                    << way << ": a read of " << s.name << " found what no store left:\n"
                    << trace;
            } else {
                held[s.name] = s.event.value;
            }
            EXPECT_FALSE(s.name.starts_with("_") || s.name.starts_with("the global") ||
                         s.name.starts_with("completed") || s.name.starts_with("stdout"))
                << way << ": not the program's own: " << s.name << "\n"
                << trace;
            for (const std::string &u : c.unwatched) {
                EXPECT_FALSE(s.name.starts_with(u)) << way << ": watched: " << s.name;
            }
        }
        for (const Expected &x : c.shown) {
            const bool shown = std::any_of(seen.begin(), seen.end(), [&](const Seen &s) {
                return s.event.what == x.what && s.name == x.name &&
                       (x.who < 0 ? s.event.who > 0 : s.event.who == x.who);
            });
            EXPECT_TRUE(shown) << way << ": no " << x.what << " of " << x.name << " by " << x.who
                               << " in:\n"
                               << trace;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Points,
    testing::Values(
        Case{"counter",
             {{1, 'l', "compteur"},
              {1, 't', "compteur"},
              {2, 'l', "compteur"},
              {2, 't', "compteur"},
              {0, 'l', "compteur"}}},
        Case{"array",
             {{-1, 't', "drapeau[0]"},
              {-1, 't', "drapeau[1]"},
              {-1, 'l', "drapeau[0]"},
              {-1, 'l', "drapeau[1]"}}},
        Case{"struct", {{-1, 't', "paire.n"}, {-1, 't', "paire.m"}, {0, 'l', "paire.n"}}},
        Case{"large", {{-1, 't', "compteur"}}, {"tampon"}},
        Case{"atomic", {{-1, 'l', "compteur"}, {-1, 't', "compteur"}}},
        Case{"volatile", {{-1, 'l', "compteur"}, {-1, 't', "compteur"}}},
        Case{"fetch_add", {{-1, 't', "compteur"}, {0, 'l', "compteur"}}},
        Case{"cxx", {{-1, 'l', "compteur"}, {-1, 't', "compteur"}, {-1, 't', "drapeau"}}}),
    [](const auto &p) { return std::string(p.param.name); });

// A program with no model has no record to miss; a global too large to
// watch is said once, by its name and size, however many runs find it.
TEST(Points, WhatIsNotWatchedIsSaidOnce) {
    const auto outcomes = run_all({
        watch({"--model", "guardtrio", "--runs", "3", "--tsv", copy("large")}),
        watch({"--model", "guardtrio", "--tsv", copy("counter")}),
    });
    const std::string said =
        "triowatch: tampon (1 MiB) is too large to watch: its stores and reads are not in the "
        "timeline\n";
    const std::string &err = outcomes[0].err;
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << err;
    EXPECT_EQ(outcomes[1].err.find("too large"), std::string::npos) << outcomes[1].err;
    for (const char *row : {"\tread\tcompteur 0\n", "\tstore\tcompteur 1\n"}) {
        EXPECT_NE(outcomes[1].out.find(row), std::string::npos) << outcomes[1].out;
    }
}

} // namespace
} // namespace trio
