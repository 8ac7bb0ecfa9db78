// SPDX-License-Identifier: MIT
// guardtrio's layer on the general judgment: its outcomes and its copies.
#include "guardtrio.h"
#include "words.h"

#include "language.h"

#include "memory.h"
#include "model.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace trio {
namespace {

std::string worker_triple(int worker) {
    const int(&t)[3] = kTriples[worker - 1];
    return numbers_text({t[0], t[1], t[2]});
}

// "unexpected text at byte 12" is "unexpected text" in a tally.
std::string without_place(const std::string &why) { return why.substr(0, why.find(" at byte ")); }

// What the reading of the output finds, as it says it, and then in the
// user's words: "a torn block at byte 12", a line "a line guardtrio does not
// print: \"debug\"".
const char *const kFound[] = {N_("output after the final record"), N_("a torn block"),
                              N_("a torn final record"), N_("a line guardtrio does not print")};

std::string in_words(const std::string &why) {
    const std::string what = without_place(why);
    const std::size_t quote = what.find(": \"");
    const std::string kind = what.substr(0, quote);
    const bool known = std::any_of(std::begin(kFound), std::end(kFound),
                                   [&kind](const char *found) { return kind == found; });
    const std::string said =
        !known ? what
        : quote == std::string::npos
            ? gettext(kind.c_str())
            : filled(_("%1$s: %2$s"), {gettext(kind.c_str()), what.substr(quote + 2)});
    return what == why ? said : filled(_("%1$s at byte %2$s"), {said, why.substr(what.size() + 9)});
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
            return filled(_("worker %1$s printed before it was created"), {std::string(1, c)});
        }
    }
    return _("its final record could not be the last locker's");
}

// Each check says what is wrong with the run, if anything, in the order a
// learner would look: the triples, the lines, who printed them, the lock.
using Finding = std::optional<Verdict>;

Finding mixed_triples(const std::vector<Item> &items) {
    std::vector<std::string> mixed;
    bool mixed_final = false;
    for (const Item &item : items) {
        if (item.worker == 4) {
            mixed.push_back(numbers_text(item.fields));
            mixed_final = mixed_final || item.kind == Item::Final;
        }
    }
    if (mixed.empty()) {
        return std::nullopt;
    }
    const std::size_t in_blocks = mixed.size() - (mixed_final ? 1 : 0);
    const std::string blocks = filled(
        ngettext("a block shows a mixed triple", "%1$s blocks show mixed triples", in_blocks),
        {std::to_string(in_blocks)});
    const std::string what = in_blocks == 0 ? _("the final record shows a mixed triple")
                             : mixed_final
                                 ? filled(_("%1$s, and so does the final record"), {blocks})
                                 : blocks;
    std::string triples;
    for (const auto &m : mixed) {
        triples += (&m == &mixed.front() ? "" : ", ") + m;
    }
    return ruled_out(what, filled(_("mixed: %1$s; the mutex rules out a record with fields of two "
                                    "triples"),
                                  {triples}));
}

// 0 0 0 is whole: the record as it was before any store. Numbers of none
// of the triples were never stored by the workers.
Finding unset_triples(const std::vector<Item> &items) {
    const auto unset = std::find_if(items.begin(), items.end(), [](const Item &item) {
        return item.worker == kNoWorker || item.worker == kOwnTriple;
    });
    if (unset == items.end()) {
        return std::nullopt;
    }
    return ruled_out(filled(unset->kind == Item::Block ? _("a block shows %1$s, no worker's triple")
                                                       : _("the final record shows %1$s, no "
                                                           "worker's triple"),
                            {numbers_text(unset->fields)}),
                     unset->worker == kNoWorker ? _("read before any worker stored to the record")
                                                : "");
}

Finding missing_lines(const std::vector<Item> &items) {
    const auto count = [&items](Item::Kind kind) {
        return static_cast<std::size_t>(std::count_if(
            items.begin(), items.end(), [kind](const Item &item) { return item.kind == kind; }));
    };
    const std::size_t announcements = count(Item::Announcement);
    const std::size_t blocks = count(Item::Block);
    const std::size_t finals = count(Item::Final);
    if (announcements == 3 && blocks == 3 && finals == 1) {
        return std::nullopt;
    }
    // Said as a learner would count them: guardtrio prints three of each.
    std::vector<std::string> said;
    if (announcements != 3) {
        said.push_back(filled(ngettext("%1$s announcement where main makes 3",
                                       "%1$s announcements where main makes 3", announcements),
                              {std::to_string(announcements)}));
    }
    if (blocks < 3) {
        said.push_back(filled(ngettext("only %1$s block of the workers' 3",
                                       "only %1$s blocks of the workers' 3", blocks),
                              {std::to_string(blocks)}));
    } else if (blocks > 3) {
        said.push_back(filled(_("%1$s blocks where 3 workers print 3: another worker, or a block "
                                "printed twice"),
                              {std::to_string(blocks)}));
    }
    if (finals != 1) {
        said.push_back(finals == 0 ? _("no final record")
                                   : plural(finals, "final record", "final records"));
    }
    std::string listed_said;
    for (std::size_t i = 0; i < said.size(); ++i) {
        listed_said += (i == 0 ? "" : ", ") + said[i];
    }
    return ruled_out(filled(blocks > 3 || announcements > 3
                                ? _("more lines than guardtrio prints: %1$s")
                                : _("missing lines: %1$s"),
                            {listed_said}));
}

