// SPDX-License-Identifier: MIT
// The program's own globals watched with no record: C and C++ programs whose
// workers share a counter, an array reached through a pointer, a struct, a
// buffer too large to watch; each store and read said as memory took it,
// by page protection whether the processor's watchpoints fire or not.
#include "events.h"
#include "run.h"
#include "symbols.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace trio {
namespace {

std::string copy(const std::string &name) { return std::string(POINTS_DIR) + "/points_" + name; }

// One access the run must show: by whom (-1 for any worker), a store or a
// read, of which variable as triowatch names it; and whether each such
// access is atomic.
struct Expected {
    int who;
    char what;
    std::string name;
    bool atomic = false;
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
            bool shown = false;
            for (const Seen &s : seen) {
                if (s.event.what == x.what && s.name == x.name &&
                    (x.who < 0 ? s.event.who > 0 : s.event.who == x.who)) {
                    shown = true;
                    EXPECT_EQ(s.event.atomic, x.atomic) << way << ": " << x.what << " of " << x.name
                                                        << " by " << s.event.who << " in:\n"
                                                        << trace;
                }
            }
            EXPECT_TRUE(shown) << way << ": no " << x.what << " of " << x.name << " by " << x.who
                               << " in:\n"
                               << trace;
        }
        // Every access made by the program's own code, which is where it was.
        for (const Seen &s : seen) {
            EXPECT_NE(s.event.pc, 0U) << way << ": no instruction for an access in:\n" << trace;
        }
    }
}

