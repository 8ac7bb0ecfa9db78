// SPDX-License-Identifier: MIT
// triowatch from outside: its timelines agree with the model, a seed
// replays, a tally adds up and matches its runs, modified copies get what the
// model says of them, and every bad input and fault is handled.
#include "model.h"
#include "run.h"
#include "testkit.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trio {
namespace {

// The moves of a replay hint on stderr: "schedule m1..: replay with ...".
std::string schedule_in(const std::string &err) {
    const std::string head = "schedule ";
    if (!err.starts_with(head)) {
        ADD_FAILURE() << "no schedule in: " << err;
        return "";
    }
    return err.substr(head.size(), err.find(':') - head.size());
}

TEST(Triowatch, TimelinesAgreeWithTheModel) {
    std::vector<TestLaunch> launches;
    launches.reserve(40);
    for (int i = 0; i < 40; ++i) {
        launches.push_back(i % 2 == 0
                               ? watch({"--tsv", guardtrio_path()})
                               : watch({"--tsv", "--seed", std::to_string(i), guardtrio_path()}));
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(describe(o), "exit 0") << o.err;
        const std::string key = check_timeline(o.out);
        EXPECT_TRUE(possible_outcomes().contains(key)) << key << "\n" << o.out;
        if (i % 2 == 1) {
            EXPECT_EQ(o.err, "seed " + std::to_string(i) + ": replay with triowatch --seed " +
                                 std::to_string(i) + " --tsv " + shell_word(guardtrio_path()) +
                                 "\n");
        } else {
            const std::string moves = schedule_in(o.err);
            std::string expected = "schedule " + moves;
            expected += ": replay with triowatch --schedule " + moves;
            expected += " --tsv " + shell_word(guardtrio_path()) + "\n";
            EXPECT_EQ(o.err, expected);
        }
    }
}

// The program's own output comes first, as it came; then the timeline, whose
// blocks come in the same order, and a word on what the run shows.
TEST(Triowatch, OneRunShowsTheOutputThenItsTimeline) {
    for (const char *seed : {"", "3"}) {
        std::vector<std::string> args = {guardtrio_path()};
        if (*seed != '\0') {
            args.insert(args.begin(), {"--seed", seed});
        }
        const Outcome o = run(watch(args));
        SCOPED_TRACE(seed);
        EXPECT_EQ(describe(o), "exit 0") << o.err;
        const auto cut = o.out.find("\nTimeline");
        ASSERT_NE(cut, std::string::npos) << o.out;
        std::string why;
        const std::string key = outcome_key(o.out.substr(0, cut), why);
        EXPECT_TRUE(possible_outcomes().contains(key)) << why << o.out;
        std::string written; // the workers whose write rows come, in order
        std::istringstream lines(o.out.substr(cut));
        for (std::string line; std::getline(lines, line);) {
            const bool numbered = line.size() > 6 && line[3] >= '0' && line[3] <= '9';
            if (const auto at = line.find("print "); numbered && at != std::string::npos) {
                written += static_cast<char>('0' + (at - 6) / 18);
            }
        }
        std::string blocks;
        for (const char c : key.substr(0, key.find('F'))) {
            blocks += c == 'a' ? "" : std::string(1, c);
        }
        EXPECT_EQ(written, blocks) << o.out;
        const std::string final_triple = kTripleTexts[key.back() - '1'];
        EXPECT_NE(o.out.find("The final record is " + final_triple), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("replay it with: triowatch --seed 3 ") != std::string::npos,
                  *seed != '\0');
    }
}

TEST(Triowatch, ASeedReplaysTheSameRows) {
    std::vector<TestLaunch> launches;
    for (int seed = 1; seed <= 6; ++seed) {
        for (int i = 0; i < 3; ++i) {
            launches.push_back(watch({"--seed", std::to_string(seed * 101), "--tsv",
                                      i == 2 ? racetrio_path() : guardtrio_path()}));
        }
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); i += 3) {
        EXPECT_EQ(outcomes[i].out, outcomes[i + 1].out) << "seed " << (i / 3 + 1) * 101;
        EXPECT_NE(outcomes[i].out, "");
    }
}

std::map<std::string, std::string> tally_rows(const std::string &tsv, std::size_t &total) {
    std::map<std::string, std::string> rows; // outcome, and the rest of its row
    total = 0;
    const auto lines = rows_of(tsv);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) {
        return rows;
    }
    EXPECT_EQ(lines[0], (std::vector<std::string>{"outcome", "count", "possible",
                                                  "needs_unlocked_write", "replay"}));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), 5U);
        // An interruption's row says how many ran, and is no outcome.
        if (lines[i].size() == 5 && lines[i][0] != "interrupted") {
            total += std::stoul(lines[i][1]);
            rows[lines[i][0]] = lines[i][1] + " " + lines[i][2] + " " + lines[i][3];
        }
    }
    return rows;
}

// Seeds replay, so the tally of N seeded runs is the tally of the same N runs
// made one by one.
TEST(Triowatch, ATallyAddsUpAndMatchesItsRuns) {
    constexpr int kRuns = 24;
    // The tally, then the same seeds a few at a time.
    std::vector<Outcome> outcomes{
        run(watch({"--runs", std::to_string(kRuns), "--seed", "500", "--tsv", guardtrio_path()}))};
    outcomes.resize(kRuns + 1);
    run_each(
        kRuns, 4,
        [](std::size_t i) {
            return watch({"--seed", std::to_string(500 + i), "--tsv", guardtrio_path()});
        },
        [&](std::size_t i, Outcome &&o) { outcomes[i + 1] = std::move(o); });
    EXPECT_EQ(describe(outcomes[0]), "exit 0") << outcomes[0].err;
    std::size_t total = 0;
    const auto tallied = tally_rows(outcomes[0].out, total);
    EXPECT_EQ(total, static_cast<std::size_t>(kRuns));
    std::map<std::string, int> counted;
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        ++counted[check_timeline(outcomes[i].out)];
    }
    std::map<std::string, std::string> expected;
    for (const auto &[key, count] : counted) {
        const bool needs = !possible_outcomes({}, true).contains(key);
        expected[key] = std::to_string(count) + " yes " + (needs ? "yes" : "no");
    }
    EXPECT_EQ(tallied, expected);
}

TEST(Triowatch, PlainTalliesAreAllPossible) {
    const auto outcomes = run_all({watch({"--runs", "200", "--tsv", guardtrio_path()}),
                                   watch({"--runs", "50", "--tsv", filltrio_path()})});
    EXPECT_EQ(describe(outcomes[0]), "exit 0") << outcomes[0].err;
    std::size_t total = 0;
    for (const auto &[key, rest] : tally_rows(outcomes[0].out, total)) {
        const bool needs = !possible_outcomes({}, true).contains(key);
        EXPECT_TRUE(possible_outcomes().contains(key)) << key;
        EXPECT_EQ(rest.substr(rest.find(' ')), std::string(" yes ") + (needs ? "yes" : "no"))
            << key;
    }
    EXPECT_EQ(total, 200U);
    EXPECT_EQ(describe(outcomes[1]), "exit 0") << outcomes[1].err;
    const auto filltrio_rows = rows_of(outcomes[1].out);
    ASSERT_EQ(filltrio_rows.size(), 2U) << outcomes[1].out;
    EXPECT_EQ(std::vector<std::string>(filltrio_rows[1].begin(), filltrio_rows[1].end() - 1),
              (std::vector<std::string>{"aaaF", "50", "yes", "no"}));
    EXPECT_TRUE(filltrio_rows[1].back().starts_with("--schedule m")) << outcomes[1].out;
}

// main's rows are the same on every run; each worker stores its own field
// once, between its creation and its join, and nothing else touches it.
TEST(Triowatch, FilltrioEachFieldHasItsOneWriter) {
    const std::string main_rows = "create 1|create 2|create 3|announce |join 1|announce |join 2|"
                                  "announce |join 3|read 1 3 5|final 1 3 5|exit 0|";
    std::vector<TestLaunch> launches;
    launches.reserve(10);
    for (int i = 0; i < 10; ++i) {
        launches.push_back(i % 2 == 0
                               ? watch({"--tsv", filltrio_path()})
                               : watch({"--tsv", "--seed", std::to_string(i), filltrio_path()}));
    }
    for (const Outcome &o : run_all(launches)) {
        EXPECT_EQ(describe(o), "exit 0") << o.err;
        auto rows = rows_of(o.out);
        ASSERT_FALSE(rows.empty());
        rows.erase(rows.begin());
        std::string of_main;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto &r = rows[i];
            ASSERT_EQ(r.size(), 3U) << o.out;
            if (r[0] == "main") {
                of_main += r[1] + " " + r[2] + "|";
                continue;
            }
            const int worker = std::stoi(r[0]);
            const char *const own[] = {"v1 1", "v2 3", "v3 5"};
            EXPECT_EQ(r[1] + " " + r[2], std::string("store ") + own[worker - 1]) << o.out;
            EXPECT_NE(of_main.find("create " + r[0] + "|"), std::string::npos) << o.out;
            EXPECT_EQ(of_main.find("join " + r[0] + "|"), std::string::npos) << o.out;
        }
        EXPECT_EQ(of_main, main_rows) << o.out;
        EXPECT_EQ(
            std::count_if(rows.begin(), rows.end(), [](const auto &r) { return r[1] == "store"; }),
            3)
            << o.out;
    }
}

