// SPDX-License-Identifier: MIT
// What a run of a lesson's program shows, in the lesson's words: guardtrio's
// outcomes, orders and final record, filltrio's, and a copy judged by what
// memory did; a layer on the general explanation.
#include "lesson_words.h"

#include "language.h"
#include "words.h"

#include "guardtrio.h"
#include "model.h"
#include "objects.h"
#include "report.h"

#include <algorithm>
#include <iterator>

namespace trio {
namespace {

// Callers turn a character of the outcome into worker, so anything outside 1 to 3 gives "?"
// instead of an index outside kTriples.
std::string worker_triple(int worker) {
    if (worker < 1 || worker > 3) {
        return "?";
    }
    const auto &t = kTriples[worker - 1];
    return std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]);
}

// As in "took the lock first": three workers, three ranks.
std::string ordinal(std::size_t rank) {
    // N_ only marks the words; the one chosen is translated on return. rank counts from 0, so 2 is
    // "third", and 3 would be the bare number 4.
    const char *const names[] = {N_("first"), N_("second"), N_("third")};
    return rank < 3 ? _(names[rank]) : std::to_string(rank + 1);
}

std::string triple_of(char worker) { return worker_triple(worker - '0'); }

// Where the final record came from, and whether the last block agrees.
std::string final_sentence(char final_worker, char last_printed) {
    const std::string worker(1, final_worker);
    // With locks "123" and prints "132" the final record is worker 3's but the last block is
    // worker 2's, so the longer sentence, which explains the difference, is used.
    if (last_printed == final_worker) {
        return filled(_("The final record is %1$s, the triple of worker %2$s, the last to take the "
                        "lock; its block came out last too."),
                      {triple_of(final_worker), worker});
    }
    return filled(
        _("The final record is %1$s, the triple of worker %2$s, the last to take the "
          "lock, although worker %3$s's block (%4$s) came out last: a worker prints "
          "after releasing the lock, so it can update early and print late."),
        {triple_of(final_worker), worker, std::string(1, last_printed), triple_of(last_printed)});
}

// The worker that printed furthest behind its turn at the lock, or 0.
char late_worker(const std::string &locks, const std::string &prints) {
    // Lag is the place in prints less the place in locks. With locks "123" and prints "231",
    // worker 1 is at 0 and 2, a lag of 2, while workers 2 and 3 printed early and do not count.
    // locks must hold three characters, which explain_guardtrio checks before it calls.
    std::size_t late = 0;
    char who = 0;
    for (std::size_t rank = 0; rank < 3; ++rank) {
        const std::size_t printed = prints.find(locks[rank]);
        // printed > rank comes first because the subtraction is unsigned and would wrap for a
        // worker that printed early. On a tie the strict comparison keeps the one that locked
        // first: prints "312" against locks "123" gives worker 1, not 2.
        if (printed > rank && printed - rank > late) {
            late = printed - rank;
            who = locks[rank];
        }
    }
    return who;
}

std::string late_sentence(const std::string &locks, const std::string &prints) {
    const char who = late_worker(locks, prints);
    // No worker printed behind its turn, so there is nothing to tell.
    if (who == 0) {
        return "";
    }
    return filled(_("Worker %1$s took the lock %2$s but printed %3$s, because it prints outside "
                    "the lock."),
                  {std::string(1, who), ordinal(locks.find(who)), ordinal(prints.find(who))});
}

// The first worker whose block came before main announced it, if any.
std::string early_sentence(const std::string &key) {
    // Worker n's own announcement is the nth, so its block is early when fewer than n came before
    // it: in "a2a1a3F3" worker 2 prints after one. This is one stricter than broken_rule in
    // guardtrio.cpp, which faults a block only when its worker cannot have been created yet. The
    // key is cut at 'F' because the digit after it names the final record's worker, not a block.
    int announcements = 0;
    for (const char c : key.substr(0, key.find('F'))) {
        if (c == 'a') {
            ++announcements;
        } else if (announcements < c - '0') {
            return filled(_("Worker %1$s printed before the announcement of its own start: main "
                            "announces a worker after creating it, and the new thread ran first."),
                          {std::string(1, c)});
        }
    }
    return "";
}

