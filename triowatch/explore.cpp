// SPDX-License-Identifier: MIT
// Every schedule within the bound, unreduced. Each run follows a prefix of
// moves, then its default: the thread that moved last goes on. Its children
// change one choice past the prefix, to any other thread that could move
// there; a change that takes the move from a thread that could go on costs
// one preemption. Every prefix is made once, so every schedule within the
// bound runs exactly once. A thread whose trylock found the lock busy is not
// moved again while another can move.
#include "explore.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace trio {
namespace {

// A choice not made in a run: at its choice at, the thread other.
struct Child {
    std::uint32_t at;
    std::uint32_t preemptions; // the prefix's, with this choice
    std::uint16_t other;
};

constexpr std::int16_t kNobody = INT16_MIN;

// A run's moves and its choices, kept once for all the schedules that
// branch from it, which are made from them as they are taken: a spin makes
// thousands of choices, and a copy of the moves for each would grow with
// their square, as a list of the choices not made grows with their number.
struct Source {
    std::string moves;
    std::vector<std::uint32_t> starts; // where each choice's move begins in moves
    std::vector<std::uint32_t> first;  // where each choice's threads begin in threads
    std::vector<std::int16_t> threads; // those ready, ~who for those that spin
    std::vector<std::int16_t> chosen;
    std::vector<std::int16_t> last; // kNobody when none could go on
    std::size_t count() const { return chosen.size(); }
    bool ready(std::size_t at, int who) const {
        for (std::uint32_t k = first[at]; k < first[at + 1]; ++k) {
            if (threads[k] == who) {
                return true;
            }
        }
        return false;
    }
    // Whether moving who at choice at takes the move from a thread that could go on.
    bool preempts(std::size_t at, int who) const { return who != last[at] && ready(at, last[at]); }
};

// The moves of a source up to a child's choice, then its other thread; the
// first run's has no source.
struct Prefix {
    std::shared_ptr<const Source> from;
    Child child;
    std::size_t count() const { return from ? child.at + 1U : 0U; }
    int preemptions() const { return static_cast<int>(child.preemptions); }
    std::string moves() const {
        return from ? from->moves.substr(0, from->starts[child.at]) + move_name(child.other) : "";
    }
};

// A source whose children from the one at its choice at, its thread
// threads[k], are still to run; used is the preemptions before that choice.
struct Waiting {
    std::shared_ptr<const Source> source;
    std::size_t at = 0;
    std::uint32_t k = 0;
    int used = 0;

    // This child, if it is one within the bound, else the next that is; false
    // when none is left. With left_out, each one the bound keeps out is counted.
    bool settle(int bound, std::size_t *left_out) {
        const Source &s = *source;
        for (; at < s.count(); ++at) {
            for (k = std::max(k, s.first[at]); k < s.first[at + 1]; ++k) {
                const int other = s.threads[k];
                // A spinning thread that moves again only spins again.
                if (other < 0 || other == s.chosen[at]) {
                    continue;
                }
                if (used + (s.preempts(at, other) ? 1 : 0) <= bound) {
                    return true;
                }
                if (left_out != nullptr) {
                    ++*left_out;
                }
            }
            used += s.preempts(at, s.chosen[at]) ? 1 : 0;
        }
        return false;
    }
    Child child() const {
        const int other = source->threads[k];
        return {static_cast<std::uint32_t>(at),
                static_cast<std::uint32_t>(used + (source->preempts(at, other) ? 1 : 0)),
                static_cast<std::uint16_t>(other)};
    }
};

std::shared_ptr<const Source> source_of(const Run &run) {
    auto source = std::make_shared<Source>();
    for (const Choice &c : run.choices) {
        source->starts.push_back(static_cast<std::uint32_t>(source->moves.size()));
        source->moves += move_name(c.chosen);
        source->first.push_back(static_cast<std::uint32_t>(source->threads.size()));
        for (const int who : c.ready) {
            const bool spins = Choice::among(c.spinning, who);
            source->threads.push_back(static_cast<std::int16_t>(spins ? ~who : who));
        }
        source->chosen.push_back(static_cast<std::int16_t>(c.chosen));
        // A spinning thread's turn taken costs nothing, as if it could not go on.
        const bool none = c.last < 0 || Choice::among(c.spinning, c.last);
        source->last.push_back(none ? kNobody : static_cast<std::int16_t>(c.last));
    }
    source->first.push_back(static_cast<std::uint32_t>(source->threads.size()));
    return source;
}

// The schedules that branch from a run past its prefix, each bound kept
// out counted once; none when every one is.
Waiting children_of(const Run &run, const Prefix &from, int bound, std::size_t &left_out) {
    Waiting all{source_of(run), from.count(), 0, from.preemptions()};
    Waiting counting = all;
    while (counting.settle(bound, &left_out)) {
        ++counting.k;
    }
    if (!all.settle(bound, nullptr)) {
        all.source.reset();
    }
    return all;
}

} // namespace

Run follow(const Exploring &how, const std::string &moves, const std::vector<Move> &asleep) {
    constexpr int kRetries = 3;
    Run made = how.run(moves, asleep);
    for (int again = 0; again < kRetries && made.halt.kind == Halt::BadMove; ++again) {
        made = how.run(moves, asleep);
    }
    return made;
}

Explored explore_every(const Exploring &how) {
    const int bound = how.preemptions < 0 ? INT_MAX : how.preemptions;
    // A round's runs go at once; the runs whose children are still to go
    // wait on a stack, the last round's on top, each child made as it is
    // taken: what waits grows with the bound, not with the runs.
    const std::size_t round_size = 2 * std::size_t{run_workers(how.workers)};
    std::vector<Waiting> waiting;
    std::vector<Prefix> round{{nullptr, {0, 0, 0}}};
    Explored ran;
    while (!round.empty() && !how.stop() && ran.failed.empty()) {
        std::vector<Waiting> found(round.size());
        try {
            for_each_run(round.size(), how.workers, [&](std::size_t i) {
                Run run = follow(how, round[i].moves(), {});
                return [&ran, &how, &found, &round, &waiting, i, bound, run = std::move(run)] {
                    if (run.outcome.interrupted) {
                        return;
                    }
                    ran.classes += run.halt.kind == Halt::BadMove ? 0 : 1;
                    how.seen(run);
                    found[i] = children_of(run, round[i], bound, ran.left_out);
                    if (how.progress) {
                        how.progress(ran.classes, waiting.size());
                    }
                };
            });
        } catch (const std::exception &e) {
            ran.failed = failure_of(e);
        }
        for (auto at = found.rbegin(); at != found.rend(); ++at) {
            if (at->source) {
                waiting.push_back(std::move(*at));
            }
        }
        ran.peak_held = std::max(ran.peak_held, waiting.size());
        round.clear();
        while (round.size() < round_size && !waiting.empty()) {
            Waiting &top = waiting.back();
            round.push_back({top.source, top.child()});
            ++top.k;
            if (!top.settle(bound, nullptr)) {
                waiting.pop_back();
            }
        }
    }
    ran.stopped = !round.empty();
    return ran;
}

} // namespace trio
