// SPDX-License-Identifier: MIT
// The pages that hold the record or a variable become a view, with no
// access at all, of a memory file; a second view of the same bytes can be
// read and written. A string's store or move is made by the handler itself,
// in one go, so that a memset or a memcpy across the pages costs one fault. On a fault the
// instruction is copied into a slot of the faulting thread's, made to touch
// the second view, and run there: the page never opens, so no other
// thread's access goes unseen, in a free run as in a held one. An access
// to the record ends its slot with a trap, after which it is said, with the
// values the second view holds; the thread then goes on after the original.
// An instruction that cannot run elsewhere (a string instruction, a call
// through the page) is stepped over instead, the pages open for that one
// instruction.
#include "pages.h"

#include "events.h"
#include "heap.h"
#include "relocate.h"
#include "spin.h"
#include "variables.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

namespace trio::pages {
namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr int kMaxFields = events::kMaxFields;
// Slots: a thread takes kRing in turn, so that a handler of the program's
// that faults before the thread's last slot ran does not overwrite it.
constexpr int kThreads = 1024; // with slots at once; any more are stepped
constexpr int kRing = 4;
constexpr int kSlots = kThreads * kRing;
constexpr std::size_t kSlotBytes = 64;
constexpr std::size_t kJumpBytes = 14; // jmp [rip+0], then where to
constexpr std::uint8_t kInt3 = 0xcc;
constexpr greg_t kTrapFlag = 0x100;
constexpr greg_t kZeroFlag = 0x40;
constexpr greg_t kWriteFault = 2; // in the page fault's error code

std::uintptr_t low = 0; // the protected pages
std::uintptr_t high = 0;
std::uintptr_t view = 0; // their second view
bool watching = false;   // the pages themselves protected
std::uintptr_t record = 0;
int fields = 0;
watch::Access report = nullptr;
watch::Done done = nullptr;

// The pages that hold a watched byte, the record's or a variable's, in
// runs: only they are the memory file's and protected. The others of
// [low, high) stay the program's own, so that a buffer beside the record
// costs nothing to fill.
struct Run {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};
constexpr int kRuns = 68;
Run runs[kRuns];
int run_count = 0;

// Whether the byte at is on a watched page.
bool in_runs(std::uintptr_t at) {
    return std::any_of(runs, runs + run_count,
                       [at](const Run &r) { return at >= r.begin && at < r.end; });
}

std::uint8_t *slots_written = nullptr; // the slots, as written
std::uintptr_t slots_run = 0;          // and as run: the same bytes
std::atomic<std::uint64_t> taken[kThreads / 64] = {};

// What one instruction did to a variable of the program's.
struct Shared {
    std::uintptr_t at = 0;
    std::size_t size = 0;
    int number = 0;
    bool reads = false;
    bool stores = false;
    bool maybe = false;
    bool atomic = false; // by its instruction or its type
    long long before = 0;
    bool in_block = false; // a byte of a block, not a global
    std::uint64_t block = 0;
};
constexpr int kShared = 2;
// A block's bytes are numbered past the globals'.
constexpr int kFirstInBlocks = events::kMaxPlaces + 1;

// What one instruction did to the record and the variables, until it has
// run.
struct Pending {
    std::uintptr_t resume = 0; // the original's next instruction
    watch::Made made;          // by the instruction, but for the places' types
    Shared shared[kShared];
    int shared_count = 0;
    std::int32_t before[kMaxFields] = {};
    bool armed = false;
    bool reads[kMaxFields] = {};
    bool stores[kMaxFields] = {};
    bool maybe[kMaxFields] = {}; // a store only if the value changed
};
Pending pending[kSlots];

[[gnu::tls_model("initial-exec")]] thread_local int ring = -1; // the thread's first slot
[[gnu::tls_model("initial-exec")]] thread_local unsigned turn = 0;
[[gnu::tls_model("initial-exec")]] thread_local Pending stepped;
[[gnu::tls_model("initial-exec")]] thread_local bool stepping = false;
std::atomic<int> open_steps{0};

// The process's own memory, at an address it was given or chose.
void *memory(std::uintptr_t address) {
    return reinterpret_cast<void *>(address); // NOLINT(performance-no-int-to-ptr)
}

std::uintptr_t field_at(int f) { return record + 4 * static_cast<std::uintptr_t>(f); }

std::int32_t field_value(int f) {
    std::int32_t value = 0;
    std::memcpy(&value, memory(view + (field_at(f) - low)), sizeof value);
    return value;
}

// An access to the record or a variable is made and said by one thread at
// a time: in a free run the lines then order the accesses as memory took
// them, each with the value it stored or read, which the race check needs,
// as it does of the locks; and no store of another's comes between an
// access and what is said of it. A handler of
// the program's that touches one in between nests.
std::atomic_flag ordering = ATOMIC_FLAG_INIT;
[[gnu::tls_model("initial-exec")]] thread_local int ordered = 0;

void order_take() {
    if (ordered++ == 0) {
        while (ordering.test_and_set(std::memory_order_acquire)) {
            __builtin_ia32_pause();
        }
    }
}

void order_give() {
    if (--ordered == 0) {
        ordering.clear(std::memory_order_release);
    }
}

// A byte or two as they are, four as a signed number, and eight whole where
// they are one global's: a compiler may store two ints at once.
long long value_at(std::uintptr_t at, std::size_t size) {
    const void *bytes = memory(view + (at - low));
    if (size >= 8 && variables::bytes_left(at) >= 8) {
        std::int64_t value = 0;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    if (size == 1) {
        return *static_cast<const std::uint8_t *>(bytes);
    }
    if (size == 2) {
        std::uint16_t value = 0;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    std::int32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void add_shared(const relocate::Access &access, Pending &p, const std::uint64_t *block) {
    bool fresh = false;
    const int number = block != nullptr ? heap::number_of(*block, kFirstInBlocks, fresh)
                                        : variables::number_of(access.address, fresh);
    static std::atomic<bool> unnumbered_bytes{false};
    if (number == 0 && block != nullptr && !unnumbered_bytes.exchange(true)) {
        report(events::kHeapUnwatched, events::kPlacesFull, 0, {});
    }
    static std::atomic<bool> unnumbered{false};
    if (number == 0 && block == nullptr && !unnumbered.exchange(true)) {
        report(events::kUnnumbered, 0, static_cast<long long>(variables::linked(access.address)),
               {});
    }
    if (number == 0 || p.shared_count == kShared) {
        return;
    }
    const bool atomic = p.made.atomic || variables::atomic_type(access.address, access.size);
    p.shared[p.shared_count++] = {
        access.address, access.size, number, access.reads,     access.stores,
        access.maybe,   atomic,      0,      block != nullptr, block != nullptr ? *block : 0};
}

// Which fields and variables an instruction's accesses touch, and how.
Pending touched(const relocate::Instruction &instruction) {
    Pending p;
    p.made = {instruction.atomic, variables::linked_code(instruction.at)};
    for (int a = 0; a < instruction.count; ++a) {
        const relocate::Access &access = instruction.accesses[a];
        if (variables::is_variable(instruction.at, access.address)) {
            add_shared(access, p, nullptr);
            continue;
        }
        if (std::uint64_t block = 0; heap::block_of(instruction.at, access.address, block)) {
            add_shared(access, p, &block);
            continue;
        }
        for (int f = 0; f < fields; ++f) {
            const std::uintptr_t at = field_at(f);
            if (access.address < at + 4 && at < access.address + access.size) {
                p.reads[f] = p.reads[f] || access.reads;
                p.stores[f] = p.stores[f] || access.stores;
                p.maybe[f] = access.maybe;
            }
        }
    }
    return p;
}

bool any_field(const Pending &p) {
    if (p.shared_count > 0) {
        return true;
    }
    for (int f = 0; f < fields; ++f) {
        if (p.reads[f] || p.stores[f]) {
            return true;
        }
    }
    return false;
}

void snapshot(Pending &p) {
    for (int f = 0; f < fields; ++f) {
        p.before[f] = field_value(f);
    }
    for (int v = 0; v < p.shared_count; ++v) {
        p.shared[v].before = value_at(p.shared[v].at, p.shared[v].size);
    }
}

// A compare-and-exchange says by its zero flag whether it stored: in a free
// run another thread may have changed the value since the fault.
bool finish_shared(const Pending &p, bool zero_flag) {
    for (int v = 0; v < p.shared_count; ++v) {
        const Shared &s = p.shared[v];
        // Said in order: another thread may have numbered it first, and
        // said its access later.
        if (s.in_block && heap::first_said(s.number - kFirstInBlocks)) {
            report(events::kInBlock, s.number, static_cast<long long>(s.block), {});
        } else if (!s.in_block && variables::first_said(s.number)) {
            report(events::kVariable, s.number, static_cast<long long>(variables::linked(s.at)),
                   {});
        }
        const watch::Made made{s.atomic, p.made.pc, static_cast<std::uint32_t>(s.size)};
        if (s.reads) {
            report(events::kLoad, s.number, s.before, made);
        }
        const long long now = value_at(s.at, s.size);
        if (s.stores && (!s.maybe || zero_flag)) {
            report(events::kSet, s.number, now, made);
        }
    }
    return p.shared_count > 0;
}

// Said once the instruction has run: reads with what they found, then
// stores with what they left.
void finish(const Pending &p, const greg_t *gregs) {
    bool said = finish_shared(p, (gregs[REG_EFL] & kZeroFlag) != 0);
    const auto made = [&p](int f) {
        return watch::Made{p.made.atomic || variables::atomic_type(field_at(f), 4), p.made.pc, 4};
    };
    for (int f = 0; f < fields; ++f) {
        if (p.reads[f]) {
            report(events::kRead, f + 1, p.before[f], made(f));
            said = true;
        }
    }
    for (int f = 0; f < fields; ++f) {
        const std::int32_t now = field_value(f);
        if (p.stores[f] && (!p.maybe[f] || now != p.before[f])) {
            report(events::kStore, f + 1, now, made(f));
            said = true;
        }
    }
    if (any_field(p)) {
        order_give();
    }
    if (said) {
        done();
    }
}

// The thread's next slot, or -1 when it has none.
int next_slot() {
    if (ring < 0) {
        for (int word = 0; word < kThreads / 64 && ring < 0; ++word) {
            for (std::uint64_t free = ~taken[word].load(); free != 0; free = ~taken[word].load()) {
                const int bit = std::countr_zero(free);
                if ((taken[word].fetch_or(1ULL << bit) & (1ULL << bit)) == 0) {
                    ring = (word * 64 + bit) * kRing;
                    break;
                }
            }
        }
        if (ring < 0) {
            return -1;
        }
    }
    const int slot = ring + static_cast<int>(turn++ % kRing);
    return pending[slot].armed ? -1 : slot;
}

// Runs the instruction in a slot, on the second view; false when it cannot.
bool run_moved(const relocate::Instruction &instruction, const Pending &p, greg_t *gregs) {
    const int slot = next_slot();
    if (slot < 0) {
        return false;
    }
    std::uint8_t *code = slots_written + static_cast<std::size_t>(slot) * kSlotBytes;
    const std::uintptr_t at = slots_run + static_cast<std::size_t>(slot) * kSlotBytes;
    const std::size_t n = relocate::encode(instruction, static_cast<long long>(view - low), at,
                                           code, kSlotBytes - kJumpBytes);
    if (n == 0) {
        return false;
    }
    if (any_field(p)) {
        code[n] = kInt3;
        pending[slot] = p;
        pending[slot].armed = true;
    } else {
        const std::uint8_t jump[6] = {0xff, 0x25, 0, 0, 0, 0};
        std::memcpy(code + n, jump, sizeof jump);
        std::memcpy(code + n + sizeof jump, &p.resume, sizeof p.resume);
    }
    gregs[REG_RIP] = static_cast<greg_t>(at);
    return true;
}

// Where the byte at can be used: the second view within the pages.
std::uint8_t *usable(std::uintptr_t at) {
    return static_cast<std::uint8_t *>(memory(in_runs(at) ? view + (at - low) : at));
}

// How many bytes from at lie on the same side of the watched pages' bounds.
std::uintptr_t same_side(std::uintptr_t at) {
    std::uintptr_t next = UINTPTR_MAX;
    for (int r = 0; r < run_count; ++r) {
        if (at >= runs[r].begin && at < runs[r].end) {
            return runs[r].end - at;
        }
        next = runs[r].begin > at ? std::min(next, runs[r].begin) : next;
    }
    return next - at;
}

constexpr greg_t kDirectionFlag = 0x400;

// The first byte of a string's n bytes from at, and one past its last.
Run string_bytes(std::uintptr_t at, std::uint64_t n, std::size_t element, bool back) {
    return back ? Run{at + element - n, at + element} : Run{at, at + n};
}

// A string's store or move, over every byte it touches: the fields in it,
// stored or read.
void widen(const relocate::Instruction &instruction, const greg_t *gregs, Pending &p) {
    const bool back = (gregs[REG_EFL] & kDirectionFlag) != 0;
    const std::uint64_t n =
        (instruction.repeated ? static_cast<std::uint64_t>(gregs[REG_RCX]) : 1) *
        instruction.element;
    const Run to =
        string_bytes(static_cast<std::uintptr_t>(gregs[REG_RDI]), n, instruction.element, back);
    const Run from =
        string_bytes(static_cast<std::uintptr_t>(gregs[REG_RSI]), n, instruction.element, back);
    for (int f = 0; f < fields; ++f) {
        const std::uintptr_t at = field_at(f);
        if (to.begin < at + 4 && at < to.end) {
            p.stores[f] = true;
            p.maybe[f] = false;
        }
        if (instruction.string == relocate::Instruction::Move && from.begin < at + 4 &&
            at < from.end) {
            p.reads[f] = true;
        }
    }
}

// The string's work, made here in one go through the second view, as the
// processor would make it element by element; the registers left as it
// leaves them. Forward, with no overlap that a copy would repeat, in runs
// on one side of the pages' bounds; else an element at a time.
void make_string(const relocate::Instruction &instruction, greg_t *gregs) {
    const bool back = (gregs[REG_EFL] & kDirectionFlag) != 0;
    const bool move = instruction.string == relocate::Instruction::Move;
    const std::size_t element = instruction.element;
    const std::uint64_t count =
        instruction.repeated ? static_cast<std::uint64_t>(gregs[REG_RCX]) : 1;
    auto to = static_cast<std::uintptr_t>(gregs[REG_RDI]);
    auto from = static_cast<std::uintptr_t>(gregs[REG_RSI]);
    std::uint8_t value[8];
    std::memcpy(value, &gregs[REG_RAX], sizeof value);
    const std::uint64_t n = count * element;
    const bool repeats = move && from < to && to < from + n;
    std::uint64_t left = n;
    while (left > 0 && !back && !repeats) {
        std::uint64_t run = std::min<std::uint64_t>(left, same_side(to));
        run = move ? std::min<std::uint64_t>(run, same_side(from)) : run;
        if (move) {
            std::memmove(usable(to), usable(from), run);
        } else if (element == 1) {
            std::memset(usable(to), value[0], run);
        } else {
            // An element may straddle a bound: byte by byte, each in its place.
            for (std::uint64_t b = 0; b < run; ++b) {
                *usable(to + b) =
                    value[(to + b - static_cast<std::uintptr_t>(gregs[REG_RDI])) % element];
            }
        }
        to += run;
        from += run;
        left -= run;
    }
    for (; left > 0; left -= element) {
        for (std::size_t b = 0; b < element; ++b) {
            *usable(to + b) = move ? *usable(from + b) : value[b];
        }
        to = back ? to - element : to + element;
        from = back ? from - element : from + element;
    }
    const auto moved = static_cast<greg_t>(n);
    gregs[REG_RDI] += back ? -moved : moved;
    if (move) {
        gregs[REG_RSI] += back ? -moved : moved;
    }
    if (instruction.repeated) {
        gregs[REG_RCX] = 0;
    }
}

void protect_runs(int protection) {
    for (int r = 0; r < run_count; ++r) {
        (void)mprotect(memory(runs[r].begin), runs[r].end - runs[r].begin, protection);
    }
}

void open_pages() { protect_runs(PROT_READ | PROT_WRITE); }

variables::Span arena; // the heap's blocks, when the program allocates

bool watched_page(std::uintptr_t page) {
    return (page < field_at(fields) && record < page + kPage) ||
           variables::any_within(page, page + kPage) || (page >= arena.low && page < arena.high);
}

// The runs of watched pages; all of them one run when there are too many.
void find_runs() {
    run_count = 0;
    for (std::uintptr_t page = low; page < high; page += kPage) {
        if (!watched_page(page)) {
            continue;
        }
        if (run_count > 0 && runs[run_count - 1].end == page) {
            runs[run_count - 1].end = page + kPage;
        } else if (run_count < kRuns) {
            runs[run_count++] = {page, page + kPage};
        } else {
            runs[0] = {low, high};
            run_count = 1;
            return;
        }
    }
}

// Opened for one instruction, closed by the trap that follows it; while
// open, another thread's access is not seen, which only a free run allows.
void step(const Pending &p, greg_t *gregs) {
    stepped = p;
    stepping = true;
    ++open_steps;
    open_pages();
    gregs[REG_EFL] |= kTrapFlag;
}

void close_pages() {
    if (--open_steps == 0) {
        protect_runs(PROT_NONE);
    }
}

// A place for n bytes within a gigabyte of the pages, so that the slots
// reach the second view with a 32-bit displacement; 0 when none is free.
std::uintptr_t near_pages(int fd, std::size_t length, std::size_t slots_length, int slots_fd) {
    constexpr std::uintptr_t kStep = 256U << 20U;
    for (int i = 1; i <= 8; ++i) {
        const std::uintptr_t at = i <= 4 ? low - kStep * static_cast<unsigned>(i)
                                         : high + kStep * static_cast<unsigned>(i - 4);
        void *want = memory(at & ~(kPage - 1)); // a hint, checked below
        void *got =
            mmap(want, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (got != want) {
            if (got != MAP_FAILED) {
                (void)munmap(got, length);
            }
            continue;
        }
        void *run_at = static_cast<char *>(want) + length;
        void *run = mmap(run_at, slots_length, PROT_READ | PROT_EXEC,
                         MAP_SHARED | MAP_FIXED_NOREPLACE, slots_fd, 0);
        if (run == run_at) {
            slots_run = reinterpret_cast<std::uintptr_t>(run);
            return reinterpret_cast<std::uintptr_t>(want);
        }
        if (run != MAP_FAILED) {
            (void)munmap(run, slots_length);
        }
        (void)munmap(want, length);
    }
    return 0;
}

// The watched pages themselves made a view of the memory file, with no
// access: 0 or the errno.
int cover(int fd) {
    for (int r = 0; r < run_count; ++r) {
        const Run &run = runs[r];
        // Mapped over pages that were never allocated here: nothing leaks.
        // cppcheck-suppress leakReturnValNotUsed
        if (mmap(memory(run.begin), run.end - run.begin, PROT_NONE, MAP_SHARED | MAP_FIXED, fd,
                 static_cast<off_t>(run.begin - low)) == MAP_FAILED) {
            return errno;
        }
    }
    return 0;
}

// The views, or the errno of what failed, with nothing left mapped.
int make_views() {
    const std::size_t length = high - low;
    const std::size_t slots_length = kSlots * kSlotBytes;
    const int fd = memfd_create("triowatch record", MFD_CLOEXEC);
    const int slots_fd = fd < 0 ? -1 : memfd_create("triowatch slots", MFD_CLOEXEC);
    int error = slots_fd < 0 || ftruncate(fd, static_cast<off_t>(length)) != 0 ||
                        ftruncate(slots_fd, static_cast<off_t>(slots_length)) != 0
                    ? errno
                    : 0;
    void *written =
        error != 0 ? MAP_FAILED
                   : mmap(nullptr, slots_length, PROT_READ | PROT_WRITE, MAP_SHARED, slots_fd, 0);
    error = error == 0 && written == MAP_FAILED ? errno : error;
    if (error == 0) {
        view = near_pages(fd, length, slots_length, slots_fd);
        error = view == 0 ? ENOMEM : 0;
    }
    if (error == 0) {
        find_runs();
        for (int r = 0; r < run_count; ++r) {
            // The arena, reserved with no access, holds nothing yet.
            if (runs[r].begin < arena.low || runs[r].end > arena.high) {
                std::memcpy(memory(view + (runs[r].begin - low)), memory(runs[r].begin),
                            runs[r].end - runs[r].begin);
            }
        }
        error = cover(fd);
    }
    if (error == 0) {
        slots_written = static_cast<std::uint8_t *>(written);
    } else {
        if (written != MAP_FAILED) {
            (void)munmap(written, slots_length);
        }
        if (view != 0) {
            (void)munmap(memory(view), length);
            // cppcheck-suppress doubleFree ; another mapping, of the same length
            (void)munmap(memory(slots_run), slots_length);
            view = slots_run = 0;
        }
    }
    for (const int each : {fd, slots_fd}) {
        if (each >= 0) {
            close(each);
        }
    }
    return error;
}

} // namespace

int protect(std::uintptr_t at, int count, variables::Span also, watch::Access on_access,
            watch::Done on_done) {
    if (!relocate::init()) {
        return ENOSYS;
    }
    record = count > 0 ? at : 0;
    fields = count;
    report = on_access;
    done = on_done;
    arena = heap::reserved();
    // The record's bytes, the variables' and the arena's: one memory file.
    low = UINTPTR_MAX;
    high = 0;
    for (const variables::Span &span :
         {count > 0 ? variables::Span{at, field_at(count)} : variables::Span{}, also, arena}) {
        if (!span.empty()) {
            low = std::min(low, span.low & ~(kPage - 1));
            high = std::max(high, (span.high + kPage - 1) & ~(kPage - 1));
        }
    }
    if (low >= high) {
        low = high = 0;
        return EINVAL;
    }
    const int error = make_views();
    if (error != 0) {
        low = high = 0;
    }
    watching = error == 0;
    heap::watched(watching);
    return error;
}

void release(bool keep_view) {
    if (!watching) {
        return;
    }
    const std::size_t length = high - low;
    // The arena past its last block holds nothing to copy.
    const std::uintptr_t arena_used = (arena.low + heap::used() + kPage - 1) & ~(kPage - 1);
    for (int r = 0; r < run_count; ++r) {
        const std::size_t size = runs[r].end - runs[r].begin;
        const bool tail = !arena.empty() && runs[r].end == arena.high &&
                          arena_used >= runs[r].begin && arena_used < runs[r].end;
        void *copy =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED) {
            return; // still watched, and still seen
        }
        std::memcpy(copy, memory(view + (runs[r].begin - low)),
                    tail ? arena_used - runs[r].begin : size);
        (void)mremap(copy, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, memory(runs[r].begin));
    }
    run_count = 0;
    watching = false;
    if (!keep_view) {
        (void)munmap(memory(view), length);
        low = high = view = 0;
    }
}

void *view_of(const void *object) {
    const auto at = reinterpret_cast<std::uintptr_t>(object);
    return view != 0 && in_runs(at) ? memory(view + (at - low)) : const_cast<void *>(object);
}

bool touches(std::uintptr_t begin, std::size_t n) {
    if (!watching || n == 0 || begin >= high || begin + n <= low) {
        return false;
    }
    return std::any_of(runs, runs + run_count,
                       [&](const Run &r) { return begin < r.end && r.begin < begin + n; });
}

std::size_t same_side(std::uintptr_t at, bool &protected_side) {
    protected_side = in_runs(at);
    return same_side(at);
}

bool on_fault(const siginfo_t *info, ucontext_t *context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (!watching || !in_runs(address)) {
        return false;
    }
    greg_t *gregs = context->uc_mcontext.gregs;
    if (stepping) {
        open_pages(); // closed by another thread's step before this one ran
        return true;
    }
    // A spin on the protected pages runs mostly here and in the kernel: its
    // timer's point is taken here, before the access, as at its own code.
    const auto pc = static_cast<std::uintptr_t>(gregs[REG_RIP]);
    spin::at_safe_place(pc);
    relocate::Instruction instruction;
    Pending p;
    const bool string = relocate::decode(pc, gregs, low, high, instruction) &&
                        instruction.string != relocate::Instruction::None && instruction.count > 0;
    // An access that runs on past the watched pages would find the rest of
    // its bytes stale in the second view: stepped.
    const relocate::Access &first = instruction.accesses[0];
    instruction.movable =
        instruction.movable && in_runs(first.address) && in_runs(first.address + first.size - 1);
    if (instruction.length > 0) {
        p = touched(instruction);
        if (string) {
            widen(instruction, gregs, p);
        }
    } else if (address >= record && address < field_at(fields)) {
        // Not decoded: the faulting field, as the fault's error code says.
        const auto f = static_cast<std::size_t>((address - record) / 4);
        const bool store = (gregs[REG_ERR] & kWriteFault) != 0;
        p.made.pc = variables::linked_code(pc);
        p.reads[f] = !store;
        p.stores[f] = store;
    }
    p.resume = pc + instruction.length;
    if (any_field(p)) {
        order_take();
    }
    snapshot(p);
    if (string) {
        make_string(instruction, gregs);
        gregs[REG_RIP] = static_cast<greg_t>(p.resume);
        finish(p, gregs);
        return true;
    }
    if (!instruction.movable || !run_moved(instruction, p, gregs)) {
        step(p, gregs);
    }
    return true;
}

bool on_trap(const siginfo_t *info, ucontext_t *context) {
    greg_t *gregs = context->uc_mcontext.gregs;
    const auto pc = static_cast<std::uintptr_t>(gregs[REG_RIP]);
    if (info->si_code == SI_KERNEL && slots_run != 0 && pc > slots_run &&
        pc <= slots_run + kSlots * kSlotBytes) {
        Pending &slot = pending[(pc - 1 - slots_run) / kSlotBytes];
        if (!slot.armed) {
            return false;
        }
        const Pending p = slot;
        slot.armed = false;
        gregs[REG_RIP] = static_cast<greg_t>(p.resume);
        finish(p, gregs);
        return true;
    }
    if (info->si_code == TRAP_TRACE && stepping) {
        stepping = false;
        gregs[REG_EFL] &= ~kTrapFlag;
        close_pages();
        finish(stepped, gregs);
        return true;
    }
    return false;
}

void end_thread() {
    if (ring >= 0) {
        const int thread = ring / kRing;
        taken[thread / 64].fetch_and(~(1ULL << (thread % 64)));
        ring = -1;
    }
}

namespace {

alignas(kPage) std::int32_t probe_page[kPage / sizeof(std::int32_t)];
std::atomic<int> probe_stores{0};
std::atomic<int> probe_reads{0};

void probe_access(char kind, int /*field*/, long long value, watch::Made /*made*/) {
    ++(kind == events::kStore && value == 1 ? probe_stores : probe_reads);
}

void probe_done() {}

} // namespace

int probe() {
    const int error =
        protect(reinterpret_cast<std::uintptr_t>(probe_page), 1, {}, probe_access, probe_done);
    if (error != 0) {
        return error;
    }
    volatile std::int32_t *word = probe_page;
    *word = 1;
    const std::int32_t read = *word;
    release(false);
    return read == 1 && probe_stores == 1 && probe_reads == 1 ? 0 : EIO;
}

} // namespace trio::pages
