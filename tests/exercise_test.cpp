// SPDX-License-Identifier: MIT
// The lab: exercise files read or refused, and each shipped exercise checked
// with a right answer and a wrong one, both found by triowatch itself.
#include "exercise.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trio {
namespace {

std::string lab(const std::string &name) { return std::string(LAB_DIR) + "/" + name; }
std::string exercise(const std::string &name) {
    return std::string(EXERCISES_DIR) + "/" + name + ".exercise";
}

// guardtrio found on PATH, as an installed one is.
TestLaunch on_path(TestLaunch launch) {
    const std::string dir = guardtrio_path().substr(0, guardtrio_path().rfind('/'));
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
    launch.env.emplace_back("PATH", dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    return launch;
}

TestLaunch checked(const std::string &file, const std::vector<std::string> &answers) {
    std::vector<std::string> args{"--exercise", exercise(file)};
    args.insert(args.end(), answers.begin(), answers.end());
    return on_path(watch(args));
}

// The moves of a "--schedule MOVES" or "--schedule 'MOVES'" replay.
std::string moves_of(std::string replay) {
    const std::string head = "--schedule ";
    EXPECT_EQ(replay.rfind(head, 0), 0U) << replay;
    replay.erase(0, head.size());
    if (!replay.empty() && replay.front() == '\'') {
        return replay.substr(1, replay.find('\'', 1) - 1);
    }
    return replay.substr(0, replay.find(' '));
}

// The line said for each part, and the status.
struct Said {
    std::string out;
    std::string status;
};

Said said(const Outcome &o) {
    EXPECT_EQ(o.err, "");
    return {o.out, describe(o)};
}

const char *const kUsageText = "usage: triowatch [OPTION]... PROGRAM\n"
                               "Try 'triowatch --help' for the options.\n";

bool reached(const std::string &line) { return line.rfind("goal reached: ", 0) == 0; }

struct Refused {
    const char *name;
    const char *text;
    const char *error;
};

class ExerciseFile : public ::testing::TestWithParam<Refused> {};

const char *const kHead =
    "title: T\ntitle.fr: T\ninstructions:\n    do\ninstructions.fr:\n    faire\n";

TEST_P(ExerciseFile, IsRefusedWithItsLine) {
    const Refused &c = GetParam();
    try {
        (void)parse_exercise(c.text, "lab.exercise");
        ADD_FAILURE() << "read, where it should say: " << c.error;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refused, ExerciseFile,
    ::testing::Values(
        Refused{"NoFrenchTitle",
                "title: T\ninstructions:\n  a\ninstructions.fr:\n  b\ngoal: race\n",
                "lab.exercise: no title.fr: line"},
        Refused{"NoGoal", kHead, "lab.exercise: no goal: line"},
        Refused{"UnknownKey", "colour: red\n", "lab.exercise:1: unknown key 'colour'"},
        Refused{"NoColon", "goal race\n", "lab.exercise:1: 'goal race' is no 'key: value' line"},
        Refused{"Twice", "title: T\ntitle: U\n", "lab.exercise:2: title: given twice"},
        Refused{"StrayIndent", "  a\n",
                "lab.exercise:1: an indented line, but no instructions above it"},
        Refused{"BadGoal", "goal: win\n",
                "lab.exercise:1: goal: 'win' is not a goal (outcome KEY, final-not-last, mixed, "
                "deadlock, race, fault or no-fault [K])"},
        Refused{"BadBound", "goal: no-fault 10\n",
                "lab.exercise:1: no-fault: '10' is not a number of preemptions from 0 to 9"},
        Refused{"BadHandIn", "hand-in: essay\n",
                "lab.exercise:1: hand-in: 'essay' is not program, seed or schedule"},
        Refused{"SeedAndSchedule", "hand-in: seed schedule\n",
                "lab.exercise:1: hand-in: 'seed schedule' asks for one program and one seed or "
                "schedule"},
        Refused{"RuledOut",
                "title: T\ntitle.fr: T\ninstructions: a\ninstructions.fr: b\n"
                "program: guardtrio\ngoal: outcome 123aaaF1\nhand-in: schedule\n",
                "lab.exercise:0: outcome: guardtrio's model rules out '123aaaF1'"},
        Refused{"NothingToRun",
                "title: T\ntitle.fr: T\ninstructions: a\ninstructions.fr: b\n"
                "part: one\ngoal: race\nhand-in: seed\n",
                "lab.exercise:5: part 'one': no program: line, and no program handed in"},
        Refused{"NoFaultOfOneRun",
                "title: T\ntitle.fr: T\ninstructions: a\ninstructions.fr: b\n"
                "part: one\ngoal: no-fault\nhand-in: program seed\n",
                "lab.exercise:5: part 'one': no-fault is shown by exploring a program: its "
                "hand-in is a program alone"},
        Refused{"KeyOfThePartAbove", "part: one\ntitle: T\n",
                "lab.exercise:2: title: not a key of a part (program, goal, hand-in), or it "
                "belongs above the first part"},
        Refused{"LooseLinesThenParts", "goal: race\npart: one\n",
                "lab.exercise:2: part: the lines above it belong to no part"}),
    [](const auto &param) { return std::string(param.param.name); });

// What triowatch is given as an exercise: a regular file only, never waited
// on, an editor's byte-order mark and all; what is wrong with it is the
// file's, said without the command line's usage.
TEST(ExerciseFile, OnlyARegularFileIsReadAndItsProblemsAreItsOwn) {
    std::string dir = shell("mktemp -d");
    dir.erase(dir.find_last_not_of('\n') + 1);
    const std::string fifo = dir + "/pipe.exercise";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string marked = dir + "/marked.exercise";
    std::ifstream in(exercise("1-observe"));
    std::ofstream(marked) << "\xef\xbb\xbf" << in.rdbuf();
    const std::string lost = dir + "/lost.exercise";
    std::ofstream(lost) << kHead << "program: no-such-guardtrio\ngoal: outcome a1a2a3F3\n"
                        << "hand-in: schedule\n";
    std::vector<TestLaunch> launches = {
        watch({"--exercise", fifo}), watch({"--exercise", dir}), watch({"--exercise", marked}),
        watch({"--exercise", exercise("1-observe")}), watch({"--step", "--exercise", lost})};
    for (TestLaunch &launch : launches) {
        launch.timeout = std::chrono::seconds(10);
    }
    const auto o = run_all(launches);
    (void)shell("rm -rf '" + dir + "'");
    const std::string refused[] = {
        "triowatch: the exercise " + fifo +
            " is not a regular file (a pipe, a socket or a device), not an exercise file\n",
        "triowatch: the exercise " + dir + " is a directory, not an exercise file\n"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(describe(o[i]), "exit 2") << i;
        EXPECT_EQ(o[i].err, refused[i]);
        EXPECT_EQ(o[i].out, "");
    }
    EXPECT_EQ(describe(o[2]), "exit 0") << o[2].err;
    EXPECT_EQ(o[2].out, o[3].out);
    EXPECT_NE(o[2].out, "");
    EXPECT_EQ(describe(o[4]), "exit 2");
    EXPECT_EQ(o[4].err, "triowatch: " + lost + ": no such program: 'no-such-guardtrio'\n");
}

TEST(ExerciseFile, PartsKeepTheirOrderAndInstructionsTheirLayout) {
    const Exercise e =
        parse_exercise(std::string(kHead) + "    # not a comment here\n\n      indented\n"
                                            "part: a\nprogram: guardtrio\ngoal: outcome a1a2a3F3\n"
                                            "hand-in: schedule\n# a comment\npart: b\n"
                                            "goal: no-fault 2\nhand-in: program\n",
                       "lab.exercise");
    EXPECT_EQ(e.instructions_fr, "faire\n# not a comment here\n\n  indented");
    ASSERT_EQ(e.parts.size(), 2U);
    EXPECT_EQ(e.parts[0].name, "a");
    EXPECT_EQ(e.parts[0].goal.key, "a1a2a3F3");
    EXPECT_EQ(e.parts[1].goal.preemptions, 2);
    EXPECT_EQ(hand_in_text(e.parts[1].hand_in), "PROGRAM");
}

// Every shipped exercise reads, and shows itself in either language.
TEST(Exercise, EachShippedOneShowsItselfInEnglishAndInFrench) {
    for (const char *name : {"1-observe", "2-scheduler", "3-break", "4-find-and-fix"}) {
        EXPECT_NO_THROW((void)read_exercise(exercise(name))) << name;
        TestLaunch english = checked(name, {});
        english.env.emplace_back("LANGUAGE", "en");
        TestLaunch french = checked(name, {});
        french.env.emplace_back("LANGUAGE", "fr");
        const auto outcomes = run_all({english, french});
        const Exercise e = read_exercise(exercise(name));
        EXPECT_EQ(said(outcomes[0]).status, "exit 0");
        EXPECT_EQ(outcomes[0].out.rfind(e.title + "\n", 0), 0U) << outcomes[0].out;
        EXPECT_NE(outcomes[0].out.find(e.instructions), std::string::npos);
        EXPECT_EQ(outcomes[1].out.rfind(e.title_fr + "\n", 0), 0U) << outcomes[1].out;
        EXPECT_NE(outcomes[1].out.find(e.instructions_fr), std::string::npos);
    }
}

// Seeds from a tally: those whose key ends on another worker than its last
// block reach the goal, the others do not.
TEST(Exercise, ObserveTakesASeedWhoseFinalRecordIsNotTheLastBlock) {
    const Outcome tally = run(watch({"--runs", "100", "--seed", "1", "--tsv", guardtrio_path()}));
    std::vector<TestLaunch> answers;
    std::vector<bool> expected;
    for (const auto &row : outcomes_of(tally)) {
        const std::string &key = row[0];
        const auto f = key.find('F');
        const char last_block = key[key.find_last_of("123", f)];
        answers.push_back(checked("1-observe", {row[4].substr(std::string("--seed ").size())}));
        expected.push_back(last_block != key[f + 1]);
    }
    ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0) << tally.out;
    ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0) << tally.out;
    const auto outcomes = run_all(answers);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Said s = said(outcomes[i]);
        EXPECT_EQ(reached(s.out), expected[i]) << answers[i].args[2] << ": " << s.out;
        EXPECT_EQ(s.status, expected[i] ? "exit 0" : "exit 1");
        EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 1) << s.out;
    }
}

