// SPDX-License-Identifier: MIT
// A copy judged by what memory did, where it is not its model's shape:
// another number of workers, values or texts of its own.
#pragma once

#include "run.h"

#include <optional>
#include <string>

namespace trio {

// How the copy differs from guardtrio in what the mutex does not care
// about: "4 workers where guardtrio has 3", "values of its own", "texts of
// its own", joined; "" when it has guardtrio's shape.
std::string shape_difference(const Run &run);

struct MemoryFault {
    std::string what;
    std::string detail;
};

// The first fault memory shows, if any: another thread at the record
// between a worker's stores, a data race, a line or block torn between two
// threads' prints, a final record printed after the joins that is not what
// the record held.
std::optional<MemoryFault> memory_fault(const Run &run);

// A data race on the record, in the verdict's words, if the events show one.
std::optional<MemoryFault> race_fault(const std::vector<Event> &events);

// The run's own key: 'a' for a print of main's, a worker's digit for its
// print (one for calls in a row), then 'F' and the digit of the worker whose
// stores the final record holds ('x' when it holds several workers', '0'
// when no store was seen).
std::string own_key(const Run &run);

} // namespace trio
