// SPDX-License-Identifier: MIT
// The reports: one run or a tally, for a person or as TSV, from the record
// of the run and its verdict. Nothing here looks at the child again.
#pragma once

#include "run.h"
#include "verdict.h"

#include <map>
#include <string>
#include <vector>

namespace trio {

// One row of a timeline: thread 0 is main, 1 to 9 the workers by creation
// order; event create, announce, lock, unlock, print, store, read, pause, join, final or
// exit.
struct Step {
    int thread;
    std::string event;
    std::string detail;
    // Made by the same move as the row before it, a move that stored more
    // than once: one instruction wrote several fields, as a compiler may
    // join two stores.
    bool joined = false;
    // Where in the source an access row's instruction is: "counter.c:31",
    // "" where it is not known.
    std::string place{};
};

std::vector<Step> timeline(const Run &run);

// A step as the timeline says it, in the user's words: "store v1 10".
std::string step_words(const Step &step);

// A row's place as the timeline says it, beside its words: "(counter.c:31)";
// "" without one.
std::string place_words(const Step &step);

// How a run that no exit ended came to its end, stopped, killed or by a
// signal, a sentence that belongs to no thread's column: "" for an exit.
// The TSV keeps "exit deadlock".
std::string stopped_words(const Step &step);

// What a row marked + means, where a timeline has one.
std::string joined_legend();

// The timeline as a table: a column for each thread, a row for each step.
// The columns of threads other than main are headed "worker" where workers,
// else "thread"; there are at least least of them, as a lesson's three
// workers are shown even where a run ends before one starts.
std::string timeline_text(const std::vector<Step> &steps, bool workers = true, int least = 3);

// The program's output, its stderr, the timeline, the explanation and how to
// replay the run.
std::string run_text(const Run &run, const std::vector<std::string> &explanation,
                     const std::string &replay);
// The timeline's rows, then one row for the verdict: "outcome", the key (or
// the fault, in words), and whether it is possible: yes, own or no.
std::string run_tsv(const Run &run, const Verdict &verdict);

// Text made safe in XML or HTML; control bytes made blanks, but for line
// ends and tabs when kept.
// The text with each byte that starts no UTF-8 character (a character cut
// in two, or another encoding's) written \xHH.
std::string utf8_shown(const std::string &text);

std::string markup_escaped(const std::string &text, bool line_ends);

// Lines of at most 78 columns, broken at blanks.
std::string wrapped(const std::string &text);

// The runs of a tally that gave one outcome.
struct TallyRow {
    std::string outcome;
    std::size_t count = 0;
    bool possible = false;
    bool needs = false;
    bool own = false;        // the copy's own key, judged by what memory did
    std::string shape{};     // then how the copy differs: "4 workers where guardtrio has 3"
    std::string replay;      // options that replay one of them: "--seed 7"
    std::uint64_t order = 0; // which run it came from, to pick the same one each time
};

struct Tally {
    std::string program;
    Model model = Model::Guardtrio;
    bool shaken = false;
    std::size_t done = 0;
    std::string interrupted; // "" or what ran before the interruption
    std::vector<TallyRow> rows;
    bool explored = false;    // classes of schedules, not runs
    int preemptions = -1;     // explored with at most this many, when not -1
    std::size_t left_out = 0; // choices of an exploration that the bound kept out
    std::string options{};    // what a suggested command keeps: " --model guardtrio"
    // Explored schedules that a second run of the program could not follow,
    // left out of the rows, and why the first of them could not.
    std::size_t unfollowed = 0;
    std::string unfollowed_why{};
    // Explored runs cut by triowatch's own bounds, its timeline or its
    // time, while they still moved: their later moves are unknown.
    std::size_t cut = 0;
    // How many runs reached what triowatch does not watch, see or follow,
    // by the keys of limits_of.
    std::map<std::string, std::size_t> limits{};
};

std::string tally_text(const Tally &tally);
std::string tally_tsv(const Tally &tally);

// One aimed run for each outcome of the model.
struct AimedRow {
    std::string outcome;
    std::string got; // the verdict's outcome
    bool produced = false;
    std::string replay;
    bool fault = false;  // the run gave what the model rules out
    std::string shape{}; // how a copy of another shape differs, when the run was one
};

// interrupted: "" or what ran before the interruption.
std::string every_text(const std::string &program, Model model, const std::vector<AimedRow> &rows,
                       const std::string &interrupted);
std::string every_tsv(const std::vector<AimedRow> &rows, const std::string &interrupted);

std::string model_name(Model model);

} // namespace trio
