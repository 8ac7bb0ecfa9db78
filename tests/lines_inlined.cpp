// SPDX-License-Identifier: MIT
// A program built with the optimiser whose accesses are made by code
// inlined from headers: glibc's fortified printf and std::swap, from the
// system's, and add_one, from its own; each caller on one marked line;
// and std::min, not inlined.
#include "lines_inlined.h"

#include <algorithm>
#include <cstdio>
#include <utility>

int shared_value;
int other_value;

extern "C" void print_value() { std::printf("%d\n", shared_value); } // line of print_value

extern "C" void swap_values() { std::swap(shared_value, other_value); } // line of swap_values

extern "C" void add_to_value() { add_one(&shared_value); } // line of add_to_value

// Called by its address, so that std::min<int> is a function of the
// program's own, every line of which is the system header's.
const int &(*volatile smaller)(const int &, const int &) = std::min<int>;

int main() {
    add_to_value();
    other_value = smaller(shared_value, other_value);
    swap_values();
    print_value();
    return 0;
}
