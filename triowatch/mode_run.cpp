// SPDX-License-Identifier: MIT
// One run: its timeline and verdict said, and its picture and page written.
#include "modes.h"

#include "explain.h"
#include "language.h"
#include "picture.h"
#include "replay.h"

#include <cstdio>

namespace triowatch::mode {

using trio::filled;
using trio::Options;
using trio::shell_quoted;

int one_run(const Options &o, const Tracer &tracer, std::uint64_t seed, const trio::Goal *goal) {
    const trio::Run run = watch(o, tracer, plan_for(o, seed));
    if (run.outcome.interrupted) {
        return -1;
    }
    if (run.halt.kind == trio::Halt::BadMove) {
        (void)std::fprintf(stderr, "triowatch: --schedule: %s\n",
                           trio::unfollowed(run.halt).c_str());
        return 2;
    }
    const trio::Verdict verdict = trio::judge(run, o.timeout_s, o.strict);
    const std::string order = order_of(o, run, seed);
    const bool produced =
        !o.outcome || (verdict.possible && !verdict.own && verdict.outcome == *o.outcome);
    if (o.tsv) {
        say(trio::run_tsv(run, verdict));
        (void)std::fprintf(stderr, _("%s: replay with %s\n"), order.substr(2).c_str(),
                           replay_command(o, order).c_str());
    } else {
        std::vector<std::string> said = trio::explain(run, verdict);
        if (!produced && verdict.possible) { // a fault is said already
            said.push_back(filled(_("The program did not produce %1$s on the order that leads to "
                                    "it in the model: a change to it rules that outcome out."),
                                  {*o.outcome}));
        }
        const std::string replay = replay_command(o, order);
        say(trio::run_text(run, said,
                           o.shake ? filled(_("Shaken with seed %1$s; replay it with: %2$s"),
                                            {std::to_string(seed), replay})
                                   : filled(_("Replay it with: %1$s"), {replay})));
    }
    // The picture, titled with the command that replays the run.
    const std::string svg =
        o.svg || o.html ? trio::timeline_svg(trio::timeline(run), replay_command(o, order)) : "";
    if (o.svg && !write_file(*o.svg, svg)) {
        return 1;
    }
    if (o.html && !write_file(*o.html, trio::run_html(provenance(o, replay_command(o, order)), run,
                                                      trio::explain(run, verdict), svg))) {
        return 1;
    }
    if (goal != nullptr) {
        const trio::Reached r = trio::reached(*goal, run, verdict);
        say((r.reached ? filled(_("goal reached: %1$s; hand in the schedule %2$s"),
                                {r.why, shell_quoted(run.schedule)})
                       : filled(_("goal not reached: %1$s"), {r.why})) +
            "\n");
        return r.reached ? 0 : 1;
    }
    // An outcome the copy cannot reach is said, and is no fault of it.
    return verdict.possible ? 0 : 1;
}

} // namespace triowatch::mode
