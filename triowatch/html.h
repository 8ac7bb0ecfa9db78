// SPDX-License-Identifier: MIT
// The report to hand in: one self-contained HTML page, with no network
// access, of one run that the reader can step through move by move, or of a
// tally or an exploration, with a bar chart of its outcomes.
#pragma once

#include "report.h"

#include <string>
#include <vector>

namespace trio {

// What names the run and the program it ran.
struct Provenance {
    std::string command;  // as it was run
    std::string program;  // as found
    std::string build_id; // "" when it has none
    std::string sha256;   // "" when it could not be had
    std::string replay;   // the command that replays the run
};

std::string run_html(const Provenance &p, const Run &run, const std::vector<std::string> &verdict,
                     const std::string &svg);

std::string tally_html(const Provenance &p, const Tally &tally);

} // namespace trio