// The schedule of each outcome, from --every: only 1aaa23F3's reaches it.
TEST(Exercise, SchedulerTakesTheScheduleOfItsOutcomeOnly) {
    const Outcome every = run(watch({"--every", "--tsv", guardtrio_path()}));
    std::string right;
    std::string wrong;
    for (const auto &row : rows_of(every.out)) {
        if (row[0] == "1aaa23F3") {
            right = moves_of(row[3]);
        } else if (row[0] == "aaa123F3") {
            wrong = moves_of(row[3]);
        }
    }
    ASSERT_FALSE(right.empty() || wrong.empty()) << every.out;
    const auto outcomes = run_all({checked("2-scheduler", {right}), checked("2-scheduler", {wrong}),
                                   checked("2-scheduler", {right.substr(0, 9) + "9"})});
    EXPECT_EQ(said(outcomes[0]).out, "goal reached: the outcome 1aaa23F3\n");
    EXPECT_EQ(said(outcomes[0]).status, "exit 0");
    EXPECT_EQ(said(outcomes[1]).out,
              "goal not reached: the outcome aaa123F3, not the outcome 1aaa23F3\n");
    EXPECT_EQ(said(outcomes[1]).status, "exit 1");
    EXPECT_EQ(outcomes[2].out.rfind("goal not reached: the schedule cannot be followed: ", 0), 0U)
        << outcomes[2].out;
}

