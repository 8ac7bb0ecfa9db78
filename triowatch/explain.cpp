// SPDX-License-Identifier: MIT
#include "explain.h"
#include "blocks.h"
#include "words.h"

#include "language.h"

#include "guardtrio.h"
#include "model.h"
#include "objects.h"
#include "report.h"
#include "runner.h"
#include "verdict.h"

#include <algorithm>
#include <iterator>

namespace trio {
namespace {

std::string worker_triple(int worker) {
    if (worker < 1 || worker > 3) {
        return "?";
    }
    const auto &t = kTriples[worker - 1];
    return std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]);
}

// As in "took the lock first": three workers, three ranks.
std::string ordinal(std::size_t rank) {
    const char *const names[] = {N_("first"), N_("second"), N_("third")};
    return rank < 3 ? _(names[rank]) : std::to_string(rank + 1);
}

std::string triple_of(char worker) { return worker_triple(worker - '0'); }

// Where the final record came from, and whether the last block agrees.
std::string final_sentence(char final_worker, char last_printed) {
    const std::string worker(1, final_worker);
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
    std::size_t late = 0;
    char who = 0;
    for (std::size_t rank = 0; rank < 3; ++rank) {
        const std::size_t printed = prints.find(locks[rank]);
        if (printed > rank && printed - rank > late) {
            late = printed - rank;
            who = locks[rank];
        }
    }
    return who;
}

std::string late_sentence(const std::string &locks, const std::string &prints) {
    const char who = late_worker(locks, prints);
    if (who == 0) {
        return "";
    }
    return filled(_("Worker %1$s took the lock %2$s but printed %3$s, because it prints outside "
                    "the lock."),
                  {std::string(1, who), ordinal(locks.find(who)), ordinal(prints.find(who))});
}

// The first worker whose block came before main announced it, if any.
std::string early_sentence(const std::string &key) {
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
    std::vector<const Event *> stores;
    for (const Event &e : events) {
        if (e.what == events::kStore) {
            stores.push_back(&e);
        }
    }
    for (std::size_t i = 0; i < stores.size() && said.size() < 2; ++i) {
        std::size_t next = i + 1; // the same worker's next store
        while (next < stores.size() && stores[next]->who != stores[i]->who) {
            ++next;
        }
        if (next == stores.size() || next == i + 1) {
            continue;
        }
        const int other = stores[i + 1]->who;
        std::vector<int> fields;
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
    int last[5] = {};
    for (const Event &e : events) {
        if (e.what == events::kStore && e.detail >= 1 && e.detail <= 4) {
            last[e.detail] = e.who;
        }
    }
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
    const auto last = std::find_if(run.worker_events.rbegin(), run.worker_events.rend(),
                                   [](const Event &e) { return e.what == events::kStore; });
    const int last_store = last == run.worker_events.rend() ? 0 : last->who;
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
    Objects objects;
    for (const Event &e : run.events) {
        if (Objects::names(e.what)) {
            objects.see(e.what, e.detail, e.value);
        }
    }
    return objects.name(number);
}

std::vector<std::string> explain_guardtrio(const Run &run, const Verdict &v) {
    std::string why;
    int shared = 0;
    const std::string locks = held_order(run.worker_events, why, shared);
    std::string prints; // the workers in the order their blocks came out
    for (const char c : v.outcome.substr(0, v.outcome.find('F'))) {
        prints += c == 'a' ? "" : std::string(1, c);
    }
    if (v.outcome.empty() || prints.empty()) {
        return {};
    }
    const char final_worker = v.outcome.back();
    const bool held = std::any_of(run.worker_events.begin(), run.worker_events.end(),
                                  [](const Event &e) { return e.who > 0 && takes(e.what); });
    if (!held) {
        return unseen_lock(run, v.outcome, prints, final_worker);
    }
    if (locks.size() != 3) {
        return {};
    }
    const std::vector<std::string> ranks{locks.substr(0, 1), locks.substr(1, 1),
                                         locks.substr(2, 1)};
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
    const std::string late = late_sentence(locks, prints);
    const std::string more[] = {said_late ? "" : late, early_sentence(v.outcome)};
    std::copy_if(std::begin(more), std::end(more), std::back_inserter(said),
                 [](const std::string &sentence) { return !sentence.empty(); });
    if (said.size() == 2 && prints.back() == final_worker) {
        said.push_back(_("Nothing here needed the print outside the lock; one run of each rarer "
                         "order: triowatch --every."));
    }
    return said;
}

} // namespace

