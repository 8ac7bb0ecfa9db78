// SPDX-License-Identifier: MIT
// The record in triowatch's timeline: every store and read, in the order
// memory took them, each a point of the schedule; the record found by name
// in a plain, a stripped or a debug-symbol build; said once when it cannot
// be watched; and the exploration of every schedule within a bound.
#include "model.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace trio {
namespace {

struct Row {
    std::string thread;
    std::string event;
    std::string detail;
};

std::vector<Row> timeline_of(const std::string &tsv) {
    std::vector<Row> rows;
    for (const auto &fields : rows_of(tsv)) {
        if (fields.size() == 3 && fields[0] != "thread") {
            rows.push_back({fields[0], fields[1], fields[2]});
        }
    }
    return rows;
}

std::string text_of(const std::vector<Row> &rows) {
    std::string text;
    for (const Row &r : rows) {
        text += r.thread + " " + r.event + " " + r.detail + "\n";
    }
    return text;
}

std::vector<long> numbers_in(const std::string &text) {
    std::vector<long> numbers;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        numbers.push_back(std::stol(word[0] == 'v' ? word.substr(1) : word));
    }
    return numbers;
}

// What memory held: each read finds what the last store to its field left
// there, and each worker stores only its own values. held: the scheduler
// ran one thread at a time, so the rows are memory's own order.
void expect_consistent(const std::vector<Row> &rows, bool filltrio) {
    long memory[4] = {};
    for (const Row &r : rows) {
        const std::vector<long> n = numbers_in(r.detail);
        if (r.event == "store") {
            ASSERT_EQ(n.size(), 2U) << r.detail;
            const int worker = std::stoi(r.thread);
            const long own = filltrio ? kTriples[0][n[0] - 1] : kTriples[worker - 1][n[0] - 1];
            EXPECT_EQ(n[1], own) << "worker " << worker << " stored another's value:\n"
                                 << text_of(rows);
            EXPECT_TRUE(!filltrio || n[0] == worker) << text_of(rows);
            memory[n[0]] = n[1];
        } else if (r.event == "read" && r.detail.find('v') == std::string::npos) {
            ASSERT_EQ(n.size(), 3U) << r.detail;
            for (std::size_t f = 0; f < 3; ++f) {
                EXPECT_EQ(n[f], memory[f + 1]) << "read " << r.detail << " of:\n" << text_of(rows);
            }
        } else if (r.event == "read") {
            for (std::size_t i = 0; i + 1 < n.size(); i += 2) {
                EXPECT_EQ(n[i + 1], memory[n[i]]) << "read " << r.detail << ":\n" << text_of(rows);
            }
        }
    }
}

// guardtrio's rule: a worker stores only while it holds the lock.
void expect_stores_under_lock(const std::vector<Row> &rows) {
    std::string holder;
    for (const Row &r : rows) {
        if (r.event == "lock") {
            holder = r.thread;
        } else if (r.event == "unlock") {
            holder.clear();
        } else if (r.event == "store") {
            EXPECT_EQ(r.thread, holder) << text_of(rows);
        }
    }
}

// Another worker's store landed between two of one worker's accesses to
// the record: the race itself.
bool stores_interleave(const std::vector<Row> &rows) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> span; // first and last access
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].event == "store" || rows[i].event == "read") {
            auto [at, added] = span.try_emplace(rows[i].thread, i, i);
            at->second.second = i;
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (const auto &[thread, s] : span) {
            if (rows[i].event == "store" && rows[i].thread != thread && s.first < i &&
                i < s.second) {
                return true;
            }
        }
    }
    return false;
}

struct Case {
    const char *name;
    std::string (*path)();
    std::vector<std::string> args;
    // What the rows must show, beyond being consistent with memory.
    std::function<void(const std::vector<Row> &)> shows;
    bool filltrio = false;
    // When set, the run follows the schedule that an exploration with one
    // preemption gives for the first outcome that says this: how many moves
    // a copy makes depends on how the build compiled it.
    std::string finding;
};

std::string no_lock_path() { return NO_LOCK_PATH; }
std::string late_read_path() { return LATE_READ_PATH; }