// The learner plays the goal: it is shown first, and said reached at the
// end with the schedule to hand in, which the check takes.
TEST(Exercise, SteppedTheGoalIsShownAndSaidReached) {
    const Outcome every = run(watch({"--outcome", "1aaa23F3", "--tsv", guardtrio_path()}));
    const std::string hint = "replay with triowatch --schedule ";
    const auto at = every.err.find(hint);
    ASSERT_NE(at, std::string::npos) << every.err;
    const std::string moves = every.err.substr(
        at + hint.size(), every.err.find(' ', at + hint.size()) - at - hint.size());
    const std::string keys = step_keys(moves);
    TestLaunch play = on_path(stepped(keys, guardtrio_path()));
    play.args = {"-c", "printf '" + keys + "' | \"$0\" --step --exercise \"$1\"", triowatch_path(),
                 exercise("2-scheduler")};
    TestLaunch miss = play;
    miss.args[1] = "printf 'm\\nm\\nm\\nm\\nm\\nm\\nm\\nq\\n' | \"$0\" --step --exercise \"$1\"";
    const auto outcomes = run_all({play, miss});
    EXPECT_EQ(outcomes[0].err.rfind("Goal: reach the outcome 1aaa23F3.\n", 0), 0U)
        << outcomes[0].err;
    const std::string line = outcomes[0].out.substr(outcomes[0].out.rfind("goal "));
    EXPECT_EQ(line, "goal reached: the outcome 1aaa23F3; hand in the schedule " + moves + "\n");
    EXPECT_EQ(describe(outcomes[0]), "exit 0");
    EXPECT_NE(outcomes[1].out.find("goal not reached: "), std::string::npos) << outcomes[1].out;
    EXPECT_EQ(describe(outcomes[1]), "exit 1");
}

