// SPDX-License-Identifier: MIT
// --exercise: a learner's answers checked, a folder of copies graded, or the
// part played with --step chosen.
#include "modes.h"

#include "lab.h"
#include "language.h"
#include "replay.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace triowatch::mode {

using trio::filled;
using trio::Options;

int check_exercise(const Options &o, const trio::Exercise &e, const std::string &library) {
    trio::Lab lab;
    lab.once = [&library](const Options &p) {
        trio::Run run = watch(p, tracer_for(p, library), plan_for(p, p.seed.value_or(0)));
        trio::Verdict verdict = trio::judge(run, p.timeout_s, p.strict);
        return trio::Judged{std::move(run), std::move(verdict)};
    };
    lab.explore = [&library](const Options &p, const trio::Goal &goal) {
        trio::Sought sought;
        std::string failed;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(p.explore_budget_s);
        // Up to the first run that reaches the goal, or the first fault
        // when the goal is to have none; a run that hangs or crashes ends
        // the search too, as it would end every other.
        const auto enough = [&](const trio::Run &run, const trio::Verdict &v) {
            const trio::Reached r = trio::reached(goal, run, v);
            const std::string broke = run.outcome.timed_out     ? "hangs"
                                      : run.outcome.signal != 0 ? "crashes"
                                                                : "";
            const bool found = goal.kind == trio::Goal::NoFault ? !v.possible : r.reached;
            if ((found || !broke.empty()) && !sought.found && sought.broke.empty()) {
                sought = {found,
                          broke,
                          run.schedule,
                          r.why,
                          replay_command(p, schedule_order(run.schedule)),
                          {}};
                sought.signal = run.outcome.signal;
            }
            // Out of time: what runs is seen, and no more starts.
            const bool late =
                p.explore_budget_s > 0 && std::chrono::steady_clock::now() >= deadline;
            sought.undecided = sought.undecided || late;
            return found || !broke.empty() || late;
        };
        sought.tally = explored(p, serving(p, tracer_for(p, library)), failed, enough);
        if (!failed.empty()) {
            throw std::runtime_error(filled(_("%1$s, exploring %2$s"), {failed, p.program}));
        }
        return sought;
    };
    lab.say = say;
    return o.grade ? trio::grade(o, e, lab) : trio::check_answers(o, e, lab);
}

const trio::Part &played_part(Options &o, const trio::Exercise &e) {
    for (const trio::Part &part : e.parts) {
        if (!trio::takes(part, trio::HandIn::Schedule)) {
            continue;
        }
        const bool given = trio::takes(part, trio::HandIn::Program);
        if (o.answers.size() != (given ? 1U : 0U)) {
            (void)std::fputs(given ? _("triowatch: --exercise: with --step, give the PROGRAM to "
                                       "play on\n")
                                   : _("triowatch: --exercise: with --step, give no answer\n"),
                             stderr);
            std::exit(2); // NOLINT(concurrency-mt-unsafe): before any thread
        }
        try {
            trio::use_program(o, given ? o.answers[0] : part.program, e.model, given);
        } catch (const std::exception &x) {
            // The exercise's own program: its file's problem, not the command line's.
            (void)std::fprintf(stderr, "triowatch: %s: %s\n", o.exercise->c_str(), x.what());
            std::exit(2); // NOLINT(concurrency-mt-unsafe): before any thread
        }
        o.answers.clear();
        return part;
    }
    (void)std::fprintf(stderr, _("triowatch: --exercise: %s has no schedule to play\n"),
                       o.exercise->c_str());
    std::exit(2); // NOLINT(concurrency-mt-unsafe): before any thread
}

} // namespace triowatch::mode
