// SPDX-License-Identifier: MIT
// The tracer's lines, as it writes them and as triowatch reads them: one
// declaration for both sides, so that they cannot drift apart.
//
// A line is "<kind> <who> <arg>\n": who is 0 for the main thread and 1 on
// for the others in creation order, whoever creates them; arg is a row, a
// lock's number, a field of the record (1 to kMaxFields) or 0. A store or a read
// adds " <value>", then " <atomic> <pc> <size>": 1 when an atomic
// instruction made it (one with a lock prefix, an xchg with memory) or the
// place's type is atomic, else 0; the instruction's link-time address in the
// program, 0 when not known (a library's code, a watchpoint's trap after an
// instruction of unknown start); and how many bytes from the place it
// touched, 0 when not known. A line without them is plain, at pc 0.
//   done lines, in the order the moves took effect:
//     S start     a worker begins
//     C create    a creation of row arg begins
//     L lock      lock arg taken
//     T trylock   lock arg taken by a trylock or a timed lock; B a try that
//                 found it busy (a semaphore's or a shared lock's as well);
//                 r a take refused (an error-checking mutex's relock)
//     U unlock    lock arg about to be released, shared or not
//     R resume    going on after the release of lock arg, or a post to it
//     F share     lock arg, a rwlock, taken to read; f a try at it
//     w wait      semaphore arg's count taken down by one; x a try at it,
//                 or a timed wait
//     p post      semaphore arg's count about to go up by one
//     V sleep     on condition arg, releasing lock value; v a timed sleep
//     Y woken     from condition arg, lock value taken again; y the same,
//                 a timed sleep's, without a signal
//     s signal    condition arg wakes one sleeper; b broadcast: every one
//     i arrive    at barrier arg
//     o pass      barrier arg, which every party has reached
//     n spin      a wait the tracer does not see, made a point: arg 1 a
//                 futex wait, given back at once; 2 a thread that ran
//                 long in its own code without a point
//     O object    arg is the number of an object of kind value (kMutex...):
//                 said once, at its first use; not a move
//     I count     object arg, a semaphore or a barrier, counts value: not a
//                 move
//     g place     object arg, just said, is the program's global at
//                 link-time address value: not a move
//     c made      object arg, just said, was made by thread value's call
//                 to its init function: not a move
//     Z sleep     a pause of the thread's own (nanosleep, usleep, sleep)
//     e stream    stdout's lock taken by the thread's own flockfile or
//                 ftrylockfile (arg 1), or given back by its last funlockfile
//                 (arg 0): no other thread prints meanwhile; not a move
//     P print     a write to stdout, made while holding the stream: arg is
//                 the bytes it wrote, up to kMaxPrinted (0 in a pending line)
//     J join      row arg joined (0: a thread the tracer did not create),
//                 by a join or a try at one; a a try that found it running
//     X exit      the process begins to exit
//     W store     field arg of the record now holds value: not a move
//     D read      field arg, holding value, was read: not a move
//     G go on     going on after a store to or a read of the record, or of
//                 a variable
//     h variable  variable arg, a global of the program's own that its own
//                 code reads or stores, is at link-time address value:
//                 said once, at its first access; not a move
//     d unnumbered  a variable's place, at link-time address value, past
//                 the kMaxPlaces the tracer numbers: its accesses, and those
//                 of every place first touched after it, are not said; said
//                 once; not a move
//     m block     block arg (1 on) was just allocated by who's own call to
//                 malloc, calloc, realloc, an aligned allocation or new; its
//                 value is its size * kMaxThreads + who: not a move
//     u in block  variable arg, at its first access, is byte value %
//                 2^kBlockShift of block value >> kBlockShift: not a move
//     z unwatched what the program allocates next is on the ordinary heap,
//                 not in the timeline: arg 1 past the arena's bytes, 2 past
//                 the blocks the tracer numbers, 3 the heap not watched in
//                 this run, 4 a byte of a block past the kMaxBlockPlaces
//                 the tracer numbers: its accesses, and those of every byte
//                 first touched after it, are not said; said once: not a move
//     t set       variable arg now holds value (its low 32 bits): not a move
//     l load      variable arg, holding value, was read: not a move
//     N no watch  the kernel refused the record's watchpoints, errno arg
//     Q quiet     the watchpoints were accepted but never fired
//     K no pages  page protection of the record failed, errno arg
//     A absent    the record's bytes are not in the program's memory, errno arg
//     H how       the record is watched: arg 1 by the processor's
//                 watchpoints, 2 by page protection
//     k unfollowed  the thread did what triowatch does not follow: arg 1
//                 forked a second process, 2 made a thread by clone, 3
//                 started another program (posix_spawn, system): not a move
//     M took      --doctor only: how long the probe of way who (1 or 2) took,
//                 in microseconds
//                 (N, Q, K, A, H and M are not moves; who is 0 but for M)
//     E end       a thread's routine returned, or main left by pthread_exit:
//                 not a move
//     @ on stack  who's creation of row arg gave it an address on thread
//                 value's stack, which the tracer does not watch; said once,
//                 at the first such creation: not a move
//     ~ mapped    who's own mmap made writable memory the tracer does not
//                 watch: arg 1 anonymous, 2 of a file; said once: not a move
//     # library   who's own call opened a stream whose buffer the C library
//                 allocates on the ordinary heap, not watched: arg 1
//                 open_memstream, 2 open_wmemstream; said once: not a move
//   pending lines, '>' then a done line: who is held before that move, or,
//   for a lock or a join, waits at it; j a try at joining row arg, or a
//   timed join;
//   "?" alone: every thread is held, and the tracer waits for a move, a line
//   on the control descriptor: the number of the thread to let go, or "q":
//   flush stdout and end the process at once, with kQuitStatus.
#pragma once

