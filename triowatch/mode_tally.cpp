// SPDX-License-Identifier: MIT
// The tally: many runs, free or shaken, each counted in the row of its
// outcome, with the first that gave it to replay.
#include "modes.h"

#include "explain.h"
#include "language.h"
#include "replay.h"
#include "words.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace triowatch::mode {

using trio::filled;
using trio::Options;
using trio::shell_quoted;

namespace {

// "seeds 1 to 35, 37 and 40"
std::string seed_ranges(std::vector<std::uint64_t> seeds) {
    std::sort(seeds.begin(), seeds.end());
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < seeds.size();) {
        std::size_t j = i;
        while (j + 1 < seeds.size() && seeds[j + 1] == seeds[j] + 1) {
            ++j;
        }
        const std::string from = std::to_string(seeds[i]);
        const std::string to = std::to_string(seeds[j]);
        if (j == i + 1) {
            parts.push_back(from); // two in a row are two in the list
        }
        parts.push_back(j == i + 1 || j == i ? to : filled(_("%1$s to %2$s"), {from, to}));
        i = j + 1;
    }
    return filled(ngettext("seed %1$s", "seeds %1$s", seeds.size()), {trio::listed(parts)});
}

} // namespace

trio::TallyRow &count_run(std::map<std::string, trio::TallyRow> &rows, const trio::Verdict &v) {
    trio::TallyRow &row = rows[(v.own ? "2" : v.possible ? "1" : "0") + v.outcome];
    row.outcome = v.outcome;
    row.possible = v.possible;
    row.own = v.own;
    row.shape = v.own ? v.shape : "";
    row.needs = v.needs_unlocked_write;
    ++row.count;
    return row;
}

bool take_rows(const std::map<std::string, trio::TallyRow> &rows, trio::Tally &t) {
    bool all_possible = true;
    for (const auto &[key, row] : rows) {
        t.rows.push_back(row);
        all_possible = all_possible && row.possible;
    }
    std::stable_sort(t.rows.begin(), t.rows.end(), [](const auto &a, const auto &b) {
        return a.possible != b.possible ? a.possible : a.own != b.own ? b.own : a.count > b.count;
    });
    return all_possible;
}

bool say_tally(const Options &o, const trio::Tally &t) {
    say(o.tsv ? trio::tally_tsv(t) : trio::tally_text(t));
    if (o.tsv && !t.interrupted.empty()) {
        (void)std::fprintf(stderr, "triowatch: %s\n", t.interrupted.c_str());
    }
    return !o.html || write_file(*o.html, trio::tally_html(provenance(o, o.command), t));
}

int tally(const Options &o, const Tracer &tracer, std::uint64_t first_seed) {
    std::map<std::string, trio::TallyRow> rows;
    std::vector<std::uint64_t> ran;
    std::map<std::string, std::size_t> limits;
    const bool progress = isatty(STDERR_FILENO) != 0;
    // Free runs one a core, as many programs would run at once; a shaken run
    // mostly waits for its moves, whose order no load changes.
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const std::string failed = each_run(o.runs, o.shake ? 0 : cores, [&](std::size_t i) {
        const std::uint64_t seed = first_seed + i;
        trio::Run run = watch(o, tracer, plan_for(o, seed));
        return [&o, &rows, &ran, &limits, progress, i, seed, run = std::move(run)] {
            if (run.outcome.interrupted || stop_signal != 0) {
                return; // cut short by the interruption: not a run of its own
            }
            trio::TallyRow &row = count_run(rows, trio::judge(run, o.timeout_s, o.strict));
            trio::count_limits(limits, run);
            if (row.count == 1 || i < row.order) {
                row.order = i;
                row.replay = replay_options(o, order_of(o, run, seed));
            }
            ran.push_back(seed);
            if (progress) {
                show_progress(ran.size(), o.runs, _("run %zu of %zu"));
            }
        };
    });
    if (progress) {
        (void)std::fputs("\r\033[K", stderr);
    }
    trio::Tally t{shell_quoted(o.program), *o.model, o.shake, ran.size(), "", {}};
    t.options = replay_options(o, "");
    t.limits = limits;
    const bool all_possible = take_rows(rows, t);
    if (stop_signal != 0) {
        const std::string done = std::to_string(ran.size());
        const std::string asked = std::to_string(o.runs);
        t.interrupted = o.shake && !ran.empty()
                            ? filled(_("interrupted after %1$s of %2$s runs: %3$s ran"),
                                     {done, asked, seed_ranges(ran)})
                            : filled(_("interrupted after %1$s of %2$s runs"), {done, asked});
    }
    if (!say_tally(o, t)) {
        return 1;
    }
    if (!failed.empty()) {
        (void)std::fprintf(stderr, _("triowatch: %s, after %zu runs\n"), failed.c_str(),
                           ran.size());
        return 1;
    }
    return all_possible ? 0 : 1;
}

} // namespace triowatch::mode