// Workers that race: a sanitizer's build reports them and ends the run.
INSTANTIATE_TEST_SUITE_P(Racing, Points,
                         testing::Values(Case{"counter",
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
                                         Case{"volatile",
                                              {{-1, 'l', "compteur"}, {-1, 't', "compteur"}}}),
                         [](const auto &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Copies, Points,
    testing::Values(Case{"struct",
                         {{-1, 't', "paire.n"}, {-1, 't', "paire.m"}, {0, 'l', "paire.n"}}},
                    Case{"large", {{-1, 't', "drapeau[0]"}, {-1, 't', "drapeau[1]"}}, {"tampon"}}),
    [](const auto &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Atomics, Points,
    testing::Values(
        // Plain moves, atomic by the variable's type; without debug
        // information, plain.
        Case{
            "atomic",
            {{-1, 'l', "compteur", true}, {-1, 't', "compteur", true}, {0, 'l', "compteur", true}}},
        Case{"atomic_bare", {{-1, 'l', "compteur"}, {-1, 't', "compteur"}}},
        // Atomic at the workers' locked add only: main's read after the joins is plain.
        Case{"fetch_add",
             {{-1, 'l', "compteur", true}, {-1, 't', "compteur", true}, {0, 'l', "compteur"}}},
        Case{"cxx",
             {{-1, 'l', "compteur", true},
              {-1, 't', "compteur", true},
              {-1, 't', "drapeau", true},
              {-1, 'l', "drapeau", true}}}),
    [](const auto &p) { return std::string(p.param.name); });

// The workers' atomic add is one instruction, made by both; main's read is
// another.
TEST(Points, AnAtomicIsMarkedAtItsInstructionOnly) {
    std::string trace;
    const std::vector<Seen> seen = accesses_of(copy("fetch_add"), {}, trace);
    std::map<bool, std::set<std::uint64_t>> pcs; // by main's or a worker's
    for (const Seen &s : seen) {
        if (s.name == "compteur") {
            pcs[s.event.who == 0].insert(s.event.pc);
        }
    }
    ASSERT_EQ(pcs[false].size(), 1U) << trace;
    ASSERT_EQ(pcs[true].size(), 1U) << trace;
    EXPECT_NE(*pcs[false].begin(), *pcs[true].begin()) << trace;
}

// How a store or a read was made, on its line and back, and a line of an
// older tracer, without it, read as plain.
TEST(Points, LinesSayHowAnAccessWasMade) {
    struct Text {
        const char *line;
        bool parsed;
        bool atomic = false;
        unsigned long long pc = 0;
    };
    for (const Text &t :
         {Text{"t 1 2 5", true, false, 0}, Text{"W 1 1 -3", true, false, 0},
          Text{"l 2 3 7 1 4198400", true, true, 4198400}, Text{"D 2 1 0 0 16", true, false, 16},
          Text{"t 1 2 5 2 16", false}, Text{"t 1 2 5 1", false}, Text{"t 1 2 5 1 ", false},
          Text{"t 1 2 5 1 1x", false}, Text{"t 1 2 5  1 16", false}, Text{"L 1 2 1 16", false},
          Text{"h 1 2 5 1 16", false}}) {
        events::Line line;
        const std::string text = t.line;
        EXPECT_EQ(events::parse(text.data(), text.size(), line), t.parsed) << text;
        if (t.parsed) {
            EXPECT_EQ(line.atomic, t.atomic) << text;
            EXPECT_EQ(line.pc, t.pc) << text;
            char written[events::kLineSize];
            const int n = events::format(written, line);
            events::Line again;
            ASSERT_TRUE(events::parse(written, static_cast<std::size_t>(n) - 1, again)) << written;
            EXPECT_EQ(
                std::make_tuple(again.kind, again.who, again.arg, again.value, again.atomic,
                                again.pc),
                std::make_tuple(line.kind, line.who, line.arg, line.value, line.atomic, line.pc))
                << written;
        }
    }
    // The longest line fits.
    events::Line longest{events::kSet,
                         events::kMaxThreads - 1,
                         100000,
                         true,
                         static_cast<long long>(1ULL << 63),
                         true,
                         ~0ULL,
                         1U << 20};
    longest.pending = false;
    char written[events::kLineSize];
    EXPECT_LE(events::format(written, longest), static_cast<int>(events::kLineSize));
}

// A store or a read says how many bytes it touched, and any 8 bytes'
// value.
TEST(Points, LinesCarryTheBytesTouchedAndAnyEightBytesValue) {
    struct Sized {
        const char *text;
        bool parsed;
        long long value;
        unsigned size;
    };
    for (const Sized &c :
         {Sized{"t 1 2 -9223372036854775808 0 4198400 8", true, static_cast<long long>(1ULL << 63),
                8},
          Sized{"l 1 2 9223372036854775807 1 0 8", true, 9223372036854775807LL, 8},
          Sized{"t 1 2 9223372036854775808 0 0 8", false, 0, 0}, Sized{"t 1 2 5 0 0", true, 5, 0},
          Sized{"t 1 2 5 0 0 ", false, 0, 0}, Sized{"t 1 2 5 0 0 4 1", false, 0, 0}}) {
        events::Line line;
        EXPECT_EQ(events::parse(c.text, std::string(c.text).size(), line), c.parsed) << c.text;
        if (c.parsed) {
            EXPECT_EQ(line.value, c.value) << c.text;
            EXPECT_EQ(line.size, c.size) << c.text;
            char again[events::kLineSize + 2];
            const int n = events::format(again, line);
            EXPECT_EQ(std::string(again, static_cast<std::size_t>(n)),
                      std::string(c.text) + (c.size == 0 ? " 0\n" : "\n"));
        }
    }
}

// A program with no model has no record to miss; a global too large to
// watch is said once, by its name and size, however many runs find it.
TEST(Points, WhatIsNotWatchedIsSaidOnce) {
    const auto outcomes = run_all({
        watch({"--model", "guardtrio", "--runs", "3", "--tsv", copy("large")}),
        watch({"--model", "guardtrio", "--tsv", copy("struct")}),
        watch({"--model", "guardtrio", "--runs", "3", "--tsv", copy("atomic_bare")}),
        watch({"--model", "guardtrio", "--runs", "3", "--tsv", copy("many")}),
    });
    // Each worker stores every other element: the first place past those
    // numbered is one of them, and said once.
    const std::string past = "triowatch: the program touches more places than the 1024 that "
                             "triowatch numbers: from tableau[";
    const std::string &many = outcomes[3].err;
    EXPECT_NE(many.find(past), std::string::npos) << many;
    EXPECT_EQ(many.find(past), many.rfind(past)) << many;
    EXPECT_NE(many.find("] on, the stores and reads of a place not touched before are not in the "
                        "timeline\n"),
              std::string::npos)
        << many;
    const std::string untyped = "triowatch: " + copy("atomic_bare") +
                                " has no debug information: its variables' types are unknown, so "
                                "only atomic instructions are taken as atomic\n";
    EXPECT_NE(outcomes[2].err.find(untyped), std::string::npos) << outcomes[2].err;
    EXPECT_EQ(outcomes[2].err.find(untyped), outcomes[2].err.rfind(untyped)) << outcomes[2].err;
    const std::string said =
        "triowatch: tampon (1 MiB) is too large to watch: its stores and reads are not in the "
        "timeline\n";
    const std::string &err = outcomes[0].err;
    EXPECT_EQ(err.find("debug information"), std::string::npos) << err;
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << err;
    for (const char *unsaid : {"too large", "debug information", "more places"}) {
        EXPECT_EQ(outcomes[1].err.find(unsaid), std::string::npos) << outcomes[1].err;
    }
    for (const char *row : {"1\tstore\tpaire.n 1\n", "main\tread\tpaire.n 1\n"}) {
        EXPECT_NE(outcomes[1].out.find(row), std::string::npos) << outcomes[1].out;
    }
}

// One instruction stores both members of paire, the other worker reads the
// second alone: two places, whose bytes meet, in a race whichever comes
// first, and two classes to explore. The store shows each member's value,
// and an 8-byte pointer its whole value, read as stored.
TEST(Points, BytesThatMeetRaceWhereverEachAccessBegan) {
    const auto outcomes = run_all({watch({"--model", "none", "--tsv", copy("halves")}),
                                   watch({"--model", "none", "--runs", "20", copy("halves")}),
                                   watch({"--model", "none", copy("halves")}),
                                   watch({"--model", "none", "--explore", copy("halves")})});
    const std::string &rows = outcomes[0].out;
    EXPECT_EQ(outcomes[0].status, 1) << rows << outcomes[0].err;
    EXPECT_NE(rows.find("1\tstore\tpaire.n 1, paire.m 2\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("2\tread\tpaire.m "), std::string::npos) << rows;
    EXPECT_EQ(rows.find("8589934593"), std::string::npos) << rows;
    const std::string stored = "main\tstore\tadresse ";
    const std::size_t at = rows.find(stored);
    ASSERT_NE(at, std::string::npos) << rows;
    const std::size_t from = at + stored.size();
    const std::string pointer = rows.substr(from, rows.find('\n', from) - from);
    EXPECT_GT(std::stoull(pointer), 0xffffffffULL) << rows;
    EXPECT_NE(rows.find("\tread\tadresse " + pointer), std::string::npos) << rows;
    const std::string said = unwrapped(outcomes[1].out);
    EXPECT_EQ(outcomes[1].status, 1) << said;
    const std::size_t row = said.find("a data race on paire.m ");
    ASSERT_NE(row, std::string::npos) << said;
    EXPECT_EQ(said.find_first_not_of(' ', row + 22), said.find("20  100.0%", row)) << said;
    // The store and the read in both orders: two classes, not one.
    const std::string explored = unwrapped(outcomes[3].out);
    EXPECT_NE(explored.find("All 2 classes of schedules explored"), std::string::npos) << explored;
    // In either order, the store named by the member the read meets.
    const std::string one = unwrapped(outcomes[2].out);
    EXPECT_NE(one.find("This run shows a fault: a data race on paire.m (worker "),
              std::string::npos)
        << one;
    for (const char *access :
         {"worker 1's store to paire.m at points.c:", "worker 2's read of paire.m at points.c:"}) {
        EXPECT_NE(one.find(access), std::string::npos) << one;
    }
}

} // namespace
} // namespace trio
