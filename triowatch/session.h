// SPDX-License-Identifier: MIT
// What every mode runs with: the tracer and the tools found, the program's
// runs under a plan, the signals that stop them, and standard output.
#pragma once

#include "html.h"
#include "options.h"
#include "run.h"
#include "runner.h"
#include "scheduler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace triowatch {

// What each run preloads, and where the record is for it: "" when not found.
struct Tracer {
    std::string library;
    std::string record;
    std::string variables; // the program's own globals, which its threads may share
    std::shared_ptr<const trio::Server> server; // forks the runs of a tally or an exploration
};

std::string self_path();
// The catalogues of messages: in the data directory of an installed
// triowatch, beside the executable in a build tree.
std::string find_catalogues();
// The tracer, and the keeper beside it, which starts each run: both in one
// directory, in a build tree as installed.
std::string find_tools();
// The tracer and the record, found for the program o runs.
Tracer tracer_for(const trio::Options &o, const std::string &library);
// The same, its runs forked from one start of it: for many runs.
Tracer serving(const trio::Options &o, const Tracer &tracer);

// A free run that deadlocks is killed with its output unflushed: the same
// moves, held, show it.
trio::Run watch(const trio::Options &o, const Tracer &tracer, trio::Plan plan);
trio::Plan plan_for(const trio::Options &o, std::uint64_t seed);

// The signal that stops the runs, 0 until one does. Lock-free, so safe in a
// handler, and read by the runner threads too.
extern std::atomic<int> stop_signal;
void catch_stops();

// Every write to stdout goes through here, so that a failed one is known.
extern int write_error;

// Byte for byte: the program's output may hold NUL bytes.
void say(const std::string &text);
// triowatch's own descriptors must not stand in for closed standard ones: a
// closed stdout stays unwritable, and says so.
void hold_standard_descriptors();
// A picture or a report, written beside its place, then renamed into it: a
// failed write leaves what was there, and a symbolic link at path is
// replaced, not written through.
bool write_file(const std::string &path, const std::string &text);
trio::Provenance provenance(const trio::Options &o, const std::string &replay);

// The runs, as many at once as asked; triowatch's own failure to make one
// (no process, no pipe, no thread) stops the rest, and is returned in words
// for after what was made.
std::string each_run(std::size_t count, unsigned workers,
                     const std::function<std::function<void()>(std::size_t)> &work);
// format says done of total, as "run %zu of %zu".
void show_progress(std::size_t done, std::size_t total, const char *format);

} // namespace triowatch
