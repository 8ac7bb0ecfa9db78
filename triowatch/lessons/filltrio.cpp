// SPDX-License-Identifier: MIT
// filltrio's model, a layer on the general judgment.
#include "filltrio.h"

#include "language.h"

#include "memory.h"

#include <algorithm>

namespace trio {

// Each check returns the first fault it finds, from the coarsest to the finest: the number of
// announcements, the last piece, the order of main's steps, then races.
Verdict judge_filltrio(const Run &run) {
    const Outcome &o = run.outcome;
    const std::vector<Piece> &pieces = run.pieces;
    const std::size_t announcements = static_cast<std::size_t>(std::count_if(
        pieces.begin(), pieces.end(), [](const Piece &w) { return w.event == "announce"; }));
    if (announcements != 3) {
        return ruled_out(filled(ngettext("%1$s announcement instead of 3",
                                         "%1$s announcements instead of 3", announcements),
                                {std::to_string(announcements)}));
    }
    // Three announcements are already counted, so a fourth piece is the only one left to hold the
    // fields, and it must come last.
    if (pieces.size() != 4 || !o.out.ends_with("\n") || pieces.back().detail != "1 3 5") {
        const std::string fields = pieces.size() == 4 ? pieces.back().detail : "";
        // Only digits, spaces and minus signs with exactly two spaces are quoted back as fields:
        // "1 3 6" gives "they are 1 3 6". Without four pieces fields is empty, has no two spaces,
        // and the run is called unexpected text.
        return fields.find_first_not_of("0123456789 -") == std::string::npos &&
                       std::count(fields.begin(), fields.end(), ' ') == 2
                   ? ruled_out(_("the fields are not 1 3 5"), filled(_("they are %1$s"), {fields}))
                   : ruled_out(_("unexpected text"), _("after the announcements"));
    }
    std::string steps;
    // Only thread 0, main, counts here; a worker's events never enter steps.
    for (const Event &e : run.worker_events) {
        if (e.who == 0 &&
            (e.what == events::kCreate || e.what == events::kPrint || e.what == events::kJoin)) {
            steps += e.what;
        }
    }
    // Three creations, three pairs of print and join, and a last print for the fields.
    if (steps != "CCCPJPJPJP") {
        return ruled_out(_("main's steps are out of order"),
                         filled(_("%1$s, where three creations, then an announcement before each "
                                  "join, then the fields were expected"),
                                {steps}));
    }
    // One writer per field is what makes the lock needless: a copy that
    // touches another's field races it, whatever it printed.
    if (const auto race = race_fault(run.worker_events)) {
        return ruled_out(race->what, race->detail);
    }
    Verdict v;
    v.possible = true;
    // Three announcements and the final record; there are no digits because no worker prints a
    // block.
    v.outcome = "aaaF";
    return v;
}

} // namespace trio
