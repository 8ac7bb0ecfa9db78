// SPDX-License-Identifier: MIT
// Programs of no lesson's shape, run with no model: each fault any program
// can have is said in a seeded run, a shaken tally and an exploration, with
// the status that grades it and a replay that shows it again; the clean
// ones are status 0 and say only what was checked.
#include "events.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trio {
namespace {

std::string program(const std::string &kind) {
    return std::string(GENERAL_DIR) + "/general_" + kind;
}

// The line of general.cpp that ends with the comment mark.
int marked_line(const std::string &mark) {
    std::ifstream source(GENERAL_SOURCE);
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        if (line.ends_with("// " + mark)) {
            return number;
        }
    }
    ADD_FAILURE() << "no line marked " << mark;
    return 0;
}

struct General {
    const char *kind;
    const char *fault;     // the verdict's words, "" for a clean program
    const char *detail;    // more of the sentence a fault's run says
    bool every_run = true; // the fault shows in every run, not only in some schedules
};

class NoModel : public testing::TestWithParam<General> {};

std::size_t columns_of(const std::string &line) {
    return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// A tally's rows stay within 80 columns, but for a word longer than that,
// such as the program's path in a deep clone, which has a line of its own;
// and its legend explains a clean row only where one is shown.
void expect_tally_fits(const std::string &text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(columns_of(line) <= 80U || line.find(' ') == std::string::npos) << line;
    }
    const bool clean_row = text.find("\n  no fault ") != std::string::npos;
    EXPECT_EQ(unwrapped(text).find("no fault: the run ended with status 0") != std::string::npos,
              clean_row);
    EXPECT_NE(unwrapped(text).find("Each row ends with the options that replay one of its runs."),
              std::string::npos);
}

