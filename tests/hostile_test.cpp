// SPDX-License-Identifier: MIT
// triowatch against what a hostile program, file or user does to it: ELF
// files that lie, FIFOs where files should be, interrupts of long work,
// descendants that leave their group, a tiny limit on open files, stops
// longer than the timeout, threads that are no workers, a main that leaves
// by pthread_exit, forged trace lines, and pictures drawn over what is
// there. Each case with its status, its words and the time it may take.
#include "testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace trio {
namespace {

std::string hostile(const std::string &kind) {
    return std::string(HOSTILE_DIR) + "/guardtrio_hostile_" + kind;
}

std::string variant(const std::string &name) { return std::string(VARIANT_DIR) + "/" + name; }

// A place of the test's own for the files it makes.
struct Scratch {
    std::string dir;
    Scratch() {
        char name[] = "/tmp/triowatch-hostile-XXXXXX";
        dir = mkdtemp(name);
        chmod(dir.c_str(), 0755);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

// A copy of guardtrio whose ELF says what change says, in place.
std::string forged_elf(const Scratch &scratch, const std::string &name,
                       const std::function<void(std::string &)> &change) {
    std::ifstream in(guardtrio_path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    change(bytes);
    std::string path = scratch.dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), 0755);
    return path;
}

// The section headers of an ELF image, to be changed in place.
Elf64_Shdr *sections(std::string &bytes, std::size_t &count) {
    Elf64_Ehdr header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    count = header.e_shnum;
    return reinterpret_cast<Elf64_Shdr *>(bytes.data() + header.e_shoff);
}

void symtab_size(std::string &bytes, std::uint64_t size) {
    std::size_t count = 0;
    Elf64_Shdr *s = sections(bytes, count);
    for (std::size_t i = 0; i < count; ++i) {
        if (s[i].sh_type == SHT_SYMTAB) {
            s[i].sh_size = size;
        }
    }
}

// The record's symbol made to point where nothing is mapped.
void record_nowhere(std::string &bytes) {
    std::size_t count = 0;
    Elf64_Shdr *s = sections(bytes, count);
    for (std::size_t i = 0; i < count; ++i) {
        if (s[i].sh_type != SHT_SYMTAB) {
            continue;
        }
        auto *symbols = reinterpret_cast<Elf64_Sym *>(bytes.data() + s[i].sh_offset);
        const char *names = bytes.data() + s[s[i].sh_link].sh_offset;
        for (std::size_t j = 0; j < s[i].sh_size / sizeof(Elf64_Sym); ++j) {
            if (std::strcmp(names + symbols[j].st_name, "_ZL8maStruct") == 0) {
                symbols[j].st_value = 0x40000000000ULL;
            }
        }
    }
}

// One invocation, and what it must give.
struct Case {
    const char *name;
    // The arguments, with PROGRAM for the program made by make.
    std::vector<std::string> args;
    std::function<std::string(const Scratch &)> make;
    std::string status;
    std::vector<std::string> said; // on stderr, then stdout, each somewhere
    int seconds = 2;               // at most this long
    long address_space = 0;        // and in this much, when set
};

class Hostile : public testing::TestWithParam<Case> {};

TEST_P(Hostile, EndsInTimeAndSaysWhy) {
    const Case &c = GetParam();
    const Scratch scratch;
    const std::string program = c.make(scratch);
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        args.push_back(arg == "PROGRAM" ? program : arg);
    }
    TestLaunch launch = watch(args);
    launch.timeout = std::chrono::seconds(c.seconds);
    launch.address_space = c.address_space;
    const auto begun = std::chrono::steady_clock::now();
    const Outcome o = run(launch);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(c.seconds));
    EXPECT_EQ(describe(o), c.status) << o.err << o.out;
    const std::string all = unwrapped(o.err + o.out);
    for (std::string said : c.said) {
        // In a command to run again, the path is a shell's word.
        if (const auto at = said.find("PROGRAM"); at != std::string::npos) {
            said.replace(at, 7, said.find("triowatch -") < at ? shell_word(program) : program);
        }
        EXPECT_NE(all.find(said), std::string::npos) << "no '" << said << "' in:\n"
                                                     << o.err << o.out;
    }
}

