// SPDX-License-Identifier: MIT
// triowatch lists the program's globals from its symbols, but the C
// runtime's and what the loader copies in from a library (stdout). The
// program's code is decoded once, from end to end, for the operands that
// name a place relative to the instruction, or take its address: the
// listed globals it names, in its writable data past what the loader makes
// read-only after relocation, are its variables. Only the accesses of the
// program's own code to them are points: a mutex's, made by the C library,
// are none.
#include "variables.h"

#include "events.h"
#include "relocate.h"

#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace trio::variables {
namespace {

struct Range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool holds(std::uintptr_t at) const { return at >= begin && at < end; }
};

constexpr int kCodes = 8;
constexpr int kListed = events::kMaxVariables;
constexpr int kNumbered = events::kMaxPlaces;

Range codes[kCodes];
int code_count = 0;
Range listed[kListed];
bool used[kListed] = {};
int listed_count = 0;
Range atomics[events::kMaxAtomics]; // of an atomic type
int atomic_count = 0;
Range data;   // writable, and left so after relocation
Range loaded; // every segment
Range record; // watched on its own
std::uintptr_t bias = 0;
Span found;
std::atomic<std::uintptr_t> numbered[kNumbered] = {};
std::atomic<bool> placed[kNumbered] = {};

// The listed global at, or -1.
int listed_at(std::uintptr_t at) {
    const Range *found_at =
        std::find_if(listed, listed + listed_count, [at](const Range &r) { return r.holds(at); });
    return found_at == listed + listed_count ? -1 : static_cast<int>(found_at - listed);
}

// "<hex>:<size>," again and again, as linked, into ranges until room ends.
template <std::size_t N> int read_ranges(const char *text, Range (&into)[N]) {
    int count = 0;
    while (text != nullptr && *text != '\0' && count < static_cast<int>(N)) {
        char *end = nullptr;
        const unsigned long at = std::strtoul(text, &end, 16);
        if (end == text || *end != ':') {
            break;
        }
        const unsigned long size = std::strtoul(end + 1, &end, 10);
        if (*end != ',' || size == 0) {
            break;
        }
        into[count++] = {bias + at, bias + at + size};
        text = end + 1;
    }
    return count;
}

int first_object(dl_phdr_info *info, std::size_t /*size*/, void * /*data*/) {
    bias = info->dlpi_addr;
    Range relro;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &h = info->dlpi_phdr[i];
        const Range r{bias + h.p_vaddr, bias + h.p_vaddr + h.p_memsz};
        if (h.p_type == PT_LOAD) {
            loaded.begin = loaded.end == 0 ? r.begin : std::min(loaded.begin, r.begin);
            loaded.end = std::max(loaded.end, r.end);
        }
        if (h.p_type == PT_LOAD && (h.p_flags & PF_X) != 0 && code_count < kCodes) {
            codes[code_count++] = r;
        } else if (h.p_type == PT_LOAD && (h.p_flags & PF_W) != 0) {
            data = r;
        } else if (h.p_type == PT_GNU_RELRO) {
            relro = r;
        }
    }
    if (relro.holds(data.begin)) {
        data.begin = std::min(relro.end, data.end);
    }
    return 1; // the program is the first object
}

// triowatch lists none larger, whose every access would cost a fault.
constexpr std::uintptr_t kLargest = events::kLargestVariable;

void named(std::uintptr_t at, std::size_t /*size*/) {
    const int i = listed_at(at);
    if (i < 0 || used[i] || !data.holds(at) || record.holds(at) ||
        listed[i].end - listed[i].begin > kLargest) {
        return;
    }
    used[i] = true;
    found.low = found.empty() ? listed[i].begin : std::min(found.low, listed[i].begin);
    found.high = std::max(found.high, listed[i].end);
}

} // namespace

void learn_program() {
    static bool learned = false;
    if (!learned) {
        learned = true;
        (void)dl_iterate_phdr(first_object, nullptr);
    }
}

std::uintptr_t linked_global(std::uintptr_t at) { return data.holds(at) ? at - bias : 0; }

void learn_atomics(const char *list) {
    learn_program();
    const char *after = list == nullptr ? nullptr : std::strchr(list, ';');
    atomic_count = after == nullptr ? 0 : read_ranges(after + 1, atomics);
}

bool atomic_type(std::uintptr_t at, std::size_t size) {
    return std::any_of(atomics, atomics + atomic_count,
                       [&](const Range &r) { return at < r.end && r.begin < at + size; });
}

std::uint64_t linked_code(std::uintptr_t pc) {
    const bool own =
        std::any_of(codes, codes + code_count, [pc](const Range &r) { return r.holds(pc); });
    return own ? pc - bias : 0;
}

Span find(std::uintptr_t at, std::size_t bytes, const char *list) {
    record = {at, at + bytes};
    learn_program();
    listed_count = read_ranges(list, listed);
    if (listed_count == 0) {
        return found;
    }
    for (int i = 0; i < code_count && relocate::init(); ++i) {
        relocate::each_named_place(codes[i].begin, codes[i].end, named);
    }
    return found;
}

bool is_variable(std::uintptr_t pc, std::uintptr_t at) {
    const int i = found.empty() ? -1 : listed_at(at);
    return i >= 0 && used[i] && !record.holds(at) &&
           std::any_of(codes, codes + code_count, [pc](const Range &r) { return r.holds(pc); });
}

std::size_t bytes_left(std::uintptr_t at) {
    const int i = listed_at(at);
    return i < 0 ? SIZE_MAX : listed[i].end - at;
}

bool any_within(std::uintptr_t begin, std::uintptr_t end) {
    for (int i = 0; i < listed_count; ++i) {
        if (used[i] && listed[i].begin < end && begin < listed[i].end) {
            return true;
        }
    }
    return false;
}

int number_of(std::uintptr_t at, bool &fresh) {
    fresh = false;
    for (int i = 0; i < kNumbered; ++i) {
        std::uintptr_t seen = numbered[i].load();
        if (seen == 0 && numbered[i].compare_exchange_strong(seen, at)) {
            fresh = true;
            return i + 1;
        }
        if (seen == at) {
            return i + 1;
        }
    }
    return 0;
}

bool first_said(int number) {
    return number >= 1 && number <= kNumbered && !placed[number - 1].exchange(true);
}

std::uintptr_t linked(std::uintptr_t at) { return at - bias; }

Span image() { return {loaded.begin, loaded.end}; }

} // namespace trio::variables
