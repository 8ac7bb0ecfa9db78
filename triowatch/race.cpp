// SPDX-License-Identifier: MIT
// Vector clocks over the run's events, one per thread and one per object,
// checked at each access to a location against the last store and the reads
// since.
#include "race.h"
#include "language.h"
#include "lines.h"
#include "words.h"

#include "objects.h"

#include <algorithm>
#include <map>
#include <set>

namespace trio {
namespace {

using Clock = std::vector<unsigned>;

// Keeps the later time for each thread, so into ends up knowing all that either clock knew. Clocks
// grow as threads show up: {3} joined with {1, 2} gives {3, 2}.
void join(Clock &into, const Clock &from) {
    into.resize(std::max(into.size(), from.size()));
    for (std::size_t i = 0; i < from.size(); ++i) {
        into[i] = std::max(into[i], from[i]);
    }
}

// A clock too short for who has heard nothing of that thread and reads as 0, below the 1 at which
// own() starts each thread.
unsigned at(const Clock &c, int who) {
    const auto i = static_cast<std::size_t>(who);
    return i < c.size() ? c[i] : 0;
}

struct Access {
    int who = -1;
    unsigned epoch = 0; // the thread's own time at the access
    bool store = false;
    int field = 0;
    std::vector<std::string> held; // the locks it held, by name
    bool reading = false;          // one of them a rwlock held to read
    bool atomic = false;
    std::string where{};     // a variable's name; "" for a field of the record
    std::string place{};     // its source line, "counter.c:31", where known
    std::uint64_t begin = 0; // a variable's bytes it touched, in its space
    std::uint64_t end = 0;
};

bool overlap(const Access &a, const Access &b) { return a.begin < b.end && b.begin < a.end; }

std::string said(const Access &a) {
    std::string text =
        !a.where.empty()
            ? filled(a.store ? _("%1$s's store to %2$s") : _("%1$s's read of %2$s"),
                     {worker_name(a.who, Named::in_sentence), a.where})
            : filled(a.store ? _("%1$s's store to v%2$s") : _("%1$s's read of v%2$s"),
                     {worker_name(a.who, Named::in_sentence), std::to_string(a.field)});
    return a.place.empty() ? text : filled(_("%1$s at %2$s"), {text, a.place});
}

std::string hint(const Access &a, const Access &b) {
    if (a.held.empty() && b.held.empty()) {
        return _("neither held a lock there");
    }
    if (a.held.empty() || b.held.empty()) {
        return filled(_("%1$s held no lock there"),
                      {worker_name(a.held.empty() ? a.who : b.who, Named::in_sentence)});
    }
    return filled(a.reading && b.reading
                      ? _("%1$s held %2$s and %3$s held %4$s: readers share a rwlock without "
                          "ordering each other")
                      : _("%1$s held %2$s and %3$s held %4$s: a lock orders threads only when "
                          "they share it"),
                  {worker_name(a.who, Named::in_sentence), listed(a.held),
                   worker_name(b.who, Named::in_sentence), listed(b.held)});
}

struct Field {
    std::optional<Access> store;
    std::vector<Access> reads; // since that store
};

class Clocks {
  public:
    explicit Clocks(bool plain_variables) : plain_variables_(plain_variables) {}

    std::optional<Race> see(const Event &e) {
        objects_.see(e.what, e.detail, e.value);
        if (e.who < 0) {
            return std::nullopt;
        }
        Clock &mine = own(e.who);
        switch (e.what) {
        case events::kCreate:
            if (e.detail > 0) {
                join(own(e.detail), mine);
                tick(e.who);
            }
            break;
        case events::kJoin:
            if (e.detail > 0) {
                join(mine, own(e.detail));
            }
            break;
        case events::kLock:
        case events::kTrylock:
        case events::kShare:
        case events::kWoken:
        case events::kTimedOut:
            take(e);
            break;
        case events::kWait:
        case events::kPass:
            join(mine, objects_clock_[e.detail]);
            break;
        case events::kUnlock:
        case events::kSleepOn:
        case events::kTimedSleepOn:
            give(e);
            break;
        case events::kPost:
        case events::kArrive:
            join(objects_clock_[e.detail], mine);
            tick(e.who);
            break;
        case events::kSet:
        case events::kLoad:
            return variable(e);
        case events::kPrint:
            join(mine, out_);
            join(out_, mine);
            tick(e.who);
            break;
        case events::kStore:
        case events::kRead: {
            auto race = access(e, fields_[e.detail]);
            if (plain_variables_ && e.atomic) {
                order(e, record_clock_[e.detail]);
            }
            return race;
        }
        default:
            break;
        }
        return std::nullopt;
    }

  private:
    // The reference outlives later insertions, as std::map does not move its elements; see()
    // relies on this when it holds mine and calls own() for another thread.
    Clock &own(int who) {
        auto &c = threads_[who];
        if (at(c, who) == 0) {
            c.resize(std::max(c.size(), static_cast<std::size_t>(who) + 1));
            c[static_cast<std::size_t>(who)] = 1;
        }
        return c;
    }

    // Must follow the join that hands the clock over: ticking first would make later accesses look
    // already released.
    void tick(int who) { ++own(who)[static_cast<std::size_t>(who)]; }

    // Going to sleep releases a lock and waking takes it back; these events carry the lock in
    // value, the others in detail.
    static int lock_of(const Event &e) {
        return e.what == events::kWoken || e.what == events::kTimedOut ||
                       e.what == events::kSleepOn || e.what == events::kTimedSleepOn
                   ? static_cast<int>(e.value)
                   : e.detail;
    }

