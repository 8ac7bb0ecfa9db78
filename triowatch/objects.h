// SPDX-License-Identifier: MIT
// The program's synchronisation objects, as the tracer's lines make them
// known: each one's kind, its name in the learner's words ("lock", "cond 2"),
// and a semaphore's count or a barrier's parties as the moves go.
#pragma once

#include "blocks.h"
#include "events.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trio {

class Objects {
  public:
    // Whether an object alone of its kind is named by its global, as the
    // program's variables are ("lock verrou"): so where no lesson's model
    // judges, whose words say "lock". Set once, before any run is read.
    static void name_lone_ones(bool named);

    // Each done line, in order.
    void see(char kind, int number, long long value);
    // Whether a line of this kind says what an object is and what names it:
    // seen first, they name it alike from its first row on.
    static bool names(char kind) {
        return kind == events::kObject || kind == events::kPlace || kind == events::kMade ||
               kind == events::kBlock;
    }

    // events::Object; a mutex for one never said.
    int kind(int number) const;
    // "lock", "lock mA", "spin lock", "rwlock", "sem", "cond", "barrier": of
    // a kind the program has several of, each is named by its global, else
    // by who made it ("lock worker 1 made"), else numbered from the second;
    // a lone one by its global too where lone ones are named.
    std::string name(int number) const;
    // What follows the kind in its name: "", "mA", "worker 1 made", "2".
    std::string label(int number) const;
    // Its number among the objects of its kind: 2 for "sem 2".
    int index_of(int number) const;
    // The count of a semaphore, or the parties of a barrier.
    long long count(int number) const;
    // A lock of some kind: a mutex, a spin lock or a rwlock.
    bool is_lock(int number) const;
    // A variable of the program's own, by its name: "drapeau", or a byte of
    // a heap block: "the block worker 2 allocated".
    std::string variable(int number) const;
    // Where a variable lies, to tell which overlap: a global's space is 0
    // and its begin where it is linked; a block's byte's space is its
    // block's number, 1 on, and its begin that byte. False when not known.
    bool where(int number, std::uint64_t &space, std::uint64_t &begin) const;
    // The value an access of size bytes found or left there, as the
    // variable's type holds it: one store to two ints at once says the
    // first's.
    long long value_of(int number, long long value, unsigned size) const;
    // The variable and that value, "compteur 3"; then, where the access
    // touched the next ones too, each with its bytes: "paire.n 1, paire.m 2".
    std::string with_value(int number, long long value, unsigned size) const;

  private:
    struct Known {
        int kind = events::kMutex;
        int index = 0;
        long long count = 0;
        std::uint64_t place = 0; // the global it is, as linked
        int maker = -1;          // who made it, when known
    };
    const Known &at(int number) const;
    std::map<int, Known> known_; // by number: a forged one may be large
    int made_[events::kBarrier + 1] = {};
    std::map<int, std::uint64_t> variables_;             // where each is linked
    std::map<int, Block> blocks_;                        // by the tracer's number
    std::map<int, std::pair<int, long long>> in_blocks_; // a variable's block and byte
};

} // namespace trio
