// SPDX-License-Identifier: MIT
// How the sentences name things: a thread by its worker's number, a list
// joined as a person would say it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace trio {

// "main", or "worker 2".
std::string worker_name(int who);

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items);

// "1 schedule", "3 schedules".
std::string plural(std::size_t n, const char *one, const char *many);

// How many letters text shows, in UTF-8: what lines up in a column.
std::size_t letters(const std::string &text);

} // namespace trio
