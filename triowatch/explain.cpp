// SPDX-License-Identifier: MIT
#include "explain.h"

#include "model.h"

#include <algorithm>
#include <iterator>

namespace trio {
namespace {

std::string worker_triple(int worker) {
    const auto &t = kTriples[worker - 1];
    return std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]);
}

std::string ordinal(std::size_t rank) {
    const char *const names[] = {"first", "second", "third"};
    return rank < 3 ? names[rank] : std::to_string(rank + 1) + "th";
}

std::string triple_of(char worker) { return worker_triple(worker - '0'); }

// Where the final record came from, and whether the last block agrees.
std::string final_sentence(char final_worker, char last_printed) {
    const std::string head = "The final record is " + triple_of(final_worker) +
                             ", the triple of worker " + final_worker +
                             ", the last to take the lock";
    if (last_printed == final_worker) {
        return head + "; its block came out last too.";
    }
    return head + ", although worker " + last_printed + "'s block (" + triple_of(last_printed) +
           ") came out last: a worker prints after releasing the lock, so it can update early "
           "and print late.";
}

// The worker that printed furthest behind its turn at the lock, if any.
std::string late_sentence(const std::string &locks, const std::string &prints) {
    std::size_t late = 0;
    char who = 0;
    for (std::size_t rank = 0; rank < 3; ++rank) {
        const std::size_t printed = prints.find(locks[rank]);
        if (printed > rank && printed - rank > late) {
            late = printed - rank;
            who = locks[rank];
        }
    }
    if (who == 0) {
        return "";
    }
    return std::string("Worker ") + who + " took the lock " + ordinal(locks.find(who)) +
           " but printed " + ordinal(prints.find(who)) + ", because it prints outside the lock.";
}

// The first worker whose block came before main announced it, if any.
std::string early_sentence(const std::string &key) {
    int announcements = 0;
    for (const char c : key.substr(0, key.find('F'))) {
        if (c == 'a') {
            ++announcements;
        } else if (announcements < c - '0') {
            return std::string("Worker ") + c +
                   " printed before the announcement of its own start: main announces a worker "
                   "after creating it, and the new thread ran first.";
        }
    }
    return "";
}

std::vector<std::string> explain_guardtrio(const Run &run, const Verdict &v) {
    std::string why;
    const std::string locks = lock_order(run.events, why);
    std::string prints; // the workers in the order their blocks came out
    for (const char c : v.outcome.substr(0, v.outcome.find('F'))) {
        prints += c == 'a' ? "" : std::string(1, c);
    }
    const char final_worker = v.outcome.back();
    std::vector<std::string> said{std::string("Worker ") + locks[0] +
                                      " took the lock first, worker " + locks[1] +
                                      " second and worker " + locks[2] + " last.",
                                  final_sentence(final_worker, prints.back())};
    const std::string more[] = {late_sentence(locks, prints), early_sentence(v.outcome)};
    std::copy_if(std::begin(more), std::end(more), std::back_inserter(said),
                 [](const std::string &sentence) { return !sentence.empty(); });
    if (said.size() == 2 && prints.back() == final_worker) {
        said.push_back("Nothing here needed the write outside the lock: run it again, or with "
                       "--shake, to see the rarer orders.");
    }
    return said;
}

} // namespace

std::vector<std::string> explain(const Run &run, const Verdict &v) {
    if (!v.possible) {
        std::string said = "The unmodified program cannot produce this run: " + v.outcome;
        return {said + (v.detail.empty() ? "." : " (" + v.detail + ").")};
    }
    if (run.model == Model::Filltrio) {
        return {"Each worker set its own field, and main read the record only after the three "
                "joins: 1 3 5, as on every run.",
                "Each announcement came just before a join, where guardtrio's comes just after "
                "a creation."};
    }
    return explain_guardtrio(run, v);
}

} // namespace trio
