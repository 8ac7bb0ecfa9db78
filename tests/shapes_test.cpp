// SPDX-License-Identifier: MIT
// Copies of another shape than guardtrio's, judged by what memory did: a
// fourth worker, triples of their own, English texts, records of one to five
// fields pass with keys of their own; the same shapes without the lock, or
// with a line or a block printed in two calls, are faults, found in a shaken
// tally and in an exploration.
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace trio {
namespace {

std::string copy(const std::string &name) {
    return std::string(VARIANT_DIR) + "/guardtrio_" + name;
}

struct Shape {
    const char *name;
    int workers;
    bool correct;
    const char *preemptions = "1"; // within a second on a fast machine
    // The fault the exploration must find among others, if one must be.
    const char *found = "";
};

// What a copy without its lock may be ruled out for: another worker between
// its stores, or stores that nothing orders.
const std::set<std::string> kFaults{"another thread reached the record between a worker's stores",
                                    "a data race on the record", "a line printed by two threads",
                                    "a block printed by two threads",
                                    "the final record is not what memory held"};

// A copy's own key by the rules of its shape: an announcement for each
// creation, each worker's print once, the final record some worker's.
std::string broken_key_rule(const std::string &key, int workers) {
    const std::size_t f = key.find('F');
    if (f == std::string::npos || f + 2 != key.size()) {
        return "no final record last";
    }
    const char last = key.back();
    if (last < '1' || last > '0' + workers) {
        return "a final record of no worker";
    }
    const std::string before = key.substr(0, f);
    if (std::count(before.begin(), before.end(), 'a') != workers) {
        return "not one announcement for each creation";
    }
    for (int w = 1; w <= workers; ++w) {
        if (std::count(before.begin(), before.end(), static_cast<char>('0' + w)) != 1) {
            return "worker " + std::to_string(w) + "'s print not there once";
        }
    }
    return "";
}

constexpr const char *kBetween = "another thread reached the record between a worker's stores";

class Shapes : public testing::TestWithParam<Shape> {};

// A correct copy's runs all have keys of its own that keep its shape's
// rules; a wrong one's are faults in memory's words, found shaken and
// explored alike.
TEST_P(Shapes, JudgedByWhatMemoryDid) {
    const Shape &s = GetParam();
    const std::string program = copy(s.name);
    auto outcomes = run_all({
        watch_long({"--runs", "100", "--seed", "1", "--tsv", program}),
        watch_long({"--explore", "--preemptions", s.preemptions, "--tsv", program}),
        watch({"--seed", "1", "--tsv", program}),
    });
    const Outcome once = outcomes.back();
    outcomes.pop_back();
    if (s.correct) {
        const auto verdict = verdict_of(once.out);
        ASSERT_EQ(verdict.size(), 3U) << once.out;
        EXPECT_EQ(verdict[2], "own") << once.out;
        EXPECT_EQ(broken_key_rule(verdict[1], s.workers), "") << once.out;
        EXPECT_EQ(describe(once), "exit 0") << once.out << once.err;
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        const auto rows = outcomes_of(o);
        ASSERT_FALSE(rows.empty()) << o.out << o.err;
        if (i == 1 && *s.found != '\0') {
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                    [&s](const auto &row) { return row[0] == s.found; }))
                << "no '" << s.found << "' in:\n"
                << o.out;
        }
        bool faulted = false;
        for (const auto &row : rows) {
            if (row[2] == "own") {
                EXPECT_EQ(broken_key_rule(row[0], s.workers), "")
                    << "key " << row[0] << " of " << s.name;
            } else {
                EXPECT_EQ(row[2], "no") << "a table outcome of a copy of another shape: " << row[0];
                EXPECT_TRUE(kFaults.contains(row[0])) << "ruled out for " << row[0] << "\n"
                                                      << o.out;
                faulted = true;
            }
        }
        EXPECT_EQ(faulted, !s.correct) << o.out;
        EXPECT_EQ(describe(o), s.correct ? "exit 0" : "exit 1") << o.out << o.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Shapes,
    testing::Values(Shape{"four_workers", 4, true, "0"}, Shape{"own_values", 3, true},
                    Shape{"english", 3, true}, Shape{"four_unlocked", 4, false, "0"},
                    Shape{"english_unlocked", 3, false}, Shape{"english_split", 3, false},
                    Shape{"english_fixed_final", 3, false},
                    // A record of another number of fields than
                    // guardtrio's, or an array of them.
                    Shape{"fields_1", 3, true}, Shape{"fields_2", 3, true},
                    Shape{"fields_4", 3, true}, Shape{"fields_5", 3, true},
                    Shape{"array_5", 3, true},
                    Shape{"fields_1_unlocked", 3, false, "1", "a data race on the record"},
                    Shape{"fields_2_unlocked", 3, false, "1", kBetween},
                    Shape{"fields_4_unlocked", 3, false, "1", kBetween},
                    Shape{"fields_5_unlocked", 3, false, "1", kBetween},
                    Shape{"array_5_unlocked", 3, false, "1", kBetween},
                    Shape{"fields_4_split", 3, false, "1", "a block printed by two threads"}),
    [](const auto &p) { return std::string(p.param.name); });

// A free run's own key is the one its timeline tells: the final record is
// the last locker's stores, and the verdict says so in words.
TEST(Shapes, AFreeRunSaysItsOwnKey) {
    const char *triples[] = {"1 3 5", "2 4 6", "10 20 30", "7 8 9"};
    std::vector<TestLaunch> launches;
    for (int seed = 1; seed <= 8; ++seed) {
        launches.push_back(watch({"--seed", std::to_string(seed), "--tsv", copy("four_workers")}));
    }
    for (const Outcome &o : run_all(launches)) {
        const auto rows = rows_of(o.out);
        std::string key;
        std::string last_locker;
        for (const auto &row : rows) {
            if (row.size() != 3) {
                continue;
            }
            if (row[1] == "announce") {
                key += 'a';
            } else if (row[1] == "lock") {
                last_locker = row[0];
            } else if (row[1] == "print" && row[0] != "main") {
                EXPECT_EQ(row[2], triples[std::stoi(row[0]) - 1]) << o.out;
                key += row[0];
            } else if (row[1] == "final") {
                ASSERT_FALSE(last_locker.empty()) << o.out;
                EXPECT_EQ(row[2], triples[std::stoi(last_locker) - 1]) << o.out;
                key += "F" + last_locker;
            }
        }
        EXPECT_EQ(verdict_of(o.out), (std::vector<std::string>{"outcome", key, "own"})) << o.out;
        EXPECT_EQ(describe(o), "exit 0") << o.out << o.err;
    }
    const Outcome said = run(watch({"--seed", "1", copy("english")}));
    EXPECT_NE(unwrapped(said.out).find(", the copy's own: it has texts of its own, so it is judged "
                                       "by what memory did rather than by guardtrio's 114 "
                                       "outcomes."),
              std::string::npos)
        << said.out;
    EXPECT_EQ(describe(said), "exit 0") << said.err;
}

// The faults in a learner's words, each in the one run that shows it.
TEST(Shapes, FaultsAreNamed) {
    // One worker after another, so the output looks right; the compiler
    // picks which field each stores first.
    const Outcome raced = run(watch({"--outcome", "aaa123F3", copy("english_unlocked")}));
    const std::string said = unwrapped(raced.out);
    EXPECT_NE(raced.out.find("Final value:\n\t10\t20\t30\n"), std::string::npos) << raced.out;
    for (const char *words :
         {"This run shows a fault by memory's rules: a data race on the record (worker 1's store "
          "to v",
          " and worker 2's store to v",
          " are ordered by no lock, creation or join; neither held a lock there). The copy has "
          "texts of its own, so it is judged by what memory did rather than by guardtrio's 114 "
          "outcomes."}) {
        EXPECT_NE(said.find(words), std::string::npos) << "no '" << words << "' in:\n" << said;
    }
    EXPECT_EQ(describe(raced), "exit 1");
    // Worker 1 makes its first store, then worker 2 all of its own.
    const Outcome mixed = run(watch({"--schedule", "mmmmmmmm12", copy("four_unlocked")}));
    for (const char *words : {"This run shows a fault by memory's rules: another thread reached "
                              "the record between a worker's stores (worker 2's store to v",
                              " came between worker 1's stores to v",
                              ": a lock they share keeps a worker's stores together)."}) {
        EXPECT_NE(unwrapped(mixed.out).find(words), std::string::npos)
            << "no '" << words << "' in:\n"
            << mixed.out;
    }
    EXPECT_EQ(describe(mixed), "exit 1");
}

// Aimed at each of guardtrio's outcomes, a copy of another shape reaches
// none of them, and that is no fault of it.
TEST(Shapes, EveryOutcomeAimedAtIsNoFault) {
    const Outcome o = run(watch_long({"--every", copy("four_workers")}));
    EXPECT_NE(o.out.find("\n0 of 114 outcomes produced.\n"), std::string::npos) << o.out;
    EXPECT_NE(unwrapped(o.out).find("The copy has 4 workers where guardtrio has 3 and values of "
                                    "its own, so its runs give outcomes of its own, judged by "
                                    "what memory did, and none of guardtrio's."),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("the run gave: a data race"), std::string::npos) << o.out;
    EXPECT_EQ(describe(o), "exit 0") << o.err;
}

// The step prompt names every thread there is, the fourth worker too.
TEST(Shapes, TheStepPromptListsEveryWorker) {
    const Outcome o =
        run(stepped("m\\nm\\nm\\nm\\nm\\nm\\nm\\nm\\n4\\nq\\n", copy("four_workers")));
    EXPECT_NE(o.err.find("  4: take the lock\nWho moves? (m, 1, 2, 3, 4; q quits) "),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("Who moves? (m; q quits) "), std::string::npos) << o.err;
}

// The record's fields are read from its type where the program has one: a
// record of sixteen bytes with a short field is not four 4-byte ones.
TEST(Shapes, ARecordOfOtherFieldsIsNotWatched) {
    const std::string program = copy("short_field");
    const Outcome o = run(watch({"--seed", "1", "--tsv", program}));
    EXPECT_NE(o.err.find("triowatch: maStruct in " + program +
                         " is not a record of 4-byte fields: its type holds a field of another "
                         "size, or padding: the timeline shows its stores and reads as a "
                         "variable's, not as the record's\n"),
              std::string::npos)
        << o.err;
    // Named as the variable it is, by its members, and never as the record's fields.
    EXPECT_EQ(o.out.find("\tstore\tv"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\tstore\tmaStruct.v1 "), std::string::npos) << o.out;
}

// The report to hand in steps through every field of the record: the last
// move shows the final record's five numbers.
TEST(Shapes, TheReportShowsEveryField) {
    std::string dir = shell("mktemp -d");
    dir.erase(dir.find_last_not_of('\n') + 1);
    const std::string page = dir + "/run.html";
    const Outcome o = run(watch({"--schedule", "mmmmmm", "--html", page, copy("array_5")}));
    const std::string html = shell("cat '" + page + "'");
    (void)shell("rm -rf '" + dir + "'");
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_NE(html.find(" v4 <output id=\"v4\"></output> v5 <output id=\"v5\"></output></p>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("\"record\":[31,32,33,34,35]}]"), std::string::npos) << html;
}

// A fault is the program's in every mode or in none: a block printed in two
// calls inside the lock comes out whole in every aimed run, and --every
// lets main's announcement in between the calls to show it, with a
// schedule that replays it; a copy that prints in one call inside the lock
// passes every mode.
struct Graded {
    const char *name;
    const char *status;
    const char *fault; // the fault each mode finds, "" for none
};

class OneGrade : public testing::TestWithParam<Graded> {};

TEST_P(OneGrade, InEveryMode) {
    const Graded &g = GetParam();
    const std::string program = copy(g.name);
    const auto outcomes = run_all({watch_long({"--every", "--tsv", program}),
                                   watch_long({"--explore", "--tsv", program}),
                                   watch_long({"--runs", "100", "--seed", "1", "--tsv", program})});
    std::string replay;
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(describe(o), g.status) << o.out << o.err;
        const bool every = &o == &outcomes.front();
        // --every's rows: the outcome aimed at, produced, what the run gave
        // and its replay.
        const auto rows = every ? rows_of(o.out) : outcomes_of(o);
        const auto faulted = std::find_if(rows.begin(), rows.end(), [&](const auto &row) {
            return row.size() > 2 && row[every ? 2 : 0] == g.fault;
        });
        EXPECT_EQ(faulted != rows.end(), *g.fault != '\0') << o.out;
        if (every && faulted != rows.end()) {
            replay = faulted->back();
        }
    }
    if (*g.fault == '\0') {
        return;
    }
    ASSERT_TRUE(replay.starts_with("--schedule ")) << replay;
    const Outcome replayed = run(watch({"--schedule", replay.substr(11), "--tsv", program}));
    EXPECT_EQ(verdict_of(replayed.out), (std::vector<std::string>{"outcome", g.fault, "no"}))
        << replayed.out;
    EXPECT_EQ(describe(replayed), "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Copies, OneGrade,
                         testing::Values(Graded{"locked_two_printf", "exit 1",
                                                "a block printed in several calls, between which "
                                                "another thread's print can come and tear it"},
                                         Graded{"locked_write", "exit 0", ""}),
                         [](const auto &p) { return std::string(p.param.name); });

// filltrio needs no lock only while each field has one writer: a copy whose
// second worker reads the first's field races it, though it prints 1 3 5.
TEST(Shapes, AFilltrioCopyThatReadsAnotherFieldRaces) {
    const std::string program = std::string(VARIANT_DIR) + "/filltrio_reads_v1";
    const auto outcomes = run_all({watch_long({"--runs", "50", "--seed", "1", "--tsv", program}),
                                   watch_long({"--explore", "--tsv", program}),
                                   watch({"--schedule", "mmm2", program})});
    for (std::size_t i = 0; i < 2; ++i) {
        const Outcome &o = outcomes[i];
        bool raced = false;
        for (const auto &row : outcomes_of(o)) {
            raced = raced || row[0] == "a data race on the record";
            EXPECT_TRUE(row[0] == "aaaF" || row[0] == "a data race on the record") << o.out;
        }
        EXPECT_TRUE(raced) << o.out;
        EXPECT_EQ(describe(o), "exit 1") << o.out << o.err;
    }
    // Worker 2 reads v1 before worker 1 has stored it.
    const Outcome &read_first = outcomes[2];
    EXPECT_NE(read_first.out.find("Attente de la fin du thread...\n"), std::string::npos);
    EXPECT_NE(without_places(unwrapped(read_first.out))
                  .find("filltrio could not produce this run: a data race on the record (worker "
                        "2's read of v1 and worker 1's store to v1 are ordered by no lock, "
                        "creation or join; neither held a lock there)."),
              std::string::npos)
        << read_first.out;
    EXPECT_EQ(describe(read_first), "exit 1");
}

} // namespace
} // namespace trio