std::string huge_symtab(const Scratch &s, std::uint64_t size) {
    return forged_elf(s, "guardtrio", [size](std::string &bytes) { symtab_size(bytes, size); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    testing::Values(
        // Sizes that lie: said, in a few milliseconds and a few megabytes.
        Case{"SymbolsOfTwoTo64InLittleAddressSpace",
             {"PROGRAM"},
             [](const Scratch &s) { return huge_symtab(s, UINT64_MAX); },
             "exit 0",
             {"triowatch: PROGRAM has a damaged table of symbols ("},
             2,
             50L << 20},
        Case{"SymbolsOfTwoTo40InLittleAddressSpace",
             {"PROGRAM"},
             [](const Scratch &s) { return huge_symtab(s, 1ULL << 40U); },
             "exit 0",
             {"triowatch: PROGRAM has a damaged table of symbols ("},
             2,
             50L << 20},
        Case{"SymbolsOfTwoTo32InLittleAddressSpace",
             {"PROGRAM"},
             [](const Scratch &s) { return huge_symtab(s, 1ULL << 32U); },
             "exit 0",
             {"triowatch: PROGRAM has a damaged table of symbols ("},
             2,
             50L << 20},
        Case{"ARecordWhereNothingIs",
             {"PROGRAM"},
             [](const Scratch &s) { return forged_elf(s, "guardtrio", record_nowhere); },
             "exit 0",
             {"triowatch: the record is not in the program's memory where its symbols put it "
              "(Bad address)"}},
        Case{"AThreadLocalRecord",
             {"--model", "guardtrio", "PROGRAM"},
             [](const Scratch &) { return std::string(WATCHED_DIR) + "/watched_tls"; },
             "exit 1",
             {"triowatch: maStruct in PROGRAM is thread-local: each thread has one of its own"}},
        Case{"AProgramForAnotherMachine",
             {"PROGRAM"},
             [](const Scratch &s) {
                 return forged_elf(s, "guardtrio", [](std::string &bytes) {
                     const std::uint16_t arm = EM_ARM;
                     std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_machine), &arm, sizeof arm);
                 });
             },
             "exit 1",
             {"triowatch: cannot run PROGRAM: Exec format error (a program for another "
              "machine, or a 32-bit one)"}},
        // Threads that are no workers: judged by the workers alone.
        Case{"OneHelper",
             {"--runs", "40", "--shake", "PROGRAM"},
             [](const Scratch &) { return variant("guardtrio_one_helper"); },
             "exit 0",
             {"40 runs of "},
             20},
        Case{"SevenHelpers",
             {"--runs", "40", "--shake", "PROGRAM"},
             [](const Scratch &) { return variant("guardtrio_seven_helpers"); },
             "exit 0",
             {"40 runs of "},
             20},
        Case{"TenHelpersAtOnce",
             {"--seed", "1", "PROGRAM"},
             [](const Scratch &) { return variant("guardtrio_ten_helpers"); },
             "exit 0",
             {"thread 11  lock", "The workers are threads 11, 12 and 13", "--seed 1"},
             20},
        Case{"AWorkersOwnHelper",
             {"--runs", "40", "--shake", "PROGRAM"},
             [](const Scratch &) { return variant("guardtrio_worker_helper"); },
             "exit 0",
             {"40 runs of "},
             20},
        Case{"MainLeavesByPthreadExit",
             {"--runs", "40", "--shake", "--timeout", "5", "PROGRAM"},
             [](const Scratch &) { return variant("guardtrio_main_exits"); },
             "exit 1",
             {"missing lines: no final record ", " 40  100.0%"},
             20},
        // Forged lines are damage, the program's: never a deadlock or a
        // refusal.
        Case{"AForgedQuestion",
             {"--seed", "1", "PROGRAM"},
             [](const Scratch &) { return hostile("forges_ask"); },
             "exit 1",
             {"could not produce this run: the trace was damaged (a question from no thread"}},
        Case{"AForgedRefusal",
             {"--seed", "1", "PROGRAM"},
             [](const Scratch &) { return hostile("forges_refusal"); },
             "exit 1",
             {"could not produce this run: the trace was damaged (news of the watching from a "
              "running program"}},
        Case{"AForgedQuestionInAFreeRun",
             {"PROGRAM"},
             [](const Scratch &) { return hostile("forges_ask"); },
             "exit 1",
             {"the trace was damaged (a question from no thread"}},
        // A program that spins before its first point, played step by step.
        Case{"StepOnAProgramThatSpinsFirst",
             {"--step", "--timeout", "6", "PROGRAM"},
             [](const Scratch &) { return hostile("spins_first"); },
             "exit 1",
             {"triowatch: no thread has reached a point in 5 s: the program may be spinning",
              "hung before any thread reached a point: killed after 6 s",
              "Replay it with: triowatch --schedule '' --timeout 6 PROGRAM"},
             9}),
    [](const auto &p) { return std::string(p.param.name); });

