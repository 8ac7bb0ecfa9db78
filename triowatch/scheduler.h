// SPDX-License-Identifier: MIT
// The scheduler: follows the threads of one run from the tracer's lines, and,
// when every thread is held, picks the one that moves next: by a seed, by a
// written schedule, towards one outcome of the model, or by the learner.
#pragma once

#include "events.h"
#include "footprint.h"
#include "objects.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace trio {

// Moves are written one character each, 'm' for main and '1' to '9' for the
// other threads by creation order, and threads past the ninth by their
// number in parentheses: "(10)".
std::string move_name(int who);

// The move at moves[at], stepping past it; -1 for none, at then past what
// could not be read.
int move_who(const std::string &moves, std::size_t &at);

// Whether text is a list of moves, blanks between them allowed.
bool are_moves(const std::string &text);

// A thread that could not move when nothing else could, and what it waited for.
struct Wait {
    int who;
    bool join;  // waits to join target, else at object target
    int target; // the row joined, or the object's number
    int holder; // for a lock: who holds it alone, -1 for none
    bool holder_ended;
    char at = events::kLock; // the move it waits to make (events.h)
    std::string object{};    // the object's name: "lock", "sem 2"
    std::string why{};       // for what is no lock: why it cannot move
    bool signalled = false;  // woken on its condition, it waits for the lock
    std::string how{};       // at a semaphore or a barrier: "on sem 1, whose count is 0"
};

// Why the scheduler ended a run before the program did.
struct Halt {
    // Asleep: every thread that could move would only make a schedule of a
    // class already explored. Livelock: every thread that could move only
    // spins, reading again what nothing changes, the others waiting; or
    // the threads that could move would only try again what none is left
    // to give back.
    enum Kind { None, Deadlock, BadMove, Quit, Damaged, Asleep, Livelock } kind = None;
    std::vector<Wait> waits;  // for a deadlock or a livelock
    std::string why;          // for a bad move or a damaged trace, in plain words
    std::size_t written = 0;  // for a bad move: the schedule's moves
    std::size_t followed = 0; // and how many of them this build made
};

// A learner's schedule this build could not follow, and why it likely came
// from another build: the compiler's options change the moves a thread has.
std::string unfollowed(const Halt &halt);

// What a thread is held before, or waits at, and why it cannot move, if it
// cannot.
struct Held {
    int who;
    events::Line next;
    bool can_move;
    std::string why;
};

// A point where the scheduler chose: who could move, who moved, and who
// had moved before. Choosing another while that one could go on is a
// preemption, unless it only spins on a busy trylock.
struct Choice {
    std::vector<int> ready;
    int chosen;
    int last;
    std::vector<int> spinning{}; // of ready, those that wait for another: a busy try, a spin
    static bool among(const std::vector<int> &threads, int who) {
        return std::find(threads.begin(), threads.end(), who) != threads.end();
    }
    bool preempts() const { return chosen != last && among(ready, last) && !among(spinning, last); }
};

struct Plan {
    enum Kind { Free, Seeded, Written, Aimed, Asked } kind = Free;
    std::uint64_t seed = 0;
    std::string moves;             // Written: the moves, blanks ignored
    std::string witness;           // Aimed: the model's interleaving, as in witnesses()
    std::vector<std::string> aims; // Seeded: interleavings half the seeds lean towards
    // Asked: the learner picks from the threads held, having seen the moves
    // made so far; -1 to quit.
    std::function<int(const std::vector<Held> &, const std::vector<events::Line> &)> ask;
    // Written: past the moves, these threads are not moved by default while
    // their next moves, as they touch, depend on none made since.
    std::vector<Move> asleep{};
};

class Scheduler {
  public:
    explicit Scheduler(Plan plan);

    // Each line of the tracer's as it comes; returns the thread to let go,
    // kNone, kStop to end the run, or kQuit to end a held run that shows
    // what it printed.
    static constexpr int kNone = -1;
    static constexpr int kStop = -2;
    static constexpr int kQuit = -3;
    int on_line(const std::string &line);

