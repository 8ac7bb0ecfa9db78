// SPDX-License-Identifier: MIT
#include "watch.h"

#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <signal.h>

namespace trio {
namespace {

std::string triple_text(const int (&fields)[3]) {
    return std::to_string(fields[0]) + " " + std::to_string(fields[1]) + " " +
           std::to_string(fields[2]);
}

std::string worker_triple(int worker) { return triple_text(kTriples[worker - 1]); }

std::string signal_name(int signal) {
    const char *abbrev = sigabbrev_np(signal);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// "unexpected text at byte 12" is "unexpected text" in a tally.
std::string without_place(const std::string &why) { return why.substr(0, why.find(" at byte ")); }

std::string seconds(double s) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// What main and the workers wrote, piece by piece, as timeline rows.
struct Written {
    std::string event;
    std::string detail;
};

std::vector<Written> written(const std::string &out, Model model) {
    std::vector<Written> pieces;
    if (model == Model::Guardtrio) {
        std::string why;
        for (const Item &item : read_output(out, why)) {
            if (item.kind == Item::Announcement) {
                pieces.push_back({"announce", ""});
            } else {
                pieces.push_back(
                    {item.kind == Item::Block ? "write" : "final", triple_text(item.fields)});
            }
        }
        return pieces;
    }
    std::size_t at = 0;
    const std::size_t length = std::strlen(kAnnouncementLine);
    while (out.compare(at, length, kAnnouncementLine) == 0) {
        pieces.push_back({"announce", ""});
        at += length;
    }
    if (at < out.size()) {
        std::string numbers = out.substr(at);
        std::replace(numbers.begin(), numbers.end(), '\n', ' ');
        while (!numbers.empty() && numbers.back() == ' ') {
            numbers.pop_back();
        }
        pieces.push_back({"final", numbers});
    }
    return pieces;
}

std::string ending(const Outcome &o) {
    if (o.timed_out) {
        return "hung";
    }
    return o.exited ? std::to_string(o.status) : signal_name(o.signal);
}

Verdict ruled_out(std::string what, std::string detail = "") {
    Verdict v;
    v.outcome = std::move(what);
    v.detail = std::move(detail);
    return v;
}

std::string plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The first rule of the model that the order of key breaks: a block before
// its worker was created, or a final record whose worker locked too early.
std::string broken_rule(const std::string &key) {
    int announcements = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (c == 'a') {
            ++announcements;
        } else if (c == 'F') {
            break;
        } else if (c >= '1' && c <= '3' && announcements < c - '1') {
            return std::string("worker ") + c + " printed before it was created";
        }
    }
    return "its final record could not be the last locker's";
}

Verdict judge_guardtrio(const Outcome &o) {
    std::string why;
    const std::vector<Item> items = read_output(o.out, why);
    if (!why.empty()) {
        return ruled_out(without_place(why), why);
    }
    std::size_t announcements = 0;
    std::size_t blocks = 0;
    std::size_t finals = 0;
    std::vector<std::string> mixed;
    bool mixed_final = false;
    for (const Item &item : items) {
        announcements += item.kind == Item::Announcement ? 1 : 0;
        blocks += item.kind == Item::Block ? 1 : 0;
        finals += item.kind == Item::Final ? 1 : 0;
        if (item.worker == 4) {
            mixed.push_back(triple_text(item.fields));
            mixed_final = mixed_final || item.kind == Item::Final;
        }
    }
    if (!mixed.empty()) {
        const std::size_t in_blocks = mixed.size() - (mixed_final ? 1 : 0);
        std::string what =
            in_blocks == 0 ? "the final record shows a mixed triple"
                           : (in_blocks == 1 ? std::string("a block shows a mixed triple")
                                             : plural(in_blocks, "", "blocks show mixed triples")) +
                                 (mixed_final ? ", and so does the final record" : "");
        std::string detail = "mixed: ";
        for (const auto &m : mixed) {
            detail += (&m == &mixed.front() ? "" : ", ") + m;
        }
        return ruled_out(what,
                         detail + "; the mutex rules out a record with fields of two triples");
    }
    if (announcements != 3 || blocks != 3 || finals != 1) {
        std::string what = "missing lines:";
        if (announcements != 3) {
            what += " " + plural(announcements, "announcement", "announcements") + ",";
        }
        if (blocks != 3) {
            what += " " + plural(blocks, "block", "blocks") + ",";
        }
        what += finals == 1 ? "" : " no final record,";
        what.pop_back();
        return ruled_out(what + " (expected 3, 3 and 1)");
    }
    const std::vector<Event> events = read_trace(o.trace);
    std::vector<int> writers;
    for (const Event &e : events) {
        if (e.what == 'P') {
            writers.push_back(e.who);
        }
    }
    if (writers.size() != items.size()) {
        return ruled_out("the trace does not match the output",
                         plural(writers.size(), "traced write", "traced writes") + " for " +
                             plural(items.size(), "piece", "pieces") + " of output");
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        if ((item.kind == Item::Block) != (writers[i] != 0)) {
            return ruled_out("the trace does not match the output",
                             "a block written by main, or a line of main's by a worker");
        }
        if (item.kind == Item::Block && item.worker != writers[i]) {
            return ruled_out("a block shows another worker's triple",
                             "worker " + std::to_string(writers[i]) + " printed " +
                                 triple_text(item.fields) + ", worker " +
                                 std::to_string(item.worker) + "'s triple");
        }
    }
    const std::string order = lock_order(events, why);
    if (!why.empty()) {
        return ruled_out(why.starts_with("overlapping") ? "two workers held the lock at once"
                                                        : "a worker never released the lock");
    }
    if (order.empty()) {
        return ruled_out("no worker took the lock");
    }
    if (order.size() != 3) {
        return ruled_out(plural(order.size(), "hold", "holds") + " of the lock instead of 3");
    }
    const int final_worker = items.back().worker;
    if (final_worker != order.back() - '0') {
        return ruled_out("the final record is not the last locker's triple",
                         "the final record is " + worker_triple(final_worker) + ", but worker " +
                             order.back() + " took the lock last");
    }
    const std::string key = outcome_key(items, why);
    if (!possible_outcomes().contains(key)) {
        return ruled_out("an order the model rules out", key + ": " + broken_rule(key));
    }
    Verdict v;
    v.possible = true;
    v.outcome = key;
    v.needs_unlocked_write = !possible_outcomes({}, true).contains(key);
    return v;
}

Verdict judge_filltrio(const Outcome &o) {
    const auto pieces = written(o.out, Model::Filltrio);
    const std::size_t announcements = static_cast<std::size_t>(std::count_if(
        pieces.begin(), pieces.end(), [](const Written &w) { return w.event == "announce"; }));
    if (announcements != 3) {
        return ruled_out(plural(announcements, "announcement", "announcements") + " instead of 3");
    }
    if (pieces.size() != 4 || !o.out.ends_with("\n") || pieces.back().detail != "1 3 5") {
        const std::string fields = pieces.size() == 4 ? pieces.back().detail : "";
        return fields.find_first_not_of("0123456789 -") == std::string::npos &&
                       std::count(fields.begin(), fields.end(), ' ') == 2
                   ? ruled_out("the fields are not 1 3 5", "they are " + fields)
                   : ruled_out("unexpected text", "after the announcements");
    }
    std::string steps;
    for (const Event &e : read_trace(o.trace)) {
        if (e.who == 0 && (e.what == 'C' || e.what == 'P' || e.what == 'J')) {
            steps += e.what;
        }
    }
    if (steps != "CCCPJPJPJP") {
        return ruled_out("main's steps are out of order",
                         steps + ", where three creations, then an announcement before each "
                                 "join, then the fields were expected");
    }
    Verdict v;
    v.possible = true;
    v.outcome = "aaaF";
    return v;
}

std::string ordinal(std::size_t rank) {
    const char *const names[] = {"first", "second", "third"};
    return rank < 3 ? names[rank] : std::to_string(rank + 1) + "th";
}

std::vector<std::string> explain_guardtrio(const Outcome &o, const Verdict &v) {
    std::string why;
    const std::string locks = lock_order(o.trace, why);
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

std::vector<Step> timeline(const Outcome &o, Model model) {
    const std::vector<Written> pieces = written(o.out, model);
    std::size_t next = 0;
    std::vector<Step> steps;
    bool ended = false;
    for (const Event &e : read_trace(o.trace)) {
        switch (e.what) {
        case 'C':
            steps.push_back({e.who, "create", std::to_string(e.detail)});
            break;
        case 'J':
            steps.push_back({e.who, "join", std::to_string(e.detail)});
            break;
        case 'L':
            steps.push_back({e.who, "lock", ""});
            break;
        case 'U':
            steps.push_back({e.who, "unlock", ""});
            break;
        case 'P': {
            Written piece = next < pieces.size() ? pieces[next++] : Written{"write", ""};
            if ((e.who == 0) == (piece.event == "write")) {
                piece = {e.who == 0 ? "announce" : "write", ""}; // out of step with the output
            }
            steps.push_back({e.who, piece.event, piece.detail});
            break;
        }
        case 'E':
            steps.push_back({0, "exit", ending(o)});
            ended = true;
            break;
        default:
            break;
        }
    }
    if (!ended) {
        steps.push_back({0, "exit", ending(o)});
    }
    return steps;
}

Verdict judge(const Outcome &o, Model model, double timeout_s) {
    if (o.timed_out) {
        return ruled_out("hung: killed after " + seconds(timeout_s));
    }
    if (!o.exited) {
        return ruled_out("killed by " + signal_name(o.signal));
    }
    if (o.status != 0) {
        return ruled_out("ended with status " + std::to_string(o.status), first_line(o.err));
    }
    if (!o.err.empty()) {
        return ruled_out("wrote on standard error", first_line(o.err));
    }
    if (o.trace.empty()) {
        return ruled_out("nothing traced", "the tracer did not load: is the program dynamically "
                                           "linked?");
    }
    return model == Model::Guardtrio ? judge_guardtrio(o) : judge_filltrio(o);
}

std::vector<std::string> explain(const Outcome &o, Model model, const Verdict &v) {
    if (!v.possible) {
        std::string said = "The unmodified program cannot produce this run: " + v.outcome;
        return {said + (v.detail.empty() ? "." : " (" + v.detail + ").")};
    }
    if (model == Model::Filltrio) {
        return {"Each worker set its own field, and main read the record only after the three "
                "joins: 1 3 5, as on every run.",
                "Each announcement came just before a join, where guardtrio's comes just after "
                "a creation."};
    }
    return explain_guardtrio(o, v);
}

std::size_t possible_count(Model model) {
    return model == Model::Guardtrio ? possible_outcomes().size() : 1;
}

std::string shake_schedule(std::uint64_t seed, Model model) {
    constexpr long kFirstUs = 5000;
    constexpr long kSlotUs = 5000;
    // Each thread's passes in the order it makes them; main's last write, the
    // final record, comes after all of them anyway.
    std::vector<std::vector<std::string>> threads{{"write:0:1", "write:0:2", "write:0:3"}};
    for (int worker = 1; worker <= 3; ++worker) {
        const std::string who = ":" + std::to_string(worker) + ":1";
        threads.push_back({"start" + who});
        if (model == Model::Guardtrio) {
            for (const char *point : {"lock", "hold", "unlock", "write"}) {
                threads.back().push_back(point + who);
            }
        }
    }
    // splitmix64, the same on every machine.
    std::uint64_t state = seed;
    const auto random = [&state] {
        std::uint64_t x = (state += 0x9e3779b97f4a7c15ULL);
        x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31U);
    };
    // A random interleaving of the threads' passes, each in a slot of its
    // own, that one thread at a time can follow: a worker's slots come after
    // its creation (guardtrio creates worker 2 after the first announcement),
    // and no worker reaches the lock while another holds it, so that nobody
    // waits on anything but its slot, and a seed replays.
    std::vector<std::size_t> next(threads.size(), 0);
    int holder = 0;
    std::size_t last = 0;
    std::vector<std::string> order;
    for (;;) {
        std::vector<std::size_t> ready;
        for (std::size_t t = 0; t < threads.size(); ++t) {
            if (next[t] == threads[t].size()) {
                continue;
            }
            const std::string &pass = threads[t][next[t]];
            const bool created = model != Model::Guardtrio || t <= 1 || next[0] >= t - 1;
            if (created && !(pass.starts_with("lock") && holder != 0)) {
                ready.push_back(t);
            }
        }
        if (ready.empty()) {
            break;
        }
        // Two times in three the thread that moved last moves again: long runs of
        // one thread, such as a worker created and printing before the next
        // announcement, are among the rarest orders.
        const bool again = std::find(ready.begin(), ready.end(), last) != ready.end();
        const std::size_t t = again && random() % 3 != 0
                                  ? last
                                  : ready[static_cast<std::size_t>(random() % ready.size())];
        last = t;
        const std::string &pass = threads[t][next[t]++];
        holder = pass.starts_with("lock")   ? static_cast<int>(t)
                 : pass.starts_with("hold") ? 0
                                            : holder;
        order.push_back(pass);
    }
    order.emplace_back("write:0:4");
    std::string schedule;
    for (std::size_t slot = 0; slot < order.size(); ++slot) {
        schedule += (slot == 0 ? "" : ",") + order[slot] + ":" +
                    std::to_string(kFirstUs + static_cast<long>(slot) * kSlotUs);
    }
    return schedule;
}

} // namespace trio