// Without its lock, every schedule that mixes a triple reaches the goal (one
// preemption is enough for some); none without a preemption can.
TEST(Exercise, BreakTakesTheLearnersCopyAndAScheduleThatMixes) {
    const Outcome all = run(watch(
        {"--explore", "--preemptions", "1", "--tsv", "--model", "guardtrio", lab("my-guardtrio")}));
    const Outcome calm = run(watch(
        {"--explore", "--preemptions", "0", "--tsv", "--model", "guardtrio", lab("my-guardtrio")}));
    std::vector<TestLaunch> answers;
    std::vector<bool> expected;
    for (const auto *tally : {&all, &calm}) {
        for (const auto &row : outcomes_of(*tally)) {
            if (tally == &calm || row[0].find("mixed") != std::string::npos) {
                answers.push_back(checked("3-break", {lab("my-guardtrio"), moves_of(row[4])}));
                expected.push_back(tally == &all);
            }
        }
    }
    ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0) << all.out;
    ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0) << calm.out;
    const auto outcomes = run_all(answers);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Said s = said(outcomes[i]);
        EXPECT_EQ(reached(s.out), expected[i]) << answers[i].args[3] << ": " << s.out;
        EXPECT_EQ(s.out.find("mixed triple") != std::string::npos, expected[i]) << s.out;
        EXPECT_EQ(s.status, expected[i] ? "exit 0" : "exit 1");
    }
}

