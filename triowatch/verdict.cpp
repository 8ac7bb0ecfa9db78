// SPDX-License-Identifier: MIT
#include "verdict.h"

#include "filltrio.h"
#include "guardtrio.h"
#include "model.h"
#include "runner.h"

namespace trio {

Verdict judge(const Run &run, double timeout_s, bool strict) {
    // A run stopped by triowatch's own bounds, its time or its timeline,
    // still shows the race it met before: that is the program's fault.
    const Outcome &o = run.outcome;
    if (run.model == Model::None && (o.timed_out || (cut_short(o) && !output_cut_short(o)))) {
        if (Verdict race = judge_none(run); !race.possible) {
            return race;
        }
    }
    // The general judgment first: a crash is a crash under every model.
    if (auto fault = ending_fault(run, timeout_s)) {
        return *fault;
    }
    // Then the lesson's layer on a run that ended well, when a model is
    // named; with none, the general judgment's own last check.
    switch (run.model) {
    case Model::Guardtrio:
        return judge_guardtrio(run, strict);
    case Model::Filltrio:
        return judge_filltrio(run);
    case Model::None:
        break;
    }
    return judge_none(run);
}

std::size_t possible_count(Model model) {
    return model == Model::Guardtrio ? possible_outcomes().size() : 1;
}

} // namespace trio