// Each field is a row's: outcome, count, possible, needs_unlocked_write, replay.
std::vector<std::vector<std::string>> tally_of(const Outcome &o) {
    auto rows = rows_of(o.out);
    if (!rows.empty()) {
        rows.erase(rows.begin());
    }
    return rows;
}

// Printing inside the lock loses exactly the outcomes that need the write
// outside it, and is still a possible run of the unmodified program.
TEST(Triowatch, WriteInsideTheLockLosesTheOutcomesThatNeedItOutside) {
    const auto outcomes =
        run_all({watch({"--runs", "150", "--seed", "1", "--tsv", LOCKED_WRITE_PATH}),
                 watch({"--runs", "150", "--seed", "1", "--tsv", guardtrio_path()})});
    EXPECT_EQ(describe(outcomes[0]), "exit 0") << outcomes[0].err;
    int needing = 0;
    for (const auto &row : tally_of(outcomes[0])) {
        EXPECT_EQ(row[2], "yes") << row[0];
        EXPECT_EQ(row[3], "no") << row[0];
        EXPECT_TRUE(possible_outcomes({}, true).contains(row[0])) << row[0];
    }
    for (const auto &row : tally_of(outcomes[1])) {
        needing += row[3] == "yes" ? 1 : 0;
    }
    EXPECT_GT(needing, 0) << "the same seeds on guardtrio showed no outcome needing the write "
                             "outside the lock";
}

// Reading the record after the unlock lets another worker's triple in.
TEST(TriowatchRacing, ReadAfterTheUnlockShowsAnotherWorkersTriple) {
    const Outcome o = run(watch({"--runs", "100", "--seed", "1", "--tsv", LATE_READ_PATH}));
    EXPECT_EQ(describe(o), "exit 1") << o.err;
    bool seen = false;
    for (const auto &row : tally_of(o)) {
        seen = seen || (row[0] == "a block shows another worker's triple" && row[2] == "no");
        EXPECT_TRUE(row[2] == "no" || possible_outcomes().contains(row[0])) << row[0];
    }
    EXPECT_TRUE(seen) << o.out;
}

// The contrast: the same pauses, with the mutex and without it.
TEST(TriowatchRacing, RacetrioMixesWhereGuardtrioNeverDoes) {
    const auto outcomes = run_all({watch({"--runs", "200", "--tsv", racetrio_path()}),
                                   watch({"--runs", "60", "--shake", "--tsv", guardtrio_path()})});
    EXPECT_EQ(describe(outcomes[0]), "exit 1");
    int mixed = 0;
    for (const auto &row : tally_of(outcomes[0])) {
        EXPECT_EQ(row[2], "no") << row[0];
        mixed += row[0].find("mixed triple") != std::string::npos ? std::stoi(row[1]) : 0;
    }
    EXPECT_GT(mixed, 0) << outcomes[0].out;
    EXPECT_EQ(describe(outcomes[1]), "exit 0") << outcomes[1].out;
    EXPECT_EQ(outcomes[1].out.find("mixed"), std::string::npos) << outcomes[1].out;
}