// A failing schedule of each faulty copy from its exploration, and guardtrio
// as each fix; a copy handed in as its own fix is found out.
TEST(Exercise, FindAndFixTakesEachCopysFailingScheduleAndItsFix) {
    std::vector<std::string> right;
    std::vector<std::string> wrong;
    for (const char *copy : {"guardtrio-late-read", "guardtrio-own-mutex", "guardtrio-no-unlock"}) {
        // Faults come with one preemption; a run aimed at an outcome of the
        // model, when the copy can give it, has none.
        const auto found = run_all({watch({"--explore", "--preemptions", "1", "--tsv", lab(copy)}),
                                    watch({"--outcome", "1a2a3aF3", "--tsv", lab(copy)})});
        std::string failing;
        for (const auto &row : outcomes_of(found[0])) {
            failing = row[2] == "no" ? moves_of(row[4]) : failing;
        }
        ASSERT_FALSE(failing.empty()) << copy << ": " << found[0].out;
        const std::string hint = "replay with triowatch --schedule ";
        const auto at = found[1].err.find(hint);
        const bool aimed =
            verdict_of(found[1].out).size() == 3 && verdict_of(found[1].out)[2] == "yes";
        const std::string passing =
            aimed ? found[1].err.substr(at + hint.size(),
                                        found[1].err.find(' ', at + hint.size()) - at - hint.size())
                  : failing; // the copy that cannot help deadlocking has no passing schedule
        right.insert(right.end(), {lab(copy), failing, lab("fixed")});
        wrong.insert(wrong.end(), {lab(copy), passing, lab(copy)});
    }
    const auto outcomes =
        run_all({checked("4-find-and-fix", right), checked("4-find-and-fix", wrong)});
    const Said good = said(outcomes[0]);
    EXPECT_EQ(good.status, "exit 0") << good.out;
    const char *const parts[] = {
        "late-read: goal reached: ",           "late-read-fixed: goal reached: ",
        "own-mutex: goal reached: ",           "own-mutex-fixed: goal reached: ",
        "no-unlock: goal reached: deadlock: ", "no-unlock-fixed: goal reached: "};
    std::size_t at = 0;
    for (const char *part : parts) {
        EXPECT_EQ(good.out.find(part, at), at) << good.out;
        at = good.out.find('\n', at) + 1;
    }
    EXPECT_EQ(at, good.out.size()) << good.out;
    EXPECT_NE(good.out.find("no fault in the "), std::string::npos);

    const Said bad = said(outcomes[1]);
    EXPECT_EQ(bad.status, "exit 1");
    EXPECT_NE(bad.out.find("late-read: goal not reached: the outcome "), std::string::npos)
        << bad.out;
    EXPECT_NE(bad.out.find(", one the model allows\n"), std::string::npos);
    for (const char *fix : {"late-read-fixed", "own-mutex-fixed", "no-unlock-fixed"}) {
        const std::string line = std::string(fix) + ": goal not reached: ";
        EXPECT_NE(bad.out.find(line), std::string::npos) << bad.out;
    }
    EXPECT_NE(bad.out.find("; replay it with: triowatch --schedule "), std::string::npos);
}

// Answers are read before anything runs, and refused with status 2.
TEST(Exercise, AWrongAnswerCountOrAMisspeltAnswerIsAUsageError) {
    const std::string file = exercise("3-break");
    const auto outcomes =
        run_all({checked("3-break", {"m1"}), checked("1-observe", {"one"}),
                 checked("2-scheduler", {"m1x"}), checked("3-break", {"./none", "m"}),
                 on_path(watch({"--exercise", "/nonexistent.exercise", "1"})),
                 on_path(watch({"--exercise", file, "--runs", "2"})),
                 on_path(watch({"--runs", "2", "--exercise", file}))});
    const std::vector<std::string> errors{
        "triowatch: --exercise: " + file + " asks for PROGRAM SCHEDULE: 1 answer given\n",
        "triowatch: --exercise: 'one' is not a seed, a non-negative integer\n",
        std::string("triowatch: --exercise: 'm1x' is not a schedule: m for main, 1 to 9 for the "
                    "other threads, then (10), (11) and on\n"),
        "triowatch: no such program: './none'\n" + std::string(kUsageText),
        "triowatch: cannot read the exercise /nonexistent.exercise: No such file or directory\n",
        "triowatch: --exercise sets the program and the order: only --step, --grade, --timeout, "
        "--watch, --record and --strict go with it\n" +
            std::string(kUsageText),
        "triowatch: --exercise sets the program and the order: only --step, --grade, --timeout, "
        "--watch, --record and --strict go with it\n" +
            std::string(kUsageText)};
    for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(outcomes[i].err, errors[i]) << i;
        EXPECT_EQ(outcomes[i].out, "") << i;
        EXPECT_EQ(describe(outcomes[i]), "exit 2") << i;
    }
}

