// SPDX-License-Identifier: MIT
// The program's own allocations, served from an arena of kArenaBytes
// reserved below the program's image, where the pages way covers it with
// its memory file as it covers the variables' pages: every access to it
// faults, and the fault handling makes the lines. Blocks are packed, 16
// bytes apart: every page of the arena faults anyway, so a page apiece
// would cost room and no fault less. The tracer's books of the blocks are
// its own memory, never the arena's; what it copies or zeroes there goes
// through the second view. Who called tells whose a block is: a call from
// the program's code is served here, one from the C library or libstdc++
// for itself goes on to the ordinary heap, as does everything past the
// arena, said once. A sanitizer's allocator keeps its heap: it checks each
// block it makes, and a block it did not make would escape those checks.
// A block the C library makes for the program's own call (strdup, getline,
// asprintf, realpath) is moved into the arena as the call returns; what the
// tracer cannot move there (a stream's buffer, a mapping of the program's
// own) is said once.
// The fortified headers' inline realpath and vasprintf would stand in for the
// definitions here.
#undef _FORTIFY_SOURCE
#include "heap.h"

#include "events.h"
#include "interpose.h"
#include "points.h"
#include "watch.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace trio::heap {
namespace {

namespace ev = events;

constexpr std::uintptr_t kPage = 4096;
constexpr std::size_t kAlign = 16;

// A block: its bytes from the arena's start, those asked for, those it may
// hold when served again, and its number, 0 once given back.
struct Block {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t room = 0;
    std::uint32_t id = 0;
};

// In the order of their addresses: the arena is served from its start on,
// and a block given back is served again in its place.
Block blocks[ev::kMaxBlocks];
int block_count = 0;
int given_back = 0;
std::uint32_t top = 0; // the arena's bytes served so far
std::atomic<std::uint32_t> used_bytes{0};
std::uint32_t ids = 0;
std::atomic_flag books = ATOMIC_FLAG_INIT;
[[gnu::tls_model("initial-exec")]] thread_local bool in_books = false;

std::uintptr_t arena = 0; // reserved, then the pages way's
std::atomic<bool> started{false};
// The program's code, learned by start: what tells a call of its own. Here,
// not asked of the variables, whose code a sanitizer may instrument.
constexpr int kCodes = 8;
variables::Span codes[kCodes];
int code_count = 0;

bool in_program_code(std::uintptr_t pc) {
    return std::any_of(codes, codes + code_count,
                       [pc](const variables::Span &c) { return pc >= c.low && pc < c.high; });
}

int program_code(dl_phdr_info *info, std::size_t /*size*/, void * /*data*/) {
    for (int i = 0; i < info->dlpi_phnum && code_count < kCodes; ++i) {
        const Elf64_Phdr &h = info->dlpi_phdr[i];
        if (h.p_type == PT_LOAD && (h.p_flags & PF_X) != 0) {
            codes[code_count++] = {info->dlpi_addr + h.p_vaddr,
                                   info->dlpi_addr + h.p_vaddr + h.p_memsz};
        }
    }
    return 1; // the program is the first object
}
std::atomic<bool> serving{false};
std::atomic<bool> said{false};

// A fault of this thread's while it keeps the books (a handler of the
// program's that touches a block) finds no block rather than waiting on
// itself.
bool open_books() {
    if (in_books) {
        return false;
    }
    while (books.test_and_set(std::memory_order_acquire)) {
        __builtin_ia32_pause();
    }
    in_books = true;
    return true;
}

void close_books() {
    in_books = false;
    books.clear(std::memory_order_release);
}

// The block that holds the arena's byte at, or -1.
int block_at(std::uint32_t at) {
    const Block *first = blocks;
    const Block *after =
        std::upper_bound(first, first + block_count, at,
                         [](std::uint32_t x, const Block &b) { return x < b.begin; });
    return after == first ? -1 : static_cast<int>(after - first) - 1;
}

bool in_arena(const void *p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return arena != 0 && at >= arena && at < arena + ev::kArenaBytes;
}

void *memory(std::uintptr_t at) {
    return reinterpret_cast<void *>(at); // NOLINT(performance-no-int-to-ptr)
}

// What the program allocates next is not in the timeline: said once.
void say_unwatched(int why) {
    if (points::traced() && !said.exchange(true)) {
        points::done(ev::kHeapUnwatched, why);
    }
}

// A block of size bytes at align, from the arena: a given-back one that
// holds it, or the next bytes; null past the arena.
void *serve(std::size_t size, std::size_t align) {
    if (!serving.load(std::memory_order_relaxed)) {
        say_unwatched(ev::kHeapRefused); // unless the arena's bound was said
        return nullptr;
    }
    align = std::max(align, kAlign);
    const std::size_t room = std::max(kAlign, (size + kAlign - 1) & ~(kAlign - 1));
    if (size >= ev::kArenaBytes || align >= ev::kArenaBytes) {
        serving = false; // what is said holds: no later block is watched
        say_unwatched(ev::kArenaFull);
        return nullptr;
    }
    if (!open_books()) {
        return nullptr; // a handler's call, made while this thread keeps them
    }
    int at = -1;
    for (int b = 0; b < block_count && given_back > 0 && at < 0; ++b) {
        if (blocks[b].id == 0 && blocks[b].room >= size && blocks[b].begin % align == 0) {
            at = b;
        }
    }
    int why = ids == ev::kMaxBlocks ? ev::kBlocksFull : 0;
    if (why == 0 && at < 0) {
        const std::size_t begin = (top + align - 1) & ~(align - 1);
        if (begin + room > ev::kArenaBytes) {
            why = ev::kArenaFull;
        } else {
            at = block_count++;
            blocks[at] = {static_cast<std::uint32_t>(begin), 0, static_cast<std::uint32_t>(room),
                          0};
            top = static_cast<std::uint32_t>(begin + room);
            used_bytes.store(top);
        }
    } else if (why == 0) {
        --given_back;
    }
    Block block;
    if (why == 0 && at >= 0) {
        blocks[at].size = static_cast<std::uint32_t>(size);
        blocks[at].id = ++ids;
        block = blocks[at];
    }
    if (why != 0) {
        serving = false;
    }
    close_books();
    if (why != 0) {
        say_unwatched(why);
        return nullptr;
    }
    if (points::traced()) {
        points::done(ev::kBlock, static_cast<int>(block.id),
                     ev::block_value(static_cast<long long>(size), points::who()));
    }
    return memory(arena + block.begin);
}

// The block's bytes asked for, given back; 0 when p is no live block.
std::size_t give_back(void *p) {
    const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) - arena);
    std::size_t size = 0;
    if (open_books()) {
        const int b = block_at(at);
        if (b >= 0 && blocks[b].begin == at && blocks[b].id != 0) {
            size = std::max<std::size_t>(blocks[b].size, 1);
            blocks[b].id = 0;
            ++given_back;
        }
        close_books();
    }
    return size;
}

