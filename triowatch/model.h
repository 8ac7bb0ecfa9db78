// SPDX-License-Identifier: MIT
// What guardtrio may print, worked out from its model rather than from runs.
//
// An outcome is written as a key: 'a' for an announcement line, the digit of
// the worker (1, 2, 3 in creation order) for its block, and 'F' followed by a
// worker's digit for the final record holding that worker's triple. A normal
// run such as "a1a2a3F3" has all ten events; a run cut short by a failure has
// fewer.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace trio {

// Where the driver fails, if it does.
struct Failure {
    enum Kind { None, Init, Create, Join } kind = None;
    int row = 0; // 1 to 3, for Create and Join
};

// Every key the model allows. With locked_write, the worker would print
// inside the lock; the difference between the two sets is what only the
// write outside the lock can produce.
const std::set<std::string> &possible_outcomes(Failure failure = {}, bool locked_write = false);

// One interleaving that leads to each possible outcome of a normal run, as
// events of two characters: C1 to C3 creations, A1 to A3 announcements, L1 to
// L3 a worker's update under the lock, P1 to P3 its block; in time order.
const std::map<std::string, std::string> &witnesses();

// One piece of a guardtrio standard output: an announcement line, a block or
// the final record, with the triple it shows and whose it is: 1 to 3, or 4
// for a mix, each field some worker's value for it but not all one worker's.
struct Item {
    enum Kind { Announcement, Block, Final } kind;
    int fields[3];
    int worker;
};

// The pieces of out in order, as far as they are whole; why says where the
// text stops making sense, if it does.
std::vector<Item> read_output(const std::string &out, std::string &why);

// The key of a guardtrio standard output, or "" with why set when the text is
// not made of whole announcement lines, whole blocks and a whole final record.
// A mixed triple, each field some worker's value for that field but not all
// from one worker, is keyed 'x' when mixed_ok, and refused otherwise.
std::string outcome_key(const std::string &out, std::string &why, bool mixed_ok = false);

// The same, from pieces already read.
std::string outcome_key(const std::vector<Item> &items, std::string &why, bool mixed_ok = false);

// Where the blocks and the final record fall among the announcements, whoever
// wrote them: "a1a2a3F3" and "axa2a3Fx" are both "ababab" followed by "F".
std::string shape(const std::string &key);

// The shapes of the possible outcomes: what a program with guardtrio's driver
// may print whatever its blocks hold.
const std::set<std::string> &possible_shapes(Failure failure = {});

// One line of the tracer's: what happened ('C' a creation, 'L' a lock taken,
// 'U' a lock released, 'P' a write to stdout, 'J' a join, 'E' the end), the
// thread (0 for main, 1 to 3 the workers by creation order) and, for a
// creation or a join, the row; -1 otherwise.
struct Event {
    char what;
    int who;
    int detail;
};

std::vector<Event> read_trace(const std::string &trace);

// The lock order of a trace, e.g. "213".
std::string lock_order(const std::string &trace, std::string &why);

// The same, from events already read.
std::string lock_order(const std::vector<Event> &events, std::string &why);

// Who finished a write to stdout after the process began to exit, from the
// same trace: "" when nobody did.
std::string written_after_end(const std::string &trace);

extern const int kTriples[3][3];            // the workers' triples: 1 3 5, 2 4 6, 10 20 30
extern const char *const kAnnouncementLine; // "Attente de la fin du thread...\n"

} // namespace trio
