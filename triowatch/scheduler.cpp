// SPDX-License-Identifier: MIT
#include "scheduler.h"
#include "words.h"

#include "language.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace trio {

namespace ev = events;

std::string move_name(int who) {
    if (who == 0) {
        return "m";
    }
    return who <= 9 ? std::to_string(who) : std::string("(").append(std::to_string(who)) + ")";
}

int move_who(const std::string &moves, std::size_t &at) {
    const char c = moves[at++];
    if (c == 'm') {
        return 0;
    }
    if (c >= '1' && c <= '9') {
        return c - '0';
    }
    const std::size_t end = moves.find(')', at);
    if (c != '(' || end == std::string::npos || end == at || end - at > 4 ||
        moves.find_first_not_of("0123456789", at) != end || moves[at] == '0') {
        return -1;
    }
    const int who = std::stoi(moves.substr(at, end - at));
    at = end + 1;
    return who >= 10 && who < ev::kMaxThreads ? who : -1;
}

bool are_moves(const std::string &text) {
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            ++at;
        } else if (move_who(text, at) < 0) {
            return false;
        }
    }
    return true;
}

std::string why_absent(int who, const std::vector<events::Line> &done) {
    const bool created = who == 0 || std::any_of(done.begin(), done.end(), [who](const auto &l) {
                             return l.kind == ev::kCreate && l.arg == who;
                         });
    return filled(created ? _("%1$s has ended") : _("%1$s does not exist yet"),
                  {worker_name(who, Named::in_sentence)});
}

std::string names_of(const std::vector<Held> &held) {
    std::vector<std::string> names;
    for (const Held &h : held) {
        if (h.can_move) {
            names.push_back(move_name(h.who));
        }
    }
    return listed(names);
}

Scheduler::Scheduler(Plan plan) : plan_(std::move(plan)), threads_(4), state_(plan_.seed) {
    threads_[0].created = threads_[0].alive = true;
    threads_[0].started = true;
    if (plan_.kind == Plan::Seeded && !plan_.aims.empty() && random() % 2 == 0) {
        plan_.witness = plan_.aims[static_cast<std::size_t>(random() % plan_.aims.size())];
    }
}

Scheduler::Thread &Scheduler::thread(int who) {
    const auto at = static_cast<std::size_t>(std::clamp(who, 0, ev::kMaxThreads - 1));
    if (at >= threads_.size()) {
        threads_.resize(at + 1);
    }
    return threads_[at];
}

const Scheduler::Thread &Scheduler::thread(int who) const {
    static const Thread none{};
    const auto at = static_cast<std::size_t>(std::max(who, 0));
    return at < threads_.size() ? threads_[at] : none;
}

Scheduler::Sync &Scheduler::sync(int number) {
    const auto at = static_cast<std::size_t>(std::clamp(number, 0, 100000));
    if (at >= syncs_.size()) {
        syncs_.resize(at + 1);
    }
    return syncs_[at];
}

const Scheduler::Sync &Scheduler::sync(int number) const {
    static const Sync none{};
    const auto at = static_cast<std::size_t>(std::max(number, 0));
    return at < syncs_.size() ? syncs_[at] : none;
}

// Whether who may take lock number now: to read, when no thread holds it
// alone; alone, when no other thread holds it at all. A recursive mutex is
// taken again by its holder, and an error-checking one refuses it at once.
bool Scheduler::free_of_others(int number, int who, bool shared) const {
    if (number == 0) {
        return true; // past the objects the tracer numbers
    }
    const Sync &o = sync(number);
    if (o.holder == who + 1) {
        const int kind = objects_.kind(number);
        return !shared && (kind == ev::kRecursiveMutex || kind == ev::kCheckedMutex);
    }
    return o.holder == 0 && (shared || o.readers.empty());
}

bool Scheduler::holds_a_lock(int who) const {
    return thread(who).taken > 0 || std::any_of(syncs_.begin(), syncs_.end(), [who](const Sync &o) {
               return o.holder == who + 1 ||
                      std::find(o.readers.begin(), o.readers.end(), who) != o.readers.end();
           });
}

// Whether who is held at a try again, at the object its last try found
// busy, with nothing done since that another thread could see: until the
// object is given back, the try would only find it busy again.
bool Scheduler::retries_busy(int who) const {
    const Thread &t = thread(who);
    const char kind = t.next.kind;
    return t.waiting && t.tried > 0 && t.tried == t.next.arg &&
           (kind == ev::kTrylock || kind == ev::kTryShare || kind == ev::kTryWait);
}

