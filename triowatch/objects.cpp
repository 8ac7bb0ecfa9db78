// SPDX-License-Identifier: MIT
#include "objects.h"
#include "symbols.h"

#include "language.h"
#include "words.h"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>

namespace trio {

namespace ev = events;

namespace {

// The three kinds of mutex are one kind of object to a learner.
int family(int kind) {
    // Numbering and naming compare kinds through this, so a plain and a recursive mutex share one
    // count: made in that order, they are "lock" and "lock 2".
    return kind == ev::kRecursiveMutex || kind == ev::kCheckedMutex ? ev::kMutex : kind;
}

// The default serves mutexes and any kind not listed, so an unknown object still gets a noun.
const char *noun(int kind) {
    switch (family(kind)) {
    case ev::kSpinLock:
        return _("spin lock");
    case ev::kRwlock:
        return _("rwlock");
    case ev::kSemaphore:
        return _("sem");
    case ev::kCondition:
        return _("cond");
    case ev::kBarrier:
        return _("barrier");
    default:
        return _("lock");
    }
}

// How big one is, which steps an array of them.
std::uint64_t size_of(int kind) {
    // These are the sizes in triowatch's own build; label() passes them with an object's place so
    // that object_global can find its name.
    switch (family(kind)) {
    case ev::kSpinLock:
        return sizeof(pthread_spinlock_t);
    case ev::kRwlock:
        return sizeof(pthread_rwlock_t);
    case ev::kSemaphore:
        return sizeof(sem_t);
    case ev::kCondition:
        return sizeof(pthread_cond_t);
    case ev::kBarrier:
        return sizeof(pthread_barrier_t);
    default:
        return sizeof(pthread_mutex_t);
    }
}

// One setting for every Objects, not one per run; atomic, so that a thread may read it while
// another sets it.
std::atomic<bool> lone_named{false};

} // namespace

void Objects::name_lone_ones(bool named) { lone_named = named; }

void Objects::see(char kind, int number, long long value) {
    // The bound on number also limits how many entries the maps can take. Loads and sets stop here
    // because the lookup below would add an entry for them.
    if (number <= 0 || number > 100000 || kind == ev::kLoad || kind == ev::kSet) {
        return;
    }
    if (kind == ev::kVariable) {
        variables_[number] = static_cast<std::uint64_t>(value);
        return;
    }
    if (kind == ev::kBlock) {
        // The first line for a number wins. The value packs two things, q * kMaxThreads + maker; a
        // negative one is refused, since its remainder could be a negative maker.
        if (!blocks_.contains(number) && value >= 0) {
            const int maker = static_cast<int>(value % ev::kMaxThreads);
            Block block{maker, 1, 1, value / ev::kMaxThreads};
            // The block's rank among its maker's: 1, plus one for each block of that maker already
            // known, so a third block gets 3. Counting comes before the insertion, or the block
            // would count itself.
            for (auto &[other, known] : blocks_) {
                if (known.maker == maker) {
                    ++block.of_maker;
                }
            }
            blocks_[number] = block;
        }
        return;
    }
    if (kind == ev::kInBlock) {
        // The block's number sits above kBlockShift bits and the byte within it below: (3 <<
        // kBlockShift) + 16 is byte 16 of block 3.
        in_blocks_[number] = {static_cast<int>(value >> ev::kBlockShift),
                              value & ((1LL << ev::kBlockShift) - 1)};
        return;
    }
    // Creates the entry when it is new, so a place or a maker said before the object's own line is
    // kept; index stays 0 until that line comes.
    Known &k = known_[number];
    switch (kind) {
    case ev::kObject:
        // A number said again within its family keeps its index. One that comes back as another
        // family, say a mutex's number now a semaphore's, takes the next index there.
        if (k.index == 0 || family(k.kind) != family(static_cast<int>(value))) {
            // Clamped to stay inside made_, whatever kind the line claims.
            const int f =
                std::clamp(family(static_cast<int>(value)), 0, static_cast<int>(ev::kBarrier));
            k.index = ++made_[f];
        }
        k.kind = static_cast<int>(value);
        break;
    case ev::kCount:
        k.count = value;
        break;
    case ev::kPlace:
        k.place = static_cast<std::uint64_t>(value);
        break;
    case ev::kMade:
        // Clamped before it is narrowed to int, so a huge value cannot wrap into a plausible
        // thread; -1 stands for an unknown maker.
        k.maker =
            static_cast<int>(std::clamp(value, -1LL, static_cast<long long>(ev::kMaxThreads)));
        break;
    case ev::kWait:
        // The count follows the moves: a semaphore said with 2 is at 1 after a wait and at 2 again
        // after a post.
        --k.count;
        break;
    case ev::kPost:
        ++k.count;
        break;
    default:
        break;
    }
}

// Never inserts: a number not seen reads as a shared default, a mutex with no index, no place and
// no maker.
const Objects::Known &Objects::at(int number) const {
    static const Known none{};
    const auto i = known_.find(number);
    return i != known_.end() ? i->second : none;
}

int Objects::kind(int number) const { return at(number).kind; }

std::string Objects::name(int number) const {
    std::string said = noun(at(number).kind);
    const std::string more = label(number);
    return more.empty() ? said : said.append(" ").append(more);
}

std::string Objects::label(int number) const {
    const Known &k = at(number);
    const int f = std::clamp(family(k.kind), 0, static_cast<int>(ev::kBarrier));
    // made_ holds what was seen so far, so the same lock may be "lock" before a second one is seen
    // and "lock mA" after. When no global is found, the next ways are tried.
    if ((made_[f] > 1 || lone_named) && k.place != 0) {
        if (std::string global = object_global(k.place, size_of(k.kind)); !global.empty()) {
            return global;
        }
    }
    // By its maker while no other of its kind has the same one.
    const auto same = std::count_if(known_.begin(), known_.end(), [&](const auto &entry) {
        const Known &other = entry.second;
        return other.index > 0 && family(other.kind) == family(k.kind) && other.place == 0 &&
               other.maker == k.maker;
    });
    // same counts the object itself, so 1 means it is the only one. With two locks made by worker
    // 1, the phrase would fit both, and each falls back to its number.
    if (made_[f] > 1 && k.place == 0 && k.maker >= 0 && same == 1) {
        return filled(_("%1$s made"), {worker_name(k.maker, Named::after_of)});
    }
    const int index = index_of(number);
    // The first of its kind gets no number: "sem", then "sem 2".
    return index > 1 ? std::to_string(index) : "";
}

// A lock never said is known by its number.
int Objects::index_of(int number) const {
    const Known &k = at(number);
    return k.index > 0 ? k.index : number;
}

long long Objects::count(int number) const { return at(number).count; }

bool Objects::is_lock(int number) const {
    // A number never seen has the default kind, a mutex, and so counts as a lock.
    const int f = family(kind(number));
    return f == ev::kMutex || f == ev::kSpinLock || f == ev::kRwlock;
}

std::string Objects::variable(int number) const {
    if (const auto byte = in_blocks_.find(number); byte != in_blocks_.end()) {
        const auto made = blocks_.find(byte->second.first);
        if (made == blocks_.end()) {
            return _("a block");
        }
        // A copy, because the maker's total may have grown since the block was first seen; only
        // the rank was fixed then.
        Block block = made->second;
        block.maker_blocks =
            static_cast<int>(std::count_if(blocks_.begin(), blocks_.end(), [&](const auto &other) {
                return other.second.maker == block.maker;
            }));
        return block_name(block, byte->second.second);
    }
    const auto known = variables_.find(number);
    return known == variables_.end() ? _("a variable") : global_name(known->second);
}

bool Objects::where(int number, std::uint64_t &space, std::uint64_t &begin) const {
    if (const auto byte = in_blocks_.find(number); byte != in_blocks_.end()) {
        // The +1 keeps a block numbered 0 out of space 0, where a global could seem to overlap it.
        space = static_cast<std::uint64_t>(byte->second.first) + 1;
        begin = static_cast<std::uint64_t>(byte->second.second);
        return true;
    }
    const auto known = variables_.find(number);
    space = 0;
    begin = known == variables_.end() ? 0 : known->second;
    return known != variables_.end();
}

namespace {

// The whole bytes of value from byte at on, as a value of whole bytes holds
// them: one or two unsigned, four signed.
long long piece(long long value, std::uint64_t at, std::uint64_t whole) {
    // The lowest byte is the one at the lowest address: in 0x0000000200000001, the four bytes from
    // byte 4 on hold 2. at must stay under 8, as a shift by 64 bits is undefined.
    const std::uint64_t bits = static_cast<std::uint64_t>(value) >> (8 * at);
    switch (whole) {
    case 1:
        return static_cast<long long>(bits & 0xffU);
    case 2:
        return static_cast<long long>(bits & 0xffffU);
    case 4:
        // Through a signed 32-bit type, so an int holding -1 reads as -1 and not as 4294967295.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    default:
        return static_cast<long long>(bits);
    }
}

} // namespace

long long Objects::value_of(int number, long long value, unsigned size) const {
    const auto known = variables_.find(number);
    const std::uint64_t whole = known == variables_.end() ? 0 : whole_size(known->second);
    // Cut only when the variable is known and narrower than the access: an 8-byte store of
    // 0x0000000200000001 over two ints reads as 1.
    return whole == 0 || whole >= size ? value : piece(value, 0, whole);
}

std::string Objects::with_value(int number, long long value, unsigned size) const {
    std::string said = variable(number) + " " + std::to_string(value_of(number, value, size));
    const auto known = variables_.find(number);
    if (known == variables_.end()) {
        return said;
    }
    // The value holds 8 bytes at most.
    const std::uint64_t end = std::min<std::uint64_t>(size, 8);
    // Goes from one variable to its neighbour: for two ints stored at once, byte starts at 4, the
    // second int is added, and 8 ends the loop. A first size of 0 skips it altogether.
    for (std::uint64_t byte = whole_size(known->second); byte > 0 && byte < end;) {
        const std::uint64_t whole = whole_size(known->second + byte);
        // Stops at a gap with no known variable, or at one that reaches past the access, since the
        // value holds only part of it.
        if (whole == 0 || byte + whole > end) {
            break;
        }
        said += ", ";
        said += global_name(known->second + byte);
        said += ' ';
        said += std::to_string(piece(value, byte, whole));
        byte += whole;
    }
    return said;
}

} // namespace trio
