// SPDX-License-Identifier: MIT
// A data race: two accesses to one location by two threads, one of them a
// store, not both atomic, that nothing triowatch sees orders, whatever the
// output showed.
#pragma once

#include "run.h"

#include <optional>
#include <string>
#include <vector>

namespace trio {

struct Race {
    std::string first;  // "worker 1's store to v1", the earlier access
    std::string second; // the later one
    std::string hint;   // what the locks held there say: "worker 1 held no lock there"
    std::string where;  // the variable, as the timeline names it; "" for the record
};

// The first race of a run, in the order of its events: happens-before over
// creations, joins, locks (a rwlock's readers order no one), semaphores,
// barriers, the prints, which stdout's own lock orders, and the program's own
// variables. Under a lesson's model those are taken as atomics, as the locks
// its copies make of them need; with plain_variables, an access to one is
// atomic only when the tracer says so, orders as release and acquire, and
// races as any other, as does the record's.
std::optional<Race> first_race(const std::vector<Event> &events, bool plain_variables = false);

} // namespace trio
