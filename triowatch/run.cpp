// SPDX-License-Identifier: MIT
#include "run.h"

#include "model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace trio {
namespace {

bool take(const std::string &text, std::size_t &at, const std::string &line) {
    if (text.compare(at, line.size(), line) == 0) {
        at += line.size();
        return true;
    }
    return false;
}

// A line of a tab before each of its numbers, read into fields.
bool take_numbers(const std::string &text, std::size_t &at, std::vector<int> &fields) {
    std::size_t end = at;
    fields.clear();
    while (take(text, end, "\t")) {
        const std::size_t digits = text.find_first_not_of("0123456789", end);
        if (digits == end || digits == std::string::npos || digits - end > 9) {
            return false;
        }
        fields.push_back(std::stoi(text.substr(end, digits - end)));
        end = digits;
    }
    if (fields.empty() || !take(text, end, "\n")) {
        return false;
    }
    at = end;
    return true;
}

// Which worker's triple a line holds, 1 to 3; 4 for a mixed one, each field
// some worker's value for it; other numbers are kOwnTriple where any_triple
// or where the record is not guardtrio's shape, else they are torn; 0 for a
// line of another count than the record's fields, or anything else, the
// text left untaken.
int take_triple(const std::string &text, std::size_t &at, std::vector<int> &fields, bool any_triple,
                int count) {
    std::size_t end = at;
    if (!take_numbers(text, end, fields) || fields.size() != static_cast<std::size_t>(count)) {
        return 0;
    }
    const bool unset = std::all_of(fields.begin(), fields.end(), [](int f) { return f == 0; });
    if (unset || count != kModelFields) {
        at = end;
        return unset ? kNoWorker : kOwnTriple;
    }
    bool each_some = true;
    for (std::size_t f = 0; f < 3; ++f) {
        each_some = each_some && std::any_of(std::begin(kTriples), std::end(kTriples),
                                             [&](const int(&t)[3]) { return t[f] == fields[f]; });
    }
    if (!each_some && !any_triple) {
        return 0;
    }
    at = end;
    for (int w = 0; w < 3 && each_some; ++w) {
        const auto &t = kTriples[w];
        if (t[0] == fields[0] && t[1] == fields[1] && t[2] == fields[2]) {
            return w + 1;
        }
    }
    return each_some ? 4 : kOwnTriple;
}

std::vector<Piece> guardtrio_pieces(const std::vector<Item> &items) {
    std::vector<Piece> pieces;
    for (const Item &item : items) {
        if (item.kind == Item::Announcement) {
            pieces.push_back({"announce", ""});
        } else if (item.kind == Item::Other) {
            pieces.push_back({"line", "\"" + item.text + "\""});
        } else {
            pieces.push_back(
                {item.kind == Item::Block ? "print" : "final", numbers_text(item.fields)});
        }
    }
    return pieces;
}

// Announcement lines, then whatever follows as the fields, one a line.
std::vector<Piece> filltrio_pieces(const std::string &out) {
    std::vector<Piece> pieces;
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

} // namespace

int fields_of(const std::string &record_value) {
    const std::size_t colon = record_value.find(':');
    if (colon == std::string::npos) {
        return kModelFields;
    }
    const long size = std::strtol(record_value.c_str() + colon + 1, nullptr, 10);
    return size >= 4 ? static_cast<int>(size / 4) : kModelFields;
}

std::string numbers_text(const std::vector<int> &fields) {
    std::string text;
    for (const int f : fields) {
        text.append(text.empty() ? "" : " ").append(std::to_string(f));
    }
    return text;
}

std::vector<Item> read_output(const std::string &out, std::string &why, bool any_triple,
                              int fields) {
    std::vector<Item> items;
    std::size_t at = 0;
    while (at < out.size()) {
        if (!items.empty() && items.back().kind == Item::Final) {
            why = "output after the final record at byte " + std::to_string(at);
            return items;
        }
        const std::size_t begin = at;
        if (take(out, at, kAnnouncementLine)) {
            items.push_back({Item::Announcement, {}, 0, "", begin, at});
            continue;
        }
        const bool block = take(out, at, "Valeur en cours de Thread :\n");
        if (!block && !take(out, at, "Val finale :\n")) {
            // A learner's debug line: said, and the rest read after it.
            const std::size_t end = std::min(out.find('\n', at), out.size());
            items.push_back({Item::Other,
                             {},
                             0,
                             out.substr(at, std::min<std::size_t>(end - at, 60)),
                             begin,
                             std::min(end + 1, out.size())});
            why = why.empty() ? std::string(kForeignLine) + ": \"" + items.back().text + "\"" : why;
            at = end + 1;
            continue;
        }
        Item item{block ? Item::Block : Item::Final, {}, 0};
        const std::size_t triple_at = at;
        item.worker = take_triple(out, at, item.fields, any_triple, fields);
        if (item.worker == 0 || (block && !take(out, at, "\n"))) {
            why = std::string(block ? "a torn block" : "a torn final record") + " at byte " +
                  std::to_string(item.worker == 0 ? triple_at : at);
            return items;
        }
        item.begin = begin;
        item.end = at;
        items.push_back(item);
    }
    return items;
}

std::string outcome_key(const std::string &out, std::string &why, bool mixed_ok) {
    const std::vector<Item> items = read_output(out, why);
    return why.empty() ? outcome_key(items, why, mixed_ok) : "";
}

std::string outcome_key(const std::vector<Item> &items, std::string &why, bool mixed_ok) {
    std::string key;
    for (const Item &item : items) {
        if (item.kind == Item::Other) {
            continue;
        }
        if (item.kind == Item::Announcement) {
            key += 'a';
            continue;
        }
        if (item.worker == kNoWorker || item.worker == kOwnTriple) {
            why = std::string(item.kind == Item::Block ? "a block" : "the final record") + " of " +
                  numbers_text(item.fields) + ", no worker's triple";
            return "";
        }
        if (item.worker == 4 && !mixed_ok) {
            why = std::string("a mixed triple") +
                  (item.kind == Item::Block ? " in a block" : " in the final record");
            return "";
        }
        if (item.kind == Item::Final) {
            key += 'F';
        }
        key += item.worker == 4 ? 'x' : static_cast<char>('0' + item.worker);
    }
    return key;
}

bool guardtrio_values(const std::vector<Event> &events) {
    std::map<int, std::map<int, long long>> stored;
    for (const Event &e : events) {
        if (e.what == events::kStore && e.detail >= 1 && e.detail <= 3) {
            stored[e.who][e.detail] = e.value;
        }
    }
    return std::all_of(stored.begin(), stored.end(), [](const auto &worker) {
        return std::any_of(std::begin(kTriples), std::end(kTriples), [&](const int(&t)[3]) {
            return std::all_of(worker.second.begin(), worker.second.end(), [&](const auto &field) {
                return t[field.first - 1] == field.second;
            });
        });
    });
}

std::vector<Event> read_trace(const std::string &trace) {
    std::vector<Event> events;
    std::size_t at = 0;
    while (at < trace.size()) {
        const std::size_t end = trace.find('\n', at);
        if (end == std::string::npos) {
            break; // a line cut short by the end of the process
        }
        events::Line line;
        if (events::parse(trace.data() + at, end - at, line) && !line.pending) {
            events.push_back(
                {line.kind, line.who, line.arg, line.value, line.atomic, line.pc, line.size});
        }
        at = end + 1;
    }
    return events;
}

std::string lock_order(const std::string &trace, std::string &why) {
    std::string order = lock_order(read_trace(trace), why);
    if (!why.empty()) {
        why += ": " + trace;
    }
    return order;
}

// Holds of a lock, whatever its kind: a semaphore taken then posted by one
// thread is held between, and a sleep on a condition ends a hold, which the
// wake begins again. A hold that ends in a sleep is no turn of its own.
bool takes(char what) {
    return what == events::kLock || what == events::kTrylock || what == events::kShare ||
           what == events::kWait || what == events::kWoken || what == events::kTimedOut;
}

bool releases(char what) {
    return what == events::kUnlock || what == events::kPost || what == events::kSleepOn ||
           what == events::kTimedSleepOn;
}

std::string lock_order(const std::vector<Event> &events, std::string &why) {
    std::string order;
    int held = -1;
    int depth = 0;
    for (const Event &e : events) {
        const bool taken = takes(e.what);
        const bool sleeps = e.what == events::kSleepOn || e.what == events::kTimedSleepOn;
        if (taken && held < 0) {
            held = e.who;
            depth = 1;
            order += static_cast<char>('0' + e.who);
        } else if (taken && held == e.who &&
                   (e.what == events::kLock || e.what == events::kTrylock)) {
            ++depth; // a recursive mutex taken again
        } else if (releases(e.what) && held == e.who) {
            depth = sleeps ? 0 : depth - 1;
            if (depth == 0) {
                held = -1;
                order.resize(sleeps && !order.empty() ? order.size() - 1 : order.size());
            }
        } else if (taken || releases(e.what)) {
            why = "overlapping holds of the mutex";
            return "";
        }
    }
    if (held >= 0) {
        why = "a hold that never ended";
        return "";
    }
    return order;
}

std::string written_after_end(const std::string &trace) {
    std::string late;
    bool ended = false;
    for (const Event &e : read_trace(trace)) {
        ended = ended || e.what == events::kExit;
        if (ended && e.what == events::kPrint) {
            late += static_cast<char>('0' + e.who);
        }
    }
    return late;
}

std::string schedule_of(const std::vector<Event> &events) {
    std::string moves;
    for (const Event &e : events) {
        if (events::is_move(e.what)) {
            moves += move_name(e.who);
        }
    }
    return moves;
}

std::string main_between_prints(const std::vector<Event> &events) {
    std::vector<int> movers;
    std::vector<std::pair<std::size_t, int>> prints; // the move's place, and who
    for (const Event &e : events) {
        if (events::is_move(e.what)) {
            if (e.what == events::kPrint) {
                prints.emplace_back(movers.size(), e.who);
            }
            movers.push_back(e.who);
        }
    }
    for (std::size_t p = 0; p + 1 < prints.size(); ++p) {
        const auto [first, who] = prints[p];
        const auto main_print = std::find_if(prints.begin() + static_cast<std::ptrdiff_t>(p) + 2,
                                             prints.end(), [](auto q) { return q.second == 0; });
        if (who == 0 || prints[p + 1].second != who || main_print == prints.end()) {
            continue;
        }
        std::string moves;
        for (std::size_t i = 0; i <= first; ++i) {
            moves += move_name(movers[i]);
        }
        std::string rest;
        for (std::size_t i = first + 1; i < movers.size(); ++i) {
            const bool let_in = i <= main_print->first && movers[i] == 0;
            (let_in ? moves : rest) += move_name(movers[i]);
        }
        return moves + rest;
    }
    return "";
}

namespace {

// A free run's threads write their lines at once, so a store's line may
// come after another thread's move that followed the store. Each store and
// read is put where a held replay of the schedule says it: right after its
// own thread's move before it. It never goes back past another thread's
// access, whose line came first: the lines of the accesses keep memory's
// order, and a thread may have waited unseen (a spin on an atomic) since
// its move.
std::vector<Event> settled(const std::vector<Event> &events) {
    std::vector<Event> out;
    std::vector<std::size_t> after; // by thread: where its last move ends in out
    std::size_t accessed = 0;       // where the last access ends in out
    for (const Event &e : events) {
        const auto who = static_cast<std::size_t>(std::max(e.who, 0));
        after.resize(std::max(after.size(), who + 1));
        if (events::is_access(e.what)) {
            const std::size_t at = std::max(after[who], accessed);
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), e);
            std::transform(after.begin(), after.end(), after.begin(),
                           [at](std::size_t end) { return end > at ? end + 1 : end; });
            after[who] = at + 1;
            accessed = at + 1;
            continue;
        }
        out.push_back(e);
        after[who] = out.size();
    }
    return out;
}

} // namespace

