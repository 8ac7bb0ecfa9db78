// SPDX-License-Identifier: MIT
#include "model.h"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace trio {

const int kTriples[3][3] = {{1, 3, 5}, {2, 4, 6}, {10, 20, 30}};
const char *const kAnnouncementLine = "Attente de la fin du thread...\n";

namespace {

// The driver's steps in order; a failure replaces one of them with the end.
enum Step {
    Create1,
    Announce1,
    Create2,
    Announce2,
    Create3,
    Announce3,
    Join1,
    Join2,
    Join3,
    Final,
    End
};

// A worker is created, then updates the record under the lock (remembering
// itself as the last locker), then prints its block, then has ended.
enum Stage { NotCreated, Created, Updated, Ended };

struct State {
    int step = Create1;
    std::array<int, 3> stage{NotCreated, NotCreated, NotCreated};
    int last_locker = 0;
    std::string out;
    std::string events; // two characters an event, as in witnesses()
};

struct Explorer {
    int fail_step;
    bool locked_write;
    std::map<std::string, std::string> seen; // outcome and its first witness

    // Recursive by design: a run has eleven steps, so the depth is bounded.
    void explore(const State &s) { // NOLINT(misc-no-recursion)
        if (s.step == End) {
            seen.emplace(s.out, s.events);
            return;
        }
        for (std::size_t w = 0; w < 3; ++w) {
            const char digit = static_cast<char>('1' + w);
            if (s.stage[w] == Created) {
                State t = s;
                t.last_locker = static_cast<int>(w) + 1;
                t.events += {'L', digit};
                // Printing inside the lock makes update and block one step.
                t.stage[w] = locked_write ? Ended : Updated;
                if (locked_write) {
                    t.out += digit;
                }
                explore(t);
            } else if (s.stage[w] == Updated) {
                State t = s;
                t.stage[w] = Ended;
                t.out += digit;
                t.events += {'P', digit};
                explore(t);
            }
        }
        driver(s);
    }

    void driver(const State &s) { // NOLINT(misc-no-recursion)
        State t = s;
        if (s.step == fail_step) {
            // The end holds stdout: no block can start after it.
            t.step = End;
            explore(t);
            return;
        }
        switch (s.step) {
        case Create1:
        case Create2:
        case Create3:
            t.stage[static_cast<std::size_t>(s.step - Create1) / 2] = Created;
            t.events += {'C', static_cast<char>('1' + (s.step - Create1) / 2)};
            break;
        case Announce1:
        case Announce2:
        case Announce3:
            t.out += 'a';
            t.events += {'A', static_cast<char>('1' + (s.step - Announce1) / 2)};
            break;
        case Join1:
        case Join2:
        case Join3:
            if (s.stage[static_cast<std::size_t>(s.step - Join1)] != Ended) {
                return; // blocked until that worker ends
            }
            break;
        case Final:
            t.out += 'F';
            t.out += static_cast<char>('0' + s.last_locker);
            break;
        default:
            break;
        }
        t.step = s.step + 1;
        explore(t);
    }
};

int failing_step(Failure failure) {
    switch (failure.kind) {
    case Failure::Init:
        return Create1;
    case Failure::Create:
        return Create1 + 2 * (failure.row - 1);
    case Failure::Join:
        return Join1 + failure.row - 1;
    case Failure::None:
        break;
    }
    return -1;
}

bool take(const std::string &text, std::size_t &at, const std::string &line) {
    if (text.compare(at, line.size(), line) == 0) {
        at += line.size();
        return true;
    }
    return false;
}

// A line of a tab before each of three numbers, read into fields.
bool take_numbers(const std::string &text, std::size_t &at, int (&fields)[3]) {
    std::size_t end = at;
    for (int &field : fields) {
        if (!take(text, end, "\t")) {
            return false;
        }
        const std::size_t digits = text.find_first_not_of("0123456789", end);
        if (digits == end || digits == std::string::npos || digits - end > 9) {
            return false;
        }
        field = std::stoi(text.substr(end, digits - end));
        end = digits;
    }
    if (!take(text, end, "\n")) {
        return false;
    }
    at = end;
    return true;
}

// Which worker's triple a line holds, 1 to 3; 4 for a mixed one, each field
// some worker's value for it; 0 for anything else, the text left untaken.
int take_triple(const std::string &text, std::size_t &at, int (&fields)[3]) {
    std::size_t end = at;
    if (!take_numbers(text, end, fields)) {
        return 0;
    }
    for (std::size_t f = 0; f < 3; ++f) {
        bool some = false;
        for (std::size_t w = 0; w < 3; ++w) {
            some = some || kTriples[w][f] == fields[f];
        }
        if (!some) {
            return 0;
        }
    }
    at = end;
    for (int w = 0; w < 3; ++w) {
        const auto &t = kTriples[w];
        if (t[0] == fields[0] && t[1] == fields[1] && t[2] == fields[2]) {
            return w + 1;
        }
    }
    return 4;
}

struct Explored {
    std::map<std::string, std::string> witnesses;
    std::set<std::string> keys;
};

const Explored &explored(Failure failure, bool locked_write) {
    // Tests ask for the same few sets thousands of times; entries of a map
    // stay put, so what is returned stays valid.
    static std::mutex guard;
    static std::map<std::tuple<int, int, bool>, Explored> known;
    const std::lock_guard<std::mutex> hold(guard);
    Explored &entry = known[{failure.kind, failure.row, locked_write}];
    if (entry.witnesses.empty()) {
        Explorer explorer{failing_step(failure), locked_write, {}};
        explorer.explore(State{});
        entry.witnesses = explorer.seen;
        for (const auto &[key, witness] : entry.witnesses) {
            entry.keys.insert(key);
        }
    }
    return entry;
}

} // namespace

