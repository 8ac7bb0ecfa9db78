// SPDX-License-Identifier: MIT
// The record in triowatch's timeline: every store and read, in the order
// memory took them, each a point of the schedule, seen by the processor's
// watchpoints and by page protection alike; the way chosen by a probe; the
// record found by name in a plain, a stripped or a debug-symbol build; said
// once when it cannot be watched; and the exploration of every schedule
// within a bound.
#include "model.h"
#include "symbols.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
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

enum class Way { Hardware, Pages };

const char *way_name(Way way) { return way == Way::Hardware ? "hardware" : "pages"; }

// Whether the processor's watchpoints fire here, as triowatch --doctor says.
bool watchpoints_fire() {
    static const bool fire =
        run(watch({"--doctor"})).out.find("- Watchpoints fire") != std::string::npos;
    return fire;
}

constexpr const char *kSilentHere =
    "the processor's watchpoints never fire on this machine (triowatch --doctor): the same "
    "case runs through page protection";

// triowatch's arguments, watching the record one way.
std::vector<std::string> by(Way way, std::vector<std::string> args) {
    args.insert(args.begin(), {"--watch", way_name(way)});
    return args;
}

std::string way_suffix(Way way) { return way == Way::Hardware ? "ByHardware" : "ByPages"; }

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

class Watched : public testing::TestWithParam<std::tuple<Case, Way>> {};

// The moves of a replay's options: "--schedule MOVES --watch pages".
std::string moves_of(const std::string &replay) {
    const std::size_t at = replay.find("--schedule ") + 11;
    return replay.substr(at, replay.find(' ', at) - at);
}

// The schedule of the first outcome of an exploration that says finding.
std::string schedule_finding(Way way, const std::string &program, const std::string &finding) {
    const Outcome o = run(watch(by(way, {"--explore", "--preemptions", "1", "--tsv", program})));
    for (const auto &row : rows_of(o.out)) {
        if (row.size() == 5 && row[0].find(finding) != std::string::npos) {
            return moves_of(row[4]);
        }
    }
    ADD_FAILURE() << "no outcome says '" << finding << "':\n" << o.out;
    return "";
}