class Watched : public testing::TestWithParam<Case> {};

// The schedule of the first outcome of an exploration that says finding.
std::string schedule_finding(const std::string &program, const std::string &finding) {
    const Outcome o = run(watch({"--explore", "--preemptions", "1", "--tsv", program}));
    for (const auto &row : rows_of(o.out)) {
        if (row.size() == 5 && row[0].find(finding) != std::string::npos) {
            return row[4].substr(row[4].find(' ') + 1);
        }
    }
    ADD_FAILURE() << "no outcome says '" << finding << "':\n" << o.out;
    return "";
}

TEST_P(Watched, EveryStoreAndReadInMemorysOrder) {
    std::vector<std::string> args = GetParam().args;
    if (!GetParam().finding.empty()) {
        args = {"--schedule", schedule_finding(GetParam().path(), GetParam().finding)};
    }
    args.insert(args.end(), {"--tsv", GetParam().path()});
    const Outcome o = run(watch(args));
    const std::vector<Row> rows = timeline_of(o.out);
    ASSERT_FALSE(rows.empty()) << o.err;
    EXPECT_EQ(o.err.find("triowatch: "), std::string::npos) << o.err;
    expect_consistent(rows, GetParam().filltrio);
    GetParam().shows(rows);
}

const auto kGuardtrioRules = [](const std::vector<Row> &rows) {
    expect_stores_under_lock(rows);
    EXPECT_FALSE(stores_interleave(rows)) << text_of(rows);
};

const auto kRaces = [](const std::vector<Row> &rows) {
    EXPECT_TRUE(stores_interleave(rows)) << text_of(rows);
};

// A worker's read after its unlock finds another worker's whole triple,
// stored between that unlock and the read.
const auto kReadsAnother = [](const std::vector<Row> &rows) {
    std::set<std::string> unlocked;
    for (const Row &r : rows) {
        if (r.event == "unlock") {
            unlocked.insert(r.thread);
        }
        if (r.event != "read" || r.thread == "main" || !unlocked.contains(r.thread)) {
            continue;
        }
        const int worker = std::stoi(r.thread);
        for (int w = 1; w <= 3; ++w) {
            const auto &t = kTriples[w - 1];
            if (w != worker && r.detail == std::to_string(t[0]) + " " + std::to_string(t[1]) + " " +
                                               std::to_string(t[2])) {
                return;
            }
        }
    }
    ADD_FAILURE() << "no worker read another's triple after its unlock:\n" << text_of(rows);
};

const auto kOneWriterEach = [](const std::vector<Row> &rows) {
    std::set<std::string> writers;
    for (const Row &r : rows) {
        if (r.event == "store") {
            EXPECT_TRUE(writers.insert(r.thread).second) << text_of(rows);
        }
    }
    EXPECT_EQ(writers.size(), 3U) << text_of(rows);
    EXPECT_EQ(rows[rows.size() - 3].detail, "1 3 5") << text_of(rows); // main's read
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Watched,
    testing::Values(
        Case{"Guardtrio", guardtrio_path, {}, kGuardtrioRules, false, ""},
        Case{"GuardtrioShaken", guardtrio_path, {"--seed", "5"}, kGuardtrioRules, false, ""},
        Case{"GuardtrioAimed",
             guardtrio_path,
             {"--outcome", "aa21a3F2"},
             kGuardtrioRules,
             false,
             ""},
        Case{"RacingRacetrioShaken", racetrio_path, {"--seed", "3"}, kRaces, false, ""},
        Case{"RacingRacetrioScheduled", racetrio_path, {}, kRaces, false, "mixed"},
        Case{"RacingNoLockScheduled", no_lock_path, {}, kRaces, false, "mixed"},
        Case{"RacingLateReadScheduled",
             late_read_path,
             {},
             kReadsAnother,
             false,
             "another worker's triple"},
        Case{"Filltrio", filltrio_path, {}, kOneWriterEach, true, ""},
        Case{"FilltrioShaken", filltrio_path, {"--seed", "9"}, kOneWriterEach, true, ""}),
    [](const auto &p) { return std::string(p.param.name); });

