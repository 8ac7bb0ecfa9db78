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
#include <mutex>
#include <vector>

namespace trio {
namespace {

struct Prefix {
    std::string moves;
    std::size_t count; // how many moves they are
    int preemptions;
};

void add_children(const Run &run, const Prefix &from, int bound, std::vector<Prefix> &to,
                  std::size_t &left_out) {
    int used = from.preemptions;
    std::string moves;
    for (std::size_t i = 0; i < run.choices.size(); ++i) {
        const Choice &c = run.choices[i];
        if (i >= from.count) {
            for (const int other : c.ready) {
                const Choice alternative{c.ready, other, c.last, c.spinning};
                const int cost = alternative.preempts() ? 1 : 0;
                // A spinning thread that moves again only spins again.
                const bool spins = Choice::among(c.spinning, other);
                if (other != c.chosen && !spins && used + cost <= bound) {
                    to.push_back({moves + move_name(other), i + 1, used + cost});
                } else if (other != c.chosen && !spins) {
                    ++left_out;
                }
            }
            used += c.preempts() ? 1 : 0;
        }
        moves += move_name(c.chosen);
    }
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
    std::vector<Prefix> waiting{{"", 0, 0}};
    Explored ran;
    constexpr std::size_t kRound = 256;
    while (!waiting.empty() && !how.stop()) {
        const std::size_t take = std::min(kRound, waiting.size());
        std::vector<Prefix> round(waiting.end() - static_cast<std::ptrdiff_t>(take), waiting.end());
        waiting.resize(waiting.size() - take);
        std::vector<Prefix> found;
        for_each_run(round.size(), how.workers, [&](std::size_t i) {
            Run run = follow(how, round[i].moves, {});
            return [&ran, &how, &found, &round, &waiting, i, bound, run = std::move(run)] {
                if (run.outcome.interrupted) {
                    return;
                }
                ran.classes += run.halt.kind == Halt::BadMove ? 0 : 1;
                how.seen(run);
                add_children(run, round[i], bound, found, ran.left_out);
                if (how.progress) {
                    how.progress(ran.classes, waiting.size() + found.size());
                }
            };
        });
        waiting.insert(waiting.end(), found.rbegin(), found.rend());
    }
    ran.stopped = !waiting.empty();
    return ran;
}

} // namespace trio
