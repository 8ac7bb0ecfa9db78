// SPDX-License-Identifier: MIT
// How the sentences name things: a thread by its worker's number, a list
// joined as a person would say it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace trio {

// Where a thread's name stands: alone, as in a timeline's heading; in a
// sentence, as its subject or object; after "of". English says them all
// "worker 2", but a language such as French gives the name its article and
// contracts it: "thread 2", "le thread 2", "du thread 2".
enum class Named { alone, in_sentence, after_of };

// "main", or "worker 2", in the form its place needs.
std::string worker_name(int who, Named where = Named::alone);

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items);

// "1 schedule", "3 schedules".
std::string plural(std::size_t n, const char *one, const char *many);

// How many letters text shows, in UTF-8: what lines up in a column.
std::size_t letters(const std::string &text);

} // namespace trio
