// SPDX-License-Identifier: MIT
// What a move touches, from the tracer's lines: the object of its point and
// the accesses it made before its thread's next point; and whether two
// threads' moves depend on each other, that is, whether their order can
// change what the program does. Moves that do not are reordered freely.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trio {

struct Touch {
    enum Space : std::uint8_t { Sync, Field, Variable, Out, Thread, All } space;
    // For a lock or a semaphore: a blocking take, a try that took, a try
    // that found it busy, a release; Other for any other synchronisation.
    enum Way : std::uint8_t { Take, Try, Busy, Release, Other, Read, Write } way;
    int number; // the object's, the field's, the variable's, the thread's
    // A variable's bytes from number, where it is linked: two accesses
    // depend where their bytes meet, of one place or not.
    std::uint16_t width = 0;
};

using Footprint = std::vector<Touch>;

// Reads that only spin: a thread that reads a variable again, a third time
// since its last move of another kind, other reads between or not, and
// finds it unchanged, no store having changed it since. Such a read waits for another thread, and
// touches nothing: how many times it came changes nothing.
class Spins {
  public:
    // Each done line, in order; returns the kind it touches as: none (0)
    // for a read that spins or, after one, a store that changes nothing (a
    // busy test-and-set); a read for any other store that changes nothing.
    // A store that changes the value ends every spin on it, and its
    // storer's.
    char take(char kind, int who, int variable, long long value);
    // Whether a variable who read since its last other move has changed
    // since: it may read something new.
    bool stale(int who) const;
    // Whether who's last read, a spin, waits for another thread: no
    // variable it read since its read before of that one has changed since.
    // A spin over several variables, one changed, ends at its next read of
    // that one.
    bool waits(int who) const;
    // The variables who read since its last other move, unchanged since,
    // in the order it first read them.
    std::vector<int> spun_on(int who) const;

  private:
    bool read(int who, int variable, long long value);
    bool store(int variable, long long value);
    struct Read {
        int variable = 0;
        long long value = 0;
        std::uint64_t sets = 0; // the variable's changes when it was read
        int times = 0;          // since the thread's last other move
        // Where this read and the one before of the variable came among the
        // thread's reads.
        std::uint64_t order = 0;
        std::uint64_t before = 0;
    };
    std::uint64_t sets(int variable) const;
    std::map<int, std::vector<Read>> reads_; // by thread
    std::map<int, std::uint64_t> sets_;      // by variable: stores that changed it
    std::map<int, long long> values_;        // and what it holds
};

// The tracer numbers variables in the order a run first touches them, and
// another run's order may differ: a footprint names each by where it was
// linked instead, its low 32 bits, so that one run's moves can be compared
// with another's.
class Variables {
  public:
    // Each done line, in order; returns the number its footprint gives to
    // the line's argument.
    int name(char kind, int number, long long value);

  private:
    std::map<int, int> linked_; // by the run's number
};

// One move of a held run and what it touched.
struct Move {
    int who;
    Footprint touches;
};

// Whether a done line takes or releases a lock that its thread holds both
// before and after: a recursive mutex taken again or released but once, an
// error-checking mutex's relock refused. No other thread can see such a
// move: depth is how many holds the thread had before it.
bool held_through(char kind, bool holder, int depth);

// Adds what a done line touches; pending is the kind of the point the thread
// was held at, which tells a try from a blocking take that both took; held
// says the move is held_through its lock, and so touches nothing.
void touch(Footprint &footprint, char kind, char pending, int who, int arg, long long value,
           bool held = false, unsigned size = 0);

// Whether two different threads' moves depend on each other. A release and
// a blocking take of one lock do not: the take cannot come first, and the
// order of the takes is what counts.
bool depend(const Footprint &a, const Footprint &b);

// One move asleep wakes when a move it depends on is made: the order of the
// two then makes another class. Takes those that wake out of asleep.
void wake(std::vector<Move> &asleep, const Footprint &made);

// A footprint that depends on every move: for a move not known.
Footprint anything();

// The moves of a held run's trace, in order.
std::vector<Move> moves_of(const std::string &trace);

// A name for the class of schedules a run's moves belong to: its moves
// that touch anything, reordered so that at each move the lowest-numbered
// thread whose move depends on none left, does. Two runs are of one class
// when their names are equal.
std::string class_of(const std::vector<Move> &steps);

} // namespace trio