struct Fixture {
    std::filesystem::path dir;
    Fixture() {
        char name[] = "/tmp/triowatch-test-XXXXXX";
        dir = mkdtemp(name);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;
    std::string file(const std::string &name, const std::string &text, unsigned mode) const {
        const auto path = dir / name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string copy(const std::string &from, const std::string &name) const {
        const auto path = dir / name;
        std::filesystem::copy_file(from, path);
        return path;
    }
    // Executable, so that only what it is stops it.
    std::string fifo(const std::string &name) const {
        const auto path = dir / name;
        mkfifo(path.c_str(), 0755);
        return path;
    }
};

// What the tracer cannot see, a loop, is cut by the timeout.
TEST(Triowatch, HangsAndSignalsAreCountedAsRuledOut) {
    const auto outcomes = run_all(
        {watch({"--runs", "2", "--seed", "4", "--timeout", "0.5", "--tsv", SPIN_PATH}),
         watch({"--runs", "3", "--tsv", ABORT_PATH}), watch({"--timeout", "0.3", SPIN_PATH})});
    EXPECT_EQ(describe(outcomes[0]), "exit 1");
    EXPECT_EQ(outcomes[0].out, "outcome\tcount\tpossible\tneeds_unlocked_write\treplay\n"
                               "hung: killed after 0.5 s\t2\tno\tno\t--seed 4 --timeout 0.5\n");
    EXPECT_EQ(describe(outcomes[1]), "exit 1");
    const auto aborted = rows_of(outcomes[1].out);
    ASSERT_EQ(aborted.size(), 2U) << outcomes[1].out;
    EXPECT_EQ(std::vector<std::string>(aborted[1].begin(), aborted[1].end() - 1),
              (std::vector<std::string>{"killed by SIGABRT", "3", "no", "no"}));
    EXPECT_EQ(describe(outcomes[2]), "exit 1");
    // main did not exit: the end is said under the rows, not in its column.
    EXPECT_EQ(outcomes[2].out.find("exit hung"), std::string::npos) << outcomes[2].out;
    EXPECT_NE(unwrapped(outcomes[2].out)
                  .find("Here triowatch killed the program: it was still running at the "
                        "timeout. It did not exit."),
              std::string::npos)
        << outcomes[2].out;
    EXPECT_NE(
        unwrapped(outcomes[2].out).find("could not produce this run: hung: killed after 0.3 s"),
        std::string::npos)
        << outcomes[2].out;
}

// Interrupted mid-tally, it stops every run, prints what it has and ends by
// the same signal; the test adopts orphans, so that one left running shows.
TEST(Triowatch, AnInterruptedTallyLeavesNoChildAndSaysSo) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        TestLaunch launch = watch({"--runs", "100000", "--shake", "--tsv", guardtrio_path()});
        // LeakSanitizer's helper, forked as a sanitized child exits, outlives
        // that child when it is killed meanwhile: not triowatch's to reap.
        launch.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
        launch.signal = signal;
        launch.signal_after_ms = 1500;
        const Outcome o = run(launch);
        SCOPED_TRACE(signal);
        EXPECT_EQ(describe(o), "signal " + std::to_string(signal)) << o.err;
        std::size_t total = 0;
        tally_rows(o.out, total);
        EXPECT_GT(total, 0U) << o.out;
        EXPECT_LT(total, 100000U);
        const std::string head =
            "triowatch: interrupted after " + std::to_string(total) + " of 100000 runs: seed";
        EXPECT_TRUE(o.err.starts_with(head) && o.err.ends_with(" ran\n")) << o.err;
        const std::string last = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
        EXPECT_EQ(last, "interrupted\t" + std::to_string(total) + "\t\t\t" +
                            o.err.substr(11, o.err.size() - 12) + "\n");
        int status = 0;
        const pid_t left = waitpid(-1, &status, WNOHANG);
        EXPECT_TRUE(left == -1 && errno == ECHILD) << "a child outlived triowatch: " << left;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Triowatch, AnyNameWithTheModelSaid) {
    const Fixture fixture;
    const auto copy = fixture.dir / "mycopy";
    std::filesystem::copy_file(guardtrio_path(), copy);
    const Outcome o = run(watch({"--model", "guardtrio", "--runs", "5", "--tsv", copy}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    std::size_t total = 0;
    tally_rows(o.out, total);
    EXPECT_EQ(total, 5U);
    // The command the tally suggests keeps the model, and works.
    const std::string text =
        unwrapped(run(watch({"--model", "guardtrio", "--runs", "5", copy})).out);
    const std::size_t at = text.find("triowatch --every");
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream words(text.substr(at, text.find(", shows", at) - at));
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
        args.push_back(word);
    }
    args.erase(args.begin());
    EXPECT_EQ(args, (std::vector<std::string>{"--every", "--model", "guardtrio", copy.string()}))
        << text;
    EXPECT_EQ(describe(run(watch(args))), "exit 0");
}

// Options are taken wherever they stand, as GNU tools take them, until "--";
// after it, a program whose name begins with '-' is still a program.
TEST(Triowatch, OptionsStandAnywhereUntilTheirEnd) {
    const Fixture fixture;
    fixture.copy(guardtrio_path(), "-guardtrio");
    const std::vector<std::pair<std::string, std::string>> on_path = {
        {"PATH", fixture.dir.string()}};
    std::vector<TestLaunch> launches = {watch({"--seed", "7", "--tsv", guardtrio_path()}),
                                        watch({guardtrio_path(), "--seed", "7", "--tsv"}),
                                        watch({"--tsv", guardtrio_path(), "--seed=7"}),
                                        watch({"--seed", "7", "--tsv", "--", "-guardtrio"}),
                                        watch({"--tsv", "-guardtrio"})};
    launches[3].env = on_path;
    launches[4].env = on_path;
    const auto o = run_all(launches);
    ASSERT_EQ(describe(o[0]), "exit 0") << o[0].err;
    EXPECT_NE(o[0].out, "");
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(describe(o[i]), "exit 0") << i << o[i].err;
        EXPECT_EQ(o[i].out, o[0].out) << i;
    }
    EXPECT_EQ(describe(o[4]), "exit 2");
    EXPECT_EQ(o[4].err.substr(0, o[4].err.find('\n')), "triowatch: unknown option '-guardtrio'");
    // Not on PATH, but in the folder the learner is in: the shell's rule, and the way round it.
    EXPECT_EQ(shell("cd " + shell_word(fixture.dir.string()) + " && PATH=/nonexistent " +
                    shell_word(triowatch_path()) + " -- -guardtrio 2>&1 | head -1"),
              "triowatch: no such program on PATH: '-guardtrio'; for the one in this folder, say "
              "'./-guardtrio'\n");
}

// Shell words for a command, quoted.
std::string quoted(const std::string &word) { return "'" + word + "'"; }

int shell_status(const std::string &command) {
    // NOLINTNEXTLINE(cert-env33-c): the tests' own tools, on the tests' own files
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The picture: well-formed, rendered, and holding what the run did: a lane
// for each thread, a bar for each hold of the lock, a mark for each store and
// print, an arrow for each creation and join, and what each shape means.
TEST(Picture, DrawsTheRunAndRenders) {
    const Fixture fixture;
    const std::string svg = (fixture.dir / "run.svg").string();
    const Outcome o = run(watch({"--seed", "1", "--svg", svg, guardtrio_path()}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    std::ifstream in(svg);
    const std::string drawn((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(shell_status("xmllint --noout " + quoted(svg)), 0) << drawn;
    const std::string png = (fixture.dir / "run.png").string();
    if (shell_status("rsvg-convert --version") != 0) {
        GTEST_SKIP() << "rsvg-convert (Debian's librsvg2-bin, which CI installs) is not here";
    }
    EXPECT_EQ(shell_status("rsvg-convert -o " + quoted(png) + " " + quoted(svg)), 0);
    std::ifstream image(png, std::ios::binary);
    char signature[8] = {};
    image.read(signature, sizeof signature);
    EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
    const std::pair<const char *, std::size_t> parts[] = {
        {"class=\"lane\"", 4},
        {"class=\"bar\"", 3},
        {"class=\"mark store\"", 9},
        {"class=\"mark print\"", 4},
        {"class=\"arrow create\"", 3},
        {"class=\"arrow join\"", 3},
        {"class=\"mark announce\"", 3},
        // and a legend of the shapes, once each, in their own classes
        {"<g class=\"legend\">", 1},
        {"class=\"key mark store\"", 1},
        {">a store</text>", 1},
        {">a lock held</text>", 1},
        {">a join</text>", 1},
        {">another event</text>", 1},
        {"<title>triowatch --seed 1 ", 1},
        {"<text class=\"title\" x=\"10\" y=\"24\">triowatch --seed 1 ", 1}};
    for (const auto &[part, n] : parts) {
        EXPECT_EQ(count_of(drawn, part), n) << part;
    }
    EXPECT_EQ(o.out.find("<svg"), std::string::npos);
}

// A program's own bytes, however hostile, leave the picture well-formed;
// a file that cannot be written is said, after the run's report.
TEST(Picture, EscapesTheProgramsTextAndSaysWhenItCannotWrite) {
    const Fixture fixture;
    const std::string svg = (fixture.dir / "tabs.svg").string();
    const Outcome tabs = run(watch({"--model", "filltrio", "--svg", svg,
                                    std::string(HOSTILE_DIR) + "/guardtrio_hostile_tabs"}));
    EXPECT_EQ(shell_status("xmllint --noout " + quoted(svg)), 0) << tabs.out;
    const std::string nowhere = (fixture.dir / "none" / "x.svg").string();
    const Outcome o = run(watch({"--seed", "1", "--svg", nowhere, guardtrio_path()}));
    EXPECT_EQ(describe(o), "exit 1");
    EXPECT_NE(o.out.find("Timeline"), std::string::npos);
    EXPECT_EQ(o.err.substr(o.err.find("triowatch: cannot")),
              "triowatch: cannot write " + nowhere + ": No such file or directory\n");
}

// --help lists every option on a line of its own; --version says the version.
// The picture and the report replace a regular file, or a link itself, and
// nothing else: a pipe, a device or a folder there is refused before any run,
// and left as it was.
TEST(Picture, ReplacesOnlyRegularFilesAndLinks) {
    const Fixture fixture;
    const std::string fifo = fixture.fifo("a-fifo");
    const std::string device = (fixture.dir / "a-null").string();
    const bool made_device = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    for (const std::string option : {"--svg", "--html"}) {
        SCOPED_TRACE(option);
        struct Refused {
            std::string path;
            std::string problem;
        };
        std::vector<Refused> refused = {
            {fifo, "is not a regular file (a pipe, a socket or a device): nothing is written "
                   "over it"},
            {fixture.dir.string(), "is a directory, not a file to write"}};
        if (made_device) {
            refused.push_back(refused[0]);
            refused.back().path = device;
        }
        for (const auto &[path, problem] : refused) {
            const Outcome o = run(watch({"--seed", "1", option, path, guardtrio_path()}));
            EXPECT_EQ(describe(o), "exit 2") << path;
            EXPECT_EQ(o.out, "");
            std::string expected = "triowatch: " + option;
            expected.append(": '").append(path).append("' ").append(problem).append("\n");
            EXPECT_EQ(o.err, expected + "usage: triowatch [OPTION]... PROGRAM\n"
                                        "Try 'triowatch --help' for the options.\n");
        }
        // A link to the pipe: the link is replaced, the pipe never opened.
        const std::string link = (fixture.dir / ("to-fifo" + option)).string();
        ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
        TestLaunch launch = watch({"--seed", "1", option, link, guardtrio_path()});
        launch.timeout = std::chrono::seconds(10);
        const Outcome o = run(launch);
        EXPECT_EQ(describe(o), "exit 0") << o.err;
        struct stat info {};
        EXPECT_EQ(lstat(link.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << std::oct << info.st_mode;
        EXPECT_EQ(shell_status("grep -q '</' " + quoted(link)), 0);
    }
    struct stat info {};
    EXPECT_TRUE(lstat(fifo.c_str(), &info) == 0 && S_ISFIFO(info.st_mode));
    EXPECT_TRUE(!made_device || (lstat(device.c_str(), &info) == 0 && S_ISCHR(info.st_mode)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fixture.dir), {}),
              made_device ? 4 : 3)
        << "no temporary file left beside the targets";
}

// Whatever bytes the program prints, the picture is well-formed XML and the
// report well-formed UTF-8, with what is no character shown as its bytes.
TEST(Picture, AnyBytesPrintedStayWellFormed) {
    const Fixture fixture;
    const std::string svg = (fixture.dir / "run.svg").string();
    const std::string html = (fixture.dir / "run.html").string();
    const Outcome o = run(watch({"--seed", "1", "--svg", svg, "--html", html, BAD_BYTES_PATH}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    ASSERT_EQ(o.out.rfind("\xc3\xa9t\xe9 \xff\n", 0), 0U) << o.out;
    for (const std::string &file : {svg, html}) {
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(shell_status("iconv -f UTF-8 -t UTF-8 " + quoted(file)), 0) << file;
        EXPECT_NE(text.find("\\xe9 \\xff"), std::string::npos) << file;
        const bool halves =
            text.find("\\xc3") != std::string::npos && text.find("\\xa9t") != std::string::npos;
        EXPECT_TRUE(halves || text.find("\u00e9t") != std::string::npos) << file;
    }
    EXPECT_EQ(shell_status("xmllint --noout " + quoted(svg)), 0);
    EXPECT_EQ(shell_status("xmllint --html --noout " + quoted(html)), 0);
}

// Only the command line's errors end with the usage: the environment's do not.
TEST(Triowatch, AWrongWayToWatchFromTheEnvironmentIsNoUsageError) {
    TestLaunch launch = watch({guardtrio_path()});
    launch.env = {{"TRIOWATCH_WATCH", "never"}};
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "exit 2");
    EXPECT_EQ(o.err, "triowatch: TRIOWATCH_WATCH: unknown way 'never' (hardware or pages)\n");
}

TEST(Triowatch, HelpAndVersion) {
    const auto outcomes = run_all({watch({"--help"}), watch({"--version"})});
    for (const char *option :
         {"--runs N", "--shake", "--seed N", "--schedule MOVES", "--outcome KEY", "--every",
          "--explore", "--preemptions K", "--step", "--record NAME", "--model MODEL", "--timeout S",
          "--strict", "--svg FILE", "--tsv", "--help", "--version"}) {
        EXPECT_NE(outcomes[0].out.find(std::string("\n  ") + option + " "), std::string::npos)
            << option << " not on a line of its own in:\n"
            << outcomes[0].out;
    }
    std::istringstream lines(outcomes[0].out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 79U) << line;
    }
    EXPECT_EQ(describe(outcomes[1]), "exit 0");
    EXPECT_EQ(outcomes[1].out, "triowatch " TRIO_VERSION "\n");
}

TEST(Triowatch, UnwritableStdoutIsReported) {
    for (const char *runs : {"", "3", "help"}) {
        TestLaunch launch = watch({guardtrio_path()});
        if (*runs == 'h') {
            launch.args = {"--help"};
        } else if (*runs != '\0') {
            launch.args = {"--runs", runs, guardtrio_path()};
        }
        launch.out = Stdout::DevFull;
        const Outcome o = run(launch);
        EXPECT_EQ(describe(o), "exit 1");
        EXPECT_EQ(o.err, "triowatch: cannot write standard output: No space left on device\n");
    }
}

// Each case's output, run alone, then again 8 times among all the others at
// once, half of them pinned to one CPU.
void expect_exact_replays(const std::vector<std::vector<std::string>> &cases) {
    std::vector<std::string> alone;
    for (const auto &args : cases) {
        alone.push_back(run(watch(args)).out);
        EXPECT_NE(alone.back(), "");
    }
    std::vector<TestLaunch> launches;
    for (int copy = 0; copy < 8; ++copy) {
        for (const auto &args : cases) {
            launches.push_back(watch(args));
            launches.back().cpu = copy % 2 == 0 ? 0 : -1;
        }
    }
    const auto outcomes = run_all(launches);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].out, alone[i % cases.size()])
            << "run " << i << (launches[i].cpu == 0 ? ", on one CPU" : ", among many");
    }
}

// A seed, a schedule and an aimed run replay byte for byte, alone, pinned to
// one CPU, and among many runs at once.
TEST(Replays, AreExactAloneOnOneCpuAndUnderLoad) {
    expect_exact_replays({{"--seed", "7", guardtrio_path()},
                          {"--seed", "10", NO_UNLOCK_PATH},
                          {"--seed", "11", filltrio_path()},
                          {"--schedule", "m1m1m11", guardtrio_path()},
                          {"--outcome", "a2a3a1F1", guardtrio_path()}});
}

// The same for programs whose threads race: the order of their points is
// chosen, and so is what they race to.
TEST(ReplaysRacing, AreExactToo) {
    expect_exact_replays({{"--seed", "8", racetrio_path()}, {"--seed", "9", LATE_READ_PATH}});
}

// A natural run, once seen, replays from the schedule it printed.
TEST(Replays, ANaturalRunReplaysFromItsSchedule) {
    std::vector<TestLaunch> launches(12, watch({"--tsv", guardtrio_path()}));
    for (const Outcome &natural : run_all(launches)) {
        const std::string moves = schedule_in(natural.err);
        const Outcome replayed = run(watch({"--schedule", moves, "--tsv", guardtrio_path()}));
        EXPECT_EQ(replayed.out, natural.out) << moves;
        EXPECT_EQ(replayed.err, natural.err);
    }
}

// Every row of a tally replays: its options give a run with that outcome.
TEST(Replays, EachTallyRowLeadsBackToARun) {
    for (const char *order : {"--shake", ""}) {
        std::vector<std::string> args = {"--runs", "60", "--tsv", guardtrio_path()};
        if (*order != '\0') {
            args.insert(args.begin(), order);
        }
        const Outcome tally = run(watch(args));
        for (const auto &row : tally_of(tally)) {
            std::istringstream words(row[4]);
            std::vector<std::string> replay;
            for (std::string word; words >> word;) {
                replay.push_back(word);
            }
            replay.insert(replay.end(), {"--tsv", guardtrio_path()});
            EXPECT_EQ(check_timeline(run(watch(replay)).out), row[0]) << row[4];
        }
    }
}

// Copies a learner might make, each in each way of choosing the order, with
// the status and the words it must get.
struct Copy {
    const char *name;
    const char *path;
    std::vector<std::string> args;
    const char *status;
    std::vector<std::string> said;
};

class Copies : public testing::TestWithParam<Copy> {};

TEST_P(Copies, GetTheirVerdict) {
    std::vector<std::string> args = GetParam().args;
    args.emplace_back(GetParam().path);
    const Outcome o = run(watch(args));
    EXPECT_EQ(describe(o), GetParam().status) << o.err;
    // In this order; sentences are wrapped, so looked for as one line, and
    // without the source lines of the accesses they name.
    std::string text = without_places(unwrapped(o.out));
    std::size_t at = 0;
    for (std::string words : GetParam().said) {
        const bool tsv = words.find('\t') != std::string::npos;
        if (!tsv) {
            std::replace(words.begin(), words.end(), '\n', ' ');
        }
        at = (tsv ? o.out : text).find(words, at);
        EXPECT_NE(at, std::string::npos) << "no '" << words << "' in order in:\n" << o.out;
        if (at == std::string::npos) {
            break;
        }
    }
}

const std::string kEnded = "wait for the lock that worker ";
const std::string kWithout = " has ended without releasing it";
const std::string kSelf = "waits for the lock it already holds";
const std::vector<std::string> kJoinsBackwards = {"main\tjoin\t3\n", "main\tjoin\t2\n",
                                                  "main\tjoin\t1\n"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Copies,
    testing::Values(
        // Never released: a deadlock, named at once, whatever the order; a
        // timeout it must not wait for.
        Copy{"NoUnlock", NO_UNLOCK_PATH, {"--timeout", "1000"}, "exit 1", {kEnded, kWithout}},
        Copy{"NoUnlockShaken", NO_UNLOCK_PATH, {"--seed", "7"}, "exit 1", {kEnded, kWithout}},
        Copy{"NoUnlockScheduled",
             NO_UNLOCK_PATH,
             {"--schedule", "mmmmmm111"},
             "exit 1",
             {"                    print 1 3 5\n",
              "deadlock: workers 2 and 3 wait for the lock that worker 1 holds, and worker 1 "
              "has ended without releasing it; main waits to join worker 2."}},
        Copy{"NoUnlockEvery",
             NO_UNLOCK_PATH,
             {"--every"},
             "exit 1",
             {"\n0 of 114 outcomes", "\n114 runs aimed at an outcome gave what guardtrio cannot"}},
        // Taken twice: the first worker waits for itself.
        Copy{"LockTwice", LOCK_TWICE_PATH, {"--timeout", "1000"}, "exit 1", {kSelf}},
        Copy{"LockTwiceShaken", LOCK_TWICE_PATH, {"--seed", "7"}, "exit 1", {kSelf}},
        Copy{"LockTwiceEvery", LOCK_TWICE_PATH, {"--every"}, "exit 1", {"\n0 of 114 outcomes"}},
        // Joined in reverse: each join named by the worker it joins, and the
        // outcomes all the same.
        Copy{"JoinsReversed", JOINS_REVERSED_PATH, {"--tsv"}, "exit 0", kJoinsBackwards},
        Copy{"JoinsReversedShaken",
             JOINS_REVERSED_PATH,
             {"--seed", "7", "--tsv"},
             "exit 0",
             kJoinsBackwards},
        Copy{"JoinsReversedEvery",
             JOINS_REVERSED_PATH,
             {"--every"},
             "exit 0",
             {"\n114 of 114 outcomes produced."}},
        // Printed inside the lock: possible, and only 48 outcomes to reach.
        Copy{"LockedWrite", LOCKED_WRITE_PATH, {}, "exit 0", {"The final record is"}},
        Copy{"LockedWriteShaken", LOCKED_WRITE_PATH, {"--seed", "7"}, "exit 0", {}},
        // The outcomes it cannot reach are said, and are no failure.
        Copy{"LockedWriteEvery",
             LOCKED_WRITE_PATH,
             {"--every"},
             "exit 0",
             {"not produced", "\n48 of 114 outcomes produced.",
              "The program cannot take the order that leads to the one aimed at"}},
        // Read after the unlock: another worker's triple, on the order that
        // lets one in.
        // Each said in words a learner can act on.
        // A debug line is shown and left out of the verdict, unless strict.
        Copy{"DebugPrint",
             VARIANT_DIR "/guardtrio_debug_print",
             {"--seed", "2"},
             "exit 0",
             {"print \"debug 1\"\n", "print 1 3 5\n", "final 2 4 6\n",
              "Outcome a1a32aF2, one of the 114 guardtrio can produce.",
              "Its lines \"debug 1\", \"debug 10\" and \"debug 2\" are none of guardtrio's:",
              "shown in the timeline, and left out of the verdict",
              "(--strict fails the run on them)."}},
        Copy{"DebugPrintTallied",
             VARIANT_DIR "/guardtrio_debug_print",
             {"--runs", "30", "--tsv"},
             "exit 0",
             {"\tyes\t"}},
        Copy{"DebugPrintStrict",
             VARIANT_DIR "/guardtrio_debug_print",
             {"--seed", "2", "--strict"},
             "exit 1",
             {"print \"debug 1\"\n",
              "could not produce this run: a line guardtrio does not print: \"debug 1\".",
              "replay it with: triowatch --seed 2 --strict "}},
        Copy{"BlockInTwoPrintfs",
             VARIANT_DIR "/guardtrio_two_printf",
             {"--seed", "2"},
             "exit 1",
             {"a block printed in several calls, between which another thread's print can come "
              "and tear it (worker 1 printed more than once, where one printf keeps the block "
              "whole)"}},
        // Inside the lock, only main's announcements can come between the
        // two calls: a run they do not tear shows no fault, one they do is.
        Copy{"LockedBlockInTwoPrintfsWhole",
             VARIANT_DIR "/guardtrio_locked_two_printf",
             {"--schedule", "mmmmmm"},
             "exit 0",
             {"print \"Valeur en cours de Thread :\"\n", "print \"\\t1\\t3\\t5\\n\"\n",
              "Outcome aaa123F3, one of the 114 guardtrio can produce."}},
        Copy{"LockedBlockInTwoPrintfsShaken",
             VARIANT_DIR "/guardtrio_locked_two_printf",
             {"--runs", "200", "--seed", "1", "--tsv"},
             "exit 1",
             {"\tyes\t",
              "\na block printed in several calls, between which another thread's print can come "
              "and tear it\t"}},
        Copy{"FourthWorker",
             VARIANT_DIR "/guardtrio_fourth_worker",
             {"--seed", "2"},
             "exit 0",
             {"create 4\n", ", the copy's own: it has 4 workers where guardtrio has 3, so it is "
                            "judged by what memory did rather than by guardtrio's 114 outcomes."}},
        Copy{"CopiedBeforeTheStores",
             VARIANT_DIR "/guardtrio_copy_first",
             {"--seed", "2"},
             "exit 1",
             {"print 0 0 0\n", "a block shows 0 0 0, no worker's triple (read before any worker "
                               "stored to the record)"}},
        // Spinning on trylock is as correct as waiting on the lock, and a
        // spinner held by a schedule lets the holder go on.
        Copy{"TrylockShaken",
             VARIANT_DIR "/guardtrio_trylock",
             {"--runs", "100", "--seed", "1", "--tsv"},
             "exit 0",
             {"\tyes\t"}},
        Copy{"TrylockScheduledIntoASpin",
             VARIANT_DIR "/guardtrio_trylock",
             {"--schedule", "mmmmmm1122", "--tsv"},
             "exit 0",
             {"2\ttrylock busy\t\n", "main\texit\t0\n"}},
        Copy{"TrylockExplored",
             VARIANT_DIR "/guardtrio_trylock",
             {"--explore", "--preemptions", "1"},
             "exit 0",
             {" schedules of "}},
        Copy{"RacingOwnMutexShaken",
             VARIANT_DIR "/guardtrio_own_mutex",
             {"--runs", "100", "--seed", "1"},
             "exit 1",
             {"each worker took a lock of its own"}},
        Copy{"RacingLateReadEvery",
             LATE_READ_PATH,
             {"--every"},
             "exit 1",
             {"the run gave: a ",
              "runs aimed at an outcome gave what guardtrio cannot produce instead: a fault of "
              "the program"}},
        // A race, in a run whose output looks right: the model's own order
        // for aaa123F3, one worker after another.
        Copy{"OwnMutexRaces",
             VARIANT_DIR "/guardtrio_own_mutex",
             {"--outcome", "aaa123F3"},
             "exit 1",
             {"Val finale :\n\t10\t20\t30\n",
              "could not produce this run: a data race on the record (worker 1's store to v1 and "
              "worker 2's store to v1 are ordered by no lock, creation or join; worker 1 held "
              "lock 2 and worker 2 held lock 3: a lock orders threads only when they share it)."}},
        Copy{"LateReadRaces",
             LATE_READ_PATH,
             {"--outcome", "aaa123F3"},
             "exit 1",
             {"Val finale :\n\t10\t20\t30\n",
              "a data race on the record (worker 1's read of v1 and worker 2's store to v1 are "
              "ordered by no lock, creation or join; worker 1 held no lock there)."}},
        Copy{"ReadLockedRaces",
             VARIANT_DIR "/guardtrio_read_locked",
             {"--outcome", "aaa123F3"},
             "exit 1",
             {"Val finale :\n\t10\t20\t30\n",
              "a data race on the record (worker 1's store to v1 and worker 2's store to v1 are "
              "ordered by no lock, creation or join; worker 1 held rwlock to read and worker 2 "
              "held rwlock to read: readers share a rwlock without ordering each other)."}}),
    [](const auto &p) { return std::string(p.param.name); });

// Each print row is its own call's text: a block printed in two calls, or
// through iostream a piece a call, shows in the column of the worker that
// printed it, with that worker's own numbers, however the calls interleave.
TEST(Prints, EachRowIsItsOwnCallsText) {
    std::vector<TestLaunch> launches;
    for (const char *copy :
         {"/guardtrio_two_printf", "/guardtrio_iostream", "/guardtrio_two_fprintf"}) {
        for (int seed = 1; seed <= 12; ++seed) {
            launches.push_back(
                watch({"--seed", std::to_string(seed), "--tsv", std::string(VARIANT_DIR) + copy}));
        }
    }
    for (const Outcome &o : run_all(launches)) {
        std::size_t prints = 0;
        for (const auto &row : rows_of(o.out)) {
            if (row.size() != 3 || row[1] != "print" || row[0] == "main") {
                continue;
            }
            ++prints;
            const auto &own = kTriples[std::stoi(row[0]) - 1];
            std::string digits = row[2];
            std::replace_if(
                digits.begin(), digits.end(), [](char c) { return c < '0' || c > '9'; }, ' ');
            std::istringstream numbers(digits);
            for (int n = 0; numbers >> n;) {
                EXPECT_TRUE(n == own[0] || n == own[1] || n == own[2])
                    << "worker " << row[0] << " shown printing " << n << ":\n"
                    << o.out;
            }
        }
        EXPECT_GE(prints, 6U) << o.out;
    }
}

// Aimed at an outcome, the real program produces it, says so by its key,
// and says how to again.
TEST(Aimed, ASpreadOfOutcomesIsProducedExactly) {
    std::vector<std::string> keys;
    std::size_t i = 0;
    for (const auto &[key, witness] : witnesses()) {
        if (i++ % 9 == 0) {
            keys.push_back(key);
        }
    }
    std::vector<TestLaunch> launches;
    launches.reserve(keys.size());
    for (const auto &key : keys) {
        launches.push_back(watch({"--outcome", key, "--tsv", guardtrio_path()}));
        launches.push_back(watch({"--outcome", key, guardtrio_path()}));
    }
    const auto all = run_all(launches);
    std::vector<Outcome> outcomes;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        outcomes.push_back(all[2 * k]);
        const std::string said =
            "\nOutcome " + keys[k] + ", one of the 114 guardtrio can produce.\n";
        EXPECT_NE(all[2 * k + 1].out.find(said), std::string::npos)
            << "expected:" << said << "in:\n"
            << all[2 * k + 1].out;
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        EXPECT_EQ(describe(outcomes[k]), "exit 0") << keys[k];
        EXPECT_EQ(check_timeline(outcomes[k].out), keys[k]);
        const std::string moves = schedule_in(outcomes[k].err);
        EXPECT_EQ(run(watch({"--schedule", moves, "--tsv", guardtrio_path()})).out, outcomes[k].out)
            << keys[k];
    }
}

TEST(Aimed, EveryOutcomeOnGuardtrioAndOnlyItsOwnOnACopy) {
    const auto outcomes = run_all({watch({"--every", "--tsv", guardtrio_path()}),
                                   watch({"--every", "--tsv", LOCKED_WRITE_PATH}),
                                   watch({"--every", "--tsv", filltrio_path()})});
    EXPECT_EQ(describe(outcomes[0]), "exit 0") << outcomes[0].err;
    std::set<std::string> produced;
    for (const auto &row : tally_of(outcomes[0])) {
        EXPECT_EQ(row[1], "yes") << row[0];
        EXPECT_EQ(row[2], row[0]);
        produced.insert(row[0]);
    }
    EXPECT_EQ(produced, possible_outcomes());
    EXPECT_EQ(describe(outcomes[1]), "exit 0"); // what it cannot reach is no fault
    produced.clear();
    for (const auto &row : tally_of(outcomes[1])) {
        if (row[1] == "yes") {
            produced.insert(row[0]);
        }
    }
    EXPECT_EQ(produced, possible_outcomes({}, true));
    EXPECT_EQ(describe(outcomes[2]), "exit 0");
    EXPECT_TRUE(outcomes[2].out.starts_with("outcome\tproduced\tgot\treplay\naaaF\tyes\taaaF\t"))
        << outcomes[2].out;
}

// A move that cannot be made is bad input: said, with who could move instead,
// and how far this build followed the schedule, blanks and moves past the
// failed one counted as the learner wrote them.
TEST(Aimed, AMoveThatCannotBeMadeIsNamed) {
    const auto outcomes = run_all({watch({"--schedule", "m1m2", guardtrio_path()}),
                                   watch({"--schedule", "mmm mmm 1122 (12)3", NO_UNLOCK_PATH}),
                                   watch({"--schedule", "2", guardtrio_path()})});
    const std::string another =
        ": the schedule was likely made on another build (another compiler, or other options), "
        "whose threads make other moves.\n";
    const std::string expected[] = {
        "triowatch: --schedule: move 4, '2', cannot be made: worker 2 does not exist yet; m "
        "and 1 could move. The schedule has 4 moves, and this build of the program made 3 of "
        "them" +
            another,
        "triowatch: --schedule: move 10, '2', cannot be made: worker 2 waits for the lock that "
        "worker 1 holds; 1 and 3 could move. The schedule has 12 moves, and this build of the "
        "program made 9 of them" +
            another,
        "triowatch: --schedule: move 1, '2', cannot be made: worker 2 does not exist yet; only "
        "m could move. The schedule has 1 move, and this build of the program made 0 of them" +
            another};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(describe(outcomes[i]), "exit 2");
        EXPECT_EQ(outcomes[i].out, "");
        EXPECT_EQ(outcomes[i].err, expected[i]);
    }
}

// Orphans adopted by this process that are still alive, once those killed
// have had a moment to die; the dead are reaped.
int left_running() {
    for (int tries = 0; tries < 200; ++tries) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == ECHILD) {
            return 0;
        }
        if (pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return 1;
}

// Programs that do what triowatch must survive, each with what it must do:
// the status, words it must say, and no process left behind.
struct Hostile {
    const char *name;
    std::vector<std::string> args;
    const char *status;
    std::vector<std::string> said;
};

class Hostiles : public testing::TestWithParam<Hostile> {};

TEST_P(Hostiles, AreKeptInHand) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::vector<std::string> args = GetParam().args;
    args.push_back(std::string(HOSTILE_DIR) + "/guardtrio_hostile_" + GetParam().name);
    TestLaunch launch = watch(args);
    launch.timeout = std::chrono::milliseconds(60000);
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), GetParam().status) << o.err;
    for (const auto &words : GetParam().said) {
        // Exact bytes, or a sentence however the report wrapped it.
        EXPECT_TRUE(o.out.find(words) != std::string::npos ||
                    unwrapped(o.out).find(words) != std::string::npos)
            << "no '" << words << "' in:\n"
            << o.out.substr(o.out.size() - std::min<std::size_t>(o.out.size(), 2000));
    }
    EXPECT_EQ(left_running(), 0) << "a process outlived the run";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostiles,
    testing::Values(
        // The timeout cuts a run whatever it does with its descriptors.
        Hostile{"closes_fds", {"--timeout", "1"}, "exit 1", {"hung: killed after 1 s"}},
        // The run ends when the program does, and takes its child with it.
        Hostile{"leaves_child",
                {"--timeout", "50"},
                "exit 1",
                {"missing lines: 1 announcement where main makes 3"}},
        // What it writes is kept to a bound, and the verdict says so.
        Hostile{"floods",
                {"--timeout", "1"},
                "exit 1",
                {"wrote more than triowatch", "bytes on standard output"}},
        // Byte for byte, NUL included.
        Hostile{"nul_bytes", {}, "exit 1", {std::string("a\0b\n", 4)}},
        // Escaped, so that every row keeps three fields.
        Hostile{"tabs", {"--tsv", "--model", "filltrio"}, "exit 1", {"main\tfinal\tx\\ty z\\t\n"}},
        // The descriptor the tracer was given, closed and forged on: the
        // tracer no longer writes there, and goes on.
        Hostile{"closes_tracer",
                {"--seed", "1", "--tsv"},
                "exit 1",
                {"thread\tevent\tdetail\nmain\tcreate\t1\nmain\tjoin\t1\nmain\texit\t0\n"}}),
    [](const auto &p) { return std::string(p.param.name); });

