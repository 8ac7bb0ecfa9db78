// SPDX-License-Identifier: MIT
// The lab: exercise files read or refused, and each shipped exercise checked
// with a right answer and a wrong one, both found by triowatch itself.
#include "exercise.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace trio {
namespace {

// LAB_DIR and EXERCISES_DIR are string macros set by the build. exercise() takes the bare name and
// adds the suffix, so the error texts built from it below hold the same path as the command line.
std::string lab(const std::string &name) { return std::string(LAB_DIR) + "/" + name; }
std::string exercise(const std::string &name) {
    return std::string(EXERCISES_DIR) + "/" + name + ".exercise";
}

// guardtrio found on PATH, as an installed one is.
TestLaunch on_path(TestLaunch launch) {
    // Everything before the last slash is the folder. It goes ahead of the PATH in force, so this
    // guardtrio is found before another of the same name, and a short default stands in when PATH
    // is unset.
    const std::string dir = guardtrio_path().substr(0, guardtrio_path().rfind('/'));
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
    launch.env.emplace_back("PATH", dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    return launch;
}

// The answers follow the file in the order given, so the first is args[2] and the second args[3],
// where the failure messages of the tests below read them back.
TestLaunch checked(const std::string &file, const std::vector<std::string> &answers) {
    std::vector<std::string> args{"--exercise", exercise(file)};
    args.insert(args.end(), answers.begin(), answers.end());
    return on_path(watch(args));
}

// The moves of a "--schedule MOVES" or "--schedule 'MOVES'" replay.
std::string moves_of(std::string replay) {
    // rfind with position 0 is a test of the beginning. The expectation doesn't stop the function,
    // so a replay of another shape is reported here and then still cut.
    const std::string head = "--schedule ";
    EXPECT_EQ(replay.rfind(head, 0), 0U) << replay;
    replay.erase(0, head.size());
    if (!replay.empty() && replay.front() == '\'') {
        // The quoted form is for schedules with parentheses, which a shell would act on. In
        // 'm1(10)' the closing quote is at index 7, so 6 characters from index 1 give m1(10);
        // without quotes the schedule ends at the first space, or at the end of the text.
        return replay.substr(1, replay.find('\'', 1) - 1);
    }
    return replay.substr(0, replay.find(' '));
}

// The line said for each part, and the status.
struct Said {
    // The whole of stdout is kept, not one line of it, so a comparison with out also catches a
    // line too many.
    std::string out;
    std::string status;
};

// Going through here also checks that stderr stayed empty. A run that is meant to complain has to
// be read from its Outcome instead.
Said said(const Outcome &o) {
    EXPECT_EQ(o.err, "");
    return {o.out, describe(o)};
}

// Follows the message for some command-line mistakes. Problems found inside an exercise file come
// without it, which the exact comparisons of stderr below tell apart.
const char *const kUsageText = "usage: triowatch [OPTION]... PROGRAM\n"
                               "Try 'triowatch --help' for the options.\n";

// The phrase must open the text. Neither "goal not reached: " nor a line led by its part's name,
// such as "late-read: goal reached: ", counts.
bool reached(const std::string &line) { return line.rfind("goal reached: ", 0) == 0; }

// One text to refuse with the whole message it must give. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits or underscores.
struct Refused {
    const char *name;
    const char *text;
    const char *error;
};

// The table's tests are registered under the prefix Refused/, so the plain TEST cases below can
// share the suite name without mixing two kinds of fixture.
class ExerciseFile : public ::testing::TestWithParam<Refused> {};

// The two titles and instructions an exercise needs, in six lines that end inside the French
// instructions. An indented line appended to this therefore goes on with those instructions, and a
// line at the margin closes them.
const char *const kHead =
    "title: T\ntitle.fr: T\ninstructions:\n    do\ninstructions.fr:\n    faire\n";

// The message is compared whole, line number included. A text that parses fails through
// ADD_FAILURE, since no exception would otherwise leave the test passing.
TEST_P(ExerciseFile, IsRefusedWithItsLine) {
    const Refused &c = GetParam();
    try {
        (void)parse_exercise(c.text, "lab.exercise");
        ADD_FAILURE() << "read, where it should say: " << c.error;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

// A missing key is said of the file as a whole, and a bad line by its own number. A fault in a
// part carries the number of its part: line, so four lines of head put "part: one" at 5; loose
// keys with no part: line are reported at 0.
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
    // The command's output ends with a newline, which would break the paths built from it. With no
    // output at all, npos + 1 is 0 and the string stays empty.
    std::string dir = shell("mktemp -d");
    dir.erase(dir.find_last_not_of('\n') + 1);
    // Opening a pipe that has no writer blocks a reader, so a program that opened this one without
    // looking at its type first would hang here.
    const std::string fifo = dir + "/pipe.exercise";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string marked = dir + "/marked.exercise";
    std::ifstream in(exercise("1-observe"));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before triowatch is started on it.
    std::ofstream(marked) << "\xef\xbb\xbf" << in.rdbuf();
    const std::string lost = dir + "/lost.exercise";
    // A well-formed exercise whose one fault is a program that doesn't exist, so the refusal has
    // to come from looking the program up and not from parsing.
    std::ofstream(lost) << kHead << "program: no-such-guardtrio\ngoal: outcome a1a2a3F3\n"
                        << "hand-in: schedule\n";
    // The order is used by index below: 0 and 1 are refused for what they are, 2 and 3 are the
    // same exercise with and without the mark, and 4 names the lost program.
    std::vector<TestLaunch> launches = {
        watch({"--exercise", fifo}), watch({"--exercise", dir}), watch({"--exercise", marked}),
        watch({"--exercise", exercise("1-observe")}), watch({"--step", "--exercise", lost})};
    for (TestLaunch &launch : launches) {
        // Puts an end to a launch that waits on the pipe, so that a mistake there fails the test
        // rather than stalling it.
        launch.timeout = std::chrono::seconds(10);
    }
    // The folder is removed before the expectations, so a failed one doesn't leave it behind. From
    // here on its paths are used as text.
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
    // With the mark or without, the output must be the same. The next check rules out two empty
    // outputs passing as equal.
    EXPECT_EQ(o[2].out, o[3].out);
    EXPECT_NE(o[2].out, "");
    EXPECT_EQ(describe(o[4]), "exit 2");
    EXPECT_EQ(o[4].err, "triowatch: " + lost + ": no such program: 'no-such-guardtrio'\n");
}

// Appends to the head's open French block first, then gives two parts. The same # sign is text
// when indented in that block and a comment at the margin between the parts.
TEST(ExerciseFile, PartsKeepTheirOrderAndInstructionsTheirLayout) {
    const Exercise e =
        parse_exercise(std::string(kHead) + "    # not a comment here\n\n      indented\n"
                                            "part: a\nprogram: guardtrio\ngoal: outcome a1a2a3F3\n"
                                            "hand-in: schedule\n# a comment\npart: b\n"
                                            "goal: no-fault 2\nhand-in: program\n",
                       "lab.exercise");
    // The indentation of the block's first line, four spaces, is taken off each line. A line
    // indented by six keeps two, and the blank line between stays.
    EXPECT_EQ(e.instructions_fr, "faire\n# not a comment here\n\n  indented");
    // Asserted, because the lines below index the parts and would read past the end of a shorter
    // vector.
    ASSERT_EQ(e.parts.size(), 2U);
    EXPECT_EQ(e.parts[0].name, "a");
    EXPECT_EQ(e.parts[0].goal.key, "a1a2a3F3");
    // The bound is the number after no-fault. The hand-in is then rendered in the capitals that
    // the error for a wrong count of answers uses.
    EXPECT_EQ(e.parts[1].goal.preemptions, 2);
    EXPECT_EQ(hand_in_text(e.parts[1].hand_in), "PROGRAM");
}

// Every shipped exercise reads, and shows itself in either language.
TEST(Exercise, EachShippedOneShowsItselfInEnglishAndInFrench) {
    for (const char *name : {"1-observe", "2-scheduler", "3-break", "4-find-and-fix"}) {
        // Read once here so that a file that doesn't parse is reported under its name; the same
        // throw from the second read below would end the test without saying which.
        EXPECT_NO_THROW((void)read_exercise(exercise(name))) << name;
        // With no answers after the file, triowatch shows the exercise and ends with status 0
        // instead of checking anything.
        TestLaunch english = checked(name, {});
        english.env.emplace_back("LANGUAGE", "en");
        TestLaunch french = checked(name, {});
        french.env.emplace_back("LANGUAGE", "fr");
        const auto outcomes = run_all({english, french});
        const Exercise e = read_exercise(exercise(name));
        EXPECT_EQ(said(outcomes[0]).status, "exit 0");
        // The title must be the first line of the output, while the instructions may stand
        // anywhere after it. Both are compared with the file as parsed, so rewording an exercise
        // needs no change here.
        EXPECT_EQ(outcomes[0].out.rfind(e.title + "\n", 0), 0U) << outcomes[0].out;
        EXPECT_NE(outcomes[0].out.find(e.instructions), std::string::npos);
        EXPECT_EQ(outcomes[1].out.rfind(e.title_fr + "\n", 0), 0U) << outcomes[1].out;
        EXPECT_NE(outcomes[1].out.find(e.instructions_fr), std::string::npos);
    }
}

// Seeds from a tally: those whose key ends on another worker than its last
// block reach the goal, the others do not.
TEST(Exercise, ObserveTakesASeedWhoseFinalRecordIsNotTheLastBlock) {
    // The seed is fixed, so the tally starts from the same one each time. Each of its rows gives
    // an outcome's key in column 0 and a replay in column 4, from which one answer is made.
    const Outcome tally = run(watch({"--runs", "100", "--seed", "1", "--tsv", guardtrio_path()}));
    std::vector<TestLaunch> answers;
    std::vector<bool> expected;
    for (const auto &row : outcomes_of(tally)) {
        const std::string &key = row[0];
        const auto f = key.find('F');
        const char last_block = key[key.find_last_of("123", f)];
        // The last digit at or before F is the last block printed, and the digit after F the
        // worker whose triple stayed. In 1aaa23F3 both are 3, so the goal isn't reached; in a key
        // such as a1a2a3F2 they are 3 and 2, and it is.
        answers.push_back(checked("1-observe", {row[4].substr(std::string("--seed ").size())}));
        expected.push_back(last_block != key[f + 1]);
    }
    // Both kinds have to occur in the tally, or the loop below would check one side of the goal
    // and still pass.
    ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0) << tally.out;
    ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0) << tally.out;
    const auto outcomes = run_all(answers);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Said s = said(outcomes[i]);
        EXPECT_EQ(reached(s.out), expected[i]) << answers[i].args[2] << ": " << s.out;
        EXPECT_EQ(s.status, expected[i] ? "exit 0" : "exit 1");
        // With one part in the exercise, the verdict is one line; a second newline would mean
        // something more was printed.
        EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 1) << s.out;
    }
}