TEST_P(Watched, EveryStoreAndReadInMemorysOrder) {
    const auto &[c, way] = GetParam();
    if (way == Way::Hardware && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    std::vector<std::string> args = c.args;
    if (!c.finding.empty()) {
        args = {"--schedule", schedule_finding(way, c.path(), c.finding)};
    }
    args.insert(args.end(), {"--tsv", c.path()});
    const Outcome o = run(watch(by(way, args)));
    const std::vector<Row> rows = timeline_of(o.out);
    ASSERT_FALSE(rows.empty()) << o.err;
    EXPECT_EQ(o.err.find("triowatch: "), std::string::npos) << o.err;
    EXPECT_TRUE(
        std::any_of(rows.begin(), rows.end(), [](const Row &r) { return r.event == "store"; }))
        << "no store seen:\n"
        << o.out;
    expect_consistent(rows, c.filltrio);
    c.shows(rows);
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
    testing::Combine(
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
        testing::Values(Way::Hardware, Way::Pages)),
    [](const auto &p) {
        return std::string(std::get<0>(p.param).name) + way_suffix(std::get<1>(p.param));
    });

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

class RacingShaken : public testing::TestWithParam<Way> {};

// The stores are points of the schedule, so shaking finds the race that
// racetrio exists to show, and the one of a copy without the lock, in at
// least half the runs; guardtrio's lock keeps every triple whole.
TEST_P(RacingShaken, MixesInHalfTheRunsWithoutTheLockAndNeverWithIt) {
    if (GetParam() == Way::Hardware && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    const auto shaken = [](const std::string &program) {
        return watch(by(GetParam(), {"--runs", "300", "--seed", "1", "--tsv", program}));
    };
    const auto outcomes =
        run_all({shaken(racetrio_path()), shaken(no_lock_path()), shaken(guardtrio_path())});
    EXPECT_GE(mixed_runs(outcomes[0]), 150U) << outcomes[0].out;
    EXPECT_GE(mixed_runs(outcomes[1]), 150U) << outcomes[1].out;
    EXPECT_EQ(describe(outcomes[2]), "exit 0") << outcomes[2].out;
    EXPECT_EQ(mixed_runs(outcomes[2]), 0U);
}

INSTANTIATE_TEST_SUITE_P(Ways, RacingShaken, testing::Values(Way::Hardware, Way::Pages),
                         [](const auto &p) { return way_suffix(p.param); });

// Free runs, where the workers race on processors of their own: each store
// row carries its worker's own value for that field, each read the value
// that memory held; page protection orders the rows as memory took the
// accesses, so each read finds what the last store row left, where the
// processor's watchpoints, heard after the access, may say two close
// accesses the other way round, so each read finds a value stored there.
// A block or a final record the rows show mixed is called so.
class RacingFree : public testing::TestWithParam<Way> {};

TEST_P(RacingFree, ShowWhatEachInstructionStoredAndRead) {
    const Way way = GetParam();
    if (way == Way::Hardware && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    std::vector<TestLaunch> launches;
    launches.reserve(100);
    for (int i = 0; i < 100; ++i) {
        launches.push_back(
            watch(by(way, {"--tsv", i % 2 == 0 ? racetrio_path() : no_lock_path()})));
    }
    for (const Outcome &o : run_all(launches)) {
        const std::vector<Row> rows = timeline_of(o.out);
        ASSERT_FALSE(rows.empty()) << o.out << o.err;
        if (way == Way::Pages) {
            expect_consistent(rows, false);
        }
        std::set<long> stored[4] = {{0}, {0}, {0}, {0}};
        bool mixed = false;
        bool foreign = false;
        for (const Row &r : rows) {
            const std::vector<long> n = numbers_in(r.detail);
            if (r.event == "store" && r.thread != "main") {
                ASSERT_EQ(n.size(), 2U) << r.detail;
                EXPECT_EQ(n[1], kTriples[std::stoi(r.thread) - 1][n[0] - 1])
                    << "worker " << r.thread << " stored another's value:\n"
                    << text_of(rows);
                stored[n[0]].insert(n[1]);
            } else if (r.event == "read" && r.detail.find('v') != std::string::npos) {
                for (std::size_t i = 0; i + 1 < n.size(); i += 2) {
                    EXPECT_TRUE(stored[n[i]].contains(n[i + 1]) ||
                                std::any_of(rows.begin(), rows.end(),
                                            [&](const Row &s) {
                                                return s.event == "store" &&
                                                       numbers_in(s.detail) ==
                                                           std::vector<long>{n[i], n[i + 1]};
                                            }))
                        << "read " << r.detail << " of no store:\n"
                        << text_of(rows);
                }
            } else if (r.event == "print" && r.thread != "main") {
                // Another worker's whole triple is a fault of its own, not a mix.
                const bool whole = std::find(std::begin(kTripleTexts), std::end(kTripleTexts),
                                             r.detail) != std::end(kTripleTexts);
                mixed = mixed || !whole;
                foreign = foreign || (whole && r.detail != kTripleTexts[std::stoi(r.thread) - 1]);
            } else if (r.event == "final") {
                mixed = mixed || std::find(std::begin(kTripleTexts), std::end(kTripleTexts),
                                           r.detail) == std::end(kTripleTexts);
            }
        }
        const std::vector<std::string> verdict = verdict_of(o.out);
        ASSERT_EQ(verdict.size(), 3U) << o.out;
        const bool says_mixed = verdict[1].find("mixed") != std::string::npos;
        if (foreign) { // either fault may be the one named
            EXPECT_TRUE(says_mixed ||
                        verdict[1].find("another worker's triple") != std::string::npos)
                << o.out;
            EXPECT_TRUE(mixed || !says_mixed) << o.out;
        } else {
            EXPECT_EQ(says_mixed, mixed) << o.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, RacingFree, testing::Values(Way::Hardware, Way::Pages),
                         [](const auto &p) { return way_suffix(p.param); });

// Where the record cannot be watched, triowatch says why once and shows the
// rest of the timeline as before.
struct Without {
    const char *name;
    std::vector<std::string> args; // before the program
    std::string said;              // after "triowatch: ", PROGRAM for the program
    void (*refuse)() = nullptr;    // what the kernel refuses, in the child
    bool stripped = false;         // a copy stripped of its symbols
    bool tally = false;            // many runs, said once for all
};

// The kernel's refusals, as a strict one gives them: perf_event_open's,
// as at perf_event_paranoid 3, and memfd_create's, which page protection
// needs. In the child: nothing allocated.
void refuse_calls(std::initializer_list<unsigned> calls) {
    static sock_filter filter[16];
    unsigned short n = 0;
    filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (const unsigned call : calls) {
        filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1);
        filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA));
    }
    filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    static sock_fprog program;
    program = {n, filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        _exit(99);
    }
}

void refuse_watchpoints() { refuse_calls({__NR_perf_event_open}); }
void refuse_pages() { refuse_calls({__NR_memfd_create}); }
void refuse_both() { refuse_calls({__NR_perf_event_open, __NR_memfd_create}); }

class WithoutTheRecord : public testing::TestWithParam<Without> {};

TEST_P(WithoutTheRecord, SaysWhyOnceAndShowsTheRest) {
    const Stripped stripped;
    ASSERT_GE(stripped.id.size(), 4U) << "no build ID read from the stripped copy";
    const Without &w = GetParam();
    const std::string program = w.stripped ? stripped.program : guardtrio_path();
    std::vector<std::string> args = w.args;
    args.insert(args.end(), {"--tsv", program});
    TestLaunch launch = watch(args);
    // The way that works, whatever the caller's own setting.
    launch.env = {{"TRIOWATCH_DEBUG_DIR", stripped.debug_root}, {"TRIOWATCH_WATCH", ""}};
    if (w.refuse != nullptr) {
        launch.in_child = w.refuse;
    }
    std::string said = "triowatch: " + w.said + "\n";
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
    // The program's own variables may be shown, but no field of a record.
    EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](const Row &r) {
        return (r.event == "store" || r.event == "read") && r.detail.starts_with("v");
    })) << o.out;
}