std::size_t size_of(const void *p) {
    const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) - arena);
    std::size_t size = 0;
    if (open_books()) {
        const int b = block_at(at);
        size = b >= 0 && blocks[b].begin == at && blocks[b].id != 0 ? blocks[b].room : 0;
        close_books();
    }
    return size;
}

// The definitions after the tracer's. dlsym may itself allocate: what it
// asks for meanwhile comes from a small store of the tracer's own, never
// given back.
struct Real {
    decltype(&::malloc) malloc = nullptr;
    decltype(&::free) free = nullptr;
    decltype(&::calloc) calloc = nullptr;
    decltype(&::realloc) realloc = nullptr;
    decltype(&::reallocarray) reallocarray = nullptr;
    decltype(&::aligned_alloc) aligned_alloc = nullptr;
    decltype(&::posix_memalign) posix_memalign = nullptr;
    decltype(&::memalign) memalign = nullptr;
    decltype(&::valloc) valloc = nullptr;
    decltype(&::pvalloc) pvalloc = nullptr;
    decltype(&::malloc_usable_size) malloc_usable_size = nullptr;
    void *(*new_one)(std::size_t) = nullptr;
    void *(*new_array)(std::size_t) = nullptr;
    void *(*new_one_nothrow)(std::size_t, const std::nothrow_t &) = nullptr;
    void *(*new_array_nothrow)(std::size_t, const std::nothrow_t &) = nullptr;
};
Real found{};
std::atomic<int> resolved{0}; // 1 while resolving, 2 once done

