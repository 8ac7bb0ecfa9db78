// SPDX-License-Identifier: MIT
// Every schedule within the bound, unreduced. Each run follows a prefix of
// moves, then its default: the thread that moved last goes on. Its children
// change one choice past the prefix, to any other thread that could move
// there; a change that takes the move from a thread that could go on costs
// one preemption. Every prefix is made once, so every schedule within the
// bound runs exactly once. A thread whose trylock found the lock busy is not
// moved again while another can move.
#include "explore.h"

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

// A run's moves and the choices it did not make, kept once for all of them:
// a spin makes thousands of choices, and a copy of the moves for each would
// grow with their square.
struct Source {
    std::string moves;
    std::vector<std::uint32_t> starts; // where each choice's move begins in moves
    std::vector<Child> children;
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

// A source whose children from next on are still to run.
struct Waiting {
    std::shared_ptr<const Source> source;
    std::size_t next = 0;
};

std::shared_ptr<const Source> children_of(const Run &run, const Prefix &from, int bound,
                                          std::size_t &left_out) {
    int used = from.preemptions();
    auto source = std::make_shared<Source>();
    for (const Choice &c : run.choices) {
        source->starts.push_back(static_cast<std::uint32_t>(source->moves.size()));
        source->moves += move_name(c.chosen);
    }
    for (std::size_t i = from.count(); i < run.choices.size(); ++i) {
        const Choice &c = run.choices[i];
        for (const int other : c.ready) {
            const Choice alternative{c.ready, other, c.last, c.spinning};
            const int cost = alternative.preempts() ? 1 : 0;
            // A spinning thread that moves again only spins again.
            const bool spins = Choice::among(c.spinning, other);
            if (other != c.chosen && !spins && used + cost <= bound) {
                source->children.push_back({static_cast<std::uint32_t>(i),
                                            static_cast<std::uint32_t>(used + cost),
                                            static_cast<std::uint16_t>(other)});
            } else if (other != c.chosen && !spins) {
                ++left_out;
            }
        }
        used += c.preempts() ? 1 : 0;
    }
    return source;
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
        std::vector<std::shared_ptr<const Source>> found(round.size());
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
            if (*at && !(*at)->children.empty()) {
                waiting.push_back({std::move(*at), 0});
            }
        }
        round.clear();
        while (round.size() < round_size && !waiting.empty()) {
            Waiting &top = waiting.back();
            round.push_back({top.source, top.source->children[top.next]});
            if (++top.next == top.source->children.size()) {
                waiting.pop_back();
            }
        }
    }
    ran.stopped = !round.empty();
    return ran;
}

} // namespace trio