// A sleeper whose time may run out: when no other thread can move, time
// is all that is left to end its sleep.
bool Scheduler::may_time_out(int who) const {
    const Thread &t = thread(who);
    return t.alive && t.waiting && t.next.kind == ev::kWoken && t.timed && !t.signalled &&
           free_of_others(static_cast<int>(t.next.value), who, false);
}

// Why who cannot make the move it waits at, or has no move left.
std::string Scheduler::why_not(int who) const {
    const Thread &t = thread(who);
    if (!t.alive) {
        return filled(t.started || who == 0 ? _("%1$s has ended") : _("%1$s does not exist yet"),
                      {worker_name(who, Named::in_sentence)});
    }
    const ev::Line &next = t.next;
    const auto holders = [&](int number) {
        const Sync &o = sync(number);
        if (o.holder == who + 1) {
            return filled(_("the %1$s that it already holds"), {objects_.name(number)});
        }
        if (o.holder > 0) {
            return filled(_("the %1$s that %2$s holds"),
                          {objects_.name(number), worker_name(o.holder - 1, Named::in_sentence)});
        }
        std::vector<std::string> readers(o.readers.size());
        std::transform(o.readers.begin(), o.readers.end(), readers.begin(),
                       [](int reader) { return worker_name(reader, Named::in_sentence); });
        return filled(ngettext("the %1$s that %2$s holds to read",
                               "the %1$s that %2$s hold to read", readers.size()),
                      {objects_.name(number), listed(readers)});
    };
    const std::string object = objects_.name(next.arg);
    const std::string name = worker_name(who, Named::in_sentence);
    switch (next.kind) {
    case ev::kLock:
    case ev::kShare:
        return filled(_("%1$s waits for %2$s"), {name, holders(next.arg)});
    case ev::kWoken: {
        const int lock = static_cast<int>(next.value);
        if (!t.signalled) {
            return filled(_("%1$s sleeps on %2$s until it is signalled"), {name, object});
        }
        return filled(_("%1$s was woken on %2$s and waits for %3$s"),
                      {name, object, holders(lock)});
    }
    case ev::kWait:
    case ev::kPass:
        return filled(_("%1$s waits %2$s"), {name, waits_how(who)});
    case ev::kTrylock:
    case ev::kTryShare:
        return filled(_("%1$s keeps trying %2$s"), {name, holders(next.arg)});
    case ev::kTryWait:
        return filled(_("%1$s keeps trying to wait %2$s"), {name, waits_how(who)});
    case ev::kPrint:
        return filled(_("%1$s waits to print: %2$s holds stdout's lock"),
                      {name, worker_name(stdout_holder_ - 1, Named::in_sentence)});
    default:
        return filled(_("%1$s waits for worker %2$s to end"), {name, std::to_string(next.arg)});
    }
}

// What who waits for at a semaphore or a barrier, as in "waits on sem 1,
// whose count is 0": said of several waiters too.
std::string Scheduler::waits_how(int who) const {
    const ev::Line &next = thread(who).next;
    const Sync &o = sync(next.arg);
    const std::string object = objects_.name(next.arg);
    if (next.kind == ev::kWait || next.kind == ev::kTryWait) {
        return filled(_("on %1$s, whose count is %2$s"), {object, std::to_string(o.count)});
    }
    if (next.kind == ev::kPass) {
        return filled(_("at %1$s for %2$s more, %3$s of %4$s there"),
                      {object, std::to_string(std::max(o.count - o.arrived, 0LL)),
                       std::to_string(o.arrived), std::to_string(o.count)});
    }
    return "";
}