    bool holds() const { return plan_.kind != Plan::Free; }
    const Halt &halt() const { return halt_; }
    const std::vector<Choice> &choices() const { return choices_; }

  private:
    struct Thread {
        bool created = false;
        bool alive = false;
        bool started = false;
        bool waiting = false;  // next holds a move not yet made
        bool spinning = false; // waits for another: a busy try, a spin, a read again
        events::Line next;
        std::uint64_t due = 0; // a seeded run's time for its next move
        int stores = 0;
        bool signalled = false;     // woken on the condition it sleeps on
        bool timed = false;         // its sleep on a condition may end unsignalled
        int generation = 0;         // the barrier's crossing it came to
        int taken = 0;              // semaphore counts it took and has not posted
        std::uint64_t moved_at = 0; // the choice that last let it go
        int tried = 0;              // the object its last try found busy, retried since
    };
    // A synchronisation object's state, by its number.
    struct Sync {
        int holder = 0; // who + 1 holding it alone
        int depth = 0;  // a recursive mutex's holds
        std::vector<int> readers;
        long long count = 0;       // a semaphore's count, a barrier's parties
        int arrived = 0;           // at a barrier, this crossing
        int generation = 0;        // a barrier's crossings
        std::vector<int> sleepers; // on a condition, in the order they slept
    };
    Sync &sync(int number);
    const Sync &sync(int number) const;
    bool free_of_others(int number, int who, bool shared) const;
    bool holds_a_lock(int who) const;
    bool retries_busy(int who) const;
    std::string why_not(int who) const;
    std::string waits_how(int who) const;
    bool may_time_out(int who) const;
    // Threads are known by number, as many as the program makes.
    Thread &thread(int who);
    const Thread &thread(int who) const;

    void take_done(const events::Line &line);
    void take_sync(const events::Line &line);
    void let_retry(int object);
    std::string damage(const events::Line &line) const;
    int stop_for_damage(std::string why);
    bool can_move(int who) const;
    std::vector<Held> held() const;
    int choose();
    int seeded(const std::vector<int> &ready);
    int written(const std::vector<int> &ready);
    int aimed(const std::vector<int> &ready);
    int by_default(const std::vector<int> &ready) const;
    bool deadlocked() const;
    Wait wait_of(const Held &h) const;
    int stop_for_deadlock();
    bool livelocked(const std::vector<int> &ready) const;
    int stop_for_livelock();
    std::uint64_t random();

    Plan plan_;
    std::vector<Thread> threads_;
    std::vector<Sync> syncs_; // by number
    Objects objects_;
    int last_ = 0;
    std::size_t written_at_ = 0;
    std::size_t moves_read_ = 0; // of the written moves
    std::size_t witness_at_ = 0;
    std::uint64_t state_;
    Halt halt_;
    std::vector<events::Line> done_; // for the learner
    std::vector<Choice> choices_;
    Footprint moving_;    // what the move being made touched so far
    Variables variables_; // and how it names them
    bool sleeps_ = false; // the written moves are made: the asleep may sleep
    Spins spins_;
    std::uint64_t idle_ = 0;  // moves in a row that only spun
    std::uint64_t clock_ = 0; // a seeded run's time, counted in moves
    bool racing_ = false;     // a worker stored to the record without the lock
    // Then, for half the seeds, each move goes to any thread, main first,
    // but for one preemption: the worker that stored first is held after
    // that store until no other thread can move.
    bool overlapping_ = false;
    int victim_ = 0;
    int stdout_holder_ = 0; // who + 1 holding stdout's lock by its own flockfile
    int ended_ = -1;        // the thread that ended last
    bool may_ask_ = false;  // a '?' may come now: after a pending line or an end
    bool moved_ = false;    // a move has been made: the watching has had its say
};

// The threads that can move now, named for a message: "m and 1".
std::string names_of(const std::vector<Held> &held);

// Why who has no move to make at all: "worker 4 does not exist yet".
std::string why_absent(int who, const std::vector<events::Line> &done);

} // namespace trio