// Who printed each piece: by the bytes of each call where they are known,
// else by the order of the prints, which must then be one a piece.
Finding printers(const Run &run) {
    const std::vector<Item> &items = run.items;
    std::vector<int> writers = run.printers;
    if (!run.printed.empty()) {
        const auto call_at = [&run](std::size_t byte) {
            return static_cast<std::size_t>(
                std::find_if(run.printed.begin(), run.printed.end(),
                             [byte](auto p) { return p.first <= byte && byte < p.second; }) -
                run.printed.begin());
        };
        std::vector<int> by_bytes;
        for (const Item &item : items) {
            const std::size_t from = call_at(item.begin);
            const std::size_t last = call_at(item.end - 1);
            // Several calls of one thread that came out whole show no fault
            // in this run; another thread's call among them tore the piece.
            const auto calls =
                writers.begin() + static_cast<std::ptrdiff_t>(std::min(from, writers.size()));
            const auto calls_end =
                writers.begin() + static_cast<std::ptrdiff_t>(std::min(last + 1, writers.size()));
            const auto other =
                std::find_if(calls, calls_end, [&](int w) { return w != writers[from]; });
            if (from != last && item.kind != Item::Other && other != calls_end) {
                return ruled_out(
                    item.kind == Item::Block ? _("a block printed by two threads")
                                             : _("a line printed by two threads"),
                    filled(_("%1$s and %2$s each printed part of it: another thread's print came "
                             "between the calls, where one printf keeps it whole"),
                           {worker_name(writers[from], Named::in_sentence),
                            worker_name(*other, Named::in_sentence)}));
            }
            by_bytes.push_back(from < writers.size() ? writers[from] : 0);
        }
        writers = by_bytes;
    } else if (writers.size() > items.size()) {
        return ruled_out(_("a block or a line printed in several calls, between which another "
                           "thread's print can come and tear it"),
                         filled(_("%1$s made %2$s of output, where one printf keeps each piece "
                                  "whole"),
                                {plural(writers.size(), "print", "prints"),
                                 plural(items.size(), "piece", "pieces")}));
    } else if (writers.size() != items.size()) {
        return ruled_out(_("the trace does not match the output"),
                         filled(_("%1$s for %2$s of output"),
                                {plural(writers.size(), "traced print", "traced prints"),
                                 plural(items.size(), "piece", "pieces")}));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        if (item.kind == Item::Other) {
            continue; // anyone's
        }
        if ((item.kind == Item::Block) != (writers[i] != 0)) {
            return ruled_out(_("the trace does not match the output"),
                             _("a block written by main, or a line of main's by a worker"));
        }
        if (item.kind == Item::Block && item.worker != writers[i]) {
            return ruled_out(_("a block shows another worker's triple"),
                             filled(_("worker %1$s printed %2$s, worker %3$s's triple"),
                                    {std::to_string(writers[i]), numbers_text(item.fields),
                                     std::to_string(item.worker)}));
        }
    }
    return std::nullopt;
}

int lock_of(const Event &e) {
    return e.what == events::kWoken || e.what == events::kTimedOut || e.what == events::kSleepOn ||
                   e.what == events::kTimedSleepOn
               ? static_cast<int>(e.value)
               : e.detail;
}

// Each lock the workers took, with who took it.
std::map<int, std::set<int>> lock_takers(const std::vector<Event> &events) {
    std::map<int, std::set<int>> takers;
    for (const Event &e : events) {
        if (takes(e.what) && e.who > 0) {
            takers[lock_of(e)].insert(e.who);
        }
    }
    return takers;
}

// Several locks, none taken by two workers: each worker had its own.
bool own_locks(const std::vector<Event> &events) {
    const auto takers = lock_takers(events);
    return takers.size() > 1 && std::all_of(takers.begin(), takers.end(), [](const auto &lock) {
               return lock.second.size() == 1;
           });
}

// The lock that every worker that took one took, as two mutexes taken one
// inside the other are: 0 for none.
int shared_lock(const std::vector<Event> &events) {
    const auto takers = lock_takers(events);
    std::set<int> all;
    for (const auto &lock : takers) {
        all.insert(lock.second.begin(), lock.second.end());
    }
    const auto shared = std::find_if(takers.begin(), takers.end(),
                                     [&all](const auto &lock) { return lock.second == all; });
    return shared == takers.end() ? 0 : shared->first;
}

} // namespace

std::string held_order(const std::vector<Event> &events, std::string &why, int &lock) {
    // Of several locks, the holds of the one every worker took order them,
    // whatever else they held besides.
    lock = lock_takers(events).size() > 1 ? shared_lock(events) : 0;
    if (lock == 0) {
        return lock_order(events, why);
    }
    std::vector<Event> on_it;
    std::copy_if(events.begin(), events.end(), std::back_inserter(on_it), [lock](const Event &e) {
        return !(takes(e.what) || releases(e.what)) || lock_of(e) == lock;
    });
    why.clear();
    return lock_order(on_it, why);
}