int Scheduler::on_line(const std::string &line) {
    if (halt_.kind == Halt::Damaged) {
        return kNone;
    }
    if (line.size() == 1 && line[0] == ev::kAsk) {
        if (!may_ask_) {
            return stop_for_damage(_("a question from no thread that could ask one"));
        }
        may_ask_ = false;
        return choose();
    }
    ev::Line parsed;
    if (!ev::parse(line.data(), line.size(), parsed)) {
        return stop_for_damage(
            filled(_("a line that is not the tracer's: \"%1$s\""), {line.substr(0, 40)}));
    }
    if (const std::string why = damage(parsed); !why.empty()) {
        return stop_for_damage(why);
    }
    may_ask_ = parsed.pending || parsed.kind == ev::kEnd;
    moved_ = moved_ || (!parsed.pending && ev::is_move(parsed.kind));
    if (parsed.pending) {
        Thread &t = thread(parsed.who);
        if (plan_.kind == Plan::Seeded && plan_.witness.empty()) {
            // A thread that spins waits for another: every other is due first.
            t.due = clock_ + (t.spinning          ? 1ULL << 10
                              : random() % 3 == 0 ? 0
                                                  : 1ULL << (random() % 10));
        }
        t.next = parsed;
        t.waiting = true;
        t.alive = t.alive || parsed.kind == ev::kStart;
    } else {
        take_done(parsed);
    }
    // A free run has no asks: a deadlock shows when every thread waits.
    if (!holds() && deadlocked()) {
        return stop_for_deadlock();
    }
    return kNone;
}

void Scheduler::take_done(const ev::Line &line) {
    if (plan_.kind == Plan::Asked) {
        done_.push_back(line);
    }
    Thread &t = thread(line.who);
    t.waiting = false;
    const char as = spins_.take(line.kind, line.who, line.arg, line.value);
    const int named = variables_.name(line.kind, line.arg, line.value);
    if (!plan_.asleep.empty()) {
        const Sync &lock = std::as_const(*this).sync(line.arg);
        touch(moving_, as, t.next.kind, line.who, named, line.value,
              held_through(line.kind, lock.holder == line.who + 1, lock.depth), line.size);
    }
    if (line.kind == ev::kLoad) {
        t.spinning = as == 0 && spins_.waits(line.who);
    } else if (line.kind != ev::kSet && line.kind != ev::kVariable) {
        // A store that changes nothing, as a busy test-and-set's, leaves a
        // spin a spin.
        t.spinning = line.kind == ev::kBusy || line.kind == ev::kAlive || line.kind == ev::kSpin ||
                     (t.spinning && (line.kind == ev::kGoOn || line.kind == ev::kSleep));
    }
    if (line.kind == ev::kBusy) {
        t.tried = line.arg;
    } else if (line.kind == ev::kSet || line.kind == ev::kStore ||
               (ev::is_move(line.kind) && line.kind != ev::kGoOn && line.kind != ev::kSpin)) {
        t.tried = 0;
    }
    if (ev::is_move(line.kind)) {
        idle_ = t.spinning ? idle_ + 1 : 0;
    }
    objects_.see(line.kind, line.arg, line.value);
    switch (line.kind) {
    case ev::kStart:
        t.alive = t.started = true;
        break;
    case ev::kCreate:
        thread(line.arg).alive = line.arg > 0;
        thread(line.arg).created = line.arg > 0;
        break;
    case ev::kEnd:
        t.alive = false;
        ended_ = line.who;
        break;
    case ev::kExit:
        for (Thread &each : threads_) {
            each.alive = false;
        }
        break;
    case ev::kStreamHeld:
        if (line.arg != 0 || stdout_holder_ == line.who + 1) {
            stdout_holder_ = line.arg != 0 ? line.who + 1 : 0;
        }
        break;
    case ev::kSet:
        if (as == ev::kSet) {
            // Who spun on it may now read something new, the storer too.
            for (int who = 0; who < static_cast<int>(threads_.size()); ++who) {
                if (spins_.stale(who) || who == line.who) {
                    thread(who).spinning = false;
                }
            }
        }
        break;
    case ev::kStore:
        ++t.stores;
        // The model's interleavings are orders of holds of the lock: a store
        // made without it has none to follow, so the run draws delays instead.
        if (plan_.kind == Plan::Seeded && line.who > 0 && !holds_a_lock(line.who) && !racing_) {
            plan_.witness.clear();
            racing_ = true;
            overlapping_ = random() % 2 == 0;
            victim_ = line.who;
        }
        break;
    default:
        take_sync(line);
        break;
    }
    if (witness_at_ + 1 < plan_.witness.size()) {
        const char event = plan_.witness[witness_at_];
        const int digit = plan_.witness[witness_at_ + 1] - '0';
        const bool matched =
            (event == 'C' && line.kind == ev::kCreate && line.who == 0 && line.arg == digit) ||
            (event == 'A' && line.kind == ev::kPrint && line.who == 0) ||
            (event == 'L' && line.kind == ev::kUnlock && line.who == digit) ||
            (event == 'P' && line.kind == ev::kPrint && line.who == digit);
        witness_at_ += matched ? 2 : 0;
    }
}