// triowatch and its tracer copied into a folder whose name the loader would
// split, with the tracer as given.
struct Installed {
    Fixture fixture;
    std::filesystem::path bin = fixture.dir / "a b:c";
    explicit Installed(const std::string &tracer, bool keeper = true) {
        std::filesystem::create_directory(bin);
        std::filesystem::copy_file(triowatch_path(), bin / "triowatch");
        std::ofstream(bin / "tracer.so", std::ios::binary) << tracer;
        if (keeper) {
            std::filesystem::copy_file(keeper_path(), bin / "keeper");
        }
    }
    TestLaunch watch(std::vector<std::string> args) const {
        TestLaunch launch = trio::watch(std::move(args));
        launch.program = bin / "triowatch";
        return launch;
    }
};

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Triowatch, TheTracerLoadsFromAnyInstallPath) {
    const Installed installed(file_text(tracer_path()));
    const Outcome o = run(installed.watch({"--seed", "3", guardtrio_path()}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_NE(o.out.find("The final record is"), std::string::npos) << o.out;
}

// Its tracer's faults are triowatch's: status 1, in its own words.
TEST(Triowatch, ADamagedTracerIsItsOwnError) {
    const Installed garbage("not a library\n");
    const Outcome refused = run(garbage.watch({guardtrio_path()}));
    EXPECT_EQ(describe(refused), "exit 1");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "triowatch: its tracer, " + (garbage.bin / "tracer.so").string() +
                               ", is damaged: not a library\n");
    const Installed cut(file_text(tracer_path()).substr(0, 100));
    const Outcome unloaded = run(cut.watch({"--runs", "2", guardtrio_path()}));
    EXPECT_EQ(describe(unloaded), "exit 1");
    EXPECT_TRUE(unloaded.err.starts_with("triowatch: its tracer could not be loaded into " +
                                         guardtrio_path() + ": ERROR: ld.so:"))
        << unloaded.err;
}

// Without the keeper that starts its runs, triowatch says so and runs nothing.
TEST(Triowatch, AMissingKeeperIsItsOwnError) {
    const Installed installed(file_text(tracer_path()), false);
    const Outcome o = run(installed.watch({"--seed", "3", guardtrio_path()}));
    EXPECT_EQ(describe(o), "exit 1");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "triowatch: its keeper, " + (installed.bin / "keeper").string() +
                         ": No such file or directory\n");
}