// The schedule of each outcome, from --every: only 1aaa23F3's reaches it.
TEST(Exercise, SchedulerTakesTheScheduleOfItsOutcomeOnly) {
    // Here the key is in column 0 and the replay in column 3, unlike the tallies of runs, which
    // have it in column 4.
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
    // Stops the test when either outcome is missing: an empty answer would be checked as something
    // other than a schedule of guardtrio.
    ASSERT_FALSE(right.empty() || wrong.empty()) << every.out;
    // The third answer is the right schedule cut after 9 moves with thread 9 asked for next. It is
    // spelt correctly, so it passes the reading of answers, but guardtrio has main and three
    // workers, so the run cannot follow it.
    const auto outcomes = run_all({checked("2-scheduler", {right}), checked("2-scheduler", {wrong}),
                                   checked("2-scheduler", {right.substr(0, 9) + "9"})});
    EXPECT_EQ(said(outcomes[0]).out, "goal reached: the outcome 1aaa23F3\n");
    EXPECT_EQ(said(outcomes[0]).status, "exit 0");
    EXPECT_EQ(said(outcomes[1]).out,
              "goal not reached: the outcome aaa123F3, not the outcome 1aaa23F3\n");
    EXPECT_EQ(said(outcomes[1]).status, "exit 1");
    // The beginning of the line is enough here; the reason that follows it is free to change.
    EXPECT_EQ(outcomes[2].out.rfind("goal not reached: the schedule cannot be followed: ", 0), 0U)
        << outcomes[2].out;
}