Workers workers_of(const std::vector<Event> &events) {
    std::vector<int> made; // the threads, as they were created
    std::vector<bool> acts;
    for (const Event &e : events) {
        const auto who = static_cast<std::size_t>(std::max(e.who, 0));
        if (e.what == events::kCreate && e.detail > 0) {
            made.push_back(e.detail);
        }
        const bool acting = takes(e.what) || releases(e.what) || e.what == events::kBusy ||
                            e.what == events::kRefused || e.what == events::kPrint ||
                            e.what == events::kStore || e.what == events::kRead;
        if (acting && e.who > 0) {
            acts.resize(std::max(acts.size(), who + 1));
            acts[who] = true;
        }
    }
    Workers w;
    int next = 0;
    for (const int who : made) {
        const auto at = static_cast<std::size_t>(who);
        if (at < acts.size() && acts[at]) {
            w.by_thread.resize(std::max(w.by_thread.size(), at + 1));
            w.by_thread[at] = ++next;
            w.renumbered = w.renumbered || next != who;
        }
    }
    return w;
}

std::vector<Event> as_workers(const std::vector<Event> &events, const Workers &workers) {
    std::vector<Event> seen;
    for (Event e : events) {
        const bool about_a_thread =
            e.what == events::kCreate || e.what == events::kJoin || e.what == events::kAlive;
        if (e.who > 0) {
            e.who = workers.of(e.who);
            if (e.who == 0) {
                continue;
            }
        }
        if (about_a_thread && e.detail > 0) {
            e.detail = workers.of(e.detail);
            if (e.detail == 0) {
                continue;
            }
        }
        seen.push_back(e);
    }
    return seen;
}