// The caller's own settings for the tracer change nothing.
TEST(Triowatch, TheCallersTrioVariablesAreLeftOut) {
    TestLaunch noisy = watch({"--seed", "1", "--tsv", guardtrio_path()});
    noisy.env = {{"TRIO_DELAY", "bogus"},   {"TRIO_SEED", "5"},     {"TRIO_SPREAD_US", "3000"},
                 {"TRIO_AT", "lock:1:1:1"}, {"TRIO_TRACE_FD", "9"}, {"TRIO_CONTROL_FD", "0"}};
    const auto outcomes = run_all({watch({"--seed", "1", "--tsv", guardtrio_path()}), noisy});
    EXPECT_EQ(describe(outcomes[1]), "exit 0") << outcomes[1].err;
    EXPECT_EQ(outcomes[1].out, outcomes[0].out);
}

// A name with a line end stays on the one line of the tally's header.
TEST(Triowatch, AnyNameKeepsTheHeaderOneLine) {
    const Fixture fixture;
    const auto copy = fixture.dir / "guardtrio\ncopy";
    std::filesystem::copy_file(guardtrio_path(), copy);
    const Outcome o = run(watch({"--runs", "2", copy}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    // Wrapped at blanks only: the name, quoted, has none.
    EXPECT_EQ(unwrapped(o.out.substr(0, o.out.find("\n\n"))),
              "2 runs of $'" + fixture.dir.string() +
                  "/guardtrio\\x0acopy', judged by guardtrio's model:");
}

// Each screen of a stepped run, checked against the one before it: the rows
// one key added are one move's, those after its first marked '+' when the
// move stored more than once (a compiler may join two stores), and the
// record's line holds each field's last store so far.
void expect_screens_show_moves_and_record(const std::string &dialogue) {
    std::vector<std::string> before;
    std::map<std::string, std::string> record;
    std::size_t joined = 0;
    std::istringstream screens(dialogue);
    std::vector<std::string> rows;
    for (std::string line; std::getline(screens, line);) {
        if (line.size() > 6 && std::isdigit(static_cast<unsigned char>(line[3])) != 0 &&
            (line[4] == '+' || line[4] == ' ') && line[5] == ' ') {
            rows.push_back(line);
            continue;
        }
        if (!line.starts_with("  the record: ")) {
            continue;
        }
        ASSERT_GE(rows.size(), before.size()) << dialogue;
        std::size_t stores = 0;
        for (std::size_t i = before.size(); i < rows.size(); ++i) {
            const auto at = rows[i].find("store v");
            if (at != std::string::npos) {
                ++stores;
                const std::string field =
                    rows[i].substr(at + 6, rows[i].find(' ', at + 6) - at - 6);
                record[field] = rows[i].substr(rows[i].find(' ', at + 6) + 1);
            }
        }
        for (std::size_t i = before.size(); i < rows.size(); ++i) {
            const bool marked = rows[i][4] == '+';
            EXPECT_EQ(marked, i > before.size() && stores > 1) << rows[i] << "\n" << dialogue;
            joined += marked ? 1 : 0;
        }
        std::string said;
        for (const char *field : {"v1", "v2", "v3"}) {
            const auto stored = record.find(field);
            said += (said.empty() ? "" : ", ") + std::string(field) + " " +
                    (stored == record.end() ? "not stored yet" : stored->second);
        }
        EXPECT_EQ(line, "  the record: " + (record.empty() ? "no field stored yet" : said));
        before = rows;
        rows.clear();
    }
    EXPECT_GT(before.size(), 20U) << dialogue;
    EXPECT_EQ(dialogue.find("+: made by the same move") != std::string::npos, joined > 0);
}

TEST(Step, ScriptedMovesMakeTheRunTheirScheduleWould) {
    // The whole schedule, as this build of guardtrio makes its moves.
    const Outcome first = run(watch({"--schedule", "m11", guardtrio_path()}));
    const std::string hint = "Replay it with: triowatch --schedule ";
    const auto at = first.out.find(hint);
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::string moves = first.out.substr(
        at + hint.size(), first.out.find(' ', at + hint.size()) - at - hint.size());
    const std::string keys = step_keys(moves);
    const auto outcomes =
        run_all({stepped(keys, guardtrio_path()), watch({"--schedule", moves, guardtrio_path()})});
    EXPECT_EQ(describe(outcomes[0]), "exit 0") << outcomes[0].err;
    EXPECT_EQ(outcomes[0].out, outcomes[1].out);
    EXPECT_EQ(outcomes[0].out, first.out);
    EXPECT_NE(outcomes[0].err.find("  1: start\n"), std::string::npos) << outcomes[0].err;
    EXPECT_NE(outcomes[0].err.find("  m: print (announce, or the final record)\n"),
              std::string::npos);
    EXPECT_NE(outcomes[0].err.find("store v1 1\n"), std::string::npos) << outcomes[0].err;
    expect_screens_show_moves_and_record(outcomes[0].err);
}

// A key for a thread that cannot move says why and moves nothing; q ends
// the run with what it printed, and the schedule so far.
TEST(Step, AKeyThatCannotMoveSaysWhyAndQQuits) {
    const Outcome o = run(stepped("m\\n2\\nx\\n1\\nq\\n", NO_UNLOCK_PATH));
    EXPECT_EQ(describe(o), "exit 1");
    EXPECT_NE(o.err.find("worker 2 cannot move: worker 2 does not exist yet.\n"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("'x' is not a thread: the keys are m, 1, 2, 3 and q.\n"),
              std::string::npos);
    EXPECT_NE(o.out.find("stopped by the learner"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Replay it with: triowatch --schedule m1 "), std::string::npos);
}

// Ctrl-C at the question quits as q does, at once: the run shows what it
// printed, and triowatch ends as the interrupt would end it.
TEST(Step, AnInterruptQuitsWithWhatWasPrinted) {
    TestLaunch launch = watch({"--step", guardtrio_path()});
    launch.in_child = [] {
        // A keyboard that is never typed on.
        int keys[2];
        if (pipe(keys) == 0) {
            dup2(keys[0], STDIN_FILENO);
        }
    };
    launch.signal = SIGINT;
    launch.signal_after_ms = 1000;
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "signal 2") << o.err;
    EXPECT_NE(o.err.find("Who moves?"), std::string::npos) << o.err;
    EXPECT_NE(unwrapped(o.out).find("could not produce this run: stopped by the learner before the "
                                    "end."),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("Replay it with: triowatch --schedule '' "), std::string::npos) << o.out;
}

// In a real terminal: keys without Enter, the screen read back, nothing left
// behind after q.
struct Terminal {
    std::string socket = "triowatch-test-" + std::to_string(getpid());
    std::string tmux(const std::string &command) const {
        std::string out;
        // The test drives tmux through the shell, as a person at one would.
        FILE *pipe = popen( // NOLINT(cert-env33-c)
            ("tmux -L " + socket + " " + command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) {
            return out;
        }
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        pclose(pipe);
        return out;
    }
    // The screen, once it shows text, or after 20 s.
    std::string wait_for(const std::string &text) const {
        std::string screen;
        for (int i = 0; i < 400; ++i) {
            screen = tmux("capture-pane -p -S -100");
            if (screen.find(text) != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return screen;
    }
    ~Terminal() { tmux("kill-server"); }
    Terminal() = default;
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
};

TEST(Step, InATerminalKeysMoveAtOnce) {
    const Fixture fixture;
    const auto copy = fixture.dir / "guardtrio-stepped";
    std::filesystem::copy_file(guardtrio_path(), copy);
    const Terminal terminal;
    // tmux's shell reads the command again: the build's path quoted for it.
    terminal.tmux("new-session -d -x 100 -y 60 '\"" + triowatch_path() + "\" --step " +
                  copy.string() + "; echo status $?; sleep 60'");
    EXPECT_NE(terminal.wait_for("Who moves?").find("  m: create worker 1"), std::string::npos);
    terminal.tmux("send-keys m");
    std::string screen = terminal.wait_for("  1: start");
    EXPECT_NE(screen.find("  1: start"), std::string::npos) << screen;
    terminal.tmux("send-keys 1");
    screen = terminal.wait_for("  1: take the lock");
    EXPECT_NE(screen.find("  1: take the lock"), std::string::npos) << screen;
    terminal.tmux("send-keys 2");
    screen = terminal.wait_for("worker 2 cannot move");
    EXPECT_NE(screen.find("worker 2 cannot move: worker 2 does not exist yet."), std::string::npos)
        << screen;
    terminal.tmux("send-keys q");
    screen = terminal.wait_for("status 1");
    EXPECT_NE(screen.find("stopped by the learner"), std::string::npos) << screen;
    EXPECT_NE(screen.find("status 1"), std::string::npos) << screen;
    EXPECT_EQ(std::system("pgrep -x stepcopy >/dev/null"), 256) // NOLINT(cert-env33-c)
        << "the stepped program outlived the run";
}

// With stdout closed, triowatch's own descriptors do not take its place.
TEST(Triowatch, AClosedStdoutIsNotTakenOver) {
    TestLaunch launch = watch({guardtrio_path()});
    launch.out = Stdout::Closed;
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "exit 1");
    EXPECT_EQ(o.err, "triowatch: cannot write standard output: Bad file descriptor\n");
}

struct BadInput {
    const char *name;
    std::vector<std::string> args;
    std::string problem;
};

class BadInputs : public testing::TestWithParam<BadInput> {};

const std::string kUsage = "usage: triowatch [OPTION]... PROGRAM\n"
                           "Try 'triowatch --help' for the options.\n";

// The rows name GUARDTRIO, DIR, UNRUNNABLE, UNKNOWN, NOTELF, SCRIPT, FIFO and SETUID; each is
// filled in here, in the arguments and in the expected problem alike.
TEST_P(BadInputs, OneLineAndTheUsageOnStderrStatus2) {
    const Fixture fixture;
    const std::pair<std::string, std::string> names[] = {
        {"GUARDTRIO", guardtrio_path()},
        {"DIR", fixture.dir.string()},
        {"UNRUNNABLE", fixture.file("guardtrio-x", "", 0644)},
        {"UNKNOWN", fixture.copy(guardtrio_path(), "someprogram")},
        {"NOTELF", fixture.file("guardtrio-text", "hello\n", 0755)},
        {"SCRIPT", fixture.file("guardtrio-script", "#!/bin/sh\nexec guardtrio\n", 0755)},
        {"FIFO", fixture.fifo("guardtrio-fifo")},
        {"SETUID", fixture.file("guardtrio-setuid", "#!/bin/sh\n", 04755)}};
    const auto fill = [&](std::string text) {
        for (const auto &[name, value] : names) {
            if (const auto at = text.find(name); at != std::string::npos) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    };
    std::vector<std::string> args;
    args.reserve(GetParam().args.size());
    for (const auto &arg : GetParam().args) {
        args.push_back(fill(arg));
    }
    const std::string problem = fill(GetParam().problem);
    const Outcome o = run(watch(args));
    EXPECT_EQ(describe(o), "exit 2");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "triowatch: " + problem + "\n" + kUsage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    testing::Values(
        BadInput{"NoProgram", {}, "no PROGRAM given"},
        BadInput{"OptionsButNoProgram", {"--runs", "3"}, "no PROGRAM given"},
        BadInput{"UnknownOption", {"--fast", "GUARDTRIO"}, "unknown option '--fast'"},
        BadInput{"MissingValue", {"GUARDTRIO", "--runs"}, "option '--runs' needs a value"},
        BadInput{"ArgumentsForTheProgram",
                 {"GUARDTRIO", "--runs", "3", "x"},
                 "one PROGRAM only, and no arguments for it: 'x'"},
        BadInput{"OptionsEnded",
                 {"--", "GUARDTRIO", "--runs", "3"},
                 "one PROGRAM only, and no arguments for it: '--runs'"},
        BadInput{"OptionsEndedBeforeNoProgram", {"--runs", "3", "--"}, "no PROGRAM given"},
        BadInput{"ValueAtTheEnd", {"--runs"}, "option '--runs' needs a value"},
        BadInput{"ValueForAFlag", {"--shake=1", "GUARDTRIO"}, "option '--shake' takes no value"},
        BadInput{"RunsZero", {"--runs", "0", "GUARDTRIO"}, "--runs: '0' is not a positive integer"},
        BadInput{
            "RunsNegative", {"--runs=-3", "GUARDTRIO"}, "--runs: '-3' is not a positive integer"},
        BadInput{"RunsNotANumber",
                 {"--runs", "abc", "GUARDTRIO"},
                 "--runs: 'abc' is not a positive integer"},
        BadInput{"RunsTooLarge",
                 {"--runs", "99999999999999999999999", "GUARDTRIO"},
                 "--runs: '99999999999999999999999' is not a positive integer that fits"},
        BadInput{"RunsEmpty", {"--runs=", "GUARDTRIO"}, "--runs: '' is not a positive integer"},
        BadInput{"SeedNegative",
                 {"--seed", "-1", "GUARDTRIO"},
                 "--seed: '-1' is not a non-negative integer"},
        BadInput{"SeedNotANumber",
                 {"--seed", "1x", "GUARDTRIO"},
                 "--seed: '1x' is not a non-negative integer"},
        BadInput{"SeedTooLarge",
                 {"--seed", "18446744073709551616", "GUARDTRIO"},
                 "--seed: '18446744073709551616' is not a non-negative integer that fits"},
        BadInput{"TimeoutZero",
                 {"--timeout", "0", "GUARDTRIO"},
                 "--timeout: '0' is not a positive number of seconds"},
        BadInput{"TimeoutNegative",
                 {"--timeout", "-2", "GUARDTRIO"},
                 "--timeout: '-2' is not a positive number of seconds"},
        BadInput{"TimeoutNotANumber",
                 {"--timeout", "soon", "GUARDTRIO"},
                 "--timeout: 'soon' is not a positive number of seconds"},
        BadInput{"TimeoutNotFinite",
                 {"--timeout", "inf", "GUARDTRIO"},
                 "--timeout: 'inf' is not a positive number of seconds"},
        BadInput{"TimeoutWithABlank",
                 {"--timeout", " 5", "GUARDTRIO"},
                 "--timeout: ' 5' is not a positive number of seconds"},
        BadInput{"TimeoutInHex",
                 {"--timeout", "0x10", "GUARDTRIO"},
                 "--timeout: '0x10' is not a positive number of seconds"},
        BadInput{"UnknownModel",
                 {"--model", "racetrio", "GUARDTRIO"},
                 "--model: unknown model 'racetrio' (guardtrio, filltrio or none)"},
        BadInput{"NoSuchProgram", {"no-such-guardtrio"}, "no such program: 'no-such-guardtrio'"},
        BadInput{
            "NoSuchPath", {"/nonexistent/guardtrio"}, "no such program: '/nonexistent/guardtrio'"},
        BadInput{"ADirectory", {"DIR"}, "'DIR' is a directory, not a program"},
        BadInput{"NotExecutable", {"UNRUNNABLE"}, "'UNRUNNABLE' cannot be run: Permission denied"},
        BadInput{"ScheduleNotMoves",
                 {"--schedule", "m1x", "GUARDTRIO"},
                 "--schedule: 'm1x' is not a list of moves: m for main, 1 to 9 for the other "
                 "threads, then (10), (11) and on"},
        BadInput{"OutcomeMalformed",
                 {"--outcome", "a1b", "GUARDTRIO"},
                 "--outcome: 'a1b' is not an outcome: a for an announcement, 1 to 3 for a "
                 "block, F and a digit for the final record, as in a1a2a3F3"},
        BadInput{"OutcomeRuledOut",
                 {"--outcome", "a1a2a3F1", "GUARDTRIO"},
                 "--outcome: guardtrio's model rules out 'a1a2a3F1'"},
        BadInput{"EveryWithSeed",
                 {"--every", "--seed", "1", "GUARDTRIO"},
                 "--shake or --seed and --every do not go together"},
        BadInput{"ExploreWithStep",
                 {"--explore", "--step", "GUARDTRIO"},
                 "--explore and --step do not go together"},
        BadInput{"PreemptionsWithoutExplore",
                 {"--preemptions", "1", "GUARDTRIO"},
                 "--preemptions goes with --explore"},
        BadInput{"PreemptionsPastNine",
                 {"--explore", "--preemptions", "10", "GUARDTRIO"},
                 "--preemptions: '10' is not a number from 0 to 9"},
        BadInput{"SvgOfATally",
                 {"--runs", "3", "--svg", "x.svg", "GUARDTRIO"},
                 "--svg draws one run: not with --runs, --every or --explore"},
        BadInput{"RecordNotAName",
                 {"--record", "ma.Struct", "GUARDTRIO"},
                 "--record: 'ma.Struct' is not the name of a variable"},
        BadInput{"RunsWithSchedule",
                 {"--runs", "3", "--schedule", "m", "GUARDTRIO"},
                 "--runs and --schedule do not go together"},
        BadInput{"SeedsPastTheLast",
                 {"--seed", "18446744073709551615", "--runs", "3", "GUARDTRIO"},
                 "--seed: seeds 18446744073709551615 and the 2 after it do not fit"},
        BadInput{
            "NotAProgram", {"NOTELF"}, "'NOTELF' is neither a program (ELF) nor a script (#!)"},
        BadInput{"AScript",
                 {"SCRIPT"},
                 "'SCRIPT' is a script: triowatch watches one program, so watch the one that the "
                 "script runs, with the arguments built in"},
        BadInput{"AFifo",
                 {"FIFO"},
                 "'FIFO' is not a regular file (a pipe, a socket or a device), not a program"},
        BadInput{"Setuid",
                 {"SETUID"},
                 "'SETUID' is setuid or setgid, and the loader preloads nothing into such a "
                 "program: watch a copy without that bit"},
        BadInput{"EveryWithNoModel",
                 {"--every", "UNKNOWN"},
                 "--every aims at the outcomes of a lesson's model, and 'UNKNOWN' is judged by "
                 "none: say --model guardtrio"},
        BadInput{"OutcomeWithModelNone",
                 {"--model", "none", "--outcome", "a1a2a3F3", "GUARDTRIO"},
                 "--outcome aims at the outcomes of a lesson's model, and 'GUARDTRIO' is judged "
                 "by none: say --model guardtrio"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace trio