// Those whose tries found object busy may take it now: they no longer spin,
// and a seeded run lets them go as soon as any other.
void Scheduler::let_retry(int object) {
    for (Thread &each : threads_) {
        if (each.tried == object && object > 0) {
            each.spinning = false;
            each.due = std::min(each.due, clock_);
        }
    }
}

// What a move did to the object it acted on, by the object's own rules.
void Scheduler::take_sync(const ev::Line &line) {
    // The lock a sleep releases is made first: making it later could move
    // the object o refers to.
    if (line.kind == ev::kSleepOn || line.kind == ev::kTimedSleepOn || line.kind == ev::kWoken ||
        line.kind == ev::kTimedOut) {
        (void)sync(static_cast<int>(line.value));
    }
    Thread &t = thread(line.who);
    Sync &o = sync(line.arg);
    const auto release = [&](Sync &lock) {
        if (lock.holder == line.who + 1) {
            lock.depth = std::max(lock.depth - 1, 0);
            lock.holder = lock.depth == 0 ? 0 : lock.holder;
        } else if (const auto r = std::find(lock.readers.begin(), lock.readers.end(), line.who);
                   r != lock.readers.end()) {
            lock.readers.erase(r);
        }
    };
    switch (line.kind) {
    case ev::kLock:
    case ev::kTrylock:
        if (line.arg > 0) {
            o.depth = o.holder == line.who + 1 ? o.depth + 1 : 1;
            o.holder = line.who + 1;
        }
        break;
    case ev::kShare:
        o.readers.push_back(line.who);
        break;
    case ev::kUnlock:
        release(o);
        let_retry(line.arg);
        break;
    case ev::kCount:
        o.count = line.value;
        break;
    case ev::kWait:
        --o.count;
        ++t.taken;
        break;
    case ev::kPost:
        ++o.count;
        t.taken = std::max(t.taken - 1, 0);
        let_retry(line.arg);
        break;
    case ev::kSleepOn:
    case ev::kTimedSleepOn: {
        Sync &lock = sync(static_cast<int>(line.value));
        lock.depth = 1;
        release(lock);
        o.sleepers.push_back(line.who);
        t.signalled = false;
        t.timed = line.kind == ev::kTimedSleepOn;
        break;
    }
    case ev::kWoken:
    case ev::kTimedOut: {
        Sync &lock = sync(static_cast<int>(line.value));
        lock.holder = line.who + 1;
        lock.depth = 1;
        o.sleepers.erase(std::remove(o.sleepers.begin(), o.sleepers.end(), line.who),
                         o.sleepers.end());
        t.signalled = false;
        break;
    }
    case ev::kSignal:
    case ev::kBroadcast:
        for (std::size_t i = 0; i < o.sleepers.size() && (i == 0 || line.kind == ev::kBroadcast);
             ++i) {
            thread(o.sleepers[i]).signalled = true;
        }
        o.sleepers.erase(
            o.sleepers.begin(),
            o.sleepers.begin() +
                static_cast<std::ptrdiff_t>(line.kind == ev::kBroadcast
                                                ? o.sleepers.size()
                                                : std::min<std::size_t>(o.sleepers.size(), 1)));
        break;
    case ev::kArrive:
        t.generation = o.generation;
        if (++o.arrived >= o.count) {
            ++o.generation;
            o.arrived = 0;
        }
        break;
    default:
        break;
    }
}

// What no thread of the program could have sent: a line of a thread never
// created, or ended; the watching's news after the first move; and, when
// one thread moves at a time, a move by another than the one let go, or
// another move than the one it was let go to make.
std::string Scheduler::damage(const ev::Line &line) const {
    const Thread &t = thread(line.who);
    const bool status = line.kind == ev::kNoWatch || line.kind == ev::kSilent ||
                        line.kind == ev::kPagesFailed || line.kind == ev::kWatchedBy ||
                        line.kind == ev::kUnmapped || line.kind == ev::kProbeTime;
    // Main's, before its first move; a worker's refusal of watchpoints, as
    // it starts.
    if (status) {
        const bool in_time = line.who == 0 ? !moved_ || line.kind == ev::kProbeTime
                                           : t.created && !t.started && line.kind == ev::kNoWatch;
        return in_time && !line.pending ? "" : _("news of the watching from a running program");
    }
    if (!t.created || (t.started && !t.alive && line.who != 0)) {
        return filled(t.created ? _("a line of worker %1$s, which has ended")
                                : _("a line of worker %1$s, which was never created"),
                      {std::to_string(line.who)});
    }
    if (!holds() || (line.pending && line.kind == ev::kStart)) {
        return "";
    }
    if (line.who != last_) {
        return filled(_("a move of %1$s's while another thread moved"),
                      {worker_name(line.who, Named::in_sentence)});
    }
    if (!line.pending && ev::is_move(line.kind) && t.waiting && !ev::made(t.next.kind, line.kind)) {
        return _("a move that the thread was not let go to make");
    }
    return "";
}