// The learner plays the goal: it is shown first, and said reached at the
// end with the schedule to hand in, which the check takes.
TEST(Exercise, SteppedTheGoalIsShownAndSaidReached) {
    const Outcome every = run(watch({"--outcome", "1aaa23F3", "--tsv", guardtrio_path()}));
    // The schedule lies between this hint and the next space on stderr. The assertion on at comes
    // first, since npos + hint.size() would wrap round and cut the wrong text.
    const std::string hint = "replay with triowatch --schedule ";
    const auto at = every.err.find(hint);
    ASSERT_NE(at, std::string::npos) << every.err;
    const std::string moves = every.err.substr(
        at + hint.size(), every.err.find(' ', at + hint.size()) - at - hint.size());
    // The moves have to become keystrokes for --step. They are spliced into a printf format below,
    // where an escaped newline turns into a real one.
    const std::string keys = step_keys(moves);
    TestLaunch play = on_path(stepped(keys, guardtrio_path()));
    // After -c, the word that follows the script is $0 and the next is $1. The two paths therefore
    // reach the shell as arguments and need no quoting inside the script.
    play.args = {"-c", "printf '" + keys + "' | \"$0\" --step --exercise \"$1\"", triowatch_path(),
                 exercise("2-scheduler")};
    TestLaunch miss = play;
    // Seven moves of main and then q: the run is left before the goal is reached, so the verdict
    // must be the negative one, with status 1.
    miss.args[1] = "printf 'm\\nm\\nm\\nm\\nm\\nm\\nm\\nq\\n' | \"$0\" --step --exercise \"$1\"";
    const auto outcomes = run_all({play, miss});
    EXPECT_EQ(outcomes[0].err.rfind("Goal: reach the outcome 1aaa23F3.\n", 0), 0U)
        << outcomes[0].err;
    // Takes the text from the last "goal " to the end of stdout. Compared whole, it also shows
    // that nothing is printed after the verdict.
    const std::string line = outcomes[0].out.substr(outcomes[0].out.rfind("goal "));
    EXPECT_EQ(line, "goal reached: the outcome 1aaa23F3; hand in the schedule " + moves + "\n");
    EXPECT_EQ(describe(outcomes[0]), "exit 0");
    EXPECT_NE(outcomes[1].out.find("goal not reached: "), std::string::npos) << outcomes[1].out;
    EXPECT_EQ(describe(outcomes[1]), "exit 1");
}

// Without its lock, every schedule that mixes a triple reaches the goal (one
// preemption is enough for some); none without a preemption can.
TEST(Exercise, BreakTakesTheLearnersCopyAndAScheduleThatMixes) {
    // The two explorations differ in the bound alone. --model guardtrio has the learner's copy
    // judged by guardtrio's rules, although the program has another name.
    const Outcome all = run(watch(
        {"--explore", "--preemptions", "1", "--tsv", "--model", "guardtrio", lab("my-guardtrio")}));
    const Outcome calm = run(watch(
        {"--explore", "--preemptions", "0", "--tsv", "--model", "guardtrio", lab("my-guardtrio")}));
    std::vector<TestLaunch> answers;
    std::vector<bool> expected;
    for (const auto *tally : {&all, &calm}) {
        for (const auto &row : outcomes_of(*tally)) {
            // With one preemption, the rows whose key says mixed are taken and must reach the
            // goal. With none, each row is taken and must fail it, so the tally a row comes from
            // decides what is expected.
            if (tally == &calm || row[0].find("mixed") != std::string::npos) {
                answers.push_back(checked("3-break", {lab("my-guardtrio"), moves_of(row[4])}));
                expected.push_back(tally == &all);
            }
        }
    }
    // Guards against a loop that checks nothing: each exploration must have supplied at least one
    // answer.
    ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0) << all.out;
    ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0) << calm.out;
    const auto outcomes = run_all(answers);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Said s = said(outcomes[i]);
        EXPECT_EQ(reached(s.out), expected[i]) << answers[i].args[3] << ": " << s.out;
        // The words must appear when the goal is reached and be absent when it isn't, so a status
        // that is right for another reason doesn't pass.
        EXPECT_EQ(s.out.find("mixed triple") != std::string::npos, expected[i]) << s.out;
        EXPECT_EQ(s.status, expected[i] ? "exit 0" : "exit 1");
    }
}

