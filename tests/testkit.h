// SPDX-License-Identifier: MIT
// What the tests run, from the build, and how.
#pragma once

#include "runner.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace trio {

std::string guardtrio_path();
std::string filltrio_path();
std::string racetrio_path();
std::string triowatch_path();
std::string inject_path(); // the test-only failure library
std::string pause_path();  // the test-only delays
std::string tracer_path(); // triowatch's
std::string keeper_path(); // and its runs'

// A build with ThreadSanitizer starts every run: its runtime forbids threads
// after a fork, so no fork server serves.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForks = false;
#else
inline constexpr bool kForks = true;
#endif

// A program of the family, for the tables shared between them.
struct Program {
    const char *name;
    std::string (*path)();
    bool driver; // guardtrio's driver, with blocks; else filltrio's
    bool racing; // its triples may mix
};

inline constexpr Program kGuardtrio{"Guardtrio", guardtrio_path, true, false};
inline constexpr Program kRacetrio{"Racetrio", racetrio_path, true, true};
inline constexpr Program kFilltrio{"Filltrio", filltrio_path, false, false};

// Where a test puts the child's stdout.
enum class Stdout {
    Pipe,        // read by the test
    DevFull,     // every write fails with ENOSPC
    Closed,      // descriptor 1 not open
    NoReader,    // a pipe whose read end is closed: SIGPIPE
    HungUpTty,   // a terminal whose master is gone: line-buffered, writes fail with EIO
    ReadOnlyTty, // a terminal opened for reading only: line-buffered, writes fail with EBADF
};

// A launch with the tests' own knobs, which triowatch has no use for.
struct TestLaunch : Launch {
    Stdout out = Stdout::Pipe;
    long address_space = 0; // RLIMIT_AS in bytes, 0 for none; sets an 8 MiB stack limit too
    int cpu = -1;           // pin the child to this CPU, -1 for all
    // A stdout pipe shrunk to one page and filled with this many bytes first,
    // so that the child's writes block until the test starts reading, which
    // it does after drain_after_ms.
    int prefill = 0;
    int drain_after_ms = 0;
    // Then reads at most this many bytes of stdout a millisecond, so that
    // the writes keep stalling; 0 reads as fast as it can.
    int drip = 0;
};

Outcome run(const TestLaunch &launch);

// Runs them all, several at a time; the outcomes in the same order.
std::vector<Outcome> run_all(const std::vector<TestLaunch> &launches);

// Runs count launches made by make, workers at a time (0 for twice the
// cores), handing each outcome to done as it ends, one call at a time.
void run_each(std::size_t count, unsigned workers,
              const std::function<TestLaunch(std::size_t)> &make,
              const std::function<void(std::size_t, Outcome &&)> &done);

// The same launch under address-space limits of 2 to 40 MiB: from too small to
// load the program, through too small for one more worker's stack, to enough.
std::vector<TestLaunch> under_address_limits(const TestLaunch &base);

// A launch of program; with env set, the failure and delay libraries and the
// tracer are preloaded too, and the trace collected.
TestLaunch make_launch(const std::string &program,
                       std::vector<std::pair<std::string, std::string>> env = {});

// triowatch with these arguments, all it says kept.
TestLaunch watch(std::vector<std::string> args);

// The same, with room for a sanitizer's build on two cores to make many
// runs: a hang shows in the runs' own verdicts, long before.
TestLaunch watch_long(std::vector<std::string> args);

// The rows of a tally's or an exploration's TSV, header and interruption
// left out, and the count of schedules a loaded machine let go unfollowed,
// which are no outcome.
std::vector<std::vector<std::string>> outcomes_of(const Outcome &o);

// The learner as the scheduler, scripted: keys, printf's escapes and all,
// one move a line on stdin.
TestLaunch stepped(const std::string &keys, const std::string &program);

// The keys that make these moves, one a line.
std::string step_keys(const std::string &moves);

// The text with its line ends made blanks: what a wrapped sentence says.
std::string unwrapped(std::string text);

// The text without the source lines a sentence names its accesses by (" at
// counter.c:31", " à counter.c:31"), for tests of what else it says.
std::string without_places(const std::string &text);

// A path as triowatch writes it in a command to run again: bare, or quoted
// as a shell needs (a clone's path may hold a blank).
std::string shell_word(const std::string &path);

// Each worker's triple as a timeline shows it, by creation order.
inline const std::string kTripleTexts[] = {"1 3 5", "2 4 6", "10 20 30"};

// The outcome key that a one-run TSV timeline of guardtrio tells, checking it
// against the model's rules on the way (failures are the test's).
std::string check_timeline(const std::string &tsv);

// The fields of each line of a TSV text; a one-run timeline's last row, the
// verdict, left out.
std::vector<std::vector<std::string>> rows_of(const std::string &tsv);

// That verdict row of a one-run TSV: outcome, the key or the fault, and yes,
// own or no; empty when there is none.
std::vector<std::string> verdict_of(const std::string &tsv);

// The one-run TSV without that row.
std::string without_verdict(const std::string &tsv);

// What a shell command of the test's own prints.
std::string shell(const std::string &command);

// A copy of guardtrio stripped as a package strips it, with its debug
// symbols detached into a file under debug_root, named by build ID, and
// installed there by install_debug.
struct Stripped {
    std::string dir;
    std::string program;
    std::string debug_root;
    std::string id;

    Stripped();
    ~Stripped();
    Stripped(const Stripped &) = delete;
    Stripped &operator=(const Stripped &) = delete;

    std::string debug_file() const;
    void install_debug() const;
};

} // namespace trio
