// SPDX-License-Identifier: MIT
// What the tests run, from the build, and how.
#pragma once

#include "runner.h"

#include <string>
#include <utility>
#include <vector>

namespace trio {

std::string guardtrio_path();
std::string filltrio_path();
std::string racetrio_path();
std::string triowatch_path();
std::string inject_path(); // the test-only failure library
std::string pause_path();  // the test-only delays
std::string tracer_path(); // triowatch's

// A program of the family, for the tables shared between them.
struct Program {
    const char *name;
    std::string (*path)();
    bool driver; // guardtrio's driver, with blocks; else filltrio's
    bool racing; // its triples may mix
};

inline constexpr Program kGuardtrio{"Guardtrio", guardtrio_path, true, false};
inline constexpr Program kRacetrio{"Racetrio", racetrio_path, true, true};
inline constexpr Program kFilltrio{"Filltrio", filltrio_path, false, false};

// A launch of program; with env set, the failure and delay libraries and the
// tracer are preloaded too, and the trace collected.
Launch make_launch(const std::string &program,
                   std::vector<std::pair<std::string, std::string>> env = {});

} // namespace trio