// "v1 and v2", "v1, v2 and v3"
std::string fields_text(const std::vector<int> &fields) {
    std::string said;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        said += (i == 0 ? "" : (i + 1 == fields.size() ? _(" and ") : ", ")) + std::string("v") +
                std::to_string(fields[i]);
    }
    return said;
}

// Another thread's stores that landed between two stores of one worker: the
// race itself, at most two of them.
std::vector<std::string> interleavings(const std::vector<Event> &events) {
    std::vector<std::string> said;
    // These point into events, which outlives them; the stores keep the order of the trace.
    std::vector<const Event *> stores;
    for (const Event &e : events) {
        if (e.what == events::kStore) {
            stores.push_back(&e);
        }
    }
    // Stores by workers 1, 2, 2, 1 give next = 3 for i = 0, so worker 2's two stores landed
    // between worker 1's. The search stops once two sentences are made.
    for (std::size_t i = 0; i < stores.size() && said.size() < 2; ++i) {
        std::size_t next = i + 1; // the same worker's next store
        while (next < stores.size() && stores[next]->who != stores[i]->who) {
            ++next;
        }
        // Either this worker stores no more, or its next store follows at once with nothing in
        // between.
        if (next == stores.size() || next == i + 1) {
            continue;
        }
        const int other = stores[i + 1]->who;
        std::vector<int> fields;
        // Only the unbroken run of stores by the first intruder is listed; if a third thread's
        // store follows before next, the sentence leaves it out.
        for (std::size_t j = i + 1; j < next && stores[j]->who == other; ++j) {
            fields.push_back(stores[j]->detail);
        }
        said.push_back(
            filled(ngettext("The race: %1$s's store to %2$s landed between %3$s's "
                            "stores to v%4$s and v%5$s, with no lock to keep them apart.",
                            "The race: %1$s's stores to %2$s landed between %3$s's "
                            "stores to v%4$s and v%5$s, with no lock to keep them apart.",
                            fields.size()),
                   {worker_name(other, Named::after_of), fields_text(fields),
                    worker_name(stores[i]->who, Named::after_of), std::to_string(stores[i]->detail),
                    std::to_string(stores[next]->detail)}));
    }
    return said;
}

// Where each field of the final record came from: the last store to it.
std::string final_sources(const std::vector<Event> &events) {
    // Indexed by field number, so slot 0 stays unused. A later store overwrites an earlier one,
    // and 0 means that no worker stored to the field. The range check on e.detail keeps the index
    // inside the array.
    int last[5] = {};
    for (const Event &e : events) {
        if (e.what == events::kStore && e.detail >= 1 && e.detail <= 4) {
            last[e.detail] = e.who;
        }
    }
    // A list rather than a map, so that writers come in the order of the lowest field they own. If
    // v1 and v3 were last stored by worker 2 and v2 by worker 1, worker 2 is named first, with v1
    // and v3 together.
    std::vector<std::pair<int, std::vector<int>>> by_writer;
    for (int f = 1; f <= 4; ++f) {
        if (last[f] == 0) {
            continue;
        }
        auto it = std::find_if(by_writer.begin(), by_writer.end(),
                               [&](const auto &w) { return w.first == last[f]; });
        if (it == by_writer.end()) {
            by_writer.push_back({last[f], {f}});
        } else {
            it->second.push_back(f);
        }
    }
    // With one writer the record is whole, and with none there is nothing to trace, so no sentence
    // is made.
    if (by_writer.size() < 2) {
        return "";
    }
    std::vector<std::string> sources;
    sources.reserve(by_writer.size());
    for (const auto &[writer, fields] : by_writer) {
        sources.push_back(filled(_("%1$s from %2$s"),
                                 {fields_text(fields), worker_name(writer, Named::after_of)}));
    }
    return filled(_("The final record holds the last store to each field: %1$s."),
                  {listed(sources)});
}

