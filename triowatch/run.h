// SPDX-License-Identifier: MIT
// The run: what the runner brought back, parsed once into one record: the
// pieces of the output, the moves the tracer saw, the schedule that replays
// them, and why the scheduler ended it early, if it did.
#pragma once

#include "runner.h"
#include "scheduler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trio {

// A lesson's model, or None: the faults any program can have.
enum class Model { Guardtrio, Filltrio, None };

// One piece of a guardtrio standard output: an announcement line, a block or
// the final record, with the numbers it shows, one a field of the record, and
// whose they are: 1 to 3, 4 for a mix, each field some worker's value for it
// but not all one worker's, 5 for all zero, read before any store, or 6 for
// numbers of none of the triples, or of a record of another shape; or a line
// guardtrio never prints.
struct Item {
    enum Kind { Announcement, Block, Final, Other } kind;
    std::vector<int> fields;
    int worker;
    std::string text{};    // an Other line, without its line end
    std::size_t begin = 0; // its bytes in the output
    std::size_t end = 0;
};

inline constexpr int kNoWorker = 5;
inline constexpr int kOwnTriple = 6;

// What read_output says of a learner's own line, such as a debug print.
inline constexpr const char *kForeignLine = "a line guardtrio does not print";

// guardtrio's record has three 4-byte fields; a copy's may have any number.
inline constexpr int kModelFields = 3;

// The fields of the record as the tracer's TRIO_RECORD value gives it
// ("<hex>:<size>"), 4 bytes each; guardtrio's three when it gives none.
int fields_of(const std::string &record_value);

// "1 3 5": a piece's numbers as a learner reads them.
std::string numbers_text(const std::vector<int> &fields);

// The pieces of out in order, as far as they are whole; why says where the
// text stops making sense, if it does. A block and the final record show
// one number for each of the record's fields; a line of another count is
// torn. A copy that stores triples of its own prints them: with any_triple,
// numbers of none of guardtrio's triples are a whole triple, not a torn one,
// as are any numbers of a record of another shape than guardtrio's.
std::vector<Item> read_output(const std::string &out, std::string &why, bool any_triple = false,
                              int fields = kModelFields);

// The key of a guardtrio standard output, or "" with why set when the text is
// not made of whole announcement lines, whole blocks and a whole final record.
// A mixed triple, each field some worker's value for that field but not all
// from one worker, is keyed 'x' when mixed_ok, and refused otherwise.
std::string outcome_key(const std::string &out, std::string &why, bool mixed_ok = false);

// The same, from pieces already read.
std::string outcome_key(const std::vector<Item> &items, std::string &why, bool mixed_ok = false);

// One of the tracer's done lines: its kind (events.h), the thread (0 for
// main, 1 to 9 the workers by creation order), its row, lock's number or
// field, and a store's or a read's value.
struct Event {
    char what;
    int who;
    int detail;
    long long value = 0;
    // A store or a read: made by an atomic instruction, or to a variable
    // whose type is atomic; and the instruction's link-time address in the
    // program, 0 when unknown.
    bool atomic = false;
    std::uint64_t pc = 0;
    unsigned size = 0; // how many bytes it touched, 0 when not known
};

std::vector<Event> read_trace(const std::string &trace);

// Whether each worker stored only fields of one of guardtrio's triples.
bool guardtrio_values(const std::vector<Event> &events);

// Whether a move begins or ends a hold of a lock, of whatever kind.
bool takes(char what);
bool releases(char what);

// The lock order of a trace, e.g. "213".
std::string lock_order(const std::string &trace, std::string &why);

// The same, from events already read.
std::string lock_order(const std::vector<Event> &events, std::string &why);

// Who finished a write to stdout after the process began to exit, from the
// same trace: "" when nobody did.
std::string written_after_end(const std::string &trace);

// The moves of a trace, one character each ('m', '1', ...): a schedule that
// replays them.
std::string schedule_of(const std::vector<Event> &events);

// A schedule of the same moves in which main goes on, up to its next print,
// between two prints in a row of one worker's: where the worker prints a
// piece in two calls inside a lock, main's announcement can still come
// between them. "" when no worker printed twice in a row with a print of
// main's after.
std::string main_between_prints(const std::vector<Event> &events);

// What main and the workers printed, piece by piece: "announce", "print" (a
// worker's block) or "final", and the triple or fields shown.
struct Piece {
    std::string event;
    std::string detail;
};

// The workers of guardtrio's model among a run's threads: those that lock,
// store, read or print, numbered 1 on in the order they were created; a
// thread that does none of these, such as a helper a copy starts and
// joins, is no worker. by_thread[who] is the worker's number, 0 for none.
struct Workers {
    std::vector<int> by_thread;
    bool renumbered = false; // the workers are not threads 1, 2, 3... as made
    int of(int who) const {
        return who >= 0 && static_cast<std::size_t>(who) < by_thread.size()
                   ? by_thread[static_cast<std::size_t>(who)]
                   : 0;
    }
};

Workers workers_of(const std::vector<Event> &events);

// The events as the model sees them: each worker's by its worker's number,
// main's as they are, those of threads that are no workers left out.
std::vector<Event> as_workers(const std::vector<Event> &events, const Workers &workers);

struct Run {
    Outcome outcome;
    Model model = Model::Guardtrio;
    std::vector<Item> items; // guardtrio's pieces, as far as they are whole
    std::string why;         // where the output stops making sense
    std::vector<Piece> pieces;
    std::vector<Event> events;
    Workers workers;
    std::vector<Event> worker_events; // events, as the model sees them
    // The bytes of the output each print wrote, in the order of the prints,
    // when the calls' counts add up to the output; empty when they do not (a
    // write the tracer does not wrap, output cut short).
    std::vector<std::pair<std::size_t, std::size_t>> printed;
    std::vector<int> printers; // who made each print, in their order: 0 for main
    std::string schedule;
    Halt halt;
    bool held = false; // the scheduler chose every move
    std::vector<Choice> choices;
    // How the tracer watched the record (events::kByHardware or kByPages, 0
    // for not at all), and why a way was not taken: the errno of the
    // kernel's refusal of watchpoints, whether they were accepted but never
    // fired, the errno of page protection's failure.
    int watched_by = 0;
    int watch_refused = 0;
    bool watch_silent = false;
    int pages_failed = 0;
    int unmapped = 0;          // the errno, when the record's bytes were not in the program
    int heap_unwatched = 0;    // why blocks the program allocated are not all in the timeline
    bool own_values = false;   // a worker stored a triple that is none of guardtrio's
    int fields = kModelFields; // the record's, as its symbol's size gives them
};

Run read_run(Outcome outcome, Model model, const Scheduler &scheduler, int fields = kModelFields);

} // namespace trio