alignas(kAlign) char early[16384];
std::atomic<std::size_t> early_top{0};

bool is_early(const void *p) {
    const auto *c = static_cast<const char *>(p);
    return c >= early && c < early + sizeof early;
}

void *early_block(std::size_t size) {
    const std::size_t room = (size + kAlign - 1) & ~(kAlign - 1);
    const std::size_t at = early_top.fetch_add(room);
    return at + room <= sizeof early ? early + at : nullptr;
}

template <typename T> void next(T &slot, const char *name) {
    slot = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

const Real &real() {
    int state = 0;
    if (resolved.compare_exchange_strong(state, 1)) {
        next(found.malloc, "malloc");
        next(found.free, "free");
        next(found.calloc, "calloc");
        next(found.realloc, "realloc");
        next(found.reallocarray, "reallocarray");
        next(found.aligned_alloc, "aligned_alloc");
        next(found.posix_memalign, "posix_memalign");
        next(found.memalign, "memalign");
        next(found.valloc, "valloc");
        next(found.pvalloc, "pvalloc");
        next(found.malloc_usable_size, "malloc_usable_size");
        next(found.new_one, "_Znwm");
        next(found.new_array, "_Znam");
        next(found.new_one_nothrow, "_ZnwmRKSt9nothrow_t");
        next(found.new_array_nothrow, "_ZnamRKSt9nothrow_t");
        resolved.store(2);
    }
    while (resolved.load() != 2) {
        __builtin_ia32_pause();
    }
    return found;
}

bool resolving() { return resolved.load() == 1; }

// A block of the program's, from the arena when it can be; else from the
// ordinary heap by fallback.
template <typename Fallback>
void *allocate(const void *caller, std::size_t size, std::size_t align, Fallback &&fallback) {
    if (started.load(std::memory_order_relaxed) && caller != nullptr &&
        in_program_code(reinterpret_cast<std::uintptr_t>(caller))) {
        if (void *p = serve(size, align)) {
            return p;
        }
    }
    return fallback();
}

// A block moved, as realloc moves it: its bytes copied through the views.
void *moved(void *p, std::size_t size) {
    const std::size_t old = size_of(p);
    void *to = serve(size, kAlign);
    if (to == nullptr) {
        to = real().malloc(size);
    }
    if (to == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(watch::view_of(to), watch::view_of(p), std::min(old, size));
    (void)give_back(p);
    return to;
}

// A block the C library allocated for the program's call from caller, of
// bytes worth keeping: moved into the arena, where the program's accesses
// are seen, when it can be; else left where it is.
void *adopted(const void *caller, void *block, std::size_t bytes) {
    if (block == nullptr || in_arena(block) || !started.load(std::memory_order_relaxed) ||
        !in_program_code(reinterpret_cast<std::uintptr_t>(caller))) {
        return block;
    }
    void *to = serve(bytes, kAlign);
    if (to == nullptr) {
        return block;
    }
    std::memcpy(watch::view_of(to), block, bytes);
    real().free(block);
    return to;
}

// Said once: what the program's own call made is memory the tracer does
// not watch.
std::atomic<bool> mapped_said{false};
std::atomic<bool> library_said{false};

void say_once(std::atomic<bool> &said_it, const void *caller, char kind, int arg) {
    if (started.load(std::memory_order_relaxed) &&
        in_program_code(reinterpret_cast<std::uintptr_t>(caller)) && points::traced() &&
        !said_it.exchange(true)) {
        points::done(kind, arg);
    }
}

constexpr const char *kLibrary = "triowatch tracer";
decltype(&::mmap) real_mmap = nullptr;
decltype(&::mmap64) real_mmap64 = nullptr;
decltype(&::strdup) real_strdup = nullptr;
decltype(&::strndup) real_strndup = nullptr;
decltype(&::getdelim) real_getdelim = nullptr;
decltype(&::vasprintf) real_vasprintf = nullptr;
decltype(&::realpath) real_realpath = nullptr;
decltype(&::open_memstream) real_open_memstream = nullptr;
decltype(&::open_wmemstream) real_open_wmemstream = nullptr;

template <typename T> T found_next(T &slot, const char *name) {
    return interpose::resolve(slot, kLibrary, name);
}

void *mapped(void *p, const void *caller, int protection, int flags) {
    if (p != MAP_FAILED && (protection & PROT_WRITE) != 0) {
        say_once(mapped_said, caller, ev::kMapped,
                 (flags & MAP_ANONYMOUS) != 0 ? ev::kMappedAnonymous : ev::kMappedFile);
    }
    return p;
}

FILE *stream_opened(FILE *stream, const void *caller, int which) {
    if (stream != nullptr) {
        say_once(library_said, caller, ev::kLibraryBlock, which);
    }
    return stream;
}

// getline and getdelim: the line's block, when the C library made or grew
// it, moved into the arena with the room it says.
ssize_t delimited(const void *caller, char **line, std::size_t *room, int delimiter, FILE *stream) {
    char **at = points::usable(line);
    std::size_t *bytes = points::usable(room);
    char *before = *at;
    const ssize_t result = found_next(real_getdelim, "getdelim")(at, bytes, delimiter, stream);
    if (*at != before && *at != nullptr && *bytes > 0) {
        *at = static_cast<char *>(adopted(caller, *at, *bytes));
    }
    return result;
}

int printed(const void *caller, char **out, const char *format, va_list args) {
    char **at = points::usable(out);
    const int result = found_next(real_vasprintf, "vasprintf")(at, format, args);
    if (result >= 0) {
        *at = static_cast<char *>(adopted(caller, *at, static_cast<std::size_t>(result) + 1));
    }
    return result;
}

// A program whose code imports one of these allocates.
constexpr const char *kAllocators[] = {"malloc",
                                       "calloc",
                                       "strdup",
                                       "strndup",
                                       "getline",
                                       "getdelim",
                                       "__getdelim",
                                       "asprintf",
                                       "vasprintf",
                                       "__asprintf_chk",
                                       "__vasprintf_chk",
                                       "realpath",
                                       "realloc",
                                       "reallocarray",
                                       "aligned_alloc",
                                       "posix_memalign",
                                       "memalign",
                                       "valloc",
                                       "pvalloc",
                                       "_Znwm",
                                       "_Znam",
                                       "_ZnwmRKSt9nothrow_t",
                                       "_ZnamRKSt9nothrow_t"};

bool an_allocator(const char *name) {
    return std::any_of(std::begin(kAllocators), std::end(kAllocators),
                       [name](const char *a) { return std::strcmp(a, name) == 0; });
}

// The program's relocations of imported functions, PLT's and others.
int imports(dl_phdr_info *info, std::size_t /*size*/, void *data) {
    const Elf64_Dyn *dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            dynamic = static_cast<const Elf64_Dyn *>(
                memory(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
        }
    }
    // The loader relocates the program's dynamic entries in place, or not.
    const auto place = [info](Elf64_Addr at) {
        return at < info->dlpi_addr ? at + info->dlpi_addr : at;
    };
    const char *strings = nullptr;
    const Elf64_Sym *symbols = nullptr;
    const Elf64_Rela *tables[2] = {};
    std::size_t lengths[2] = {};
    for (const Elf64_Dyn *d = dynamic; d != nullptr && d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_STRTAB:
            strings = static_cast<const char *>(memory(place(d->d_un.d_ptr)));
            break;
        case DT_SYMTAB:
            symbols = static_cast<const Elf64_Sym *>(memory(place(d->d_un.d_ptr)));
            break;
        case DT_JMPREL:
            tables[0] = static_cast<const Elf64_Rela *>(memory(place(d->d_un.d_ptr)));
            break;
        case DT_PLTRELSZ:
            lengths[0] = d->d_un.d_val;
            break;
        case DT_RELA:
            tables[1] = static_cast<const Elf64_Rela *>(memory(place(d->d_un.d_ptr)));
            break;
        case DT_RELASZ:
            lengths[1] = d->d_un.d_val;
            break;
        default:
            break;
        }
    }
    bool &allocates = *static_cast<bool *>(data);
    for (int t = 0; t < 2 && strings != nullptr && symbols != nullptr; ++t) {
        for (std::size_t r = 0; tables[t] != nullptr && r < lengths[t] / sizeof(Elf64_Rela); ++r) {
            const auto symbol = ELF64_R_SYM(tables[t][r].r_info);
            allocates =
                allocates || (symbol != 0 && an_allocator(strings + symbols[symbol].st_name));
        }
    }
    return 1; // the program is the first object
}

bool sanitized() {
    return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
           dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
}

} // namespace

