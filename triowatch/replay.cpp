// SPDX-License-Identifier: MIT
#include "replay.h"

#include "report.h"
#include "words.h"

namespace triowatch {

using trio::Options;
using trio::shell_quoted;

std::string replay_options(const Options &o, const std::string &order) {
    std::string said = order;
    if (o.model_given) {
        said += " --model " + trio::model_name(*o.model);
    }
    if (!o.timeout_given.empty()) {
        said += " --timeout " + shell_quoted(o.timeout_given);
    }
    if (o.record_given) {
        said += " --record " + o.record;
    }
    if (!o.watch.empty()) {
        said += " --watch " + o.watch;
    }
    if (o.strict) {
        said += " --strict";
    }
    return said;
}

std::string replay_command(const Options &o, const std::string &order) {
    return "triowatch " + replay_options(o, order) + (o.tsv ? " --tsv " : " ") +
           shell_quoted(o.program);
}

std::string seed_order(std::uint64_t seed) { return "--seed " + std::to_string(seed); }
std::string schedule_order(const std::string &moves) { return "--schedule " + shell_quoted(moves); }

std::string order_of(const Options &o, const trio::Run &run, std::uint64_t seed) {
    return o.shake ? seed_order(seed) : schedule_order(run.schedule);
}

} // namespace triowatch