namespace {

// Where the workers are not threads 1, 2, 3 as made: which they are.
std::string workers_sentence(const Workers &w) {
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
    std::vector<std::string> said{
        filled(_("Outcome %1$s, the copy's own: it has %2$s, so it is judged by what memory did "
                 "rather than by guardtrio's %3$s outcomes."),
               {v.outcome, v.shape, std::to_string(possible_count(run.model))}),
        _("No data race on the record, no thread reached it between a worker's stores, no line "
          "was torn between two threads' prints, and the final record is what memory held.")};
    const char final_worker = v.outcome.empty() ? '0' : v.outcome.back();
    if (v.outcome.find('F') != std::string::npos && final_worker >= '1' && final_worker <= '9') {
        said.push_back(filled(_("The final record holds what worker %1$s stored, the last to store "
                                "to it."),
                              {std::string(1, final_worker)}));
    }
    return said;
}

// Whether a creation handed on an address on a thread's stack.
bool gave_stack(const Run &run) {
    return std::any_of(run.events.begin(), run.events.end(),
                       [](const Event &e) { return e.what == events::kOnStack; });
}

// A program of no model: the fault, or what was checked and found clean.
std::vector<std::string> explain_none(const Run &run, const Verdict &v) {
    const char *cut = _("The timeline keeps the first 1 MiB of the tracer's lines: the moves "
                        "after those are not in it, and were not checked for a data race.");
    if (!v.possible) {
        std::vector<std::string> said{
            v.detail.empty()
                ? filled(_("This run shows a fault: %1$s."), {v.outcome})
                : filled(_("This run shows a fault: %1$s (%2$s)."), {v.outcome, v.detail})};
        if (cut_short(run.outcome) && !output_cut_short(run.outcome)) {
            said.emplace_back(cut);
        }
        return said;
    }
    std::vector<std::string> said{
        _("No fault: the program ended with status 0, and the run showed no crash, no deadlock, "
          "no hang and no data race on the variables triowatch watched.")};
    // A stack handed on is said by name with what else was not watched.
    if (!gave_stack(run)) {
        said.emplace_back(_("triowatch watches the program's globals and the blocks it allocates, "
                            "not the threads' stacks: a local variable whose address another "
                            "thread was given is not in the timeline."));
    }
    const bool watched = std::any_of(run.events.begin(), run.events.end(), [](const Event &e) {
        return e.who > 0 && (e.what == events::kStore || e.what == events::kRead ||
                             e.what == events::kSet || e.what == events::kLoad);
    });
    if (!watched) {
        said.emplace_back(_("No thread's store or read of a variable was seen in this run, so no "
                            "data race could be seen either."));
    }
    if (cut_short(run.outcome)) {
        said.emplace_back(cut);
    }
    return said;
}

std::vector<std::string> explain_run(const Run &run, const Verdict &v) {
    if (run.model == Model::None) {
        return explain_none(run, v);
    }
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
            const std::vector<std::string> race = interleavings(run.worker_events);
            all.insert(all.end(), race.begin(), race.end());
            if (const std::string sources = final_sources(run.worker_events); !sources.empty()) {
                all.push_back(sources);
            }
        }
        return all;
    }
    if (run.model == Model::Filltrio) {
        return {_("Each worker set its own field, and main read the record only after the three "
                  "joins: 1 3 5, as on every run."),
                _("Each announcement came just before a join, where guardtrio's comes just after "
                  "a creation.")};
    }
    return explain_guardtrio(run, v);
}

} // namespace

