// SPDX-License-Identifier: MIT
#include "memory.h"
#include "language.h"
#include "words.h"

#include "model.h"
#include "race.h"

#include <algorithm>
#include <map>
#include <set>

namespace trio {
namespace {

// Judges a recorded run by its events and its output. It looks for an access that splits a
// worker's stores, then a data race, then a line or block torn between threads' prints, then a
// final record that differs from memory, and reports the first one found. Event order is taken as
// the order in which things happened, and the nth print event is matched with the nth entry of
// run.printed. It also words how a run's shape departs from guardtrio's and builds a key of who
// printed in which order.
int worker_count(const Run &run) {
    // The highest number in by_thread serves as the count. On an empty list max_element returns
    // end(), which must not be dereferenced, hence the test.
    return run.workers.by_thread.empty()
               ? 0
               : *std::max_element(run.workers.by_thread.begin(), run.workers.by_thread.end());
}

std::string access_text(const Event &e) {
    return filled(e.what == events::kStore ? _("%1$s's store to v%2$s") : _("%1$s's read of v%2$s"),
                  {worker_name(e.who, Named::in_sentence), std::to_string(e.detail)});
}

// Between a worker's first and last store to the record, no other thread
// stores to it or reads it.
std::optional<MemoryFault> broken_exclusion(const std::vector<Event> &events) {
    std::map<int, std::pair<std::size_t, std::size_t>> span; // first and last store
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].what == events::kStore) {
            // try_emplace inserts (i, i) at a thread's first store and leaves an existing entry
            // alone, so first stays put while the next line moves last forward.
            auto [at, fresh] = span.try_emplace(events[i].who, i, i);
            at->second.second = i;
        }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (!events::is_access(e.what)) {
            continue;
        }
        for (const auto &[who, stores] : span) {
            // A thread with a single store has first equal to last, so no other thread's event can
            // fall inside its span.
            if (who == e.who || i < stores.first || i > stores.second) {
                continue;
            }
            // The init-capture gives the lambda a plain copy of who, because C++17 does not let a
            // lambda capture a structured binding.
            const auto store_of = [&events, writer = who](std::size_t j) {
                return events[j].what == events::kStore && events[j].who == writer;
            };
            // Both scans stop inside the vector: i lies between the writer's first and last store,
            // so there is one on each side. With stores at events 4, 5 and 9 and a foreign read at
            // 7, before becomes 5 and after 9.
            std::size_t before = i;
            while (!store_of(before)) {
                --before;
            }
            std::size_t after = i;
            while (!store_of(after)) {
                ++after;
            }
            return MemoryFault{_("another thread reached the record between a worker's stores"),
                               filled(_("%1$s came between %2$s's stores to v%3$s and v%4$s: a "
                                        "lock they share keeps a worker's stores together"),
                                      {access_text(e), worker_name(who, Named::after_of),
                                       std::to_string(events[before].detail),
                                       std::to_string(events[after].detail)})};
        }
    }
    return std::nullopt;
}

// A block or final record cut short where the reading stopped: torn by
// two threads when the call that goes on from its head is another's.
std::optional<MemoryFault> torn_between(const Run &run) {
    // The piece cut short starts where the last item that was read ends, or at byte 0 when none
    // was.
    const std::size_t from = run.items.empty() ? 0 : run.items.back().end;
    const std::size_t place = run.why.find(" at byte ");
    if (run.why.find("torn") == std::string::npos || place == std::string::npos) {
        return std::nullopt;
    }
    // 9 is the length of " at byte "; stoul then reads the digits that follow it.
    const auto torn = static_cast<std::size_t>(std::stoul(run.why.substr(place + 9)));
    // Index of the print call whose half-open byte range holds the byte, or printed.size() when
    // none does.
    const auto call_at = [&run](std::size_t byte) {
        return std::find_if(run.printed.begin(), run.printed.end(),
                            [byte](auto p) { return p.first <= byte && byte < p.second; }) -
               run.printed.begin();
    };
    const auto first = static_cast<std::size_t>(call_at(from));
    const auto last = static_cast<std::size_t>(call_at(torn));
    // Without a known thread for both ends, or with the same thread at both, there is nothing to
    // blame on two threads. With calls [40,55) by worker 1 and [55,70) by worker 2, a piece from
    // 40 torn at 62 is a fault.
    if (first >= run.printers.size() || last >= run.printed.size() || last >= run.printers.size() ||
        run.printers[first] == run.printers[last]) {
        return std::nullopt;
    }
    return MemoryFault{_("a block printed by two threads"),
                       filled(_("%1$s and %2$s each printed part of it: another thread's print "
                                "came between the calls, where one printf keeps it whole"),
                              {worker_name(run.printers[first], Named::in_sentence),
                               worker_name(run.printers[last], Named::in_sentence)})};
}