void start() {
    if (!started) {
        // Before any handler may map, and before the program's code runs.
        (void)found_next(real_mmap, "mmap");
        (void)found_next(real_mmap64, "mmap64");
        (void)dl_iterate_phdr(program_code, nullptr);
        started = true;
    }
}

bool program_allocates() {
    static const bool allocates = [] {
        bool found_one = false;
        (void)dl_iterate_phdr(imports, &found_one);
        return found_one && !sanitized();
    }();
    return allocates;
}

variables::Span reserve() {
    if (arena == 0 && program_allocates()) {
        variables::learn_program();
        const variables::Span image = variables::image();
        // Below the program, where nothing grows, near enough that one
        // memory file holds the arena and the program's variables.
        for (std::uintptr_t gap = 1; gap <= 8 && arena == 0 && !image.empty(); ++gap) {
            const std::uintptr_t at =
                ((image.low & ~(kPage - 1)) - ev::kArenaBytes * (gap + 1)) & ~(kPage - 1);
            if (at >= image.low) {
                break;
            }
            void *want = memory(at);
            void *got =
                mmap(want, ev::kArenaBytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
            if (got == want) {
                arena = at;
            } else if (got != MAP_FAILED) {
                (void)munmap(got, ev::kArenaBytes);
            }
        }
    }
    return reserved();
}

variables::Span reserved() {
    return arena == 0 ? variables::Span{} : variables::Span{arena, arena + ev::kArenaBytes};
}

void watched(bool taken) {
    if (!taken && arena != 0 && block_count == 0) {
        (void)munmap(memory(arena), ev::kArenaBytes);
        arena = 0;
    }
    serving = taken && arena != 0;
}

bool block_of(std::uintptr_t pc, std::uintptr_t at, std::uint64_t &key) {
    if (!in_arena(memory(at)) || !in_program_code(pc) || !open_books()) {
        return false;
    }
    const auto offset = static_cast<std::uint32_t>(at - arena);
    const int b = block_at(offset);
    const bool live = b >= 0 && blocks[b].id != 0 && offset < blocks[b].begin + blocks[b].size;
    if (live) {
        key =
            static_cast<std::uint64_t>(ev::in_block_value(blocks[b].id, offset - blocks[b].begin));
    }
    close_books();
    return live;
}

constexpr int kNumbered = ev::kMaxBlockPlaces;
std::atomic<bool> placed[kNumbered] = {};

int number_of(std::uint64_t key, int first, bool &fresh) {
    static std::atomic<std::uint64_t> numbered[kNumbered] = {};
    fresh = false;
    for (int i = 0; i < kNumbered; ++i) {
        std::uint64_t seen = numbered[i].load();
        if (seen == 0 && numbered[i].compare_exchange_strong(seen, key)) {
            fresh = true;
            return first + i;
        }
        if (seen == key) {
            return first + i;
        }
    }
    return 0;
}

bool first_said(int index) {
    return index >= 0 && index < kNumbered && !placed[index].exchange(true);
}

std::size_t used() { return used_bytes.load(); }

void forget() { serving = false; }

} // namespace trio::heap

