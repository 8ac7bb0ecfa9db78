// SPDX-License-Identifier: MIT
// A move's footprint, from the lines of its thread between two points.
#include "footprint.h"

#include "events.h"
#include "scheduler.h"

#include <algorithm>
#include <map>

namespace trio {

namespace ev = events;

namespace {

// Looks at the point a thread was held at, not at the line that came of it. A try that took may be
// reported as kShare or kWait, just as a blocking take is, so touch() needs this to tell them
// apart.
bool tried(char pending) {
    return pending == ev::kTrylock || pending == ev::kTryShare || pending == ev::kTryWait;
}

// Two touches of one object, by different threads.
bool conflict(const Touch &a, const Touch &b) {
    if (a.space == Touch::All || b.space == Touch::All) {
        return true;
    }
    if (a.space != b.space) {
        return false;
    }
    if (a.space == Touch::Variable) {
        // In 32 bits, as numbers are: no program's globals span 4 GiB.
        const auto from = static_cast<std::uint32_t>(b.number - a.number);
        const auto back = static_cast<std::uint32_t>(a.number - b.number);
        if (from >= std::max<std::uint32_t>(a.width, 1) &&
            back >= std::max<std::uint32_t>(b.width, 1)) {
            return false;
        }
    } else if (a.number != b.number) {
        return false;
    }
    switch (a.space) {
    case Touch::Field:
    case Touch::Variable:
        return a.way == Touch::Write || b.way == Touch::Write;
    case Touch::Sync: {
        const auto either = [&](Touch::Way x, Touch::Way y) {
            return (a.way == x && b.way == y) || (a.way == y && b.way == x);
        };
        return !(a.way == Touch::Busy && b.way == Touch::Busy) &&
               !(a.way == Touch::Release && b.way == Touch::Release) &&
               !either(Touch::Take, Touch::Release);
    }
    default:
        return true;
    }
}

// Follows who holds each mutex, and how many times: says whether line is
// held_through its lock.
bool hold(std::map<int, std::pair<int, int>> &holds, const ev::Line &line) {
    const bool lock = line.kind == ev::kLock || line.kind == ev::kTrylock ||
                      line.kind == ev::kUnlock || line.kind == ev::kRefused;
    if (!lock || line.arg <= 0) {
        return false;
    }
    auto &[holder, depth] = holds[line.arg];
    const bool mine = depth > 0 && holder == line.who;
    const bool held = held_through(line.kind, mine, depth);
    if (line.kind == ev::kLock || line.kind == ev::kTrylock) {
        depth = mine ? depth + 1 : 1;
        holder = line.who;
    } else if (line.kind == ev::kUnlock && mine) {
        --depth;
    }
    return held;
}

} // namespace

// Code may read a value twice before it takes it (a load, then a
// compare-and-exchange): the third read is a spin.
constexpr int kSpinReads = 3;

std::uint64_t Spins::sets(int variable) const {
    const auto at = sets_.find(variable);
    return at == sets_.end() ? 0 : at->second;
}

bool Spins::stale(int who) const {
    const auto at = reads_.find(who);
    return at != reads_.end() &&
           std::any_of(at->second.begin(), at->second.end(),
                       [this](const Read &r) { return r.sets != sets(r.variable); });
}

std::vector<int> Spins::spun_on(int who) const {
    std::vector<int> variables;
    if (const auto at = reads_.find(who); at != reads_.end()) {
        for (const Read &r : at->second) {
            if (r.sets == sets(r.variable)) {
                variables.push_back(r.variable);
            }
        }
    }
    return variables;
}

// Each variable on its own: whether a read spins depends only on its
// thread's own moves and on the stores to what it reads, as a move's
// footprint does, so that a class of schedules has one name.
bool Spins::read(int who, int variable, long long value) {
    std::vector<Read> &window = reads_[who];
    std::uint64_t order = 1;
    for (const Read &each : window) {
        order = std::max(order, each.order + 1);
    }
    const auto r = std::find_if(window.begin(), window.end(),
                                [variable](const Read &each) { return each.variable == variable; });
    if (r == window.end()) {
        window.push_back({variable, value, sets(variable), 1, order, 0});
        return false;
    }
    const bool again = r->value == value && r->sets == sets(variable);
    *r = {variable, value, sets(variable), again ? r->times + 1 : 1, order, r->order};
    return r->times >= kSpinReads;
}

bool Spins::waits(int who) const {
    const auto at = reads_.find(who);
    if (at == reads_.end() || at->second.empty()) {
        return false;
    }
    const std::vector<Read> &window = at->second;
    const Read &last =
        *std::max_element(window.begin(), window.end(),
                          [](const Read &a, const Read &b) { return a.order < b.order; });
    return std::none_of(window.begin(), window.end(), [&](const Read &r) {
        return r.order > last.before && r.order < last.order && r.sets != sets(r.variable);
    });
}

// An exchange that leaves the value as it was changes nothing.
bool Spins::store(int variable, long long value) {
    // The first store seen counts as a change even if it wrote what was there, since the value
    // before it is not known here. After that, try_emplace leaves the old value in place to be
    // compared.
    const auto [at, fresh] = values_.try_emplace(variable, value);
    if (!fresh && at->second == value) {
        return false;
    }
    at->second = value;
    ++sets_[variable];
    return true;
}

char Spins::take(char kind, int who, int variable, long long value) {
    if (kind == ev::kLoad) {
        return read(who, variable, value) ? char{0} : kind;
    }
    if (kind == ev::kSet && !store(variable, value)) {
        const auto at = reads_.find(who);
        const bool spins =
            at != reads_.end() &&
            std::any_of(at->second.begin(), at->second.end(), [this, variable](const Read &r) {
                return r.variable == variable && r.times >= kSpinReads && r.sets == sets(variable);
            });
        return spins ? char{0} : ev::kLoad;
    }
    // The thread did something else than look again: what it reads next
    // starts afresh. A busy try, a pause of its own or a spin of another
    // kind is looking again.
    if (kind == ev::kSet || (ev::is_move(kind) && kind != ev::kGoOn && kind != ev::kSpin &&
                             kind != ev::kBusy && kind != ev::kAlive && kind != ev::kSleep)) {
        reads_.erase(who);
    }
    return kind;
}

namespace {
constexpr int kHeap = 0x68656170; // where no program links a global but by chance
} // namespace

int Variables::name(char kind, int number, long long value) {
    if (kind == ev::kVariable) {
        linked_[number] = static_cast<int>(static_cast<std::uint32_t>(value));
    } else if (kind == ev::kInBlock) {
        // A block's number, and so its bytes', depends on the order threads
        // allocate in: every byte of the heap is one place here, which can
        // only make more moves depend on each other.
        linked_[number] = kHeap;
    } else if (kind == ev::kSet || kind == ev::kLoad) {
        if (const auto at = linked_.find(number); at != linked_.end()) {
            return at->second;
        }
    }
    return number;
}

bool held_through(char kind, bool holder, int depth) {
    switch (kind) {
    case ev::kLock:
    case ev::kTrylock:
    case ev::kRefused:
        return holder && depth > 0;
    case ev::kUnlock:
        return holder && depth > 1;
    default:
        return false;
    }
}

void touch(Footprint &footprint, char kind, char pending, int who, int arg, long long value,
           bool held, unsigned size) {
    if (held) {
        return;
    }
    const auto add = [&](Touch::Space space, Touch::Way way, int number) {
        footprint.push_back(
            {space, way, number, static_cast<std::uint16_t>(std::min(size, 0xffffU))});
    };
    const int lock = static_cast<int>(value);
    switch (kind) {
    case ev::kLock:
    case ev::kShare:
    case ev::kWait:
    case ev::kTrylock:
        add(Touch::Sync, kind == ev::kTrylock || tried(pending) ? Touch::Try : Touch::Take, arg);
        break;
    case ev::kBusy:
    case ev::kRefused:
        add(Touch::Sync, Touch::Busy, arg);
        break;
    case ev::kUnlock:
    case ev::kPost:
        add(Touch::Sync, Touch::Release, arg);
        break;
    case ev::kSleepOn:
    case ev::kTimedSleepOn:
        add(Touch::Sync, Touch::Other, arg);
        add(Touch::Sync, Touch::Release, lock);
        break;
    case ev::kWoken:
        // Woken by a signal, which came first: only the lock is taken.
        add(Touch::Sync, Touch::Take, lock);
        break;
    case ev::kTimedOut:
        add(Touch::Sync, Touch::Other, arg);
        add(Touch::Sync, Touch::Take, lock);
        break;
    case ev::kSignal:
    case ev::kBroadcast:
    case ev::kArrive:
    case ev::kPass:
        add(Touch::Sync, Touch::Other, arg);
        break;
    case ev::kPrint:
    case ev::kStreamHeld: // holding stdout holds others' prints back
        add(Touch::Out, Touch::Other, 0);
        break;
    case ev::kCreate:
    case ev::kJoin:
    case ev::kAlive:
        add(Touch::Thread, Touch::Other, arg);
        break;
    case ev::kStart:
    case ev::kEnd:
        add(Touch::Thread, Touch::Other, who);
        break;
    case ev::kExit:
        add(Touch::All, Touch::Other, 0);
        break;
    case ev::kStore:
    case ev::kRead:
        add(Touch::Field, kind == ev::kStore ? Touch::Write : Touch::Read, arg);
        break;
    case ev::kSet:
    case ev::kLoad:
        add(Touch::Variable, kind == ev::kSet ? Touch::Write : Touch::Read, arg);
        break;
    default:
        break; // a sleep, a spin, going on: nothing another thread sees
    }
}

// An empty footprint depends on nothing, not even on All, since there is no touch to compare.
// Threads are not compared here: two moves of one thread are ordered by the caller, as class_of
// does.
bool depend(const Footprint &a, const Footprint &b) {
    return std::any_of(a.begin(), a.end(), [&](const Touch &x) {
        return std::any_of(b.begin(), b.end(), [&](const Touch &y) { return conflict(x, y); });
    });
}

void wake(std::vector<Move> &asleep, const Footprint &made) {
    asleep.erase(std::remove_if(asleep.begin(), asleep.end(),
                                [&](const Move &m) { return depend(m.touches, made); }),
                 asleep.end());
}

Footprint anything() { return {{Touch::All, Touch::Other, 0}}; }

std::vector<Move> moves_of(const std::string &trace) {
    std::vector<Move> steps;
    std::map<int, char> pending;              // by thread: the point it was held at
    std::map<int, std::size_t> latest;        // by thread: its last move in steps
    std::map<int, std::pair<int, int>> holds; // by lock: its holder and how many holds
    Spins spins;
    Variables variables;
    std::size_t at = 0;
    while (at < trace.size()) {
        const std::size_t end = trace.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        ev::Line line;
        if (ev::parse(trace.data() + at, end - at, line)) {
            const char as =
                line.pending ? line.kind : spins.take(line.kind, line.who, line.arg, line.value);
            const int arg = variables.name(line.kind, line.arg, line.value);
            if (line.pending) {
                pending[line.who] = line.kind;
            } else if (ev::is_move(line.kind)) {
                latest[line.who] = steps.size();
                steps.push_back({line.who, {}});
                touch(steps.back().touches, line.kind, pending[line.who], line.who, arg, line.value,
                      hold(holds, line));
            } else if (const auto mover = latest.find(line.who); mover != latest.end()) {
                touch(steps[mover->second].touches, as, pending[line.who], line.who, arg,
                      line.value, false, line.size);
            }
        }
        at = end + 1;
    }
    return steps;
}

std::string class_of(const std::vector<Move> &steps) {
    // A move that touches nothing, going on or a spin, is its thread's own.
    std::vector<const Move *> moves;
    for (const Move &m : steps) {
        if (!m.touches.empty()) {
            moves.push_back(&m);
        }
    }
    const std::size_t n = moves.size();
    std::vector<std::vector<std::size_t>> after(n); // the moves each one holds back
    std::vector<std::size_t> waits(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            if (moves[i]->who == moves[j]->who || depend(moves[i]->touches, moves[j]->touches)) {
                // Edges run only from an earlier move to a later one, so there can be no cycle,
                // and each round below finds a move that waits for none.
                after[i].push_back(j);
                ++waits[j];
            }
        }
    }
    std::vector<bool> placed(n, false);
    std::string name;
    for (std::size_t count = 0; count < n; ++count) {
        std::size_t best = n;
        for (std::size_t i = 0; i < n; ++i) {
            // Among the free moves the lowest thread goes first. If thread 2 moves, then thread 1,
            // and the two are independent, the name puts 1 before 2, the same as for the run made
            // the other way round.
            if (!placed[i] && waits[i] == 0 && (best == n || moves[i]->who < moves[best]->who)) {
                best = i;
            }
        }
        placed[best] = true;
        for (const std::size_t j : after[best]) {
            --waits[j];
        }
        name += move_name(moves[best]->who);
    }
    return name;
}

} // namespace trio