constexpr const char *kNoRows = ": the timeline shows no stores or reads of it";
constexpr const char *kDoctor = "; triowatch --doctor tells what works here";

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutTheRecord,
    testing::Values(
        Without{"NoSuchName",
                {"--record", "leRecord"},
                std::string("PROGRAM has no record named leRecord") + kNoRows},
        Without{"NotARecord",
                {"--record", "mutex"},
                std::string("mutex in PROGRAM is not a record of 4-byte fields: its type holds "
                            "a field of another size, or padding: the timeline shows its stores "
                            "and reads as a variable's, not as the record's")},
        Without{"StrippedWithoutDebugSymbols",
                {"--model", "guardtrio"},
                std::string("PROGRAM has no symbols, and its debug symbols, DEBUG, are not "
                            "installed") +
                    kNoRows,
                nullptr,
                true},
        Without{"WatchpointsRefusedWhenAsked",
                {"--watch", "hardware"},
                std::string("the kernel refused watchpoints on the record (Permission denied)") +
                    kNoRows + kDoctor,
                refuse_watchpoints},
        Without{"PagesRefusedWhenAsked",
                {"--watch", "pages"},
                std::string("page protection of the record failed (Permission denied)") + kNoRows +
                    kDoctor,
                refuse_pages},
        Without{"BothRefused",
                {},
                std::string("the kernel refused watchpoints on the record (Permission denied), "
                            "and page protection of it failed (Permission denied)") +
                    kNoRows + kDoctor,
                refuse_both},
        Without{"BothRefusedInATally",
                {"--runs", "20"},
                std::string("the kernel refused watchpoints on the record (Permission denied), "
                            "and page protection of it failed (Permission denied)") +
                    kNoRows + kDoctor,
                refuse_both,
                false,
                true}),
    [](const auto &p) { return std::string(p.param.name); });

// The kernel refuses watchpoints, as a strict one does: page protection
// takes over, and the record is seen all the same, with nothing to say.
TEST(Record, PageProtectionTakesOverWhereWatchpointsAreRefused) {
    TestLaunch launch = watch({"--seed", "5", "--tsv", guardtrio_path()});
    launch.env = {{"TRIOWATCH_WATCH", ""}};
    launch.in_child = refuse_watchpoints;
    const Outcome refused = run(launch);
    EXPECT_EQ(describe(refused), "exit 0") << refused.err;
    EXPECT_EQ(refused.err.find("triowatch: "), std::string::npos) << refused.err;
    const Outcome pages =
        run(watch({"--seed", "5", "--watch", "pages", "--tsv", guardtrio_path()}));
    EXPECT_EQ(refused.out, pages.out);
    EXPECT_NE(refused.out.find("\tstore\tv1 "), std::string::npos) << refused.out;
}