// Spans of the output that one thread's prints must make alone: each line,
// and each of guardtrio's pieces, which may be several lines.
std::optional<MemoryFault> torn_line(const Run &run) {
    const std::vector<int> &writers = run.printers;
    // With no print calls recorded, the writers are unknown. Only the reading's own reason can be
    // given, cut before its byte position and with no detail.
    if (run.printed.empty()) {
        return run.why.find("torn") == std::string::npos
                   ? std::nullopt
                   : std::optional<MemoryFault>{
                         {gettext(run.why.substr(0, run.why.find(" at byte ")).c_str()), ""}};
    }
    const std::string &out = run.outcome.out;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t at = 0; at < out.size();) {
        // A last line without a newline makes find return npos, the largest value, so min picks
        // the last byte. "ab\ncd" gives the spans [0,3) and [3,5).
        const std::size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
        spans.emplace_back(at, end);
        at = end;
    }
    for (const Item &item : run.items) {
        if (item.kind != Item::Other) {
            spans.emplace_back(item.begin, item.end);
        }
    }
    // This goes before the span check because a cut piece can change threads exactly at a newline,
    // where each line still has a single writer.
    if (auto found = torn_between(run)) {
        return found;
    }
    for (const auto &[begin, end] : spans) {
        std::set<int> who;
        for (std::size_t c = 0; c < run.printed.size() && c < writers.size(); ++c) {
            // Two half-open ranges overlap when each begins before the other ends, so a call that
            // only touches a span's edge is not counted.
            if (run.printed[c].first < end && begin < run.printed[c].second) {
                who.insert(writers[c]);
            }
        }
        if (who.size() > 1) {
            const std::string text = out.substr(begin, std::min<std::size_t>(end - begin, 60));
            return MemoryFault{_("a line printed by two threads"),
                               filled(_("%1$s and %2$s each printed part of \"%3$s\": another "
                                        "thread's print can come between two calls, where one "
                                        "printf keeps its text whole"),
                                      {worker_name(*who.begin(), Named::in_sentence),
                                       worker_name(*who.rbegin(), Named::in_sentence),
                                       text.substr(0, text.find_last_not_of('\n') + 1)})};
        }
    }
    return std::nullopt;
}

// The numbers in text, if there are exactly count.
std::optional<std::vector<long long>> numbers_in(const std::string &text, std::size_t count) {
    std::vector<long long> numbers;
    for (std::size_t at = text.find_first_of("0123456789"); at != std::string::npos;) {
        // A minus directly before the digits is taken as a sign, so "3-5" reads as 3 and -5.
        const bool negative = at > 0 && text[at - 1] == '-';
        const std::size_t end = std::min(text.find_first_not_of("0123456789", at), text.size());
        // A run of more than 10 digits rejects the whole text, which also keeps stoll within
        // range.
        if (end - at > 10) {
            return std::nullopt;
        }
        numbers.push_back((negative ? -1 : 1) * std::stoll(text.substr(at, end - at)));
        at = text.find_first_of("0123456789", end);
    }
    return numbers.size() == count ? std::optional(numbers) : std::nullopt;
}

// The final record main prints after its joins holds what memory held then:
// each field's last store, or what its last read found.
std::optional<MemoryFault> stale_final(const Run &run) {
    if (run.printed.empty()) {
        return std::nullopt;
    }
    const auto fields = static_cast<std::size_t>(run.fields);
    std::vector<std::optional<long long>> held(fields);
    std::size_t prints = 0;
    std::optional<std::size_t> final_call;
    bool joined = false;
    for (const Event &e : run.worker_events) {
        if (events::is_access(e.what) && e.detail >= 1 &&
            static_cast<std::size_t>(e.detail) <= fields) {
            // Fields are numbered from 1 in the events. Reads count as well as stores, so the
            // latest access of either kind sets the value.
            held[static_cast<std::size_t>(e.detail) - 1] = e.value;
        } else if (e.who == 0 && e.what == events::kJoin) {
            joined = true;
            // Each join by main discards an earlier candidate, so only a print after main's last
            // join can be the final record.
            final_call.reset();
        } else if (e.what == events::kPrint) {
            final_call = e.who == 0 && joined ? std::optional(prints) : final_call;
            // Every thread's print advances the count, since it serves as an index into
            // run.printed.
            ++prints;
        }
    }
    // No judgement is made without a final print, its byte range and a seen value for every field.
    if (!final_call || *final_call >= run.printed.size() ||
        std::any_of(held.begin(), held.end(), [](const auto &h) { return !h.has_value(); })) {
        return std::nullopt;
    }
    const auto [begin, end] = run.printed[*final_call];
    const auto shown = numbers_in(run.outcome.out.substr(begin, end - begin), fields);
    std::vector<long long> memory(held.size());
    std::transform(held.begin(), held.end(), memory.begin(), [](const auto &h) { return *h; });
    // Text that does not hold exactly one number per field can't be compared, so it is passed over
    // and not reported.
    if (!shown || *shown == memory) {
        return std::nullopt;
    }
    const auto text = [](const std::vector<long long> &n) {
        std::string said;
        for (const long long v : n) {
            said.append(said.empty() ? "" : " ").append(std::to_string(v));
        }
        return said;
    };
    return MemoryFault{_("the final record is not what memory held"),
                       filled(_("main printed %1$s after its joins, where the record held %2$s"),
                              {text(*shown), text(memory)})};
}

} // namespace

