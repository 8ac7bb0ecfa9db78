// SPDX-License-Identifier: MIT
// --every: one aimed run for each outcome the model allows, each said
// produced or not by the copy.
#include "modes.h"

#include "language.h"
#include "model.h"
#include "replay.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace triowatch::mode {

using trio::filled;
using trio::Model;
using trio::Options;
using trio::shell_quoted;

namespace {

// A block printed in several calls inside the lock comes out whole in every
// aimed run, where each worker prints in one go; main let in between the
// calls shows the fault that an exploration finds, as the first row that
// shows it, with the schedule that replays it.
void main_between(const Options &o, const Tracer &tracer, const std::vector<std::string> &keys,
                  const std::vector<std::string> &between, std::vector<trio::AimedRow> &rows) {
    for (std::size_t i = 0; i < rows.size() && stop_signal == 0; ++i) {
        if (!rows[i].produced || between[i].empty()) {
            continue;
        }
        Options written = o;
        written.outcome.reset();
        written.shake = false;
        written.schedule = between[i];
        const trio::Run run = watch(written, tracer, plan_for(written, 0));
        const trio::Verdict v = trio::judge(run, o.timeout_s, o.strict);
        if (run.halt.kind != trio::Halt::BadMove && !run.outcome.interrupted && !v.possible) {
            rows[i] = {keys[i], v.outcome, false, replay_options(o, schedule_order(run.schedule)),
                       true,    ""};
            return;
        }
    }
}

} // namespace

int every(const Options &o, const Tracer &tracer) {
    std::vector<std::string> keys;
    if (*o.model == Model::Guardtrio) {
        for (const auto &[key, witness] : trio::witnesses()) {
            keys.push_back(key);
        }
    } else {
        keys.emplace_back("aaaF");
    }
    std::vector<trio::AimedRow> rows(keys.size());
    std::vector<std::string> between(keys.size());
    std::size_t done = 0;
    const bool progress = isatty(STDERR_FILENO) != 0;
    // Each run held, so that no load changes its order: as many as run well.
    const std::string failed = each_run(keys.size(), 0, [&](std::size_t i) {
        Options aimed = o;
        aimed.outcome = keys[i];
        trio::Run run = watch(aimed, tracer, plan_for(aimed, 0));
        return [&rows, &keys, &done, &o, &between, progress, i, run = std::move(run)] {
            if (run.outcome.interrupted) {
                return; // cut short: not a row of its own
            }
            const trio::Verdict v = trio::judge(run, o.timeout_s, o.strict);
            between[i] = trio::main_between_prints(run.events);
            rows[i] = {keys[i],
                       v.outcome,
                       v.possible && !v.own && v.outcome == keys[i],
                       replay_options(o, schedule_order(run.schedule)),
                       !v.possible,
                       v.own ? v.shape : ""};
            ++done;
            if (progress) {
                show_progress(done, keys.size(), _("outcome %zu of %zu"));
            }
        };
    });
    if (progress) {
        (void)std::fputs("\r\033[K", stderr);
    }
    main_between(o, tracer, keys, between, rows);
    // Interrupted, the rows made are kept, and said to be all there is.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const trio::AimedRow &r) { return r.outcome.empty(); }),
               rows.end());
    const std::string interrupted =
        stop_signal == 0 ? ""
                         : filled(_("interrupted after %1$s of %2$s outcomes"),
                                  {std::to_string(rows.size()), std::to_string(keys.size())});
    say(o.tsv ? trio::every_tsv(rows, interrupted)
              : trio::every_text(shell_quoted(o.program), *o.model, rows, interrupted));
    if (o.tsv && !interrupted.empty()) {
        (void)std::fprintf(stderr, "triowatch: %s\n", interrupted.c_str());
    }
    if (!failed.empty()) {
        (void)std::fprintf(stderr, "triowatch: %s\n", failed.c_str());
        return 1;
    }
    // An outcome the copy cannot reach is said in words: only a fault fails.
    return std::any_of(rows.begin(), rows.end(), [](const auto &r) { return r.fault; }) ? 1 : 0;
}

} // namespace triowatch::mode