class Detached : public testing::TestWithParam<Way> {};

// Stripped as a package strips it, with its debug symbols installed where
// Debian installs them: the stores are shown as from the build tree.
TEST_P(Detached, FoundInDetachedDebugSymbolsByBuildId) {
    if (GetParam() == Way::Hardware && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    const Stripped stripped;
    ASSERT_GE(stripped.id.size(), 4U);
    stripped.install_debug();
    TestLaunch launch = watch(by(GetParam(), {"--seed", "5", "--tsv", stripped.program}));
    launch.env = {{"TRIOWATCH_DEBUG_DIR", stripped.debug_root}};
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_EQ(o.err.find("triowatch: "), std::string::npos) << o.err;
    const Outcome plain = run(watch(by(GetParam(), {"--seed", "5", "--tsv", guardtrio_path()})));
    EXPECT_EQ(o.out, plain.out);
    EXPECT_NE(o.out.find("\tstore\tv1 "), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Ways, Detached, testing::Values(Way::Hardware, Way::Pages),
                         [](const auto &p) { return way_suffix(p.param); });

// The probe's answers, as the kernel gives them (a test library stands in
// for a machine whose watchpoints are silent, or that refuses them), and the
// way the tracer takes for each: its lines, read from the program itself.
struct Answer {
    const char *name;
    std::vector<std::pair<std::string, std::string>> env; // besides the record
    std::vector<std::string> lines;                       // of the tracer's, in this order
    bool stores;                                          // whether the run shows stores
    bool needs_watchpoints = false;                       // the real kernel's own answer
};

class Probe : public testing::TestWithParam<Answer> {};

TEST_P(Probe, TheWayTakenIsTheOneThatWorks) {
    const Answer &a = GetParam();
    if (a.needs_watchpoints && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    const Found found = find_record(guardtrio_path(), "maStruct", "/nonexistent");
    ASSERT_TRUE(found.found) << found.why;
    auto env = a.env;
    env.emplace_back("TRIO_RECORD", record_value(found.record));
    const Outcome o = run(make_launch(guardtrio_path(), env));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    std::string said;
    for (const auto &fields : rows_of(o.trace)) {
        const char kind = fields.empty() || fields[0].empty() ? ' ' : fields[0][0];
        said += std::string("NQKH").find(kind) != std::string::npos ? fields[0] + "\n" : "";
    }
    std::string expected;
    for (const std::string &line : a.lines) {
        expected += line + "\n";
    }
    EXPECT_EQ(said, expected) << o.trace;
    EXPECT_EQ(o.trace.find("\nW 1 1 1 0 ") != std::string::npos, a.stores) << o.trace;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Probe,
    testing::Values(Answer{"Fire", {}, {"H 0 1"}, true, true},
                    Answer{"Silent", {{"TRIO_WATCHPOINTS", "silent"}}, {"Q 0 0", "H 0 2"}, true},
                    Answer{
                        "Refused", {{"TRIO_WATCHPOINTS", "refused:13"}}, {"N 0 13", "H 0 2"}, true},
                    Answer{"SilentAndAsked",
                           {{"TRIO_WATCHPOINTS", "silent"}, {"TRIO_WATCH", "hardware"}},
                           {"Q 0 0", "H 0 1"},
                           false},
                    Answer{"RefusedAndAsked",
                           {{"TRIO_WATCHPOINTS", "refused:1"}, {"TRIO_WATCH", "hardware"}},
                           {"N 0 1"},
                           false},
                    Answer{"PagesAsked", {{"TRIO_WATCH", "pages"}}, {"H 0 2"}, true}),
    [](const auto &p) { return std::string(p.param.name); });

// triowatch --doctor, on this machine and on one that refuses what the
// record's watching needs.
struct Checkup {
    const char *name;
    void (*refuse)();
    std::vector<std::string> lines; // said, each at the start of a line
    std::string status;
};

class Doctor : public testing::TestWithParam<Checkup> {};

TEST_P(Doctor, SaysWhatWorksHere) {
    const Checkup &c = GetParam();
    TestLaunch launch = watch({"--doctor"});
    launch.in_child = c.refuse;
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), c.status) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with("triowatch " TRIO_VERSION " on Linux ")) << o.out;
    std::size_t at = 0;
    for (const std::string &line : c.lines) {
        const std::size_t found = o.out.find("\n" + line, at);
        EXPECT_NE(found, std::string::npos) << "no '" << line << "' after byte " << at << " of:\n"
                                            << o.out;
        at = found == std::string::npos ? at : found + 1;
    }
    const std::size_t lines =
        static_cast<std::size_t>(std::count(o.out.begin(), o.out.end(), '\n'));
    EXPECT_EQ(lines, 6U + (c.status == "exit 1" ? 1U : 0U)) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Machines, Doctor,
    testing::Values(
        Checkup{"Here",
                nullptr,
                {"- The tracer loads into programs.\n- Watchpoints ", "- Page protection works ("},
                "exit 0"},
        Checkup{"WatchpointsRefused",
                refuse_watchpoints,
                {"- Watchpoints are refused (Permission denied).",
                 "- Page protection works (probed in ", "- tmux is", "- rsvg-convert is"},
                "exit 0"},
        Checkup{"BothRefused",
                refuse_both,
                {"- Watchpoints are refused (Permission denied).",
                 "- Page protection of a page failed (Permission denied).",
                 "- So no run here shows a store or a read of the record"},
                "exit 1"}),
    [](const auto &p) { return std::string(p.param.name); });