// A lock the tracer does not see taken, made of the program's own
// variables or atomics: no order of holds to tell, only what memory showed.
std::vector<std::string> unseen_lock(const Run &run, const std::string &key,
                                     const std::string &prints, char final_worker) {
    std::vector<std::string> workers;
    std::transform(prints.begin(), prints.end(), std::back_inserter(workers),
                   [](char c) { return std::string(1, c); });
    std::vector<std::string> said{
        filled(_("No lock that triowatch sees was taken; the workers' blocks came out in the order "
                 "%1$s."),
               {listed(workers)})};
    // Searching backwards finds the last store of the trace; last_store is 0 when there was none,
    // which can match no worker from 1 to 3.
    const auto last = std::find_if(run.worker_events.rbegin(), run.worker_events.rend(),
                                   [](const Event &e) { return e.what == events::kStore; });
    const int last_store = last == run.worker_events.rend() ? 0 : last->who;
    // The sentence claims that this worker stored last, so it is said only when the trace agrees
    // with the final record; otherwise it is left out.
    if (final_worker >= '1' && final_worker <= '3' && last_store == final_worker - '0') {
        said.push_back(filled(_("The final record is %1$s, the triple of worker %2$s, the last to "
                                "store to it."),
                              {triple_of(final_worker), std::string(1, final_worker)}));
    }
    if (const std::string early = early_sentence(key); !early.empty()) {
        said.push_back(early);
    }
    return said;
}

// An object's name as the timeline says it: "lock mA".
std::string lock_name(const Run &run, int number) {
    // The naming events of the whole run, not just the workers', are replayed in order before the
    // name is asked for.
    Objects objects;
    for (const Event &e : run.events) {
        if (Objects::names(e.what)) {
            objects.see(e.what, e.detail, e.value);
        }
    }
    return objects.name(number);
}

// Rebuilds two orders, the holds of the lock from the trace and the blocks from the outcome's key,
// and tells the run by how they differ. An empty result means there is too little to compare;
// explain_lesson still adds its outcome line.
std::vector<std::string> explain_guardtrio(const Run &run, const Verdict &v) {
    std::string why;
    int shared = 0;
    const std::string locks = held_order(run.worker_events, why, shared);
    std::string prints; // the workers in the order their blocks came out
    // The key up to 'F' without its announcements: "a2a1a3F3" gives "213".
    for (const char c : v.outcome.substr(0, v.outcome.find('F'))) {
        prints += c == 'a' ? "" : std::string(1, c);
    }
    if (v.outcome.empty() || prints.empty()) {
        return {};
    }
    // The key ends with the final record's worker; the check for an empty outcome above must come
    // before this back().
    const char final_worker = v.outcome.back();
    // Only takes by workers count, so a lock taken by main alone still leads to unseen_lock.
    const bool held = std::any_of(run.worker_events.begin(), run.worker_events.end(),
                                  [](const Event &e) { return e.who > 0 && takes(e.what); });
    if (!held) {
        return unseen_lock(run, v.outcome, prints, final_worker);
    }
    // The substr calls below and late_worker read three places of locks, so any other number of
    // holds ends here.
    if (locks.size() != 3) {
        return {};
    }
    const std::vector<std::string> ranks{locks.substr(0, 1), locks.substr(1, 1),
                                         locks.substr(2, 1)};
    // shared is nonzero only when the workers took several locks and held_order chose the one they
    // all took; that lock is then named, since "the lock" would not say which.
    std::vector<std::string> said{
        shared == 0
            ? filled(_("Worker %1$s took the lock first, worker %2$s second and worker %3$s last."),
                     {ranks[0], ranks[1], ranks[2]})
            : filled(_("Worker %1$s took the %4$s first, worker %2$s second and worker %3$s "
                       "last."),
                     {ranks[0], ranks[1], ranks[2], lock_name(run, shared)}),
        final_sentence(final_worker, prints.back())};
    // The final sentence already says whose block came out last, and why.
    const bool said_late =
        prints.back() != final_worker && late_worker(locks, prints) == prints.back();
    // With locks "123" and prints "132", worker 2 is both the last printed and the latest, and the
    // final sentence covers it, so late is dropped. With prints "312" the latest is worker 1 but
    // the last block is worker 2's, so late is kept.
    const std::string late = late_sentence(locks, prints);
    const std::string more[] = {said_late ? "" : late, early_sentence(v.outcome)};
    std::copy_if(std::begin(more), std::end(more), std::back_inserter(said),
                 [](const std::string &sentence) { return !sentence.empty(); });
    // Two sentences mean that neither extra one was added. The second test is still needed: a late
    // sentence dropped as already said also leaves two, yet that run did depend on printing
    // outside the lock.
    if (said.size() == 2 && prints.back() == final_worker) {
        said.push_back(_("Nothing here needed the print outside the lock; one run of each rarer "
                         "order: triowatch --every."));
    }
    return said;
}