namespace heap = trio::heap;

// The wrapped functions keep their own parameter names, not glibc's.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// Under AddressSanitizer, the loader's own blocks, which it keeps for the
// life of the process, reach the sanitizer's allocator through these
// functions rather than from the loader itself, whose blocks the leak
// checker otherwise knows to leave: none is the program's leak. Elsewhere
// nothing calls it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
const char *__lsan_default_suppressions() {
    return "leak:_dl_map_object_deps\nleak:_dl_new_object\n";
}
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
const char *__lsan_default_options() { return "print_suppressions=0"; }

void *malloc(std::size_t size) {
    if (heap::resolving()) {
        return heap::early_block(size);
    }
    const auto &real = heap::real();
    return heap::allocate(__builtin_return_address(0), size, heap::kAlign,
                          [&] { return real.malloc(size); });
}

void free(void *p) {
    if (p == nullptr || heap::is_early(p)) {
        return;
    }
    if (heap::in_arena(p)) {
        (void)heap::give_back(p);
        return;
    }
    heap::real().free(p);
}

void *calloc(std::size_t count, std::size_t size) {
    if (heap::resolving()) {
        void *p = heap::early_block(count * size);
        return p; // the store is static: zero
    }
    const auto &real = heap::real();
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p =
        heap::allocate(__builtin_return_address(0), bytes, heap::kAlign, [] { return nullptr; });
    if (p == nullptr) {
        return real.calloc(count, size);
    }
    // A block served again holds what it held.
    std::memset(trio::watch::view_of(p), 0, bytes);
    return p;
}