// Programs that touch the record in every way an instruction can, fork,
// handle their own signals or fault: each the same under either way, a
// store of the value already there too, which the watchpoints tell from a
// read by the program's own move.
struct Fixture {
    const char *name;
    std::string out;  // the program's own output
    std::string rows; // its timeline, as TSV rows after the heading
    // Where the compiler may read the record again, or not, the reads are
    // left out of what is compared.
    bool without_reads = false;
    std::string says{}; // a sentence of its report, unwrapped
};

std::string without_reads(const std::string &rows) {
    std::string kept;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
        kept += line.find("\tread\t") == std::string::npos ? line + "\n" : "";
    }
    return kept;
}

class Fixtures : public testing::TestWithParam<std::tuple<Fixture, Way>> {};

TEST_P(Fixtures, ShowWhatTheyDidEitherWay) {
    const auto &[f, way] = GetParam();
    if (way == Way::Hardware && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    const std::string program = std::string(WATCHED_DIR) + "/watched_" + f.name;
    const auto outcomes = run_all({watch(by(way, {"--model", "guardtrio", program})),
                                   watch(by(way, {"--model", "guardtrio", "--tsv", program}))});
    EXPECT_TRUE(outcomes[0].out.starts_with(f.out + "\nTimeline")) << outcomes[0].out;
    EXPECT_NE(unwrapped(outcomes[0].out).find(f.says), std::string::npos)
        << "expected: " << f.says << "\nin:\n"
        << outcomes[0].out;
    const std::string timeline = without_verdict(outcomes[1].out);
    const std::string got = f.without_reads ? without_reads(timeline) : timeline;
    EXPECT_EQ(got, "thread\tevent\tdetail\n" + (f.without_reads ? without_reads(f.rows) : f.rows))
        << outcomes[1].out << outcomes[1].err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Fixtures,
    testing::Combine(
        testing::Values(
            Fixture{"accesses", "stored\nagain\n1 3 5\n",
                    "main\tstore\tv1 1\nmain\tstore\tv2 3\nmain\tstore\tv3 5\n"
                    "main\tprint\t\"stored\"\nmain\tstore\tv1 1\nmain\tprint\t\"again\"\n"
                    "main\tread\t1 3 5\nmain\tprint\t\"1 3 5\"\nmain\texit\t0\n"},
            // The child's store is to a record of its own, and unseen; the
            // processes are said once, by name.
            Fixture{"forks", "child 0, v1 1\n",
                    "main\tstore\tv1 1\nmain\tread\tv1 1\nmain\tprint\t\"child 0, v1 1\"\n"
                    "main\texit\t0\n",
                    false,
                    "The program forked a second process, made a process or thread with clone and "
                    "started another program, which triowatch does not follow: what they do is not "
                    "in the timeline, and the verdict is of the threads it follows."},
            Fixture{"handlers", "caught\ntrapped\n1 3\n",
                    "main\tstore\tv1 1\nmain\tstore\tv2 3\nmain\tprint\t\"caught\"\n"
                    "main\texit\t0\n",
                    true},
            Fixture{"fault", "", "main\tstore\tv1 1\nmain\texit\tSIGSEGV\n"}),
        testing::Values(Way::Hardware, Way::Pages)),
    [](const auto &p) {
        return std::string(std::get<0>(p.param).name) + way_suffix(std::get<1>(p.param));
    });

// Buffers of a MiB on the record's page and past it, filled by memset,
// copied by memcpy and walked by the program's loop before the threads:
// the run goes on past them, and its threads are judged as guardtrio's in
// a held run, a shaken tally and an exploration, either way.
class Buffers : public testing::TestWithParam<Way> {};

TEST_P(Buffers, BesideTheRecordAreNoHang) {
    if (GetParam() == Way::Hardware && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    const auto outcomes = run_all({
        watch(by(GetParam(), {"--seed", "1", "--tsv", BUFFERS_PATH})),
        watch_long(by(GetParam(), {"--runs", "20", "--seed", "1", "--tsv", BUFFERS_PATH})),
        watch_long(by(GetParam(), {"--explore", "--preemptions", "1", "--tsv", BUFFERS_PATH})),
    });
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(describe(o), "exit 0") << o.out << o.err;
    }
    (void)check_timeline(outcomes[0].out);
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        const auto rows = outcomes_of(outcomes[i]);
        ASSERT_FALSE(rows.empty()) << outcomes[i].out << outcomes[i].err;
        for (const auto &row : rows) {
            EXPECT_EQ(row[2], "yes") << row[0] << "\n" << outcomes[i].out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Buffers, testing::Values(Way::Hardware, Way::Pages),
                         [](const auto &p) { return way_suffix(p.param); });

// A MiB on the record's page, written to a file and read back by the
// system calls and by stdio before the threads: natively it works, and so
// it does under either way, its sum exact, its threads judged as
// guardtrio's in a held run and a shaken tally.
TEST_P(Buffers, GivenToTheKernel) {
    if (GetParam() == Way::Hardware && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    const auto outcomes = run_all({
        watch(by(GetParam(), {"--seed", "1", "--tsv", READING_PATH})),
        watch_long(by(GetParam(), {"--runs", "10", "--seed", "1", "--tsv", READING_PATH})),
    });
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(describe(o), "exit 0") << o.out << o.err;
    }
    EXPECT_NE(
        outcomes[0].out.find("\nmain\tprint\t\"Somme : 13157347611669116327\"\nmain\tcreate\t1\n"),
        std::string::npos)
        << outcomes[0].out;
    const auto rows = outcomes_of(outcomes[1]);
    ASSERT_FALSE(rows.empty()) << outcomes[1].out << outcomes[1].err;
    for (const auto &row : rows) {
        EXPECT_EQ(row[2], "yes") << row[0] << "\n" << outcomes[1].out;
    }
}

// Workers that wait for a lock on the record's page, in free runs where the
// real lock is contended: the kernel waits on its word through the second
// view, and none of them is ended for it.
TEST(Record, AContendedLockOnTheProtectedPage) {
    const Outcome o =
        run(watch({"--runs", "40", "--watch", "pages", "--model", "guardtrio", SLEEP_LOCKED_PATH}));
    EXPECT_EQ(describe(o), "exit 0") << o.out << o.err;
    EXPECT_NE(unwrapped(o.out).find("40 runs of "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("could not produce"), std::string::npos) << o.out;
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
            e.replays[outcome] = moves_of(line.substr(at));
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

// On guardtrio the exploration of every class rules nothing out and finds
// every outcome of the model, and each outcome's schedule replays it.
TEST(Explore, GuardtrioRulesNothingOutAndEachScheduleReplaysItsOutcome) {
    const Outcome o = run(exploring({"--explore", guardtrio_path()}));
    EXPECT_EQ(describe(o), "exit 0") << o.out;
    EXPECT_EQ(o.out.find("could not produce"), std::string::npos) << o.out;
    const Explored e = explored(o);
    EXPECT_EQ(e.schedules, 202U) << o.out;
    EXPECT_NE(unwrapped(o.out).find("All 202 classes of schedules explored: schedules of one "
                                    "class differ only in the order of moves that do not depend "
                                    "on each other, and give one outcome."),
              std::string::npos)
        << o.out;
    ASSERT_EQ(e.replays.size(), 114U) << o.out;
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

// A program that runs otherwise the second time cannot be followed again:
// such schedules are counted apart, said with why, and are no fault of it.
TEST(Explore, AScheduleThatCannotBeFollowedAgainIsNoFault) {
    char name[] = "/tmp/triowatch-mark-XXXXXX";
    const std::filesystem::path dir = mkdtemp(name);
    std::vector<TestLaunch> launches;
    for (const char *form : {"text", "tsv"}) {
        std::vector<std::string> args{"--explore", "--preemptions", "1", SECOND_TIME_PATH};
        if (form == std::string("tsv")) {
            args.insert(args.begin(), "--tsv");
        }
        launches.push_back(exploring(args));
        launches.back().env.emplace_back("GUARDTRIO_MARK", (dir / form).string());
    }
    const auto outcomes = run_all(launches);
    std::filesystem::remove_all(dir);
    const std::string said = unwrapped(outcomes[0].out);
    EXPECT_NE(said.find(" could not be followed again, so what lies past them was not explored: "
                        "the program ran otherwise than on the run they came from (something it "
                        "reads from outside, or a spin that came or went on a loaded machine), and "
                        "no fault of the program is counted for them. The first: move "),
              std::string::npos)
        << outcomes[0].out;
    EXPECT_EQ(said.find("could not produce"), std::string::npos) << outcomes[0].out;
    bool unfollowed = false;
    for (const auto &row : rows_of(outcomes[1].out)) {
        if (row[0] == "unfollowed") {
            unfollowed = true;
            EXPECT_GT(std::stoi(row[1]), 0) << outcomes[1].out;
            EXPECT_TRUE(row[4].starts_with("move ")) << row[4];
        } else if (row[0] != "outcome") {
            EXPECT_EQ(row[2], "yes") << row[0];
        }
    }
    EXPECT_TRUE(unfollowed) << outcomes[1].out;
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(describe(o), "exit 0") << o.out << o.err;
    }
}

class RacingExplore : public testing::TestWithParam<Way> {};

// The copies' faults, found with one preemption, each with a schedule that
// shows it again.
TEST_P(RacingExplore, FindsTheRaceOfTheLockLessCopyAndTheLateRead) {
    const Way way = GetParam();
    if (way == Way::Hardware && !watchpoints_fire()) {
        GTEST_SKIP() << kSilentHere;
    }
    const auto outcomes =
        run_all({exploring(by(way, {"--explore", "--preemptions", "1", no_lock_path()})),
                 exploring(by(way, {"--explore", "--preemptions", "1", late_read_path()}))});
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
    const auto replays = run_all({watch(by(way, {"--schedule", mixed, "--tsv", no_lock_path()})),
                                  watch(by(way, {"--schedule", another, late_read_path()}))});
    EXPECT_TRUE(stores_interleave(timeline_of(replays[0].out))) << replays[0].out;
    EXPECT_NE(unwrapped(replays[1].out).find("a block shows another worker's triple"),
              std::string::npos)
        << replays[1].out;
}

INSTANTIATE_TEST_SUITE_P(Ways, RacingExplore, testing::Values(Way::Hardware, Way::Pages),
                         [](const auto &p) { return way_suffix(p.param); });

// Ctrl-C stops it with what it has: racetrio's classes are tens of
// thousands, and its race is in the first of them.
TEST(RacingExploreInterrupted, InterruptedItShowsWhatItHas) {
    TestLaunch launch = watch({"--explore", racetrio_path()});
    launch.signal = SIGINT;
    launch.signal_after_ms = 1500;
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "signal 2") << o.err;
    EXPECT_NE(unwrapped(o.out).find(" classes of schedules of " + shell_word(racetrio_path()) +
                                    ", judged by guardtrio's model (interrupted after "),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("classes of schedules explored"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("mixed"), std::string::npos) << o.out;
}

} // namespace
} // namespace trio