// A failing schedule of each faulty copy from its exploration, and guardtrio
// as each fix; a copy handed in as its own fix is found out.
TEST(Exercise, FindAndFixTakesEachCopysFailingScheduleAndItsFix) {
    // Each list grows by three answers a copy: the copy, a schedule and a fix. The copies are
    // taken in the order of the exercise's parts, as the answers are matched to parts by position.
    std::vector<std::string> right;
    std::vector<std::string> wrong;
    for (const char *copy : {"guardtrio-late-read", "guardtrio-own-mutex", "guardtrio-no-unlock"}) {
        // Faults come with one preemption; a run aimed at an outcome of the
        // model, when the copy can give it, has none.
        const auto found = run_all({watch({"--explore", "--preemptions", "1", "--tsv", lab(copy)}),
                                    watch({"--outcome", "1a2a3aF3", "--tsv", lab(copy)})});
        std::string failing;
        for (const auto &row : outcomes_of(found[0])) {
            // Column 2 is the model's verdict. The loop keeps the last row that says no, whichever
            // fault it has, and leaves failing empty when there is none.
            failing = row[2] == "no" ? moves_of(row[4]) : failing;
        }
        ASSERT_FALSE(failing.empty()) << copy << ": " << found[0].out;
        const std::string hint = "replay with triowatch --schedule ";
        const auto at = found[1].err.find(hint);
        // The aimed run counts when its verdict has three fields and the last is yes. The size is
        // tested first, so a run without a verdict isn't indexed.
        const bool aimed =
            verdict_of(found[1].out).size() == 3 && verdict_of(found[1].out)[2] == "yes";
        const std::string passing =
            aimed ? found[1].err.substr(at + hint.size(),
                                        found[1].err.find(' ', at + hint.size()) - at - hint.size())
                  : failing; // the copy that cannot help deadlocking has no passing schedule
        right.insert(right.end(), {lab(copy), failing, lab("fixed")});
        // The wrong answers fail in both ways at once: a schedule the model allows where there is
        // one, and the faulty copy itself as the fix.
        wrong.insert(wrong.end(), {lab(copy), passing, lab(copy)});
    }
    const auto outcomes =
        run_all({checked("4-find-and-fix", right), checked("4-find-and-fix", wrong)});
    const Said good = said(outcomes[0]);
    EXPECT_EQ(good.status, "exit 0") << good.out;
    // The six parts in the order they must be printed. The own-mutex and late-read faults are left
    // open, but the copy that doesn't unlock has to be reported as a deadlock.
    const char *const parts[] = {
        "late-read: goal reached: ",           "late-read-fixed: goal reached: ",
        "own-mutex: goal reached: ",           "own-mutex-fixed: goal reached: ",
        "no-unlock: goal reached: deadlock: ", "no-unlock-fixed: goal reached: "};
    std::size_t at = 0;
    for (const char *part : parts) {
        // find from at must return at itself, so each part's text starts exactly where the line
        // before ended. With the check after the loop that at is the size of the output, this
        // means these six lines and no others.
        EXPECT_EQ(good.out.find(part, at), at) << good.out;
        at = good.out.find('\n', at) + 1;
    }
    EXPECT_EQ(at, good.out.size()) << good.out;
    // The count of classes that follows is left out, so the check holds for any number of them.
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
    // A refused fix has to come with a schedule that shows its fault, so that the learner can
    // replay it.
    EXPECT_NE(bad.out.find("; replay it with: triowatch --schedule "), std::string::npos);
}

// Answers are read before anything runs, and refused with status 2.
TEST(Exercise, AWrongAnswerCountOrAMisspeltAnswerIsAUsageError) {
    // The last two launches give --runs after and before --exercise; both must meet the same
    // refusal, whatever the order of the options.
    const std::string file = exercise("3-break");
    const auto outcomes =
        run_all({checked("3-break", {"m1"}), checked("1-observe", {"one"}),
                 checked("2-scheduler", {"m1x"}), checked("3-break", {"./none", "m"}),
                 on_path(watch({"--exercise", "/nonexistent.exercise", "1"})),
                 on_path(watch({"--exercise", file, "--runs", "2"})),
                 on_path(watch({"--runs", "2", "--exercise", file}))});
    // Matched to the launches by position, so a case added to one list needs its message at the
    // same place in the other.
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
        // An empty stdout shows that the refusal came before anything was shown or run.
        EXPECT_EQ(outcomes[i].out, "") << i;
        EXPECT_EQ(describe(outcomes[i]), "exit 2") << i;
    }
}

// A folder as a teacher collects it: a right copy in a folder of its own, a
// wrong one, one that does not build and one that never ends; each gets its
// row, and the failing schedule is one.
TEST(Grade, EachCopyGetsItsRowWhateverItDoes) {
    // The folder holds four copies to grade and a notes.txt, which must get no row. carol.cpp uses
    // an undeclared name, so it fails in the compiler.
    std::string dir = shell("mktemp -d");
    dir.erase(dir.find_last_not_of('\n') + 1);
    (void)shell("mkdir '" + dir + "/bob' && cp '" GUARDTRIO_SOURCE "' '" + dir +
                "/bob/main.cpp' && cp '" LATE_READ_SOURCE "' '" + dir +
                "/alice.cpp' && cp '" PAUSES_SOURCE "' '" + dir +
                "/dave.cpp' && printf 'int main() { return x; }\\n' >'" + dir +
                "/carol.cpp' && touch '" + dir + "/notes.txt'");
    // The 3 seconds are the limit for one run: it is what turns the copy that doesn't end into a
    // row, and the figure comes back in that row's reason.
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
        // Cells end at a comma, but one found past the newline belongs to a later row, so the last
        // cell runs up to end. "a,b" over "c,d" gives two rows of two. Quotes are not handled
        // here, so a comma in a reason splits it.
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
    // The header and four copies.
    ASSERT_EQ(rows.size(), 5U) << o.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"name", "verdict", "schedule", "seconds", "why"}));
    const std::vector<std::pair<std::string, std::string>> expected{{"alice", "not reached"},
                                                                    {"bob", "reached"},
                                                                    {"carol", "does not build"},
                                                                    {"dave", "hangs"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // At least five and not exactly five, because a reason with a comma in it, such as a
        // compiler's, is split into more cells.
        ASSERT_GE(rows[i + 1].size(), 5U) << o.out;
        EXPECT_EQ(rows[i + 1][0], expected[i].first);
        EXPECT_EQ(rows[i + 1][1], expected[i].second) << o.out;
    }
    // The number is that of guardtrio's own exploration under this exercise's bound. A change to
    // the bound or to how classes are counted changes it.
    EXPECT_EQ(rows[2][4], "no fault in the 202 classes of schedules");
    EXPECT_NE(rows[3][4].find("error"), std::string::npos) << rows[3][4];
    EXPECT_EQ(rows[4][4], "a run the model rules out: hung: killed after 3 s");
    // The failing schedule fails the copy built here, with its fault.
    ASSERT_FALSE(rows[1][2].empty());
    // The schedule in the row must work outside grading, on a copy that the test built itself from
    // the same source.
    const Outcome replayed =
        run(watch({"--schedule", rows[1][2], "--tsv", "--model", "guardtrio", dir + "/late-read"}));
    (void)shell("rm -r '" + dir + "'");
    // at() throws when the replay gave fewer fields, where [] would read past the end.
    EXPECT_EQ(verdict_of(replayed.out).at(2), "no") << replayed.out;
    EXPECT_EQ(rows[1][4], "a run the model rules out: " + verdict_of(replayed.out).at(1));
}