// An interrupt half a second in: a billion runs, an exploration, and one run
// for each outcome, each of which hangs, all end within a second or so of
// it (where they took half a minute, or ever, before), with what they
// found, said to be interrupted, the TSV whole.
TEST(Hostile, InterruptsEndTheWorkAtOnce) {
    const std::string spin = variant("guardtrio_spin");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--runs", "1000000000", "--shake", "--tsv", guardtrio_path()},
          {"--explore", "--preemptions", "5", "--tsv", guardtrio_path()},
          {"--every", "--tsv", spin}}) {
        TestLaunch launch = watch(args);
        launch.signal = SIGINT;
        launch.signal_after_ms = 500;
        const auto begun = std::chrono::steady_clock::now();
        const Outcome o = run(launch);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2500))
            << args[0];
        EXPECT_EQ(describe(o), "signal 2") << o.err;
        const auto rows = rows_of(o.out);
        ASSERT_GE(rows.size(), 2U) << o.out;
        EXPECT_EQ(rows.back().size(), rows.front().size()) << o.out;
        EXPECT_EQ(rows.back()[0], "interrupted") << o.out;
        EXPECT_NE(o.err.find("triowatch: interrupted after "), std::string::npos) << o.err;
    }
}

// A grandchild in a session of its own outlives no run: the test adopts
// the orphans, so that one left running shows.
TEST(Hostile, NoDescendantOutlivesItsRun) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const Outcome o = run(watch({"--runs", "40", "--tsv", hostile("setsid")}));
    EXPECT_EQ(describe(o), "exit 1") << o.err; // a line guardtrio does not print
    int status = 0;
    const pid_t left = waitpid(-1, &status, WNOHANG);
    EXPECT_TRUE(left == -1 && errno == ECHILD) << "a descendant outlived its run: " << left;
    while (waitpid(-1, &status, 0) > 0) {
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// Killed outright, triowatch leaves nothing running: the keepers of its runs,
// their programs and what those start in sessions of their own end with it. Started here, not
// through the tests' own keeper, which would end them itself; the test adopts the orphans, so that
// one left running shows.
TEST(Hostile, NothingOutlivesTriowatchKilled) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::vector<std::string> args{triowatch_path(), "--runs", "100000000", hostile("setsid")};
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t watcher = 0;
    ASSERT_EQ(posix_spawn(&watcher, argv[0], &quiet, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(watcher, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
    // What is left dies by its parent's death signal, and is reaped here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t left = 0;
    while ((left = waitpid(-1, &status, WNOHANG)) >= 0 &&
           std::chrono::steady_clock::now() < deadline) {
        if (left == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(left == -1 && errno == ECHILD) << "a run outlived triowatch";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// With room for 32 open files, the runs are fewer at once, and all of them
// the program's own.
TEST(Hostile, ALimitOfThirtyTwoOpenFiles) {
    TestLaunch launch = watch({"--runs", "20", guardtrio_path()});
    launch.in_child = [] {
        const rlimit files{32, 32};
        setrlimit(RLIMIT_NOFILE, &files);
    };
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "exit 0") << o.err << o.out;
    // Wrapped, the program's path may begin a line of its own.
    EXPECT_NE(unwrapped(o.out).find("20 runs of "), std::string::npos) << o.out;
}

// Stopped longer than the timeout, from the terminal or by SIGSTOP, then
// continued: a run held stopped has not hung. The timeout leaves room for
// a stall of the machine's own, such as memory reclaimed under a run.
TEST(Hostile, AStopLongerThanTheTimeoutIsNoHang) {
    for (const char *stop : {"TSTP", "STOP"}) {
        TestLaunch launch;
        launch.program = "/bin/sh";
        launch.timeout = std::chrono::minutes(2); // 200 runs in a sanitizer's build, on 2 cores
        launch.args = {"-c",
                       "\"$0\" --runs 200 --seed 1 --timeout 3 --tsv \"$1\" & p=$!; sleep 0.1; "
                       "kill -" +
                           std::string(stop) + " $p; sleep 3.5; kill -CONT $p; wait $p",
                       triowatch_path(), guardtrio_path()};
        const Outcome o = run(launch);
        EXPECT_EQ(describe(o), "exit 0") << stop << o.err;
        EXPECT_EQ(o.out.find("hung"), std::string::npos) << stop << o.out;
    }
}

// A picture at a symbolic link replaces the link, not what it points to;
// one that cannot be written leaves nothing behind.
TEST(Hostile, APictureIsNeverWrittenThroughALinkOrHalfway) {
    const Scratch scratch;
    const std::string target = scratch.dir + "/target";
    std::ofstream(target) << "kept\n";
    const std::string link = scratch.dir + "/picture.svg";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const Outcome o = run(watch({"--svg", link, guardtrio_path()}));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    std::ifstream kept(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "kept\n");
    std::ifstream drawn(link);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(drawn)), {}).starts_with("<?xml"));
    struct stat info {};
    EXPECT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    const std::size_t files = static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(scratch.dir), {}));
    EXPECT_EQ(files, 2U); // no temporary left
}