void *realloc(void *p, std::size_t size) {
    const auto &real = heap::real();
    if (p == nullptr) {
        return heap::allocate(__builtin_return_address(0), size, heap::kAlign,
                              [&] { return real.malloc(size); });
    }
    if (heap::is_early(p)) {
        void *to = real.malloc(size);
        if (to != nullptr) {
            std::memcpy(to, p, std::min<std::size_t>(size, sizeof heap::early));
        }
        return to;
    }
    if (!heap::in_arena(p)) {
        return real.realloc(p, size);
    }
    return heap::moved(p, size);
}

void *reallocarray(void *p, std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    const auto &real = heap::real();
    if (p == nullptr) {
        return heap::allocate(__builtin_return_address(0), bytes, heap::kAlign,
                              [&] { return real.malloc(bytes); });
    }
    return heap::in_arena(p) ? heap::moved(p, bytes) : real.reallocarray(p, count, size);
}

void *aligned_alloc(std::size_t align, std::size_t size) {
    const auto &real = heap::real();
    if (align == 0 || (align & (align - 1)) != 0) {
        return real.aligned_alloc(align, size);
    }
    return heap::allocate(__builtin_return_address(0), size, align,
                          [&] { return real.aligned_alloc(align, size); });
}

void *memalign(std::size_t align, std::size_t size) {
    const auto &real = heap::real();
    if (align == 0 || (align & (align - 1)) != 0) {
        return real.memalign(align, size);
    }
    return heap::allocate(__builtin_return_address(0), size, align,
                          [&] { return real.memalign(align, size); });
}

int posix_memalign(void **out, std::size_t align, std::size_t size) {
    const auto &real = heap::real();
    if (align < sizeof(void *) || (align & (align - 1)) != 0) {
        return real.posix_memalign(out, align, size);
    }
    void *p = heap::allocate(__builtin_return_address(0), size, align, [] { return nullptr; });
    if (p == nullptr) {
        return real.posix_memalign(out, align, size);
    }
    *out = p;
    return 0;
}

void *valloc(std::size_t size) {
    const auto &real = heap::real();
    return heap::allocate(__builtin_return_address(0), size, heap::kPage,
                          [&] { return real.valloc(size); });
}

void *pvalloc(std::size_t size) {
    const auto &real = heap::real();
    const std::size_t pages = (size + heap::kPage - 1) & ~(heap::kPage - 1);
    return heap::allocate(__builtin_return_address(0), pages, heap::kPage,
                          [&] { return real.pvalloc(size); });
}

std::size_t malloc_usable_size(void *p) {
    if (p != nullptr && heap::in_arena(p)) {
        return heap::size_of(p);
    }
    return p == nullptr || heap::is_early(p) ? 0 : heap::real().malloc_usable_size(p);
}

// Writable memory of the program's own mapping is not the arena's: said.
void *mmap(void *at, std::size_t length, int protection, int flags, int fd, off_t offset) {
    return heap::mapped(
        heap::found_next(heap::real_mmap, "mmap")(at, length, protection, flags, fd, offset),
        __builtin_return_address(0), protection, flags);
}

// What mmap is named where off_t has 64 bits by the program's choice.
void *mmap64(void *at, std::size_t length, int protection, int flags, int fd, off64_t offset) {
    return heap::mapped(
        heap::found_next(heap::real_mmap64, "mmap64")(at, length, protection, flags, fd, offset),
        __builtin_return_address(0), protection, flags);
}