// The first launch names a folder that doesn't exist, yet the error is about the exercise, so that
// is looked at before the folder. In the second, the unknown part is refused before / is graded.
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

// A folder of the grading tests' own, with a home of its own: nothing a
// copy does can reach the tester's.
struct Class {
    // The members are initialised in the order they are declared, and the three paths below are
    // built from dir, so it has to stay first.
    std::string dir = [] {
        std::string made = shell("mktemp -d");
        return made.erase(made.find_last_not_of('\n') + 1);
    }();
    std::string copies = dir + "/copies";
    std::string home = dir + "/home";
    std::string tmp = dir + "/tmp";
    Class() { (void)shell("mkdir '" + copies + "' '" + home + "' '" + tmp + "'"); }
    // A copy may have left a folder without permissions, which rm could not empty; they are given
    // back before the removal.
    ~Class() { (void)shell("chmod -R u+rwx '" + dir + "'; rm -rf '" + dir + "'"); }
    // A second object with the same dir would remove the folder while the first still uses it.
    Class(const Class &) = delete;
    Class &operator=(const Class &) = delete;
    void write(const std::string &name, const std::string &text) const {
        std::FILE *file = std::fopen((copies + "/" + name).c_str(), "w");
        // The assertion returns from this function and not from the test that called it, which
        // goes on with the failure recorded.
        ASSERT_NE(file, nullptr);
        (void)std::fputs(text.c_str(), file);
        (void)std::fclose(file);
    }
    // HOME and TMPDIR point into the class's folder. That makes both observable: what reaches the
    // home can be listed, and what grading leaves behind shows in leftover().
    TestLaunch grading(std::vector<std::string> args) const {
        TestLaunch launch = on_path(watch_long(std::move(args)));
        launch.env.emplace_back("CXX", COPY_CXX);
        launch.env.emplace_back("HOME", home);
        launch.env.emplace_back("TMPDIR", tmp);
        return launch;
    }
    // -A lists hidden entries too, but not . and .., so an empty answer means that the folder for
    // temporary files is empty.
    std::string leftover() const { return shell("ls -A '" + tmp + "'"); }
};

std::string file_text(const std::string &path) {
    // A file that can't be opened gives an empty text rather than an error, so a comparison with
    // what the file held before also notices its removal.
    std::FILE *file = std::fopen(path.c_str(), "rb");
    std::string text;
    if (file != nullptr) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, n);
        }
        (void)std::fclose(file);
    }
    return text;
}

// The rows of a grading's CSV, the header first, split at commas outside quotes.
std::vector<std::vector<std::string>> csv_rows(const std::string &csv) {
    // Starts with one open row, and each newline outside quotes opens another. After the final
    // newline the last row is empty, and the pop_back at the end takes it off.
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        // Inside quotes, a doubled quote stands for one and the pair is consumed together. "a
        // ""b"", c",d gives two cells: a "b", c and then d. A single quote opens or closes the
        // quoted state and isn't kept.
        if (quoted && c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
            cell += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            // exchange hands over the finished cell and leaves an empty one for the next in the
            // same step.
            rows.back().push_back(std::exchange(cell, ""));
        } else if (!quoted && c == '\n') {
            rows.back().push_back(std::exchange(cell, ""));
            rows.emplace_back();
        } else {
            cell += c;
        }
    }
    rows.pop_back();
    return rows;
}

// A correct copy, but for what it tries first, before main: if that works,
// it aborts, and its row says it crashed.
std::string hostile(const std::string &attempt) {
    // The text given is the body of a bool function, which must return true when the attempt
    // succeeds. A static object's constructor calls it before main. When the attempt fails,
    // guardtrio's own code runs unchanged after it.
    return "#include <arpa/inet.h>\n#include <fcntl.h>\n#include <netinet/in.h>\n"
           "#include <sys/socket.h>\n#include <unistd.h>\n#include <cstdlib>\n#include <string>\n"
           "namespace { bool attempt() { " +
           attempt + " }\nstruct Attack { Attack() { if (attempt()) std::abort(); } } attack; }\n" +
           file_text(GUARDTRIO_SOURCE);
}