// Where the workers are not threads 1, 2, 3 as made: which they are.
std::string workers_sentence(const Workers &w) {
    // by_thread maps a thread's number to its worker's number, with 0 for a thread that is no
    // worker. Both lists grow together so that they pair up: {0, 0, 1, 2, 3} gives threads 2, 3, 4
    // and workers 1, 2, 3.
    std::vector<std::string> threads;
    std::vector<std::string> numbers;
    for (std::size_t who = 1; who < w.by_thread.size(); ++who) {
        if (w.by_thread[who] != 0) {
            threads.push_back(std::to_string(who));
            numbers.push_back(std::to_string(w.by_thread[who]));
        }
    }
    return filled(_("The workers are threads %1$s, here workers %2$s in the order they were made; "
                    "the other threads never take the lock, store, read or print."),
                  {listed(threads), listed(numbers)});
}

// A copy not of the model's shape: what memory showed, said plainly.
std::vector<std::string> explain_own(const Run &run, const Verdict &v) {
    // These statements need no check here: judge_by_memory sets own only after memory_fault has
    // found nothing.
    std::vector<std::string> said{
        filled(_("Outcome %1$s, the copy's own: it has %2$s, so it is judged by what memory did "
                 "rather than by guardtrio's %3$s outcomes."),
               {v.outcome, v.shape, std::to_string(possible_count(run.model))}),
        _("No data race on the record, no thread reached it between a worker's stores, no line "
          "was torn between two threads' prints, and the final record is what memory held.")};
    // '0' stands for no worker. The digits go up to 9, not 3, because such a copy may have more
    // workers than the model; the triples are not looked up for the same reason.
    const char final_worker = v.outcome.empty() ? '0' : v.outcome.back();
    if (v.outcome.find('F') != std::string::npos && final_worker >= '1' && final_worker <= '9') {
        said.push_back(filled(_("The final record holds what worker %1$s stored, the last to store "
                                "to it."),
                              {std::string(1, final_worker)}));
    }
    return said;
}