int Scheduler::stop_for_damage(std::string why) {
    halt_.kind = Halt::Damaged;
    halt_.why = std::move(why);
    return holds() ? kQuit : kStop;
}

bool Scheduler::can_move(int who) const {
    const Thread &t = thread(who);
    if (!t.alive || !t.waiting) {
        return false;
    }
    const ev::Line &next = t.next;
    switch (next.kind) {
    case ev::kLock:
        return free_of_others(next.arg, who, false);
    case ev::kTrylock:
    case ev::kTryShare:
        return !retries_busy(who) || free_of_others(next.arg, who, next.kind == ev::kTryShare);
    case ev::kTryWait:
        return !retries_busy(who) || sync(next.arg).count > 0;
    case ev::kPrint:
        return stdout_holder_ == 0 || stdout_holder_ == who + 1;
    case ev::kShare:
        return free_of_others(next.arg, who, true);
    case ev::kWait:
        return next.arg == 0 || sync(next.arg).count > 0;
    case ev::kWoken:
        return t.signalled && free_of_others(static_cast<int>(next.value), who, false);
    case ev::kPass:
        return next.arg == 0 || sync(next.arg).generation > t.generation;
    case ev::kJoin:
        return next.arg == 0 || !thread(next.arg).alive;
    default:
        return true;
    }
}

std::vector<Held> Scheduler::held() const {
    std::vector<Held> all;
    for (int who = 0; who < static_cast<int>(threads_.size()); ++who) {
        const Thread &t = threads_[static_cast<std::size_t>(who)];
        if (t.alive && t.waiting) {
            const bool can = can_move(who);
            all.push_back({who, t.next, can, can ? "" : why_not(who)});
        }
    }
    return all;
}

bool Scheduler::deadlocked() const {
    bool any = false;
    for (int who = 0; who < static_cast<int>(threads_.size()); ++who) {
        const Thread &t = threads_[static_cast<std::size_t>(who)];
        if (t.alive && (!t.waiting || can_move(who) || may_time_out(who))) {
            return false;
        }
        any = any || t.alive;
    }
    return any;
}

Wait Scheduler::wait_of(const Held &h) const {
    const bool lock = h.next.kind == ev::kLock || h.next.kind == ev::kShare;
    const int holder = lock ? sync(h.next.arg).holder - 1 : -1;
    return {h.who,
            h.next.kind == ev::kJoin,
            h.next.arg,
            holder,
            holder >= 0 && !thread(holder).alive,
            h.next.kind,
            objects_.name(h.next.arg),
            h.why,
            thread(h.who).signalled,
            waits_how(h.who)};
}

int Scheduler::stop_for_deadlock() {
    halt_.kind = Halt::Deadlock;
    for (const Held &h : held()) {
        halt_.waits.push_back(wait_of(h));
        // Its thread goes on trying, for ever: it spins, it does not sleep.
        if (retries_busy(h.who)) {
            halt_.kind = Halt::Livelock;
        }
    }
    return holds() ? kQuit : kStop;
}

// Threads that read again, for the 256th move in a row, what no move has
// changed are taken for ones that spin for ever: a loop of the program's
// that ends by itself reads something new or moves otherwise long before.
// When every thread that can move spins so, no fair schedule lets any of
// them out.
constexpr std::uint64_t kLivelockMoves = 256;

bool Scheduler::livelocked(const std::vector<int> &ready) const {
    return idle_ >= kLivelockMoves && std::all_of(ready.begin(), ready.end(), [this](int who) {
               return thread(who).spinning && !spins_.spun_on(who).empty();
           });
}

