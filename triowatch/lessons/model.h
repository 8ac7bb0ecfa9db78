// SPDX-License-Identifier: MIT
// The model: what guardtrio may print, worked out from its rules rather than
// from runs, and an interleaving that leads to each outcome.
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

// Where the blocks and the final record fall among the announcements, whoever
// wrote them: "a1a2a3F3" and "axa2a3Fx" are both "ababab" followed by "F".
std::string shape(const std::string &key);

// The shapes of the possible outcomes: what a program with guardtrio's driver
// may print whatever its blocks hold.
const std::set<std::string> &possible_shapes(Failure failure = {});

extern const int kTriples[3][3];            // the workers' triples: 1 3 5, 2 4 6, 10 20 30
extern const char *const kAnnouncementLine; // "Attente de la fin du thread...\n"

} // namespace trio