namespace {

// Said once, by name, what the run did that the tracer does not see.
std::string unseen_sentence(const Run &run) {
    bool futex = false;
    bool own_code = false;
    for (const Event &e : run.events) {
        futex = futex || (e.what == events::kSpin && e.detail == events::kFutexWait);
        own_code = own_code || (e.what == events::kSpin && e.detail == events::kSpunLong);
    }
    if (!futex && !own_code) {
        return "";
    }
    const std::string how = futex && own_code ? _("on a futex of its own and in its own code")
                            : futex           ? _("on a futex of its own")
                                              : _("in its own code");
    return filled(run.model == Model::None
                      ? _("A thread spun %1$s, waiting on something triowatch does not see "
                          "(atomics, a futex): each spin is held, and another thread goes first. "
                          "What such a wait orders is not seen by the check for data races.")
                      : _("A thread spun %1$s, waiting on something triowatch does not see "
                          "(atomics, a futex): each spin is held, and another thread goes first. "
                          "Such a lock is not the model's, which judges the copy as if it took "
                          "none."),
                  {how});
}

// Said once, by name, what the run started that the tracer does not follow.
std::string unfollowed_sentence(const Run &run) {
    bool did[4] = {};
    for (const Event &e : run.events) {
        if (e.what == events::kUnfollowed && e.detail >= 1 && e.detail <= 3) {
            did[e.detail] = true;
        }
    }
    std::vector<std::string> what;
    if (did[events::kForked]) {
        what.emplace_back(_("forked a second process"));
    }
    if (did[events::kCloned]) {
        what.emplace_back(_("made a process or thread with clone"));
    }
    if (did[events::kSpawned]) {
        what.emplace_back(_("started another program"));
    }
    if (what.empty()) {
        return "";
    }
    return filled(ngettext("The program %1$s, which triowatch does not follow: what it does is not "
                           "in the timeline, and the verdict is of the threads it follows.",
                           "The program %1$s, which triowatch does not follow: what they do is "
                           "not in the timeline, and the verdict is of the threads it follows.",
                           what.size()),
                  {listed(what)});
}

// Memory the tracer does not watch that the program reached, each said
// once, by the first line the tracer said of it.
std::vector<std::string> unwatched_memory(const Run &run) {
    const auto first = [&run](char kind) {
        return std::find_if(run.events.begin(), run.events.end(),
                            [kind](const Event &e) { return e.what == kind; });
    };
    std::vector<std::string> said;
    if (const auto e = first(events::kOnStack); e != run.events.end()) {
        const std::string giver = worker_name(e->who, Named::in_sentence);
        const std::string given = worker_name(e->detail, Named::in_sentence);
        said.push_back(
            e->value == e->who
                ? filled(_("In this run, %1$s gave %2$s an address on its own stack: triowatch "
                           "does not watch threads' stacks, so what the threads did there is not "
                           "in the timeline and a data race there cannot be seen."),
                         {giver, given})
                : filled(_("In this run, %1$s gave %2$s an address on the stack of %3$s: "
                           "triowatch does not watch threads' stacks, so what the threads did "
                           "there is not in the timeline and a data race there cannot be seen."),
                         {giver, given, worker_name(static_cast<int>(e->value), Named::after_of)}));
    }
    if (const auto e = first(events::kMapped); e != run.events.end()) {
        said.push_back(filled(_("In this run, %1$s mapped memory of its own with mmap: triowatch "
                                "does not watch it, so what the threads did there is not in the "
                                "timeline and a data race there cannot be seen."),
                              {worker_name(e->who, Named::in_sentence)}));
    }
    if (const auto e = first(events::kLibraryBlock); e != run.events.end()) {
        said.push_back(filled(
            _("In this run, %1$s opened a stream with %2$s, whose buffer the C "
              "library allocates: triowatch does not watch the buffer, so what "
              "the threads did there is not in the timeline and a data race "
              "there cannot be seen."),
            {worker_name(e->who, Named::in_sentence),
             e->detail == events::kLibraryWideStream ? "open_wmemstream" : "open_memstream"}));
    }
    return said;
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

std::vector<std::string> explain(const Run &run, const Verdict &v) {
    std::vector<std::string> said = explain_run(run, v);
    if (v.possible && !v.own && run.model != Model::None) {
        // The key that --outcome and --every name it by.
        const std::size_t count = possible_count(run.model);
        if (const std::string foreign = foreign_sentence(run); !foreign.empty()) {
            said.push_back(foreign);
        }
        said.insert(said.begin(),
                    count == 1 ? filled(_("Outcome %1$s, the one %2$s can produce."),
                                        {v.outcome, model_name(run.model)})
                               : filled(_("Outcome %1$s, one of the %2$s %3$s can produce."),
                                        {v.outcome, std::to_string(count), model_name(run.model)}));
    }
    // A deadlock is said by the threads as the timeline numbers them.
    if (run.workers.renumbered && run.halt.kind != Halt::Deadlock && run.model != Model::None) {
        said.push_back(workers_sentence(run.workers));
    }
    const std::string unseen[] = {unseen_sentence(run), unfollowed_sentence(run),
                                  unwatched_sentence(run.heap_unwatched)};
    std::copy_if(std::begin(unseen), std::end(unseen), std::back_inserter(said),
                 [](const std::string &sentence) { return !sentence.empty(); });
    const std::vector<std::string> memory = unwatched_memory(run);
    said.insert(said.end(), memory.begin(), memory.end());
    return said;
}

} // namespace trio
