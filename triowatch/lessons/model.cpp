// SPDX-License-Identifier: MIT
#include "model.h"

#include <array>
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

// How many workers print right after their update: a witness with the most
// of them also fits a copy that prints inside the lock, where it can.
int prints_at_once(const std::string &events) {
    int count = 0;
    for (std::size_t i = 0; i + 3 < events.size(); i += 2) {
        count += events[i] == 'L' && events[i + 2] == 'P' && events[i + 1] == events[i + 3] ? 1 : 0;
    }
    return count;
}

struct Explorer {
    int fail_step;
    bool locked_write;
    std::map<std::string, std::string> seen; // outcome and its witness

    // Recursive by design: a run has eleven steps, so the depth is bounded.
    void explore(const State &s) { // NOLINT(misc-no-recursion)
        if (s.step == End) {
            const auto [at, added] = seen.emplace(s.out, s.events);
            if (!added && prints_at_once(s.events) > prints_at_once(at->second)) {
                at->second = s.events;
            }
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

} // namespace trio
