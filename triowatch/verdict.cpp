// SPDX-License-Identifier: MIT
#include "verdict.h"
#include "words.h"

#include "language.h"

#include "memory.h"
#include "model.h"
#include "race.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <signal.h>

namespace trio {
namespace {

std::string worker_triple(int worker) {
    const int(&t)[3] = kTriples[worker - 1];
    return numbers_text({t[0], t[1], t[2]});
}

// At most a line of the screen: the whole of it is shown elsewhere.
std::string first_line(const std::string &text) {
    const std::string line = text.substr(0, text.find('\n'));
    return line.size() > 200 ? line.substr(0, 200) + "..." : line;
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

std::string seconds(double s) {
    char text[32];
    (void)std::snprintf(text, sizeof text, _("%g s"), s);
    return text;
}

Verdict ruled_out(std::string what, std::string detail = "") {
    Verdict v;
    v.outcome = std::move(what);
    v.detail = std::move(detail);
    return v;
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

Verdict judge_filltrio(const Run &run) {
    const Outcome &o = run.outcome;
    const std::vector<Piece> &pieces = run.pieces;
    const std::size_t announcements = static_cast<std::size_t>(std::count_if(
        pieces.begin(), pieces.end(), [](const Piece &w) { return w.event == "announce"; }));
    if (announcements != 3) {
        return ruled_out(filled(ngettext("%1$s announcement instead of 3",
                                         "%1$s announcements instead of 3", announcements),
                                {std::to_string(announcements)}));
    }
    if (pieces.size() != 4 || !o.out.ends_with("\n") || pieces.back().detail != "1 3 5") {
        const std::string fields = pieces.size() == 4 ? pieces.back().detail : "";
        return fields.find_first_not_of("0123456789 -") == std::string::npos &&
                       std::count(fields.begin(), fields.end(), ' ') == 2
                   ? ruled_out(_("the fields are not 1 3 5"), filled(_("they are %1$s"), {fields}))
                   : ruled_out(_("unexpected text"), _("after the announcements"));
    }
    std::string steps;
    for (const Event &e : run.worker_events) {
        if (e.who == 0 &&
            (e.what == events::kCreate || e.what == events::kPrint || e.what == events::kJoin)) {
            steps += e.what;
        }
    }
    if (steps != "CCCPJPJPJP") {
        return ruled_out(_("main's steps are out of order"),
                         filled(_("%1$s, where three creations, then an announcement before each "
                                  "join, then the fields were expected"),
                                {steps}));
    }
    // One writer per field is what makes the lock needless: a copy that
    // touches another's field races it, whatever it printed.
    if (const auto race = race_fault(run.worker_events)) {
        return ruled_out(race->what, race->detail);
    }
    Verdict v;
    v.possible = true;
    v.outcome = "aaaF";
    return v;
}

// "workers 2 and 3": who, joined in words.
std::string names(const std::vector<int> &who) {
    if (who.size() == 1) {
        return worker_name(who[0], Named::in_sentence);
    }
    std::vector<std::string> workers;
    for (auto at = who.begin() + (who[0] == 0 ? 1 : 0); at != who.end(); ++at) {
        workers.push_back(std::to_string(*at));
    }
    return filled(who[0] == 0 ? _("main and workers %1$s") : _("workers %1$s"), {listed(workers)});
}

// A program of no model, judged by the faults any program can have: past
// the halts and the exits, which judge said, a data race on what was watched.
Verdict judge_none(const Run &run) {
    if (const auto race = first_race(run.events, true)) {
        return ruled_out(race->where.empty() ? _("a data race on the record")
                                             : filled(_("a data race on %1$s"), {race->where}),
                         filled(_("%1$s and %2$s are ordered by no lock, creation, join, wait, "
                                  "post, barrier or atomic access; %3$s"),
                                {race->first, race->second, race->hint}));
    }
    Verdict v;
    v.possible = true;
    v.outcome = _("no fault");
    return v;
}

// What killed a program of no model: an assertion glibc reports, an abort,
// or another signal.
Verdict killed(const Outcome &o) {
    const std::size_t assertion = o.err.find("Assertion `");
    if (o.signal == SIGABRT && assertion != std::string::npos) {
        const std::size_t from = o.err.rfind('\n', assertion);
        return ruled_out(_("an assertion failed"),
                         first_line(o.err.substr(from == std::string::npos ? 0 : from + 1)));
    }
    if (o.signal == SIGABRT) {
        return ruled_out(_("aborted: killed by SIGABRT"), first_line(o.err));
    }
    const bool crash =
        o.signal == SIGSEGV || o.signal == SIGBUS || o.signal == SIGFPE || o.signal == SIGILL;
    return ruled_out(
        filled(crash ? _("crashed: killed by %1$s") : _("killed by %1$s"), {signal_name(o.signal)}),
        first_line(o.err));
}

} // namespace

std::string signal_name(int signal) {
    const char *abbrev = sigabbrev_np(signal);
    return abbrev != nullptr ? std::string("SIG") + abbrev
                             : filled(_("signal %1$s"), {std::to_string(signal)});
}

namespace {

bool at_lock(const Wait &w) { return !w.join && (w.at == events::kLock || w.at == events::kShare); }

// Those who wait for a lock, by the lock.
void lock_waits(const Halt &halt, std::vector<std::string> &parts) {
    std::vector<int> locks;
    for (const Wait &w : halt.waits) {
        if (at_lock(w) && std::find(locks.begin(), locks.end(), w.target) == locks.end()) {
            locks.push_back(w.target);
        }
    }
    for (const int lock : locks) {
        const auto on_it = [lock](const Wait &w) { return at_lock(w) && w.target == lock; };
        const Wait &any = *std::find_if(halt.waits.begin(), halt.waits.end(), on_it);
        std::vector<int> waiting;
        bool self = false;
        for (const Wait &w : halt.waits) {
            if (on_it(w)) {
                self = self || w.who == w.holder;
                if (w.who != w.holder) {
                    waiting.push_back(w.who);
                }
            }
        }
        if (self) {
            parts.push_back(filled(_("%1$s waits for the %2$s it already holds"),
                                   {worker_name(any.holder, Named::in_sentence), any.object}));
        }
        if (!waiting.empty() && any.holder < 0) {
            parts.push_back(any.why);
        } else if (!waiting.empty()) {
            const std::string holder = worker_name(any.holder, Named::in_sentence);
            parts.push_back(
                filled(any.holder_ended
                           ? ngettext("%1$s waits for the %2$s that %3$s holds, and %3$s has ended "
                                      "without releasing it",
                                      "%1$s wait for the %2$s that %3$s holds, and %3$s has ended "
                                      "without releasing it",
                                      waiting.size())
                           : ngettext("%1$s waits for the %2$s that %3$s holds",
                                      "%1$s wait for the %2$s that %3$s holds", waiting.size()),
                       {names(waiting), any.object, holder}));
        }
    }
}

// Those who wait on a semaphore, a condition or a barrier: no thread is
// left that could let them through.
void other_waits(const Halt &halt, std::vector<std::string> &parts) {
    std::vector<const Wait *> said;
    for (const Wait &w : halt.waits) {
        const bool asleep = w.at == events::kWoken && !w.signalled;
        if (w.join || at_lock(w) || (!asleep && w.at != events::kWait && w.at != events::kPass)) {
            if (!w.join && !at_lock(w)) {
                parts.push_back(w.why);
            }
            continue;
        }
        // Those asleep on one condition, or waiting at one semaphore or
        // barrier, at once.
        const auto same = [&w](const Wait *other) {
            return other->at == w.at && other->target == w.target &&
                   other->signalled == w.signalled;
        };
        if (std::any_of(said.begin(), said.end(), same)) {
            continue;
        }
        said.push_back(&w);
        std::vector<int> waiting;
        for (const Wait &other : halt.waits) {
            if (!other.join && same(&other)) {
                waiting.push_back(other.who);
            }
        }
        const std::string how = asleep || w.how.empty() ? filled(_("on %1$s"), {w.object}) : w.how;
        parts.push_back(filled(
            asleep ? ngettext("%1$s waits %2$s; no thread is left that could "
                              "signal it",
                              "%1$s wait %2$s; no thread is left that could "
                              "signal it",
                              waiting.size())
            : w.at == events::kWait
                ? ngettext("%1$s waits %2$s; no thread is left that could post it",
                           "%1$s wait %2$s; no thread is left that could post it", waiting.size())
                : ngettext("%1$s waits %2$s; no thread is left that could come",
                           "%1$s wait %2$s; no thread is left that could come", waiting.size()),
            {names(waiting), how}));
    }
}

} // namespace

// Waiters grouped by the lock they wait for, then the others, then the joins.
std::string deadlock_text(const Halt &halt) {
    std::vector<std::string> parts;
    lock_waits(halt, parts);
    other_waits(halt, parts);
    for (const Wait &w : halt.waits) {
        if (w.join) {
            parts.push_back(
                filled(_("%1$s waits to join worker %2$s"),
                       {worker_name(w.who, Named::in_sentence), std::to_string(w.target)}));
        }
    }
    std::string said;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // TRANSLATORS: between the parts of a deadlock, each a thread's wait.
        said += (i == 0 ? "" : _("; ")) + parts[i];
    }
    return filled(halt.kind == Halt::Livelock ? _("livelock: %1$s") : _("deadlock: %1$s"), {said});
}

Verdict judge(const Run &run, double timeout_s, bool strict) {
    const Outcome &o = run.outcome;
    if (run.halt.kind == Halt::Deadlock || run.halt.kind == Halt::Livelock) {
        return ruled_out(deadlock_text(run.halt));
    }
    if (run.halt.kind == Halt::Damaged) {
        return ruled_out(_("the trace was damaged"),
                         filled(_("%1$s: the program wrote on the descriptor that triowatch's "
                                  "tracer writes on"),
                                {run.halt.why}));
    }
    if (run.halt.kind == Halt::BadMove) {
        return ruled_out(_("the schedule could not be followed"), run.halt.why);
    }
    if (run.halt.kind == Halt::Quit) {
        return ruled_out(_("stopped by the learner before the end"));
    }
    if (cut_short(o)) {
        const std::string out = std::to_string(o.out_bytes);
        const std::string err = std::to_string(o.err_bytes);
        return ruled_out(_("wrote more than triowatch keeps"),
                         o.timed_out ? filled(_("%1$s bytes on standard output, %2$s on standard "
                                                "error, until killed after %3$s"),
                                              {out, err, seconds(timeout_s)})
                                     : filled(_("%1$s bytes on standard output, %2$s on standard "
                                                "error"),
                                              {out, err}));
    }
    if (o.timed_out) {
        const bool moved = std::any_of(run.events.begin(), run.events.end(),
                                       [](const Event &e) { return events::is_move(e.what); });
        return ruled_out(
            filled(moved ? _("hung: killed after %1$s")
                         : _("hung before any thread reached a point: killed after %1$s"),
                   {seconds(timeout_s)}));
    }
    if (o.err.find(events::kLostChannel) != std::string::npos) {
        return ruled_out(_("the program closed or took the descriptor that triowatch's tracer "
                           "writes on, so the run could not go on"));
    }
    if (!o.exited) {
        return run.model == Model::None
                   ? killed(o)
                   : ruled_out(filled(_("killed by %1$s"), {signal_name(o.signal)}));
    }
    if (o.status != 0) {
        return ruled_out(filled(_("ended with status %1$s"), {std::to_string(o.status)}),
                         first_line(o.err));
    }
    // A program of no model may say what it likes on standard error.
    if (!o.err.empty() && run.model != Model::None) {
        return ruled_out(_("wrote on standard error"), first_line(o.err));
    }
    if (o.trace.empty()) {
        return ruled_out(_("nothing traced"), _("the tracer did not load: is the program "
                                                "dynamically linked?"));
    }
    switch (run.model) {
    case Model::Guardtrio:
        return judge_guardtrio(run, strict);
    case Model::Filltrio:
        return judge_filltrio(run);
    case Model::None:
        break;
    }
    return judge_none(run);
}

std::size_t possible_count(Model model) {
    return model == Model::Guardtrio ? possible_outcomes().size() : 1;
}

} // namespace trio
