// SPDX-License-Identifier: MIT
#include "verdict.h"

#include "filltrio.h"
#include "guardtrio.h"
#include "model.h"

namespace trio {

Verdict judge(const Run &run, double timeout_s, bool strict) {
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