char *strdup(const char *text) {
    const char *from = static_cast<const char *>(trio::watch::view_of(text));
    char *copy = heap::found_next(heap::real_strdup, "strdup")(from);
    return copy == nullptr ? copy
                           : static_cast<char *>(heap::adopted(__builtin_return_address(0), copy,
                                                               std::strlen(copy) + 1));
}

char *strndup(const char *text, std::size_t most) {
    const char *from = static_cast<const char *>(trio::watch::view_of(text));
    char *copy = heap::found_next(heap::real_strndup, "strndup")(from, most);
    return copy == nullptr ? copy
                           : static_cast<char *>(heap::adopted(__builtin_return_address(0), copy,
                                                               std::strlen(copy) + 1));
}

ssize_t getdelim(char **line, std::size_t *room, int delimiter, FILE *stream) {
    return heap::delimited(__builtin_return_address(0), line, room, delimiter, stream);
}

// What the optimising headers' inline getline calls.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
ssize_t __getdelim(char **line, std::size_t *room, int delimiter, FILE *stream) {
    return heap::delimited(__builtin_return_address(0), line, room, delimiter, stream);
}

// Named getline for the linker only: the optimising headers have an inline one.
ssize_t traced_getline(char **line, std::size_t *room, FILE *stream) __asm__("getline");
ssize_t traced_getline(char **line, std::size_t *room, FILE *stream) {
    return heap::delimited(__builtin_return_address(0), line, room, '\n', stream);
}

int vasprintf(char **out, const char *format, va_list args) {
    return heap::printed(__builtin_return_address(0), out, format, args);
}

int asprintf(char **out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = heap::printed(__builtin_return_address(0), out, format, args);
    va_end(args);
    return result;
}

// The fortified headers' names for the same.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __vasprintf_chk(char **out, int /*flag*/, const char *format, va_list args) {
    return heap::printed(__builtin_return_address(0), out, format, args);
}

int __asprintf_chk(char **out, int /*flag*/, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = heap::printed(__builtin_return_address(0), out, format, args);
    va_end(args);
    return result;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

char *realpath(const char *path, char *resolved) {
    const char *from = static_cast<const char *>(trio::watch::view_of(path));
    char *found = heap::found_next(heap::real_realpath, "realpath")(from, resolved);
    return found == nullptr || resolved != nullptr
               ? found
               : static_cast<char *>(
                     heap::adopted(__builtin_return_address(0), found, std::strlen(found) + 1));
}

// A stream's buffer, which the C library makes and moves as the stream
// grows, stays on the ordinary heap: said.
FILE *open_memstream(char **buffer, std::size_t *size) {
    return heap::stream_opened(
        heap::found_next(heap::real_open_memstream, "open_memstream")(buffer, size),
        __builtin_return_address(0), trio::events::kLibraryStream);
}

FILE *open_wmemstream(wchar_t **buffer, std::size_t *size) {
    return heap::stream_opened(
        heap::found_next(heap::real_open_wmemstream, "open_wmemstream")(buffer, size),
        __builtin_return_address(0), trio::events::kLibraryWideStream);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

// C++'s new, called by the program's code, is served as malloc would be;
// libstdc++'s own new, and every delete, end in the functions above.
// NOLINTBEGIN(misc-new-delete-overloads,cert-dcl54-cpp)
void *operator new(std::size_t size) {
    const auto &real = heap::real();
    return heap::allocate(__builtin_return_address(0), size, heap::kAlign,
                          [&] { return real.new_one(size); });
}

void *operator new[](std::size_t size) {
    const auto &real = heap::real();
    return heap::allocate(__builtin_return_address(0), size, heap::kAlign,
                          [&] { return real.new_array(size); });
}

void *operator new(std::size_t size, const std::nothrow_t &tag) noexcept {
    const auto &real = heap::real();
    return heap::allocate(__builtin_return_address(0), size, heap::kAlign,
                          [&] { return real.new_one_nothrow(size, tag); });
}

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
    const auto &real = heap::real();
    return heap::allocate(__builtin_return_address(0), size, heap::kAlign,
                          [&] { return real.new_array_nothrow(size, tag); });
}
// NOLINTEND(misc-new-delete-overloads,cert-dcl54-cpp)