namespace {

Finding lock_holds(const std::vector<Item> &items, const std::vector<Event> &events) {
    std::string why;
    int shared = 0;
    const std::string order = held_order(events, why, shared);
    if (why.starts_with("overlapping") && lock_takers(events).size() > 1) {
        if (own_locks(events)) {
            return ruled_out(_("each worker took a lock of its own"),
                             _("so two held theirs at once: a mutex keeps threads apart only when "
                               "they share it"));
        }
        return ruled_out(_("no lock was taken by every worker"),
                         _("so two held different locks at once: a mutex keeps threads apart "
                           "only when they share it"));
    }
    if (!why.empty()) {
        return ruled_out(why.starts_with("overlapping") ? _("two workers held the lock at once")
                                                        : _("a worker never released the lock"));
    }
    // A lock made of the program's own variables is judged by what memory
    // did: the race check takes them as atomics.
    const bool own_lock = std::any_of(events.begin(), events.end(), [](const Event &e) {
        return e.who > 0 && (e.what == events::kSet || e.what == events::kLoad);
    });
    if (order.empty() && own_lock) {
        return std::nullopt;
    }
    if (order.empty()) {
        return ruled_out(_("no worker took the lock"));
    }
    if (order.size() != 3) {
        return ruled_out(filled(ngettext("%1$s hold of the lock instead of 3",
                                         "%1$s holds of the lock instead of 3", order.size()),
                                {std::to_string(order.size())}));
    }
    const int final_worker = items.back().worker;
    if (final_worker != order.back() - '0') {
        return ruled_out(_("the final record is not the last locker's triple"),
                         filled(_("the final record is %1$s, but worker %2$s took the lock last"),
                                {worker_triple(final_worker), order.substr(order.size() - 1)}));
    }
    return std::nullopt;
}

Finding first(std::initializer_list<Finding> found) {
    const auto *at =
        std::find_if(found.begin(), found.end(), [](const Finding &f) { return f.has_value(); });
    return at == found.end() ? std::nullopt : *at;
}

// A worker that printed more than once split its block, which is how it
// came to be torn.
Finding split_prints(const std::vector<Event> &events) {
    std::map<int, int> prints;
    const auto second = std::find_if(events.begin(), events.end(), [&prints](const Event &e) {
        return e.what == events::kPrint && e.who > 0 && ++prints[e.who] == 2;
    });
    if (second == events.end()) {
        return std::nullopt;
    }
    return ruled_out(_("a block printed in several calls, between which another thread's print "
                       "can come and tear it"),
                     filled(_("worker %1$s printed more than once, where one printf keeps the "
                              "block whole"),
                            {std::to_string(second->who)}));
}

// A copy with more workers, or values or texts of its own, has outcomes
// the model's table does not hold: what the mutex guarantees is checked.
Verdict judge_by_memory(const Run &run, std::string difference) {
    if (const auto fault = memory_fault(run)) {
        Verdict v = ruled_out(fault->what, fault->detail);
        v.shape = std::move(difference);
        return v;
    }
    Verdict v;
    v.possible = true;
    v.own = true;
    v.outcome = own_key(run);
    v.shape = std::move(difference);
    return v;
}

} // namespace

Verdict judge_guardtrio(const Run &run, bool strict) {
    // A learner's own line, a debug print, is read past: the items are whole.
    const bool foreign = run.why.starts_with(kForeignLine);
    if (std::string difference = shape_difference(run);
        !difference.empty() && !(strict && foreign)) {
        return judge_by_memory(run, std::move(difference));
    }
    if (!run.why.empty() && (strict || !foreign)) {
        const Finding split = split_prints(run.worker_events);
        if (split && run.why.find("torn") != std::string::npos) {
            return *split;
        }
        const std::string what = in_words(without_place(run.why));
        return ruled_out(what, run.why == without_place(run.why) ? "" : in_words(run.why));
    }
    // The lines must be whole before who printed them can be checked.
    Finding mixed = mixed_triples(run.items);
    const bool own = mixed && own_locks(run.worker_events);
    if (own) {
        mixed->detail += _("; here each worker took a lock of its own, so nothing kept their "
                           "stores apart");
    }
    if (const Finding found =
            own ? mixed : first({unset_triples(run.items), mixed, missing_lines(run.items)})) {
        return *found;
    }
    if (const Finding found = first({printers(run), lock_holds(run.items, run.worker_events)})) {
        return *found;
    }
    // The output may look right where nothing kept the accesses apart.
    if (const auto race = race_fault(run.worker_events)) {
        return ruled_out(race->what, race->detail);
    }
    std::string why;
    const std::string key = outcome_key(run.items, why);
    if (!possible_outcomes().contains(key)) {
        return ruled_out(_("an order the model rules out"), key + ": " + broken_rule(key));
    }
    Verdict v;
    v.possible = true;
    v.outcome = key;
    v.needs_unlocked_write = !possible_outcomes({}, true).contains(key);
    return v;
}

} // namespace trio