// A tracer that cannot be read is said to be, not looked for elsewhere.
TEST(Hostile, ATracerThatCannotBeRead) {
    const Scratch scratch;
    const std::string self = scratch.dir + "/triowatch";
    const std::string tracer = scratch.dir + "/tracer.so";
    std::filesystem::copy_file(triowatch_path(), self);
    std::filesystem::copy_file(tracer_path(), tracer);
    // The user below may not reach the build, in a clone under a folder
    // only its owner enters: what it runs stands beside it.
    const std::string program = scratch.dir + "/guardtrio";
    std::filesystem::copy_file(guardtrio_path(), program);
    chmod(self.c_str(), 0755);
    chmod(program.c_str(), 0755);
    chmod(tracer.c_str(), 0);
    TestLaunch launch = watch({program});
    launch.program = self;
    launch.in_child = [] { // as a user, whom the mode keeps out; root reads anything
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return; // not root: the mode keeps this user out all the same
        }
    };
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "exit 1");
    EXPECT_EQ(o.err, "triowatch: its tracer, " + tracer + ", cannot be read: Permission denied\n");
}

// A debug file that is a FIFO is no debug file: said at once, never waited on.
TEST(Hostile, AFifoWhereTheDebugFileShouldBe) {
    const Stripped stripped;
    ASSERT_GE(stripped.id.size(), 4U);
    std::filesystem::create_directories(std::filesystem::path(stripped.debug_file()).parent_path());
    ASSERT_EQ(mkfifo(stripped.debug_file().c_str(), 0644), 0);
    TestLaunch launch = watch({"--model", "guardtrio", stripped.program});
    launch.env = {{"TRIOWATCH_DEBUG_DIR", stripped.debug_root}};
    launch.timeout = std::chrono::seconds(2);
    const Outcome o = run(launch);
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_TRUE(o.err.starts_with("triowatch: " + stripped.program +
                                  " has no symbols, and its "
                                  "debug symbols, " +
                                  stripped.debug_file() + ", are not installed"))
        << o.err;
}

} // namespace
} // namespace trio