// A folder as a teacher collects it: a right copy in a folder of its own, a
// wrong one, one that does not build and one that never ends; each gets its
// row, and the failing schedule is one.
TEST(Grade, EachCopyGetsItsRowWhateverItDoes) {
    std::string dir = shell("mktemp -d");
    dir.erase(dir.find_last_not_of('\n') + 1);
    (void)shell("mkdir '" + dir + "/bob' && cp '" GUARDTRIO_SOURCE "' '" + dir +
                "/bob/main.cpp' && cp '" LATE_READ_SOURCE "' '" + dir +
                "/alice.cpp' && cp '" PAUSES_SOURCE "' '" + dir +
                "/dave.cpp' && printf 'int main() { return x; }\\n' >'" + dir +
                "/carol.cpp' && touch '" + dir + "/notes.txt'");
    TestLaunch grading =
        on_path(watch_long({"--timeout", "3", "--exercise", exercise("4-find-and-fix"), "--grade",
                            dir, "late-read-fixed"}));
    grading.env.emplace_back("CXX", COPY_CXX);
    const Outcome o = run(grading);
    // Built as grading builds it, to replay its schedules on.
    (void)shell(COPY_CXX " -std=c++20 -g -pthread -o '" + dir +
                "/late-read' '" LATE_READ_SOURCE "'");
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_EQ(o.err, "");
    std::vector<std::vector<std::string>> rows;
    for (std::size_t at = 0; at < o.out.size();) {
        const std::size_t end = o.out.find('\n', at);
        std::vector<std::string> row;
        for (std::size_t from = at;;) {
            const std::size_t comma = o.out.find(',', from);
            if (comma == std::string::npos || comma > end) {
                row.push_back(o.out.substr(from, end - from));
                break;
            }
            row.push_back(o.out.substr(from, comma - from));
            from = comma + 1;
        }
        rows.push_back(row);
        at = end + 1;
    }
    ASSERT_EQ(rows.size(), 5U) << o.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"name", "verdict", "schedule", "seconds", "why"}));
    const std::vector<std::pair<std::string, std::string>> expected{{"alice", "not reached"},
                                                                    {"bob", "reached"},
                                                                    {"carol", "does not build"},
                                                                    {"dave", "hangs"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_GE(rows[i + 1].size(), 5U) << o.out;
        EXPECT_EQ(rows[i + 1][0], expected[i].first);
        EXPECT_EQ(rows[i + 1][1], expected[i].second) << o.out;
    }
    EXPECT_EQ(rows[2][4], "no fault in the 202 classes of schedules");
    EXPECT_NE(rows[3][4].find("error"), std::string::npos) << rows[3][4];
    EXPECT_EQ(rows[4][4], "a run the model rules out: hung: killed after 3 s");
    // The failing schedule fails the copy built here, with its fault.
    ASSERT_FALSE(rows[1][2].empty());
    const Outcome replayed =
        run(watch({"--schedule", rows[1][2], "--tsv", "--model", "guardtrio", dir + "/late-read"}));
    (void)shell("rm -r '" + dir + "'");
    EXPECT_EQ(verdict_of(replayed.out).at(2), "no") << replayed.out;
    EXPECT_EQ(rows[1][4], "a run the model rules out: " + verdict_of(replayed.out).at(1));
}

TEST(Grade, AFolderThatCannotBeReadOrAPartThatTakesNoProgramIsSaid) {
    const auto outcomes = run_all(
        {on_path(watch({"--exercise", exercise("1-observe"), "--grade", "/nonexistent"})),
         on_path(watch({"--exercise", exercise("4-find-and-fix"), "--grade", "/", "nopart"})),
         on_path(watch({"--grade", "/"}))});
    EXPECT_EQ(outcomes[0].err, "triowatch: --grade: " + exercise("1-observe") +
                                   " has no part that takes a program\n");
    EXPECT_EQ(outcomes[1].err,
              "triowatch: --grade: " + exercise("4-find-and-fix") + " has no part 'nopart'\n");
    EXPECT_EQ(outcomes[2].err, "triowatch: --grade grades against an exercise: give --exercise "
                               "FILE\n" +
                                   std::string(kUsageText));
    EXPECT_EQ(describe(outcomes[0]), "exit 1");
    EXPECT_EQ(describe(outcomes[2]), "exit 2");
}

} // namespace
} // namespace trio