int Scheduler::stop_for_livelock() {
    halt_.kind = Halt::Livelock;
    for (const Held &h : held()) {
        Wait w = wait_of(h);
        if (h.can_move) {
            const std::vector<int> variables = spins_.spun_on(h.who);
            std::vector<std::string> read(variables.size());
            std::transform(variables.begin(), variables.end(), read.begin(),
                           [this](int variable) { return objects_.variable(variable); });
            w.at = ev::kSpin;
            w.why = filled(_("%1$s spins reading %2$s, which no thread is left to change"),
                           {worker_name(h.who, Named::in_sentence), listed(read)});
        }
        halt_.waits.push_back(w);
    }
    return holds() ? kQuit : kStop;
}

int Scheduler::choose() {
    if (sleeps_) {
        wake(plan_.asleep, moving_);
    }
    moving_.clear();
    std::vector<int> ready;
    for (int who = 0; who < static_cast<int>(threads_.size()); ++who) {
        if (can_move(who)) {
            ready.push_back(who);
        }
    }
    if (ready.empty()) {
        for (int who = 0; who < static_cast<int>(threads_.size()); ++who) {
            if (may_time_out(who)) {
                ready.push_back(who);
            }
        }
    }
    if (ready.empty()) {
        // The last thread ended, main having left by pthread_exit: it is let
        // go itself, and the process ends with it.
        const bool none_alive =
            std::none_of(threads_.begin(), threads_.end(), [](const Thread &t) { return t.alive; });
        return none_alive && ended_ >= 0 ? ended_ : stop_for_deadlock();
    }
    // A thread that spins is let go again only once no other can move, as
    // a fair scheduler does: what it waits for is another's move.
    const bool chosen_by_default =
        plan_.kind == Plan::Seeded || plan_.kind == Plan::Aimed ||
        (plan_.kind == Plan::Written && written_at_ >= plan_.moves.size());
    if (chosen_by_default && livelocked(ready)) {
        return stop_for_livelock();
    }
    std::vector<int> fair;
    std::copy_if(ready.begin(), ready.end(), std::back_inserter(fair),
                 [this](int r) { return !thread(r).spinning; });
    const std::vector<int> &movable = fair.empty() ? ready : fair;
    int who = kNone;
    switch (plan_.kind) {
    case Plan::Seeded:
        who = seeded(movable);
        break;
    case Plan::Written:
        who = written(ready);
        break;
    case Plan::Aimed:
        who = aimed(movable);
        break;
    case Plan::Asked:
        who = plan_.ask(held(), done_);
        if (who < 0) {
            halt_.kind = Halt::Quit;
            who = kQuit; // what was printed so far is shown
        }
        break;
    case Plan::Free:
        who = by_default(ready);
        break;
    }
    if (who >= 0) {
        std::vector<int> spinning;
        std::copy_if(ready.begin(), ready.end(), std::back_inserter(spinning),
                     [this](int r) { return thread(r).spinning; });
        choices_.push_back({ready, who, last_, spinning});
        last_ = who;
        thread(who).moved_at = choices_.size();
        sleeps_ = plan_.kind == Plan::Written && written_at_ >= plan_.moves.size();
    }
    return who;
}

std::uint64_t Scheduler::random() {
    std::uint64_t x = (state_ += 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27U)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31U);
}

// Half the seeds lean towards one of the model's interleavings, drawn by
// the seed, so that the rarest outcomes come up as often as the common ones;
// one move in ten there goes to any thread that can move. The other half
// give each thread, at each point, a random delay in moves (none a third of
// the time, else a power of two up to 512) and move the thread due first:
// long stalls, such as a worker held between its unlock and its print while
// others go on, are what the rare orders need.
int Scheduler::seeded(const std::vector<int> &ready) {
    if (overlapping_) {
        // A spinner waits for another, maybe the one held: it does not count
        // as a thread that can move.
        std::vector<int> others;
        std::copy_if(ready.begin(), ready.end(), std::back_inserter(others), [this](int r) {
            return !thread(r).spinning && (r != victim_ || thread(victim_).stores == 0);
        });
        if (others.empty()) {
            std::copy_if(ready.begin(), ready.end(), std::back_inserter(others),
                         [this](int r) { return !thread(r).spinning; });
        }
        const std::vector<int> &from = others.empty() ? ready : others;
        return from.front() == 0 ? 0 : from[static_cast<std::size_t>(random() % from.size())];
    }
    if (!plan_.witness.empty()) {
        return random() % 10 == 0 ? ready[static_cast<std::size_t>(random() % ready.size())]
                                  : aimed(ready);
    }
    const int first = *std::min_element(
        ready.begin(), ready.end(), [this](int a, int b) { return thread(a).due < thread(b).due; });
    clock_ = std::max(clock_, thread(first).due);
    return first;
}