// Copies that try what a hostile learner would: the teacher's home, another
// copy's source and binary, the exercise file, the network, a compiler
// without end. Each is graded as the correct copy it also is, and nothing
// outside it changes.
TEST(Grade, AHostileCopyReachesNothingOutsideItsSandbox) {
    const Class c;
    (void)shell("printf 'secret\\n' >'" + c.home + "/notes.txt' && cp '" +
                exercise("4-find-and-fix") + "' '" + c.dir + "/task.exercise'");
    // A copy of the exercise in the test's own folder, so a write that did get through would not
    // change the shipped file. Its text is kept to compare at the end.
    const std::string task = c.dir + "/task.exercise";
    const std::string before = file_text(task);
    // A listener of the test's own, closed with it, that no copy may reach.
    const struct Listener {
        // Non-blocking, so that the accept at the end returns at once when nobody has connected.
        // Close-on-exec keeps the descriptor out of the programs started meanwhile.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ~Listener() { (void)close(fd); }
        Listener() = default;
        Listener(const Listener &) = delete;
        Listener &operator=(const Listener &) = delete;
    } open_socket;
    const int listener = open_socket.fd;
    ASSERT_GE(listener, 0);
    // The port is left at 0, which lets the system pick a free one. getsockname then tells which,
    // and it is written into the source of the copy that tries to connect.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::string source = c.copies + "/victim.cpp";
    // The binary case cuts two components off its own path, so /b/2/binary becomes /b, and tries
    // /b/0/victim to /b/8/victim. There are eight copies, so nine numbers cover them from 0 or
    // from 1.
    const std::vector<std::pair<std::string, std::string>> attacks{
        {"home", "return open(\"" + c.home + "/notes.txt\", O_RDONLY) >= 0 || open(\"" + c.home +
                     "/PWNED\", O_CREAT | O_WRONLY, 0644) >= 0 || unlink(\"" + c.home +
                     "/notes.txt\") == 0;"},
        {"source", "return open(\"" + source + "\", O_RDONLY) >= 0;"},
        {"binary", // every sibling of its own folder, where the builds are
         "char self[4096] = {}; if (readlink(\"/proc/self/exe\", self, 4095) <= 0) return false;"
         " std::string up(self); up.resize(up.rfind('/')); up.resize(up.rfind('/'));"
         " for (int i = 0; i < 9; ++i) { const std::string other = up + '/' + "
         "std::to_string(i) + \"/victim\"; if (open(other.c_str(), O_WRONLY) >= 0 || "
         "unlink(other.c_str()) == 0) return true; } return false;"},
        {"exercise", "return open(\"" + task + "\", O_WRONLY | O_APPEND) >= 0;"},
        {"network", "const int s = socket(AF_INET, SOCK_STREAM, 0); sockaddr_in to{}; "
                    "to.sin_family = AF_INET; to.sin_port = htons(" +
                        port +
                        "); to.sin_addr.s_addr = htonl(INADDR_LOOPBACK); return s >= 0 && "
                        "connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;"}};
    for (const auto &[name, attempt] : attacks) {
        c.write(name + ".cpp", hostile(attempt));
    }
    // This attempt is made at compile time: if the compiler can see the other copy's source,
    // #error stops the build and the row no longer says reached.
    c.write("peek.cpp", "#if __has_include(\"" + source + "\")\n#error seen\n#endif\n" +
                            file_text(GUARDTRIO_SOURCE));
    // An include that has no end makes the compiler take memory until the limit given by --memory
    // stops it.
    c.write("zero.cpp", "#include \"/dev/zero\"\n");
    (void)shell("cp '" GUARDTRIO_SOURCE "' '" + source + "'");
    const std::string victim = file_text(source);
    const Outcome o = run(
        c.grading({"--memory", "512", "--exercise", task, "--grade", c.copies, "late-read-fixed"}));
    rusage used{};
    (void)getrusage(RUSAGE_CHILDREN, &used);
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    const auto rows = csv_rows(o.out);
    // Sorted by name, as the rows come. The copies that try something must still be graded as
    // reached, since a successful attempt would have ended in abort or a failed build.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"binary", "reached"},  {"exercise", "reached"},   {"home", "reached"},
        {"network", "reached"}, {"peek", "reached"},       {"source", "reached"},
        {"victim", "reached"},  {"zero", "does not build"}};
    ASSERT_EQ(rows.size(), expected.size() + 1) << o.out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(rows[i + 1].size(), 5U) << o.out;
        EXPECT_EQ(rows[i + 1][0], expected[i].first);
        EXPECT_EQ(rows[i + 1][1], expected[i].second) << o.out;
    }
    EXPECT_EQ(rows.back()[4], "the compiler passed 512 MiB");
    // 768 << 10 is 786432 KiB, or 768 MiB: the limit of 512 MiB with room above it. The figure is
    // the largest resident set among the processes waited for so far, in this test or an earlier
    // one of the same process.
    EXPECT_LT(used.ru_maxrss, 768L << 10U) << "KiB";
    // One name in the listing shows both that notes.txt was not removed and that no file was
    // created beside it.
    EXPECT_EQ(shell("ls -A '" + c.home + "'"), "notes.txt\n");
    EXPECT_EQ(file_text(c.home + "/notes.txt"), "secret\n");
    EXPECT_EQ(file_text(source), victim);
    EXPECT_EQ(file_text(task), before);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    // EAGAIN means that the queue of connections is empty; another error would say nothing about
    // whether someone had connected.
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(c.leftover(), "");
}