std::string shape_difference(const Run &run) {
    const int workers = worker_count(run);
    if (workers == 0) {
        return ""; // nothing of a copy's to judge by memory
    }
    std::vector<std::string> said;
    if (workers != 3) {
        said.push_back(filled(ngettext("%1$s worker where guardtrio has 3",
                                       "%1$s workers where guardtrio has 3",
                                       static_cast<unsigned long>(workers)),
                              {std::to_string(workers)}));
    }
    if (run.fields != kModelFields) {
        said.push_back(filled(ngettext("a record of %1$s field where guardtrio's has 3",
                                       "a record of %1$s fields where guardtrio's has 3",
                                       static_cast<unsigned long>(run.fields)),
                              {std::to_string(run.fields)}));
    }
    if (run.own_values) {
        said.emplace_back(_("values of its own"));
    }
    // all_of is true for an empty list, so a run with no items must be excluded first.
    const bool own_texts =
        !run.items.empty() && std::all_of(run.items.begin(), run.items.end(),
                                          [](const Item &i) { return i.kind == Item::Other; });
    if (own_texts) {
        said.emplace_back(_("texts of its own"));
    }
    return listed(said);
}

std::optional<MemoryFault> race_fault(const std::vector<Event> &events) {
    // The program's own variables are plain, as any program's are: a
    // learner's counter beside the record races as the record does.
    const auto race = first_race(events, true);
    if (!race) {
        return std::nullopt;
    }
    // A named place is reported by its name; an empty one stands for the record, with a shorter
    // list of what could have ordered the accesses.
    if (!race->where.empty()) {
        return MemoryFault{filled(_("a data race on %1$s"), {race->where}),
                           filled(_("%1$s and %2$s are ordered by no lock, creation, join, wait, "
                                    "post, barrier or atomic access; %3$s"),
                                  {race->first, race->second, race->hint})};
    }
    return MemoryFault{_("a data race on the record"),
                       filled(_("%1$s and %2$s are ordered by no lock, creation or join; %3$s"),
                              {race->first, race->second, race->hint})};
}

// The order decides which fault is told when several hold. An access between a worker's stores may
// also be a race, and the first check describes it more closely.
std::optional<MemoryFault> memory_fault(const Run &run) {
    if (auto found = broken_exclusion(run.worker_events)) {
        return found;
    }
    if (auto found = race_fault(run.worker_events)) {
        return found;
    }
    if (auto found = torn_line(run)) {
        return found;
    }
    return stale_final(run);
}

// Uses the same letters as the model's outcomes. Prints by main, 1, 1, main and 2, then main's
// after the joins with all fields last stored by 2, give "a1a2F2".
std::string own_key(const Run &run) {
    const std::vector<Event> &events = run.worker_events;
    std::size_t last_join = 0;
    // events.size() matches no index, so a run in which main prints nothing gets no 'F'.
    std::size_t last_print = events.size();
    // One slot per field, -1 until a store is seen. At least one slot is kept so that last.front()
    // exists below.
    std::vector<int> last(static_cast<std::size_t>(std::max(run.fields, 1)), -1);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.who == 0 && e.what == events::kJoin) {
            last_join = i;
        } else if (e.who == 0 && e.what == events::kPrint) {
            last_print = i;
        } else if (e.what == events::kStore && e.detail >= 1 &&
                   static_cast<std::size_t>(e.detail) <= last.size()) {
            last[static_cast<std::size_t>(e.detail) - 1] = e.who;
        }
    }
    std::string key;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.what != events::kPrint) {
            continue;
        }
        if (e.who == 0 && i == last_print && i > last_join) {
            const bool one = std::all_of(last.begin(), last.end(),
                                         [&last](int who) { return who == last.front(); });
            // Last stores by {2,2,2} give "F2" and by {2,2,3} give "Fx". A field without a store
            // beside stored ones also gives 'x', and numbers above 9 share the digit 9.
            key += std::string("F") + (!one ? 'x'
                                       : last.front() < 0
                                           ? '0'
                                           : static_cast<char>('0' + std::min(last.front(), 9)));
        } else if (e.who == 0) {
            // Main's prints are not merged: two in a row give "aa", unlike a worker's.
            key += 'a';
        } else if (const char digit = static_cast<char>('0' + std::min(e.who, 9));
                   key.empty() || key.back() != digit) {
            key += digit;
        }
    }
    return key;
}

} // namespace trio