// The option that replays a row or a run, as triowatch printed it.
std::string replay_of(const std::string &text, const std::string &option) {
    const std::size_t at = text.find(option + " ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + option.size() + 1;
    return text.substr(from, text.find_first_of(" \n", from) - from);
}

TEST_P(NoModel, SaidAndGradedInEveryMode) {
    const General &g = GetParam();
    const std::string path = program(g.kind);
    const std::string fault = g.fault;
    const auto outcomes = run_all({
        watch({"--seed", "1", path}),
        watch_long({"--runs", "10", "--seed", "1", path}),
        watch_long({"--explore", "--preemptions", "1", path}),
    });
    const char *const modes[] = {"seeded run", "tally", "exploration"};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        const std::string said = unwrapped(o.out);
        SCOPED_TRACE(std::string(modes[i]) + "\n" + o.out + o.err);
        ASSERT_TRUE(o.exited);
        if (i > 0) {
            expect_tally_fits(o.out);
        }
        const bool shown = !fault.empty() && said.find(fault) != std::string::npos;
        // Where the fault needs a schedule, only the exploration must find it;
        // a run or a tally that did not meet it is clean, and says so.
        if (fault.empty() || (!g.every_run && i < 2 && !shown)) {
            EXPECT_EQ(o.status, 0);
            EXPECT_NE(said.find(i == 0 ? "No fault: the program ended with status 0, and the run "
                                         "showed no crash, no deadlock, no hang and no data race "
                                         "on the variables triowatch watched."
                                       : "  no fault "),
                      std::string::npos);
            EXPECT_EQ(said.find("Runs with a fault:"), std::string::npos);
            continue;
        }
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(shown);
        EXPECT_EQ(said.find("model"), std::string::npos); // no lesson's model is said
        if (i == 0) {
            EXPECT_NE(said.find("This run shows a fault: " + fault), std::string::npos);
            EXPECT_NE(said.find(g.detail), std::string::npos);
            EXPECT_NE(said.find("Shaken with seed 1; replay it with: triowatch --seed 1 "),
                      std::string::npos);
            // A signal ends the program, not an exit of main's.
            if (const std::size_t by = fault.find("killed by "); by != std::string::npos) {
                EXPECT_EQ(o.out.find("  exit "), std::string::npos);
                EXPECT_NE(said.find("Here the program was killed by " + fault.substr(by + 10) +
                                    ". It did not exit."),
                          std::string::npos);
            }
        } else {
            EXPECT_NE(said.find("Runs with a fault:"), std::string::npos);
        }
    }
    if (fault.empty()) {
        return;
    }
    // The exploration's fault comes again on its schedule.
    const std::string text = outcomes[2].out;
    const std::string schedule =
        replay_of(text.substr(text.find("Runs with a fault:")), "--schedule");
    ASSERT_FALSE(schedule.empty()) << text;
    const Outcome again = run(watch({"--schedule", schedule, path}));
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_NE(unwrapped(again.out).find("This run shows a fault: " + fault), std::string::npos)
        << again.out;
    // No thread's move ends a deadlock: the timeline says the run was
    // stopped, under the rows, and shows no exit in main's column.
    if (fault.starts_with("deadlock")) {
        EXPECT_EQ(again.out.find("  exit "), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("\n\nHere triowatch stopped the run: "), std::string::npos)
            << again.out;
        EXPECT_NE(unwrapped(again.out).find(
                      "Here triowatch stopped the run: every thread left was waiting, and "
                      "none could go on. The program did not exit."),
                  std::string::npos)
            << again.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NoModel,
    testing::Values(
        General{"counter", "a data race on compteur",
                "are ordered by no lock, creation, join, wait, post, barrier or atomic access; "
                "neither held a lock there"},
        General{"counter_locked", "", ""}, General{"aborts", "aborted: killed by SIGABRT", ""},
        General{"asserts", "an assertion failed",
                "Assertion `argc == 2 && \"un argument\"' failed."},
        General{"exits", "ended with status 3", ""},
        General{"crashes", "crashed: killed by SIGSEGV", ""},
        General{"philosophers", "deadlock: ", "", false}, General{"ordered_forks", "", ""},
        General{"peterson_plain", "a data race on drapeau", ""},
        // The same lock on std::atomic: its stores release, its reads acquire.
        General{"peterson_atomic", "", ""}, General{"buffer", "", ""},
        // A consumer woken for the item the other took: two consumers, so
        // some schedule lets the second in between the signal and the wake.
        General{"buffer_if", "an assertion failed",
                "Assertion `plein != 0 && \"un article\"' failed.", false},
        // Both may see it unset, or one may see the other's store: a race on
        // the flag or on the value, whichever the run meets first.
        General{"lazy", "a data race on ", "are ordered by no lock"},
        General{"read_locked_writer", "a data race on compteur",
                "readers share a rwlock without ordering each other"},
        General{"pointer", "", ""},
        General{"heap", "a data race on the block main allocated",
                "of the block main allocated at general.cpp:"}),
    [](const auto &p) { return std::string(p.param.kind); });

// A lock is named as the program's variables are, by its global, one lock
// or several, where no model judges; a lesson's model keeps its own words,
// "lock" for its one mutex; a lock with no global keeps its maker's name.
struct LockCase {
    const char *name;
    std::vector<std::string> command;
    std::vector<std::string> said;     // in the text
    std::vector<std::string> unsaid{}; // nowhere in it
};

class LockNames : public testing::TestWithParam<LockCase> {};

TEST_P(LockNames, AsTheSymbolsGiveThem) {
    const LockCase &n = GetParam();
    const Outcome o = run(watch(n.command));
    // A row as it stands, a sentence however it was wrapped.
    const auto says = [&o](const std::string &words) {
        return o.out.find(words) != std::string::npos ||
               unwrapped(o.out).find(words) != std::string::npos;
    };
    for (const std::string &words : n.said) {
        EXPECT_TRUE(says(words)) << words << "\n" << o.out;
    }
    for (const std::string &words : n.unsaid) {
        EXPECT_FALSE(says(words)) << words << "\n" << o.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LockNames,
    testing::Values(
        LockCase{"one_mutex",
                 {"--seed", "1", program("counter_locked")},
                 {"  lock verrou\n", "  unlock verrou\n"},
                 {"  lock\n"}},
        LockCase{"two_mutexes",
                 {"--schedule", "mm1122", program("philosophers")},
                 {"  lock fourchettes[0]\n", "  lock fourchettes[1]\n",
                  "waits for the lock fourchettes[1] that worker 2 holds"}},
        LockCase{"mutex_and_conditions",
                 {"--seed", "1", program("buffer")},
                 {"wait on cond non_plein, releasing the lock verrou",
                  "woken on cond non_plein, taking the lock verrou"}},
        LockCase{
            "one_rwlock",
            {"--seed", "1", program("read_locked_writer")},
            {"read lock rwlock lecture_ecriture", "worker 1 held rwlock lecture_ecriture to read"}},
        LockCase{
            "guardtrio_model", {"--seed", "1", guardtrio_path()}, {"  lock\n"}, {"lock mutex"}},
        LockCase{"guardtrio_no_model",
                 {"--model", "none", "--seed", "1", guardtrio_path()},
                 {"  lock mutex\n"},
                 {"  lock\n"}},
        LockCase{"members",
                 {"--model", "none", "--seed", "1",
                  std::string(GENERAL_DIR) + "/guardtrio_crossed_members"},
                 {"lock verrous.premier", "lock verrous.second"}},
        LockCase{"made_on_the_heap",
                 {"--model", "none", "--seed", "1", std::string(GENERAL_DIR) + "/pair_heap_locks"},
                 {"lock worker 1 made", "lock worker 2 made"}}),
    [](const auto &p) { return std::string(p.param.name); });

// Moves chosen one by one, with no model: each thread there is has its
// column, the lock is named as in the timeline, and no lesson's record or
// prints are said.
TEST(NoModel, StepsInTheProgramsOwnWords) {
    const Outcome o = run(stepped("m\\nm\\n1\\n1\\nq\\n", program("counter_locked")));
    const std::string two_created = "      main              worker 1          worker 2\n"
                                    "   1  create 1\n"
                                    "   2  create 2\n\n"
                                    "  no lock is held\n"
                                    "  m: cannot move: main waits for worker 1 to end\n"
                                    "  1: start\n";
    EXPECT_NE(o.err.find(two_created), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("  1: take the lock verrou\n"), std::string::npos) << o.err;
    for (const char *lesson : {"the record", "the lock is free", "worker 3", "announce"}) {
        EXPECT_EQ(o.err.find(lesson), std::string::npos) << lesson << "\n" << o.err;
    }
}

// Memory triowatch does not watch, reached by the program: said once, in
// the run's own words, where it happens, and never where it does not; a
// block the C library makes for the program's own call is watched.
struct Unwatched {
    const char *kind;
    char line;             // the kind of the tracer's line that says it, 0 for none
    const char *said;      // the sentence, whole; "" for none
    const char *race = ""; // the race the run shows, "" for a clean run
};

class Unwatching : public testing::TestWithParam<Unwatched> {};

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

constexpr const char *kNotSeen = "so what the threads did there is not in the timeline and a "
                                 "data race there cannot be seen.";

TEST_P(Unwatching, SaidOnceWhereItHappens) {
    const Unwatched &u = GetParam();
    const std::string kind = u.kind;
    const std::string path = kind.starts_with("general_")
                                 ? program(kind.substr(8))
                                 : std::string(GENERAL_DIR) + "/unwatched_" + kind;
    // The tracer alone: the test libraries' own creations hand on their own
    // arguments.
    TestLaunch traced = make_launch(path, {{"TRIO_WATCH", ""}});
    traced.preload = {tracer_path()};
    const auto outcomes =
        run_all({watch({"--seed", "1", path}), traced, watch({"--runs", "2", path})});
    const Outcome &o = outcomes[0];
    const std::string said = unwrapped(o.out);
    SCOPED_TRACE(o.out + o.err + outcomes[1].trace);
    ASSERT_TRUE(o.exited);
    // The tracer says it once, however many times the program does it.
    for (const char line : {events::kOnStack, events::kMapped, events::kLibraryBlock}) {
        EXPECT_EQ(count_of("\n" + outcomes[1].trace, std::string("\n") + line + " "),
                  line == u.line ? 1U : 0U)
            << line;
    }
    const std::string sentence = u.said;
    EXPECT_EQ(count_of(said, kNotSeen), sentence.empty() ? 0U : 1U);
    if (!sentence.empty()) {
        EXPECT_EQ(count_of(said, sentence + " " + kNotSeen), 1U);
    }
    // The stacks are said once: by name where one was handed on, else, in a
    // clean run, as what is never watched.
    // A tally says it once too, of the runs that did it.
    const std::string tallied = unwrapped(outcomes[2].out);
    EXPECT_EQ(count_of(tallied, kNotSeen), sentence.empty() ? 0U : 1U) << tallied;
    if (!sentence.empty()) {
        EXPECT_EQ(count_of(tallied, "In every run, a thread"), 1U) << tallied;
    }
    const bool by_name = sentence.find("stack") != std::string::npos;
    const bool clean = std::string(u.race).empty();
    EXPECT_EQ(count_of(said, "a local variable whose address another thread was given"),
              clean && !by_name ? 1U : 0U);
    const std::string race = u.race;
    EXPECT_EQ(o.status, race.empty() ? 0 : 1);
    if (!race.empty()) {
        EXPECT_NE(said.find("This run shows a fault: " + race), std::string::npos);
    }
}

constexpr const char *kMainsStack = "In this run, main gave worker 1 an address on its own stack: "
                                    "triowatch does not watch threads' stacks,";
constexpr const char *kMainsMapping =
    "In this run, main mapped memory of its own with mmap: triowatch does not watch it,";
constexpr const char *kMainsBlock = "a data race on the block main allocated";

INSTANTIATE_TEST_SUITE_P(
    Programs, Unwatching,
    testing::Values(
        Unwatched{"general_local", events::kOnStack, kMainsStack},
        Unwatched{"c11", events::kOnStack, kMainsStack},
        Unwatched{"other_stack", events::kOnStack,
                  "In this run, worker 1 gave worker 2 an address on the stack of main: triowatch "
                  "does not watch threads' stacks,"},
        // A global array's elements, an integer, null: no stack's.
        Unwatched{"no_stack", 0, "", "a data race on "},
        Unwatched{"general_heap", 0, "", kMainsBlock},
        Unwatched{"mmap", events::kMapped, kMainsMapping},
        Unwatched{"mmap64", events::kMapped, kMainsMapping},
        Unwatched{"memstream", events::kLibraryBlock,
                  "In this run, main opened a stream with open_memstream, whose buffer the C "
                  "library allocates: triowatch does not watch the buffer,"},
        Unwatched{"strdup", 0, "", kMainsBlock}, Unwatched{"strndup", 0, "", kMainsBlock},
        Unwatched{"asprintf", 0, "", kMainsBlock}, Unwatched{"getline", 0, "", kMainsBlock},
        Unwatched{"realpath", 0, "", kMainsBlock}),
    [](const auto &p) { return std::string(p.param.kind); });

// The sentence of a race names both accesses and their threads.
TEST(NoModel, RaceNamesBothAccesses) {
    const Outcome o = run(watch({"--seed", "1", program("counter")}));
    const std::string said = unwrapped(o.out);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // Each access by the line that made it: the increment's, which the copy
    // marks.
    const std::string line = "general.cpp:" + std::to_string(marked_line("the unlocked increment"));
    // The store may come first or second, as the build split the increment.
    const std::vector<std::string> parts = {"'s store to compteur at " + line,
                                            "compteur at " + line + " and worker ", "worker 1's ",
                                            "worker 2's "};
    for (const std::string &part : parts) {
        EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << o.out;
    }
}

// guardtrio judged with no model: its mutex orders every access to the
// record, so no fault; racetrio's record is raced, which is said of it.
TEST(NoModel, LessonsWithModelNone) {
    const auto outcomes = run_all({
        watch({"--model", "none", "--explore", "--preemptions", "1", guardtrio_path()}),
        watch({"--model", "none", "--explore", "--preemptions", "1", racetrio_path()}),
    });
    EXPECT_EQ(outcomes[0].status, 0) << outcomes[0].out << outcomes[0].err;
    EXPECT_NE(outcomes[0].out.find("  no fault "), std::string::npos) << outcomes[0].out;
    EXPECT_EQ(outcomes[1].status, 1) << outcomes[1].out << outcomes[1].err;
    EXPECT_NE(outcomes[1].out.find("a data race on the record"), std::string::npos)
        << outcomes[1].out;
    EXPECT_NE(outcomes[1].out.find("--model none"), std::string::npos) << outcomes[1].out;
}

} // namespace
} // namespace trio
