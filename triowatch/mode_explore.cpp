// SPDX-License-Identifier: MIT
// The exploration: every class of schedules within the bound on
// preemptions, tallied by outcome, each with the shortest schedule that
// gives it.
#include "modes.h"

#include "explain.h"
#include "explore.h"
#include "language.h"
#include "replay.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace triowatch::mode {

using trio::filled;
using trio::Options;
using trio::Plan;
using trio::shell_quoted;

trio::Tally explored(const Options &o, const Tracer &tracer, std::string &failed,
                     const std::function<bool(const trio::Run &, const trio::Verdict &)> &enough) {
    std::map<std::string, trio::TallyRow> rows;
    const bool progress = isatty(STDERR_FILENO) != 0 && !o.grade; // a grade says rows
    std::size_t seen = 0;
    trio::Exploring how;
    how.preemptions = o.preemptions;
    how.run = [&](const std::string &moves, const std::vector<trio::Move> &asleep) {
        return watch(o, tracer, {Plan::Written, 0, moves, "", {}, {}, asleep});
    };
    std::size_t unfollowed = 0;
    std::size_t cut = 0;
    std::map<std::string, std::size_t> limits;
    bool done = false;          // enough seen
    std::string unfollowed_why; // of the one cut shortest
    std::size_t unfollowed_at = 0;
    how.seen = [&](const trio::Run &run) {
        if (run.halt.kind == trio::Halt::BadMove) {
            if (unfollowed++ == 0 || run.schedule.size() < unfollowed_at) {
                unfollowed_why = run.halt.why;
                unfollowed_at = run.schedule.size();
            }
            return;
        }
        const trio::Outcome &ended = run.outcome;
        if ((trio::cut_short(ended) && !trio::output_cut_short(ended)) ||
            (ended.timed_out && ended.still_moving)) {
            ++cut;
        }
        const trio::Verdict verdict = trio::judge(run, o.timeout_s, o.strict);
        trio::count_limits(limits, run);
        trio::TallyRow &row = count_run(rows, verdict);
        done = done || (enough && enough(run, verdict));
        const std::string replay = replay_options(o, schedule_order(run.schedule));
        if (row.count == 1 || replay.size() < row.replay.size() ||
            (replay.size() == row.replay.size() && replay < row.replay)) {
            row.replay = replay;
        }
    };
    how.progress = [&](std::size_t classes, std::size_t waiting) {
        if (progress && ++seen % 16 == 0) {
            (void)std::fputs("\r\033[K", stderr);
            (void)std::fprintf(stderr,
                               how.preemptions < 0
                                   ? _("%zu classes explored, at least %zu to go")
                                   : _("%zu schedules explored, at least %zu to go"),
                               classes, waiting);
        }
    };
    how.stop = [&done] { return stop_signal != 0 || done; };
    trio::Explored ran;
    try {
        ran = trio::explore(how);
        failed = ran.failed;
    } catch (const std::exception &e) {
        failed = trio::failure_of(e);
    }
    if (progress) {
        (void)std::fputs("\r\033[K", stderr);
    }
    trio::Tally t{shell_quoted(o.program), *o.model, false, ran.classes, "", {}};
    t.explored = true;
    t.preemptions = how.preemptions;
    t.left_out = ran.left_out;
    t.unfollowed = unfollowed;
    t.unfollowed_why = unfollowed_why;
    t.cut = cut;
    t.limits = limits;
    t.options = replay_options(o, "");
    (void)take_rows(rows, t);
    if (stop_signal != 0) {
        t.interrupted = filled(how.preemptions < 0 ? _("interrupted after %1$s classes")
                                                   : _("interrupted after %1$s schedules"),
                               {std::to_string(ran.classes)});
    } else if (!failed.empty()) {
        // Not all explored, and not for the program's sake: triowatch's own
        // failure is said after the rows, which are what it found so far.
        t.interrupted = filled(how.preemptions < 0 ? _("stopped by triowatch after %1$s classes")
                                                   : _("stopped by triowatch after %1$s schedules"),
                               {std::to_string(ran.classes)});
    }
    return t;
}

int explore_all(const Options &o, const Tracer &tracer) {
    std::string failed;
    const trio::Tally t = explored(o, tracer, failed);
    if (!say_tally(o, t)) {
        return 1;
    }
    if (!failed.empty()) {
        (void)std::fprintf(stderr,
                           o.preemptions < 0 ? _("triowatch: %s, after %zu classes of schedules\n")
                                             : _("triowatch: %s, after %zu schedules\n"),
                           failed.c_str(), t.done);
        return 1;
    }
    return std::all_of(t.rows.begin(), t.rows.end(), [](const auto &r) { return r.possible; }) ? 0
                                                                                               : 1;
}

} // namespace triowatch::mode