// Of the runs of a shaken tally, how many show a mixed triple.
std::size_t mixed_runs(const Outcome &o) {
    std::size_t mixed = 0;
    for (const auto &row : rows_of(o.out)) {
        if (row.size() == 5 && row[0].find("mixed") != std::string::npos) {
            mixed += std::stoul(row[1]);
        }
    }
    return mixed;
}

// The stores are points of the schedule, so shaking finds the race that
// racetrio exists to show, and the one of a copy without the lock, in at
// least half the runs; guardtrio's lock keeps every triple whole.
TEST(RacingShaken, MixesInHalfTheRunsWithoutTheLockAndNeverWithIt) {
    const auto outcomes = run_all({
        watch({"--runs", "300", "--seed", "1", "--tsv", racetrio_path()}),
        watch({"--runs", "300", "--seed", "1", "--tsv", no_lock_path()}),
        watch({"--runs", "300", "--seed", "1", "--tsv", guardtrio_path()}),
    });
    EXPECT_GE(mixed_runs(outcomes[0]), 150U) << outcomes[0].out;
    EXPECT_GE(mixed_runs(outcomes[1]), 150U) << outcomes[1].out;
    EXPECT_EQ(describe(outcomes[2]), "exit 0") << outcomes[2].out;
    EXPECT_EQ(mixed_runs(outcomes[2]), 0U);
}

// Where the record cannot be watched, triowatch says why once and shows the
// rest of the timeline as before.
struct Without {
    const char *name;
    std::vector<std::string> args; // before the program
    std::string said;              // after "triowatch: ", PROGRAM for the program
    bool refuse = false;           // the kernel refuses every watchpoint
    bool stripped = false;         // a copy stripped of its symbols
    bool tally = false;            // many runs, said once for all
};

// The kernel's refusal, as a kernel at perf_event_paranoid 3 gives it.
void refuse_watchpoints() {
    static sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_perf_event_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        _exit(99);
    }
}

std::string shell(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r"); // NOLINT(cert-env33-c): test-only tools
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    (void)pclose(pipe);
    return out;
}

// A copy of guardtrio stripped as a package strips it, with its debug
// symbols detached into a file under debug_root, named by build ID.
struct Stripped {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("triowatch-record-" + std::to_string(getpid()));
    std::filesystem::path program = dir / "guardtrio";
    std::filesystem::path debug_root = dir / "debug";
    std::string id;

    Stripped() {
        std::filesystem::create_directories(debug_root);
        const std::string from = guardtrio_path();
        (void)shell("objcopy --only-keep-debug '" + from + "' '" + dir.string() + "/debug.tmp'");
        (void)shell("objcopy --strip-all '" + from + "' '" + program.string() + "'");
        id = shell("readelf -n '" + program.string() + "' | sed -n 's/.*Build ID: //p'");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
            id.pop_back();
        }
    }
    ~Stripped() { std::filesystem::remove_all(dir); }
    Stripped(const Stripped &) = delete;
    Stripped &operator=(const Stripped &) = delete;

    std::string debug_file() const {
        return (debug_root / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug")).string();
    }
    void install_debug() const {
        std::filesystem::create_directories(std::filesystem::path(debug_file()).parent_path());
        std::filesystem::rename(dir / "debug.tmp", debug_file());
    }
};

class WithoutTheRecord : public testing::TestWithParam<Without> {};