Run read_run(Outcome outcome, Model model, const Scheduler &scheduler, int fields) {
    Run record;
    record.model = model;
    record.fields = fields;
    record.events = read_trace(outcome.trace);
    if (!scheduler.holds()) {
        record.events = settled(record.events);
    }
    record.schedule = schedule_of(record.events);
    record.workers = workers_of(record.events);
    record.worker_events = as_workers(record.events, record.workers);
    record.halt = scheduler.halt();
    record.held = scheduler.holds();
    record.choices = scheduler.choices();
    for (const Event &e : record.events) {
        record.watched_by = e.what == events::kWatchedBy ? e.detail : record.watched_by;
        record.watch_refused = e.what == events::kNoWatch ? e.detail : record.watch_refused;
        record.watch_silent = record.watch_silent || e.what == events::kSilent;
        record.pages_failed = e.what == events::kPagesFailed ? e.detail : record.pages_failed;
        record.unmapped = e.what == events::kUnmapped ? e.detail : record.unmapped;
        record.heap_unwatched = e.what == events::kHeapUnwatched ? e.detail : record.heap_unwatched;
    }
    std::size_t at = 0;
    for (const Event &e : record.worker_events) {
        if (e.what == events::kPrint) {
            record.printers.push_back(e.who);
            record.printed.emplace_back(at, at + static_cast<std::size_t>(e.detail));
            at += static_cast<std::size_t>(e.detail);
        }
    }
    const bool clamped = std::any_of(record.printed.begin(), record.printed.end(), [](auto p) {
        return p.second - p.first == static_cast<std::size_t>(events::kMaxPrinted);
    });
    if (at != outcome.out.size() || clamped || outcome.out_bytes > outcome.out.size()) {
        record.printed.clear();
    }
    if (model == Model::Guardtrio) {
        record.own_values = !guardtrio_values(record.worker_events);
        record.items = read_output(outcome.out, record.why, record.own_values, fields);
        record.pieces = guardtrio_pieces(record.items);
    } else if (model == Model::Filltrio) {
        record.pieces = filltrio_pieces(outcome.out);
    }
    record.outcome = std::move(outcome);
    return record;
}

} // namespace trio