// The order of the branches matters. An own verdict is also possible, so it must be caught before
// explain_guardtrio, which expects three holds and the model's triples. A fault in a copy of
// another shape must be caught before the general fault, whose words speak of what the model's
// program could produce.
std::vector<std::string> explain_run(const Run &run, const Verdict &v) {
    if (v.own) {
        return explain_own(run, v);
    }
    if (!v.possible && !v.shape.empty()) {
        return {
            v.detail.empty()
                ? filled(_("This run shows a fault by memory's rules: %1$s."), {v.outcome})
                : filled(_("This run shows a fault by memory's rules: %1$s (%2$s)."),
                         {v.outcome, v.detail}),
            filled(_("The copy has %1$s, so it is judged by what memory did rather than by "
                     "%2$s's %3$s outcomes."),
                   {v.shape, model_name(run.model), std::to_string(possible_count(run.model))})};
    }
    if (!v.possible) {
        // Said of the model's program, not of the one run: racetrio is
        // unmodified, and guardtrio's mutex is what rules its runs out.
        const bool mutex = run.model == Model::Guardtrio;
        // For a run ruled out, v.outcome holds the fault in words rather than a key, so it can
        // stand inside the sentence.
        const std::string said =
            v.detail.empty()
                ? filled(mutex ? _("%1$s, with its mutex, could not produce this run: %2$s.")
                               : _("%1$s could not produce this run: %2$s."),
                         {model_name(run.model), v.outcome})
                : filled(mutex ? _("%1$s, with its mutex, could not produce this run: %2$s (%3$s).")
                               : _("%1$s could not produce this run: %2$s (%3$s)."),
                         {model_name(run.model), v.outcome, v.detail});
        std::vector<std::string> all{said};
        if (run.model == Model::Guardtrio) {
            // Both are drawn from the traced stores and add nothing when no stores interleaved or
            // one worker wrote every field.
            const std::vector<std::string> race = interleavings(run.worker_events);
            all.insert(all.end(), race.begin(), race.end());
            if (const std::string sources = final_sources(run.worker_events); !sources.empty()) {
                all.push_back(sources);
            }
        }
        return all;
    }
    // Fixed sentences are enough: judge_filltrio passes a run only with one order of main's steps
    // and the fields 1 3 5.
    if (run.model == Model::Filltrio) {
        return {_("Each worker set its own field, and main read the record only after the three "
                  "joins: 1 3 5, as on every run."),
                _("Each announcement came just before a join, where guardtrio's comes just after "
                  "a creation.")};
    }
    return explain_guardtrio(run, v);
}

// A learner's own lines, such as a debug print, left out of the verdict.
std::string foreign_sentence(const Run &run) {
    std::vector<std::string> lines;
    for (const Item &item : run.items) {
        if (item.kind == Item::Other) {
            lines.push_back(item.text);
        }
    }
    if (lines.empty()) {
        return "";
    }
    // At most three lines are quoted and the rest counted: five lines give three quotes and "2
    // more". The plural form below follows the full count, not the number shown.
    const std::size_t shown = std::min<std::size_t>(lines.size(), 3);
    std::vector<std::string> quoted;
    for (std::size_t i = 0; i < shown; ++i) {
        quoted.push_back("\"" + lines[i] + "\"");
    }
    if (lines.size() > shown) {
        quoted.push_back(filled(_("%1$s more"), {std::to_string(lines.size() - shown)}));
    }
    return filled(ngettext("Its line %1$s is none of %2$s's: shown in the timeline, and left out "
                           "of the verdict (--strict fails the run on it).",
                           "Its lines %1$s are none of %2$s's: shown in the timeline, and left "
                           "out of the verdict (--strict fails the run on them).",
                           lines.size()),
                  {listed(quoted), model_name(run.model)});
}

} // namespace

// The sentences of explain_run form the middle; the outcome line goes before them, and the notes
// on foreign lines and on thread numbers after.
std::vector<std::string> explain_lesson(const Run &run, const Verdict &v) {
    std::vector<std::string> said = explain_run(run, v);
    // An own verdict has already named its outcome in explain_own, and a run ruled out has no key
    // to name.
    if (v.possible && !v.own) {
        // The key that --outcome and --every name it by.
        const std::size_t count = possible_count(run.model);
        if (const std::string foreign = foreign_sentence(run); !foreign.empty()) {
            said.push_back(foreign);
        }
        // Inserted at the front, so it leads even when explain_run returned nothing.
        said.insert(said.begin(),
                    count == 1 ? filled(_("Outcome %1$s, the one %2$s can produce."),
                                        {v.outcome, model_name(run.model)})
                               : filled(_("Outcome %1$s, one of the %2$s %3$s can produce."),
                                        {v.outcome, std::to_string(count), model_name(run.model)}));
    }
    // A deadlock is said by the threads as the timeline numbers them.
    if (run.workers.renumbered && run.halt.kind != Halt::Deadlock) {
        // Added for runs ruled out as well, since their sentences also speak of workers by number.
        said.push_back(workers_sentence(run.workers));
    }
    return said;
}

} // namespace trio