TEST_P(WithoutTheRecord, SaysWhyOnceAndShowsTheRest) {
    const Stripped stripped;
    ASSERT_GE(stripped.id.size(), 4U) << "no build ID read from the stripped copy";
    const Without &w = GetParam();
    const std::string program = w.stripped ? stripped.program.string() : guardtrio_path();
    std::vector<std::string> args = w.args;
    args.insert(args.end(), {"--tsv", program});
    TestLaunch launch = watch(args);
    launch.env = {{"TRIOWATCH_DEBUG_DIR", stripped.debug_root.string()}};
    if (w.refuse) {
        launch.in_child = refuse_watchpoints;
    }
    std::string said = "triowatch: " + w.said + ": the timeline shows no stores or reads of it\n";
    for (const auto &[name, value] : {std::pair<std::string, std::string>{"PROGRAM", program},
                                      {"DEBUG", stripped.debug_file()}}) {
        if (const auto at = said.find(name); at != std::string::npos) {
            said.replace(at, name.size(), value);
        }
    }
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    // Once, and before the timeline's own lines on stderr: the replay hint.
    EXPECT_EQ(o.err.substr(0, said.size()), said) << o.err;
    EXPECT_EQ(o.err.find("triowatch: ", 1), std::string::npos) << o.err;
    if (w.tally) {
        std::size_t runs = 0;
        for (const auto &row : rows_of(o.out)) {
            runs += row.size() == 5 && row[0] != "outcome" ? std::stoul(row[1]) : 0;
        }
        EXPECT_EQ(runs, 20U) << o.out;
        return;
    }
    const std::vector<Row> rows = timeline_of(o.out);
    for (const char *event : {"lock", "unlock", "print", "final"}) {
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                [event](const Row &r) { return r.event == event; }))
            << event << " missing:\n"
            << o.out;
    }
    EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](const Row &r) {
        return r.event == "store" || r.event == "read";
    })) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutTheRecord,
    testing::Values(
        Without{"NoSuchName", {"--record", "leRecord"}, "PROGRAM has no record named leRecord"},
        Without{"NotARecord",
                {"--record", "mutex"},
                "mutex in PROGRAM is 40 bytes, not a record of one to four 4-byte fields"},
        Without{"StrippedWithoutDebugSymbols",
                {"--model", "guardtrio"},
                "PROGRAM has no symbols, and its debug symbols, DEBUG, are not installed",
                false,
                true},
        Without{"WatchpointsRefused",
                {},
                "the kernel refused watchpoints on the record (Permission denied)",
                true},
        Without{"WatchpointsRefusedInATally",
                {"--runs", "20"},
                "the kernel refused watchpoints on the record (Permission denied)",
                true,
                false,
                true}),
    [](const auto &p) { return std::string(p.param.name); });

// Stripped as a package strips it, with its debug symbols installed where
// Debian installs them: the stores are shown as from the build tree.
TEST(Record, FoundInDetachedDebugSymbolsByBuildId) {
    const Stripped stripped;
    ASSERT_GE(stripped.id.size(), 4U);
    stripped.install_debug();
    TestLaunch launch = watch({"--seed", "5", "--tsv", stripped.program.string()});
    launch.env = {{"TRIOWATCH_DEBUG_DIR", stripped.debug_root.string()}};
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_EQ(o.err.find("triowatch: "), std::string::npos) << o.err;
    const Outcome plain = run(watch({"--seed", "5", "--tsv", guardtrio_path()}));
    EXPECT_EQ(o.out, plain.out);
    EXPECT_NE(o.out.find("\tstore\tv1 "), std::string::npos) << o.out;
}

// "7035 schedules of ..." and the rows of the human report, by outcome.
struct Explored {
    std::size_t schedules = 0;
    std::map<std::string, std::string> replays; // outcome: its --schedule
};

Explored explored(const Outcome &o) {
    Explored e;
    const std::string text = unwrapped(o.out.substr(0, o.out.find("\n\n")));
    e.schedules = std::stoul(text);
    std::istringstream lines(o.out.substr(o.out.find("\n\n")));
    std::string outcome;
    for (std::string line; std::getline(lines, line);) {
        // An outcome, then its figures on the same line or the next, then
        // its replay on the same line or the next.
        if (line.rfind("  ", 0) == 0 && line[2] != ' ') {
            outcome = line.substr(2, line.find("  ", 2) - 2);
        }
        if (const auto at = line.find("--schedule "); at != std::string::npos) {
            e.replays[outcome] = line.substr(at + 11);
        }
    }
    return e;
}

// An exploration, given the time it takes in a sanitizer's build.
TestLaunch exploring(std::vector<std::string> args) {
    TestLaunch launch = watch(std::move(args));
    launch.timeout = std::chrono::minutes(10);
    return launch;
}

