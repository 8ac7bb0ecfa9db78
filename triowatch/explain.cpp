// SPDX-License-Identifier: MIT
#include "explain.h"

#include "model.h"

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

std::vector<std::string> explain_guardtrio(const Run &run, const Verdict &v) {
    std::string why;
    const std::string locks = lock_order(run.events, why);
    std::string prints; // the workers in the order their blocks came out
    for (const char c : v.outcome) {
        if (c == 'F') {
            break;
        }
        if (c != 'a') {
            prints += c;
        }
    }
    const char final_worker = v.outcome.back();
    const auto triple = [](char worker) { return worker_triple(worker - '0'); };
    std::vector<std::string> said;
    said.push_back(std::string("Worker ") + locks[0] + " took the lock first, worker " + locks[1] +
                   " second and worker " + locks[2] + " last.");
    if (prints.back() == final_worker) {
        said.push_back("The final record is " + triple(final_worker) + ", the triple of worker " +
                       final_worker + ", the last to take the lock; its block came out last too.");
    } else {
        said.push_back("The final record is " + triple(final_worker) + ", the triple of worker " +
                       final_worker + ", the last to take the lock, although worker " +
                       prints.back() + "'s block (" + triple(prints.back()) +
                       ") came out last: a worker prints after releasing the lock, so it can "
                       "update early and print late.");
    }
    // The worker printed furthest behind its turn at the lock.
    std::size_t late = 0;
    char who = 0;
    for (std::size_t rank = 0; rank < 3; ++rank) {
        const std::size_t printed = prints.find(locks[rank]);
        if (printed > rank && printed - rank > late) {
            late = printed - rank;
            who = locks[rank];
        }
    }
    if (who != 0) {
        said.push_back(std::string("Worker ") + who + " took the lock " + ordinal(locks.find(who)) +
                       " but printed " + ordinal(prints.find(who)) +
                       ", because it prints outside the lock.");
    }
    int announcements = 0;
    for (const char c : v.outcome) {
        if (c == 'F') {
            break;
        }
        if (c == 'a') {
            ++announcements;
        } else if (announcements < c - '0') {
            said.push_back(std::string("Worker ") + c +
                           " printed before the announcement of its own start: main announces "
                           "a worker after creating it, and the new thread ran first.");
            break;
        }
    }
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