const std::set<std::string> &possible_outcomes(Failure failure, bool locked_write) {
    return explored(failure, locked_write).keys;
}

const std::map<std::string, std::string> &witnesses() { return explored({}, false).witnesses; }

std::vector<Item> read_output(const std::string &out, std::string &why) {
    std::vector<Item> items;
    std::size_t at = 0;
    while (at < out.size()) {
        if (!items.empty() && items.back().kind == Item::Final) {
            why = "output after the final record at byte " + std::to_string(at);
            return items;
        }
        if (take(out, at, kAnnouncementLine)) {
            items.push_back({Item::Announcement, {}, 0});
            continue;
        }
        const bool block = take(out, at, "Valeur en cours de Thread :\n");
        if (!block && !take(out, at, "Val finale :\n")) {
            why = "unexpected text at byte " + std::to_string(at);
            return items;
        }
        Item item{block ? Item::Block : Item::Final, {}, 0};
        const std::size_t triple_at = at;
        item.worker = take_triple(out, at, item.fields);
        if (item.worker == 0 || (block && !take(out, at, "\n"))) {
            why = std::string(block ? "a torn block" : "a torn final record") + " at byte " +
                  std::to_string(item.worker == 0 ? triple_at : at);
            return items;
        }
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
        if (item.kind == Item::Announcement) {
            key += 'a';
            continue;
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

std::string shape(const std::string &key) {
    std::string result;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] == 'F') {
            result += 'F';
            ++i; // whose triple does not matter
        } else {
            result += key[i] == 'a' ? 'a' : 'b';
        }
    }
    return result;
}

const std::set<std::string> &possible_shapes(Failure failure) {
    static std::mutex guard;
    static std::map<std::pair<int, int>, std::set<std::string>> known;
    const std::lock_guard<std::mutex> hold(guard);
    auto &entry = known[{failure.kind, failure.row}];
    if (entry.empty()) {
        for (const auto &key : possible_outcomes(failure)) {
            entry.insert(shape(key));
        }
    }
    return entry;
}

std::vector<Event> read_trace(const std::string &trace) {
    std::vector<Event> events;
    std::size_t at = 0;
    while (at < trace.size()) {
        const std::size_t end = trace.find('\n', at);
        if (end == std::string::npos) {
            break; // a line cut short by the end of the process
        }
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        if (line.size() < 2 || line[1] < '0' || line[1] > '9') {
            continue;
        }
        Event event{line[0], line[1] - '0', -1};
        if (line.size() > 3 && line[2] == ' ') {
            event.detail = static_cast<int>(std::strtol(line.c_str() + 3, nullptr, 10));
        }
        events.push_back(event);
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

std::string lock_order(const std::vector<Event> &events, std::string &why) {
    std::string order;
    int held = 0;
    for (const Event &e : events) {
        const char who = static_cast<char>('0' + e.who);
        if (e.what == 'L' && held == 0) {
            held = e.who;
            order += who;
        } else if (e.what == 'U' && held == e.who) {
            held = 0;
        } else if (e.what == 'L' || e.what == 'U') {
            why = "overlapping holds of the mutex";
            return "";
        }
    }
    if (held != 0) {
        why = "a hold that never ended";
        return "";
    }
    return order;
}

std::string written_after_end(const std::string &trace) {
    std::string late;
    bool ended = false;
    for (const Event &e : read_trace(trace)) {
        ended = ended || e.what == 'E';
        if (ended && e.what == 'P') {
            late += static_cast<char>('0' + e.who);
        }
    }
    return late;
}

} // namespace trio