// On guardtrio the exploration rules nothing out, and each outcome's
// schedule replays it. One preemption is enough to show it, and quick.
TEST(Explore, GuardtrioRulesNothingOutAndEachScheduleReplaysItsOutcome) {
    const Outcome o = run(exploring({"--explore", "--preemptions", "1", guardtrio_path()}));
    EXPECT_EQ(describe(o), "exit 0") << o.out;
    EXPECT_EQ(o.out.find("could not produce"), std::string::npos) << o.out;
    const Explored e = explored(o);
    ASSERT_GE(e.replays.size(), 30U) << o.out;
    std::vector<TestLaunch> replays;
    std::vector<std::string> keys;
    for (const auto &[outcome, schedule] : e.replays) {
        EXPECT_TRUE(possible_outcomes().contains(outcome)) << outcome;
        replays.push_back(watch({"--schedule", schedule, "--tsv", guardtrio_path()}));
        keys.push_back(outcome);
    }
    const auto outcomes = run_all(replays);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(check_timeline(outcomes[i].out), keys[i]) << outcomes[i].out;
    }
}

// A higher bound runs more schedules and loses none of the lower's outcomes.
TEST(Explore, AHigherBoundKeepsEveryOutcomeOfALowerOne) {
    const auto outcomes =
        run_all({exploring({"--explore", "--preemptions", "0", guardtrio_path()}),
                 exploring({"--explore", "--preemptions", "1", guardtrio_path()})});
    const Explored none = explored(outcomes[0]);
    const Explored one = explored(outcomes[1]);
    EXPECT_LT(none.schedules, one.schedules);
    for (const auto &[outcome, schedule] : none.replays) {
        EXPECT_TRUE(one.replays.contains(outcome)) << outcome << " lost with one preemption";
    }
    EXPECT_NE(unwrapped(outcomes[1].out).find(" with at most 1 preemption, "), std::string::npos)
        << outcomes[1].out;
}

// The copies' faults, found with one preemption, each with a schedule that
// shows it again.
TEST(RacingExplore, FindsTheRaceOfTheLockLessCopyAndTheLateRead) {
    const auto outcomes =
        run_all({exploring({"--explore", "--preemptions", "1", no_lock_path()}),
                 exploring({"--explore", "--preemptions", "1", late_read_path()})});
    const Explored lockless = explored(outcomes[0]);
    const Explored late = explored(outcomes[1]);
    EXPECT_EQ(describe(outcomes[0]), "exit 1");
    // Mixed in the final record, and in blocks too where the build reads
    // the record back for the copy.
    std::string mixed;
    std::string another;
    for (const auto &[outcome, schedule] : lockless.replays) {
        mixed = outcome.find("mixed triple") != std::string::npos ? schedule : mixed;
    }
    for (const auto &[outcome, schedule] : late.replays) {
        another = outcome.find("another worker's triple") != std::string::npos ? schedule : another;
    }
    ASSERT_NE(mixed, "") << outcomes[0].out;
    ASSERT_NE(another, "") << outcomes[1].out;
    const auto replays = run_all({watch({"--schedule", mixed, "--tsv", no_lock_path()}),
                                  watch({"--schedule", another, late_read_path()})});
    EXPECT_TRUE(stores_interleave(timeline_of(replays[0].out))) << replays[0].out;
    EXPECT_NE(unwrapped(replays[1].out).find("a block shows another worker's triple"),
              std::string::npos)
        << replays[1].out;
}

// Ctrl-C stops it with what it has.
TEST(RacingExplore, InterruptedItShowsWhatItHas) {
    TestLaunch launch = watch({"--explore", "--preemptions", "3", racetrio_path()});
    launch.signal = SIGINT;
    launch.signal_after_ms = 300;
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "signal 2") << o.err;
    EXPECT_NE(unwrapped(o.out).find(" with at most 3 preemptions, judged by guardtrio's model "
                                    "(interrupted "
                                    "after "),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("mixed"), std::string::npos) << o.out;
}

} // namespace
} // namespace trio