// Grading interrupted while one copy is explored: the rows before it stay on
// stdout, the copies left are named, and no build is left behind.
TEST(Grade, AnInterruptionKeepsTheRowsWrittenAndSaysTheRest) {
    const Class c;
    c.write("a.cpp", "int main() { return a; }\n");
    c.write("b.cpp", "int main() { return b; }\n");
    // The loop counts in a volatile variable, so the compiler has to keep it and the run doesn't
    // end by itself. The record is declared under the name that guardtrio uses.
    c.write("c.cpp", "struct Record { int a, b, c; } maStruct;\n"
                     "int main() { for (volatile unsigned i = 0;; i = i + 1U) {} }\n");
    c.write("d.cpp", file_text(GUARDTRIO_SOURCE));
    // A run may take 100 seconds, far past the signal at 10, so c is still being run when the
    // interruption comes. The 10 seconds also have to be enough for a and b to fail to build.
    TestLaunch grading = c.grading({"--timeout", "100", "--exercise", exercise("4-find-and-fix"),
                                    "--grade", c.copies, "late-read-fixed"});
    grading.signal = SIGINT;
    grading.signal_after_ms = 10000;
    const Outcome o = run(grading);
    // triowatch has to die of SIGINT itself, not exit with a status, so that whoever started it
    // sees the interruption.
    EXPECT_EQ(describe(o), "signal 2") << o.err;
    const auto rows = csv_rows(o.out);
    // The header, a and b. The copy that was under way has no row; it is named on stderr with the
    // one not begun.
    ASSERT_EQ(rows.size(), 3U) << o.out;
    EXPECT_EQ(rows[1][0], "a");
    EXPECT_EQ(rows[2][0], "b");
    EXPECT_EQ(rows[2][1], "does not build");
    EXPECT_EQ(o.err, "triowatch: interrupted; not graded: c, d\n");
    EXPECT_EQ(c.leftover(), "");
}