    // A reader joins only what writers released, so readers stay unordered among themselves.
    void take(const Event &e) {
        const int lock = lock_of(e);
        Clock &mine = own(e.who);
        join(mine, objects_clock_[lock]);
        const bool shared = e.what == events::kShare;
        if (!shared) {
            join(mine, readers_[lock]); // a writer comes after every reader
        }
        held_[e.who][lock] = shared;
    }

    // How the lock was held picks the clock to release into; a lock not known to be held counts as
    // held to write.
    void give(const Event &e) {
        const int lock = lock_of(e);
        auto &held = held_[e.who];
        const auto h = held.find(lock);
        const bool shared = h != held.end() && h->second;
        join(shared ? readers_[lock] : objects_clock_[lock], own(e.who));
        tick(e.who);
        if (h != held.end()) {
            held.erase(h);
        }
    }

    // Under a lesson's model the program's own variables are taken as
    // atomics, as a lock made of them needs: a read comes after every store
    // before it. Otherwise an access is atomic only where the tracer said.
    // Places are where accesses began: one of 8 bytes and one of 4 at its
    // second half are of two places, and race where their bytes meet.
    std::optional<Race> variable(const Event &e) {
        std::optional<Race> race;
        if (plain_variables_) {
            std::uint64_t space = 0;
            std::uint64_t begin = 0;
            std::vector<const Field *> beside;
            const std::uint64_t size = std::max(e.size, 1U);
            if (objects_.where(e.detail, space, begin)) {
                places_.emplace(std::pair{space, begin}, e.detail);
                widest_ = std::max(widest_, size);
                const std::uint64_t from = begin >= widest_ ? begin - widest_ + 1 : 0;
                for (auto p = places_.lower_bound({space, from});
                     p != places_.end() && p->first < std::pair{space, begin + size}; ++p) {
                    if (p->second != e.detail) {
                        beside.push_back(&variables_seen_[p->second]);
                    }
                }
            }
            race = access(e, variables_seen_[e.detail], beside, {begin, begin + size});
        }
        if (!plain_variables_ || e.atomic) {
            order(e, variables_[e.detail]);
        }
        return race;
    }

    // An atomic store releases what its thread did before it; a read of the
    // location acquires it.
    void order(const Event &e, Clock &location) {
        if (e.what == events::kSet || e.what == events::kStore) {
            join(location, own(e.who));
            tick(e.who);
        } else {
            join(own(e.who), location);
        }
    }

    std::optional<Race> access(const Event &e, Field &field,
                               const std::vector<const Field *> &beside = {},
                               std::pair<std::uint64_t, std::uint64_t> bytes = {}) {
        const bool store = e.what == events::kStore || e.what == events::kSet;
        Access a{e.who, at(own(e.who), e.who), store, e.detail, {}};
        a.begin = bytes.first;
        a.end = bytes.second;
        a.atomic = plain_variables_ && e.atomic;
        a.place = source_place(e.pc);
        if (e.what == events::kSet || e.what == events::kLoad) {
            a.where = objects_.variable(e.detail);
        }
        for (const auto &[lock, shared] : held_[e.who]) {
            a.held.push_back(shared ? filled(_("%1$s to read"), {objects_.name(lock)})
                                    : objects_.name(lock));
            a.reading = a.reading || shared;
        }
        const Clock &mine = own(e.who);
        const auto unordered = [&](const Access &b) {
            return b.who != a.who && at(mine, b.who) < b.epoch && !(a.atomic && b.atomic);
        };
        std::optional<Race> race;
        if (field.store && unordered(*field.store)) {
            race = Race{said(*field.store), said(a), hint(*field.store, a), a.where};
        }
        // Each said to touch the variable where their bytes meet.
        const auto met = [&a](Access b) {
            Access later = a;
            (b.begin > a.begin ? later.where : b.where) = (b.begin > a.begin ? b.where : a.where);
            return Race{said(b), said(later), hint(b, later), later.where};
        };
        for (const Field *other : beside) {
            if (!race && other->store && overlap(*other->store, a) && unordered(*other->store)) {
                race = met(*other->store);
            }
            for (const Access &r : other->reads) {
                if (!race && a.store && overlap(r, a) && unordered(r)) {
                    race = met(r);
                }
            }
        }
        if (a.store) {
            for (const Access &r : field.reads) {
                if (!race && unordered(r)) {
                    race = Race{said(r), said(a), hint(r, a), a.where};
                }
            }
            field.store = a;
            field.reads.clear();
        } else {
            field.reads.push_back(a);
        }
        return race;
    }

    bool plain_variables_ = false;
    Objects objects_;
    std::map<int, Clock> threads_;
    std::map<int, Clock> objects_clock_;
    std::map<int, Clock> readers_;            // what a rwlock's readers released
    std::map<int, std::map<int, bool>> held_; // by thread: lock, held to read
    std::map<int, Field> fields_;
    std::map<int, Field> variables_seen_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> places_; // by space and begin
    std::uint64_t widest_ = 1;          // the most bytes an access touched
    std::map<int, Clock> variables_;    // what atomic stores to each released
    std::map<int, Clock> record_clock_; // the same for the record's fields
    Clock out_;
};

} // namespace

std::optional<Race> first_race(const std::vector<Event> &events, bool plain_variables) {
    Clocks clocks(plain_variables);
    std::optional<Race> race;
    (void)std::find_if(events.begin(), events.end(),
                       [&](const Event &e) { return (race = clocks.see(e)).has_value(); });
    return race;
}

} // namespace trio