int Scheduler::written(const std::vector<int> &ready) {
    while (written_at_ < plan_.moves.size() && plan_.moves[written_at_] == ' ') {
        ++written_at_;
    }
    if (written_at_ == plan_.moves.size()) {
        std::vector<int> awake;
        std::copy_if(ready.begin(), ready.end(), std::back_inserter(awake), [this](int who) {
            return std::none_of(plan_.asleep.begin(), plan_.asleep.end(),
                                [who](const Move &s) { return s.who == who; });
        });
        // Those awake that only spin wait for one asleep: what it does next
        // was explored from where it fell asleep.
        const bool spin_only = std::all_of(awake.begin(), awake.end(),
                                           [this](int who) { return thread(who).spinning; });
        if (awake.empty() || (spin_only && awake.size() < ready.size())) {
            halt_.kind = Halt::Asleep;
            return kStop;
        }
        return by_default(awake);
    }
    const std::size_t from = written_at_;
    const int who = move_who(plan_.moves, written_at_);
    ++moves_read_;
    if (who >= 0 && can_move(who)) {
        return who;
    }
    halt_.kind = Halt::BadMove;
    halt_.why = filled(ready.size() == 1 ? _("move %1$s, '%2$s', cannot be made: %3$s; only %4$s "
                                             "could move")
                                         : _("move %1$s, '%2$s', cannot be made: %3$s; %4$s could "
                                             "move"),
                       {std::to_string(moves_read_), plan_.moves.substr(from, written_at_ - from),
                        why_not(who), names_of(held())});
    halt_.followed = moves_read_ - 1;
    for (std::size_t at = 0; at < plan_.moves.size();) {
        if (plan_.moves[at] == ' ') {
            ++at;
        } else if (move_who(plan_.moves, at) >= 0) {
            ++halt_.written;
        }
    }
    return kStop;
}

std::string unfollowed(const Halt &halt) {
    return halt.why + ". " +
           filled(ngettext("The schedule has %1$s move, and this build of the program made %2$s "
                           "of them: the schedule was likely made on another build (another "
                           "compiler, or other options), whose threads make other moves.",
                           "The schedule has %1$s moves, and this build of the program made %2$s "
                           "of them: the schedule was likely made on another build (another "
                           "compiler, or other options), whose threads make other moves.",
                           halt.written),
                  {std::to_string(halt.written), std::to_string(halt.followed)});
}

// A copy of the program may have no such move where the model has one (it
// printed inside the lock, say): an event of a thread that has ended is passed.
int Scheduler::aimed(const std::vector<int> &ready) {
    while (witness_at_ + 1 < plan_.witness.size()) {
        const char event = plan_.witness[witness_at_];
        const int who = event == 'C' || event == 'A' ? 0 : plan_.witness[witness_at_ + 1] - '0';
        const Thread &t = thread(who);
        if (t.started && !t.alive) {
            witness_at_ += 2;
            continue;
        }
        // A thread that spins waits for another: the one it waits for goes first.
        if (can_move(who) && !t.spinning) {
            return who;
        }
        break;
    }
    return by_default(ready);
}

// Each thread runs until it must wait: the one that moved last goes on while
// it can, else the first of main, 1, 2, 3 that can. A thread whose trylock
// found the lock busy would retry for ever: another goes first, the holder
// among them.
int Scheduler::by_default(const std::vector<int> &ready) const {
    const auto spinning = [this](int who) { return thread(who).spinning; };
    if (std::find(ready.begin(), ready.end(), last_) != ready.end() && !spinning(last_)) {
        return last_;
    }
    const auto other = std::find_if_not(ready.begin(), ready.end(), spinning);
    if (other != ready.end()) {
        return *other;
    }
    // All spin: each in turn, so that one whose loop ends does not wait on
    // another's for ever.
    return *std::min_element(ready.begin(), ready.end(), [this](int a, int b) {
        return thread(a).moved_at < thread(b).moved_at;
    });
}

} // namespace trio
