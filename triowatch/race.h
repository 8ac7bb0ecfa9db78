// SPDX-License-Identifier: MIT
// A data race on the record: two accesses to one field by two threads, one
// of them a store, that nothing triowatch sees orders, whatever the output
// showed.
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
};

// The first race of a run, in the order of its events: happens-before over
// creations, joins, locks (a rwlock's readers order no one), semaphores,
// barriers, the prints, which stdout's own lock orders, and the program's own
// variables, taken as atomics.
std::optional<Race> first_race(const std::vector<Event> &events);

} // namespace trio
