// SPDX-License-Identifier: MIT
// The way is chosen once, at load: the processor's watchpoints where the
// probe sees them fire, page protection elsewhere, unless one is asked for.
// A program whose code names variables of its own, or whose record has more
// than four fields, is watched by pages, which see them all: the processor
// has four watchpoints.
// Either way the same lines come out, so that the timeline, the points and
// the verdicts do not depend on the machine.
#include "watch.h"

#include "events.h"
#include "hardware.h"
#include "heap.h"
#include "pages.h"
#include "signals.h"
#include "variables.h"

#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace trio::watch {
namespace {

namespace ev = events;

enum class Way { None, Hardware, Pages };
Way way = Way::None;

bool on_fault(const siginfo_t *info, ucontext_t *context) { return pages::on_fault(info, context); }

bool on_trap(const siginfo_t *info, ucontext_t *context) {
    return hardware::on_trap(info, context) || pages::on_trap(info, context);
}

long microseconds() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

int load_bias(dl_phdr_info *info, std::size_t /*size*/, void *data) {
    *static_cast<std::uintptr_t *>(data) = info->dlpi_addr;
    return 1; // the first object is the program itself
}

struct Place {
    std::uintptr_t at = 0;
    int fields = 0;
};

// "<link-time address in hex>:<size>", where the loader put it.
bool place_of(const char *record, Place &place) {
    if (record == nullptr) {
        return false;
    }
    char *end = nullptr;
    const unsigned long at = std::strtoul(record, &end, 16);
    if (end == record) {
        return false;
    }
    const unsigned long size = *end == ':' ? std::strtoul(end + 1, &end, 10) : 0;
    if (*end != '\0' || size == 0 || size % 4 != 0 || size > ev::kMaxRecordBytes) {
        return false;
    }
    std::uintptr_t bias = 0;
    (void)dl_iterate_phdr(load_bias, &bias);
    place = {bias + at, static_cast<int>(size / 4)};
    return true;
}

// The processor's way, when the probe, or the caller, says to take it;
// true when it is taken, or when nothing else is to be tried.
bool by_hardware(const Place &place, bool asked, bool doctor, Access on_access, Done on_done,
                 Say say) {
    const long begun = microseconds();
    const hardware::Probe probe = hardware::probe();
    if (doctor) {
        say(ev::kProbeTime, ev::kByHardware, static_cast<int>(microseconds() - begun));
    }
    if (probe.answer == hardware::Probe::Refused) {
        say(ev::kNoWatch, 0, probe.error);
        return asked;
    }
    if (probe.answer == hardware::Probe::Silent) {
        say(ev::kSilent, 0, 0);
        if (!asked) {
            return false;
        }
    }
    if (doctor) {
        say(ev::kWatchedBy, 0, ev::kByHardware);
        return false;
    }
    const int refused = hardware::watch(place.at, place.fields, on_access, on_done);
    if (refused != 0) {
        say(ev::kNoWatch, 0, refused);
        return asked;
    }
    way = Way::Hardware;
    say(ev::kWatchedBy, 0, ev::kByHardware);
    return true;
}

// What is the same in every run of the program: where the record is, and
// which of its globals its code names, which takes decoding all its code.
struct Prepared {
    bool done = false;
    bool placed = false;
    Place place;
    variables::Span also;
} prepared;

} // namespace

void prepare(const char *record, const char *asked) {
    const char *const named = asked != nullptr ? asked : "";
    prepared.done = true;
    prepared.placed = place_of(record, prepared.place);
    variables::learn_atomics(std::getenv(ev::kVariablesVar));
    if (prepared.placed && std::strcmp(named, "pages") != 0) {
        hardware::prepare(prepared.place.at, prepared.place.fields);
    }
    // A program with no record has its variables all the same.
    if (std::strcmp(named, "doctor") != 0 && std::strcmp(named, "hardware") != 0) {
        prepared.also =
            variables::find(prepared.place.at, 4 * static_cast<std::size_t>(prepared.place.fields),
                            std::getenv(ev::kVariablesVar));
    }
}

void configure(const char *record, const char *asked, Access on_access, Done on_done, Say say) {
    const char *const named = asked != nullptr ? asked : "";
    const bool doctor = std::strcmp(named, "doctor") == 0;
    if (!prepared.done) {
        prepare(record, asked);
    }
    const Place place = prepared.place;
    const variables::Span also = prepared.also;
    // A program that allocates has its blocks watched, record or none.
    const bool allocates =
        !doctor && std::strcmp(named, "hardware") != 0 && heap::program_allocates();
    if (!prepared.placed && also.empty() && !doctor && !allocates) {
        return;
    }
    // A symbol that lies about its address: watched by neither way, and
    // never mapped over.
    std::int32_t bytes[ev::kMaxFields] = {};
    iovec local{bytes, 4 * static_cast<std::size_t>(place.fields)};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): where the loader put the record
    iovec remote{reinterpret_cast<void *>(place.at), local.iov_len};
    if (!doctor && prepared.placed &&
        process_vm_readv(getpid(), &local, 1, &remote, 1, 0) !=
            static_cast<ssize_t>(local.iov_len)) {
        say(ev::kUnmapped, 0, errno);
        return;
    }
    if (const int error = signals::install(on_fault, on_trap); error != 0) {
        say(ev::kNoWatch, 0, error);
        say(ev::kPagesFailed, 0, error);
        return;
    }
    const bool hardware_asked = std::strcmp(named, "hardware") == 0;
    const bool pages_first = std::strcmp(named, "pages") == 0 || !also.empty() || allocates ||
                             place.fields > ev::kHardwareFields;
    if (!pages_first && by_hardware(place, hardware_asked, doctor, on_access, on_done, say)) {
        return;
    }
    const long begun = microseconds();
    if (allocates) {
        (void)heap::reserve();
    }
    const int error =
        doctor ? pages::probe() : pages::protect(place.at, place.fields, also, on_access, on_done);
    if (doctor) {
        say(ev::kProbeTime, ev::kByPages, static_cast<int>(microseconds() - begun));
    }
    if (error != 0) {
        say(ev::kPagesFailed, 0, error);
        if (!doctor && prepared.placed && (!also.empty() || allocates) &&
            std::strcmp(named, "pages") != 0 && place.fields <= ev::kHardwareFields) {
            (void)by_hardware(place, false, false, on_access, on_done, say); // the record alone
        }
        return;
    }
    way = doctor ? Way::None : Way::Pages;
    say(ev::kWatchedBy, 0, ev::kByPages);
}

int start_thread() { return way == Way::Hardware ? hardware::start_thread() : 0; }

void end_thread() {
    hardware::end_thread();
    pages::end_thread();
}

void *view_of(const void *object) { return pages::view_of(object); }

void forget() {
    way = Way::None;
    hardware::end_thread();
    heap::forget();
    pages::release(false);
    signals::restore();
}

void stop() { pages::release(true); }

} // namespace trio::watch