#include <cstddef>

namespace trio::events {

constexpr char kStart = 'S';
constexpr char kCreate = 'C';
constexpr char kLock = 'L';
constexpr char kTrylock = 'T';
constexpr char kBusy = 'B';
constexpr char kRefused = 'r';
constexpr char kUnlock = 'U';
constexpr char kResume = 'R';
constexpr char kSleep = 'Z';
constexpr char kPrint = 'P';
constexpr char kStreamHeld = 'e';
constexpr char kJoin = 'J';
constexpr char kTryJoin = 'j';
constexpr char kAlive = 'a';
constexpr char kExit = 'X';
constexpr char kStore = 'W';
constexpr char kRead = 'D';
constexpr char kGoOn = 'G';
constexpr char kVariable = 'h';
constexpr char kSet = 't';
constexpr char kLoad = 'l';
constexpr char kUnnumbered = 'd';
constexpr char kBlock = 'm';
constexpr char kInBlock = 'u';
constexpr char kHeapUnwatched = 'z';
constexpr int kArenaFull = 1;
constexpr int kBlocksFull = 2;
constexpr int kHeapRefused = 3;
constexpr int kPlacesFull = 4;
constexpr int kMaxBlockPlaces = 2048; // the bytes of blocks numbered
// The blocks come from an arena of this many bytes, 2^kBlockShift.
constexpr int kBlockShift = 24;
constexpr unsigned long kArenaBytes = 1UL << kBlockShift;
constexpr int kMaxBlocks = (1 << 19) - 1; // whose lines' values stay below 2^43
constexpr char kNoWatch = 'N';
constexpr char kSilent = 'Q';
constexpr char kPagesFailed = 'K';
constexpr char kWatchedBy = 'H';
constexpr char kUnmapped = 'A';
constexpr int kByHardware = 1;
constexpr int kByPages = 2;
constexpr char kProbeTime = 'M';
constexpr char kEnd = 'E';
constexpr char kPending = '>';
constexpr char kAsk = '?';
constexpr char kQuit = 'q';
constexpr int kQuitStatus = 124;

constexpr char kShare = 'F';
constexpr char kTryShare = 'f';
constexpr char kWait = 'w';
constexpr char kTryWait = 'x';
constexpr char kPost = 'p';
constexpr char kSleepOn = 'V';
constexpr char kTimedSleepOn = 'v';
constexpr char kWoken = 'Y';
constexpr char kTimedOut = 'y';
constexpr char kSignal = 's';
constexpr char kBroadcast = 'b';
constexpr char kArrive = 'i';
constexpr char kPass = 'o';
constexpr char kSpin = 'n';
constexpr int kFutexWait = 1;
constexpr int kSpunLong = 2;
constexpr char kObject = 'O';
constexpr char kCount = 'I';
constexpr char kPlace = 'g';
constexpr char kMade = 'c';
constexpr char kUnfollowed = 'k';
constexpr int kForked = 1;
constexpr int kCloned = 2;
constexpr int kSpawned = 3;
constexpr char kOnStack = '@';
constexpr char kMapped = '~';
constexpr int kMappedAnonymous = 1;
constexpr int kMappedFile = 2;
constexpr char kLibraryBlock = '#';
constexpr int kLibraryStream = 1;
constexpr int kLibraryWideStream = 2;

// The kinds of object an 'O' line names.
enum Object : int {
    kMutex = 1,
    kRecursiveMutex,
    kCheckedMutex, // an error-checking mutex
    kSpinLock,
    kRwlock,
    kSemaphore,
    kCondition,
    kBarrier,
};

// Threads past these, main included, run untraced.
constexpr int kMaxThreads = 4096;
// A print's byte count past this is said as this: the output is then read
// in pieces, not by the bytes of each call.
constexpr int kMaxPrinted = 100000;
// The record's most 4-byte fields: the processor's watchpoints see four,
// page protection any number.
constexpr int kMaxFields = 16;
constexpr unsigned long kMaxRecordBytes = 64; // as many fields, 4 bytes each
static_assert(kMaxRecordBytes == 4U * static_cast<unsigned>(kMaxFields));
constexpr int kHardwareFields = 4;

// What the tracer says on stderr when it can no longer reach triowatch.
constexpr const char *kLostChannel = "triowatch tracer: lost its channel to triowatch";

// The program's own variables the tracer watches: as many globals, none
// larger than this, whose every access costs a fault.
constexpr int kMaxVariables = 256;
constexpr unsigned long kLargestVariable = 64UL * 1024;
// The places of the variables, each byte an access starts at, that the
// tracer numbers.
constexpr int kMaxPlaces = 1024;
// The places of an atomic type the tracer is told of.
constexpr int kMaxAtomics = 64;

// Environment variables that carry the descriptors to the tracer.
constexpr const char *kTraceFdVar = "TRIO_TRACE_FD";
constexpr const char *kControlFdVar = "TRIO_CONTROL_FD";
// The fork server's socket: the tracer, before the program's own code runs,
// forks a run of it for each request there.
constexpr const char *kServerFdVar = "TRIO_SERVER_FD";
// Where the record is: "<link-time address in hex>:<size in bytes>".
constexpr const char *kRecordVar = "TRIO_RECORD";
// The program's own variables: "<link-time address in hex>:<size>", each
// followed by a comma; then, after a ";", the places whose type is atomic,
// by the program's debug information, in the same words (a record's too).
constexpr const char *kVariablesVar = "TRIO_VARIABLES";
// How to watch it: "hardware", "pages", or unset for the way that works;
// "doctor" probes both ways and watches nothing.
constexpr const char *kWatchVar = "TRIO_WATCH";

// What a block's and a block's byte's lines carry as their value.
constexpr long long block_value(long long size, int maker) { return size * kMaxThreads + maker; }
constexpr long long in_block_value(long long block, long long offset) {
    return block << kBlockShift | offset;
}

struct Line {
    char kind = 0;
    int who = 0;
    int arg = 0;
    bool pending = false;
    long long value = 0; // a store's or a read's
    bool atomic = false; // and whether it was atomic, by which instruction
    unsigned long long pc = 0;
    unsigned size = 0; // of how many bytes
};

constexpr bool is_access(char kind) { return kind == kStore || kind == kRead; }

// A store or a read, of the record or of a variable: said with how it was made.
constexpr bool is_made_access(char kind) {
    return kind == kStore || kind == kRead || kind == kSet || kind == kLoad;
}

constexpr bool has_value(char kind) {
    return kind == kStore || kind == kRead || kind == kObject || kind == kCount || kind == kPlace ||
           kind == kMade || kind == kVariable || kind == kSet || kind == kLoad || kind == kBlock ||
           kind == kInBlock || kind == kUnnumbered || kind == kSleepOn || kind == kTimedSleepOn ||
           kind == kWoken || kind == kTimedOut || kind == kOnStack;
}

// Writes a line into buffer, of at least kLineSize bytes, and returns its
// length. Safe in a signal handler: no allocation, no locale.
constexpr std::size_t kLineSize = 80;
inline int format(char *buffer, const Line &line) {
    int n = 0;
    const auto unsigned_number = [&](unsigned long long u, bool negative) {
        char digits[24];
        int d = 0;
        do {
            digits[d++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        buffer[n++] = ' ';
        if (negative) {
            buffer[n++] = '-';
        }
        while (d > 0) {
            buffer[n++] = digits[--d];
        }
    };
    const auto number = [&](long long x) {
        const bool negative = x < 0;
        unsigned_number(negative ? 0ULL - static_cast<unsigned long long>(x)
                                 : static_cast<unsigned long long>(x),
                        negative);
    };
    if (line.pending) {
        buffer[n++] = kPending;
    }
    buffer[n++] = line.kind;
    number(line.who);
    number(line.arg);
    if (has_value(line.kind)) {
        number(line.value);
    }
    if (is_made_access(line.kind) && !line.pending) {
        number(line.atomic ? 1 : 0);
        unsigned_number(line.pc, false);
        unsigned_number(line.size, false);
    }
    buffer[n++] = '\n';
    return n;
}

// Reads a line without its newline; false when it is not one.
inline bool parse(const char *text, std::size_t length, Line &line) {
    std::size_t at = 0;
    line = {};
    if (length > 0 && text[0] == kPending) {
        line.pending = true;
        at = 1;
    }
    if (length < at + 5 || text[at + 1] != ' ' || text[at + 2] < '0' || text[at + 2] > '9') {
        return false;
    }
    line.kind = text[at];
    std::size_t i = at + 2;
    int who = 0;
    for (; i < length && text[i] != ' '; ++i) {
        if (text[i] < '0' || text[i] > '9' || who >= kMaxThreads) {
            return false;
        }
        who = who * 10 + (text[i] - '0');
    }
    if (i + 1 >= length || who >= kMaxThreads) {
        return false;
    }
    line.who = who;
    ++i;
    int arg = 0;
    for (; i < length && text[i] != ' '; ++i) {
        if (text[i] < '0' || text[i] > '9' || arg > 100000) {
            return false;
        }
        arg = arg * 10 + (text[i] - '0');
    }
    line.arg = arg;
    if (i == length) {
        return !has_value(line.kind);
    }
    const bool negative = i + 1 < length && text[i + 1] == '-';
    // Any 8 bytes' value, as a signed number.
    unsigned long long value = 0;
    for (i += negative ? 2 : 1; i < length && text[i] != ' '; ++i) {
        if (text[i] < '0' || text[i] > '9' || value > (1ULL << 63) / 10) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long long>(text[i] - '0');
    }
    if (value > (negative ? 1ULL << 63 : (1ULL << 63) - 1)) {
        return false;
    }
    line.value = static_cast<long long>(negative ? 0ULL - value : value);
    if (!has_value(line.kind) || text[i - 1] == ' ' || text[i - 1] == '-') {
        return false;
    }
    if (i == length) {
        return true;
    }
    // How a store or a read was made: " 0 <pc>" or " 1 <pc>", then the
    // bytes it touched, where said.
    if (!is_made_access(line.kind) || i + 4 > length ||
        (text[i + 1] != '0' && text[i + 1] != '1') || text[i + 2] != ' ') {
        return false;
    }
    line.atomic = text[i + 1] == '1';
    const auto number = [&](unsigned long long bound, unsigned long long &into) {
        const std::size_t first = i;
        into = 0;
        for (; i < length && text[i] != ' '; ++i) {
            if (text[i] < '0' || text[i] > '9' || into > bound) {
                return false;
            }
            into = into * 10 + static_cast<unsigned long long>(text[i] - '0');
        }
        return i > first;
    };
    i += 3;
    if (!number(1ULL << 56, line.pc)) {
        return false;
    }
    if (i == length) {
        return true;
    }
    ++i;
    unsigned long long size = 0;
    if (!number(1ULL << 20, size) || i != length) {
        return false;
    }
    line.size = static_cast<unsigned>(size);
    return true;
}

// Whether a done line is a move: every kind but those said to be none.
constexpr bool is_move(char kind) {
    return kind != kEnd && kind != kPending && kind != kAsk && kind != kStore && kind != kRead &&
           kind != kNoWatch && kind != kSilent && kind != kPagesFailed && kind != kWatchedBy &&
           kind != kProbeTime && kind != kUnmapped && kind != kObject && kind != kCount &&
           kind != kPlace && kind != kMade && kind != kUnfollowed && kind != kVariable &&
           kind != kSet && kind != kLoad && kind != kStreamHeld && kind != kBlock &&
           kind != kInBlock && kind != kHeapUnwatched && kind != kUnnumbered && kind != kOnStack &&
           kind != kMapped && kind != kLibraryBlock;
}

// Whether a done line of kind done is what a move pending as kind pending
// came to: a try may find the object busy, a timed sleep may end unsignalled.
constexpr bool made(char pending, char done) {
    return pending == done || done == kBusy || done == kRefused ||
           (pending == kTryShare && done == kShare) || (pending == kTryWait && done == kWait) ||
           (pending == kWoken && done == kTimedOut) ||
           (pending == kTryJoin && (done == kJoin || done == kAlive));
}

} // namespace trio::events