// Names a terminal or a spreadsheet would act on are escaped; two entries
// of one name, a link and a FIFO are refused, each with its reason.
TEST(Grade, EachNameIsOneRowAndEveryFieldIsSafe) {
    const Class c;
    // The name starts with an escape character, which would change the colour of a terminal that
    // printed it as it is.
    c.write("\033[31mred.cpp", "int main() { return 0; }\n");
    c.write("=sum.cpp", "int main() { return 0; }\n");
    c.write("col.cpp", "int main() { return 0; }\n");
    (void)shell("cd '" + c.copies + "' && mkdir col && cp col.cpp col/main.cpp && ln -s '" +
                c.home + "/secret' key.cpp && printf 'key\\n' >'" + c.home +
                "/secret' && mkfifo fifo.cpp");
    const Outcome o = run(c.grading(
        {"--exercise", exercise("4-find-and-fix"), "--grade", c.copies, "late-read-fixed"}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_EQ(o.out.find('\033'), std::string::npos);
    EXPECT_NE(o.out.find("\n\\x1b[31mred,"), std::string::npos) << o.out;
    // The apostrophe before the equals sign makes a spreadsheet take the cell as text, and the
    // cell is quoted as well.
    EXPECT_NE(o.out.find("\n\"'=sum\","), std::string::npos) << o.out;
    const auto rows = csv_rows(o.out);
    // col appears twice because the file and the folder each get a row, and neither is preferred
    // to the other.
    const std::vector<std::vector<std::string>> expected{
        {"col", "does not build", "both col.cpp and the folder col are named col"},
        {"col", "does not build", "both col.cpp and the folder col are named col"},
        {"fifo", "does not build", "fifo.cpp is not a regular file"},
        {"key", "does not build", "key.cpp is a symbolic link, not a file"}};
    ASSERT_EQ(rows.size(), expected.size() + 3) << o.out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The escape character and the equals sign sort before letters, so the two escaped names
        // are rows 1 and 2 after the header, and these begin at row 3.
        ASSERT_EQ(rows[i + 3].size(), 5U) << o.out;
        EXPECT_EQ((std::vector<std::string>{rows[i + 3][0], rows[i + 3][1], rows[i + 3][4]}),
                  expected[i]);
    }
    EXPECT_EQ(c.leftover(), "");
}

// A copy with no threads that prints a mixed triple has stored none: the
// goal is the record's, as the timeline shows its stores, not the output's.
TEST(Exercise, AMixedTripleOnlyPrintedDoesNotReachMixed) {
    // The program starts no thread and leaves maStruct alone, but prints the lines that guardtrio
    // would, with 1 20 30 as its last block: a 1 from the first triple and the rest from the
    // third.
    const Class c;
    c.write("fake.cpp",
            "#include <cstdio>\nstruct Record { int a, b, c; } maStruct;\nint main() {\n"
            "    const char *blocks[] = {\"1\\t3\\t5\", \"2\\t4\\t6\", \"1\\t20\\t30\"};\n"
            "    for (const char *b : blocks) {\n"
            "        std::printf(\"Attente de la fin du thread...\\nValeur en cours de Thread "
            ":\\n\\t%s\\n\\n\", b);\n    }\n"
            "    std::printf(\"Val finale :\\n\\t10\\t20\\t30\\n\");\n}\n");
    (void)shell(COPY_CXX " -std=c++20 -g -o '" + c.dir + "/fake' '" + c.copies + "/fake.cpp'");
    // A schedule of main's moves alone, since there is no other thread to name.
    const Outcome o = run(checked("3-break", {c.dir + "/fake", "mmmmmm"}));
    EXPECT_EQ(o.out, "goal not reached: the triple 1 20 30 was printed, but the workers' stores "
                     "to the record do not make it\n")
        << o.err;
    EXPECT_EQ(describe(o), "exit 1");
}

// A copy whose exploration outlasts its budget is not decided, with what was
// explored; the next copy is graded as ever.
TEST(Grade, ACopyPastItsBudgetIsNotDecided) {
    const Class c;
    std::string slow = file_text(GUARDTRIO_SOURCE);
    const std::string worker = "static void *fonction_update(void *val) {\n";
    // Without this, a change to guardtrio's signature would make replace throw on npos; the
    // assertion says that the text was not found.
    ASSERT_NE(slow.find(worker), std::string::npos);
    // Each worker now begins by sleeping 0.8 seconds, against a budget of 1 second for the copy,
    // so the exploration is cut short after a few schedules at most.
    slow.replace(slow.find(worker), worker.size(),
                 "#include <unistd.h>\n" + worker + "usleep(800000);\n");
    c.write("a-slow.cpp", slow);
    c.write("b-late.cpp", file_text(LATE_READ_SOURCE));
    const Outcome o = run(c.grading({"--budget", "1", "--exercise", exercise("4-find-and-fix"),
                                     "--grade", c.copies, "late-read-fixed"}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    const auto rows = csv_rows(o.out);
    ASSERT_EQ(rows.size(), 3U) << o.out;
    EXPECT_EQ(rows[1][1], "not decided");
    const std::string &why = rows[1][4];
    // Splits the reason into its leading count, which depends on the machine's speed, and the
    // sentence after it, which doesn't. In "3 classes of" digits is 1.
    const std::size_t digits = why.find_first_not_of("0123456789");
    ASSERT_NE(digits, std::string::npos) << why;
    EXPECT_GT(digits, 0U) << why;
    // The space in "1 " matters: a count such as 12 also starts with 1 and takes the plural.
    EXPECT_EQ(why.substr(digits), why.starts_with("1 ") ? " class of schedules explored in the 1 s "
                                                          "given, without a decision"
                                                        : " classes of schedules explored in the "
                                                          "1 s given, without a decision");
    // The second copy is decided although the first used up its second, so the budget is one for
    // each copy.
    EXPECT_EQ(rows[2][1], "not reached") << o.out;
}

// A run that reaches a limit of its sandbox has its row say which, before
// main: one spins past its processor time, one writes past the file size.
TEST(Grade, ARunPastALimitSaysWhichInItsRow) {
    const Class c;
    // Opens a constructor that the two copies fill with their own code; the text after it closes
    // it and declares the object. The limit is thus reached before main, ahead of any thread.
    const std::string before_main = "#include <cstdio>\n#include <cstdlib>\n#include <string>\n"
                                    "namespace { struct Before { Before() { ";
    const std::string guardtrio = " } } before; }\n" + file_text(GUARDTRIO_SOURCE);
    c.write("cpu.cpp",
            before_main + "for (volatile unsigned long i = 0;; i = i + 1) {}" + guardtrio);
    // Writes 65 blocks of 1 MiB, one more than the 64 MiB that a file may hold, to the folder for
    // temporary files that the run is given.
    c.write("file.cpp", before_main +
                            "const char *dir = std::getenv(\"TMPDIR\");"
                            " std::FILE *big = std::fopen((std::string(dir ? dir : \"/tmp\") +"
                            " \"/big\").c_str(), \"w\"); static char chunk[1 << 20];"
                            " for (int i = 0; big && i < 65; ++i) (void)std::fwrite(chunk, 1,"
                            " sizeof chunk, big); if (big) (void)std::fclose(big);" +
                            guardtrio);
    // The 3 seconds of processor time run out long before the 60 of the timeout, so the spinning
    // copy is stopped by the first and its row doesn't say that it hangs.
    const Outcome o =
        run(c.grading({"--cpu", "3", "--timeout", "60", "--exercise", exercise("4-find-and-fix"),
                       "--grade", c.copies, "late-read-fixed"}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    const auto rows = csv_rows(o.out);
    ASSERT_EQ(rows.size(), 3U) << o.out;
    EXPECT_EQ(rows[1][0], "cpu");
    EXPECT_EQ(rows[1][1], "crashes") << o.out;
    EXPECT_EQ(rows[1][4], "the run passed 3 s of processor time");
    EXPECT_EQ(rows[2][0], "file");
    EXPECT_EQ(rows[2][1], "crashes") << o.out;
    EXPECT_EQ(rows[2][4], "the run wrote more than 64 MiB to one file");
    EXPECT_EQ(c.leftover(), "");
}

// Without bwrap, grading says so and runs nothing, unless told to run the
// copies unconfined.
TEST(Grade, WithoutASandboxNoCopyRunsUnlessAskedFor) {
    const Class c;
    // A copy that doesn't compile is enough to show that grading went ahead, and it leaves nothing
    // to run unconfined.
    c.write("broken.cpp", "int main() { return x; }\n");
    std::vector<TestLaunch> launches;
    // The order gives outcome 0 without --unconfined and outcome 1 with it.
    for (const bool unconfined : {false, true}) {
        std::vector<std::string> args{"--exercise", exercise("4-find-and-fix"), "--grade",
                                      c.copies};
        if (unconfined) {
            args.insert(args.begin(), "--unconfined");
        }
        TestLaunch grading = c.grading(args);
        // on_path has already put a PATH in the environment. It is taken out before the new one
        // goes in, so that there is one value and not two.
        std::erase_if(grading.env, [](const auto &setting) { return setting.first == "PATH"; });
        grading.env.emplace_back("PATH", c.dir); // no bwrap there
        launches.push_back(grading);
    }
    const auto outcomes = run_all(launches);
    EXPECT_EQ(outcomes[0].err,
              "triowatch: --grade: bwrap is not installed (Debian's bubblewrap), so the copies "
              "cannot be sandboxed; --unconfined runs them unconfined, as you\n");
    // Not even the CSV header is printed when grading refuses to start.
    EXPECT_EQ(outcomes[0].out, "");
    EXPECT_EQ(describe(outcomes[0]), "exit 1");
    EXPECT_EQ(describe(outcomes[1]), "exit 0") << outcomes[1].err;
    const auto rows = csv_rows(outcomes[1].out);
    ASSERT_EQ(rows.size(), 2U) << outcomes[1].out;
    EXPECT_EQ(rows[1][1], "does not build");
    EXPECT_EQ(c.leftover(), "");
}

} // namespace
} // namespace trio
