// SPDX-License-Identifier: MIT
// perf_event_open rather than ptrace: the kernel gives a process hardware
// watchpoints on its own threads, with a synchronous SIGTRAP in the thread
// that made the access, so the tracer, already inside and already holding
// that thread at its points, needs no second process to stop and resume the
// child at each access, and leaves ptrace free for a debugger.
//
// The processor does not say whether a read-write watchpoint saw a read or a
// store: a field whose value changed was stored to, one that did not was
// read, as debuggers say it, unless the instruction is one of the
// program's moves that name the record, which are found before it runs:
// then what it stored or read is told by its registers, as it moved it,
// whatever another thread stored since.
#include "hardware.h"
#include "events.h"
#include "relocate.h"
#include "variables.h"

#include <fcntl.h>
#include <link.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace trio::hardware {
namespace {

#ifndef TRAP_PERF
constexpr int TRAP_PERF = 6;
#endif

constexpr int kMaxFields = events::kHardwareFields; // the processor's four debug registers

std::uintptr_t address = 0;
int fields = 0;
watch::Access report = nullptr;
watch::Done done = nullptr;
std::atomic<std::int32_t> last[kMaxFields] = {}; // what each field held at its last access

// The program's instructions that name the record: first byte and next.
struct Naming {
    std::uintptr_t at = 0;
    std::uintptr_t next = 0;
};
constexpr int kNamings = 1024;
Naming namings[kNamings];
int naming_count = 0;

void add_naming(std::uintptr_t at, std::uintptr_t next) {
    if (naming_count < kNamings) {
        namings[naming_count++] = {at, next};
    }
}

std::uintptr_t swept_low = 0;
std::uintptr_t swept_high = 0;

int sweep_program(dl_phdr_info *info, std::size_t /*size*/, void * /*data*/) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &h = info->dlpi_phdr[i];
        if (h.p_type == PT_LOAD && (h.p_flags & PF_X) != 0) {
            const std::uintptr_t begin = info->dlpi_addr + h.p_vaddr;
            relocate::each_naming(begin, begin + h.p_memsz, swept_low, swept_high, add_naming);
        }
    }
    return 1; // the program is the first object
}

// The instruction that ended at pc, when it is one of them; 0 if not.
std::uintptr_t named_before(std::uintptr_t pc) {
    const Naming *const end = namings + naming_count;
    const Naming *found =
        std::lower_bound(static_cast<const Naming *>(namings), end, pc,
                         [](const Naming &n, std::uintptr_t next) { return n.next < next; });
    return found != end && found->next == pc ? found->at : 0;
}

[[gnu::tls_model("initial-exec")]] thread_local int fds[kMaxFields] = {-1, -1, -1, -1};
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t counts[kMaxFields] = {};
[[gnu::tls_model("initial-exec")]] thread_local bool probing = false;
[[gnu::tls_model("initial-exec")]] thread_local int probe_traps = 0;

// Read by the kernel, not by this thread: a read here would trap again.
bool read_record(std::int32_t (&values)[kMaxFields]) {
    iovec local{values, sizeof(std::int32_t) * static_cast<std::size_t>(fields)};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address the loader chose
    iovec remote{reinterpret_cast<void *>(address), local.iov_len};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) ==
           static_cast<ssize_t>(local.iov_len);
}

// A read-write watchpoint on the 4 bytes at, for this thread; the
// descriptor, moved out of the program's way, or -1 with errno set.
int arm(std::uintptr_t at) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_type = HW_BREAKPOINT_RW;
    attr.bp_addr = at;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.sample_period = 1;
    attr.sigtrap = 1;
    attr.remove_on_exec = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int moved = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 100);
    if (moved < 0) {
        return static_cast<int>(fd);
    }
    close(static_cast<int>(fd));
    return moved;
}

std::uint64_t count_of(int fd) {
    std::uint64_t count = 0;
    return read(fd, &count, sizeof count) == sizeof count ? count : 0;
}

} // namespace

Probe probe() {
    static volatile std::int32_t word = 0;
    const int fd = arm(reinterpret_cast<std::uintptr_t>(&word));
    if (fd < 0) {
        return {Probe::Refused, errno};
    }
    probe_traps = 0;
    probing = true;
    // The traps come in a handler: nothing moves across these.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    word = 1;
    const std::int32_t read = word;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    probing = false;
    const std::uint64_t count = count_of(fd);
    close(fd);
    return {read == 1 && count >= 2 && probe_traps >= 2 ? Probe::Fires : Probe::Silent, 0};
}

void prepare(std::uintptr_t record, int count) {
    swept_low = record;
    swept_high = record + 4 * static_cast<std::uintptr_t>(count);
    naming_count = 0;
    if (relocate::init()) {
        (void)dl_iterate_phdr(sweep_program, nullptr);
    }
}

int watch(std::uintptr_t record, int count, watch::Access on_access, watch::Done on_done) {
    address = record;
    fields = count;
    report = on_access;
    done = on_done;
    std::int32_t now[kMaxFields] = {};
    if (!read_record(now)) {
        return errno;
    }
    for (int f = 0; f < fields; ++f) {
        last[f] = now[f];
    }
    return start_thread();
}

int start_thread() {
    for (int f = 0; f < fields; ++f) {
        fds[f] = arm(address + 4 * static_cast<std::uintptr_t>(f));
        if (fds[f] < 0) {
            const int refused = errno;
            end_thread();
            return refused;
        }
        counts[f] = 0;
    }
    return 0;
}

void end_thread() {
    for (int &fd : fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

// One trap may stand for several fields (a copy of the whole record): each
// field's count says whether it was touched.
bool on_trap(const siginfo_t *info, ucontext_t *context) {
    if (info->si_code != TRAP_PERF) {
        return false;
    }
    if (probing) {
        ++probe_traps;
        return true;
    }
    if (fds[0] < 0) {
        return false;
    }
    bool touched[kMaxFields] = {};
    for (int f = 0; f < fields; ++f) {
        const std::uint64_t count = count_of(fds[f]);
        touched[f] = count != counts[f];
        counts[f] = count;
    }
    const std::uintptr_t at =
        named_before(static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]));
    std::int32_t now[kMaxFields] = {};
    if (read_record(now)) {
        for (int f = 0; f < fields; ++f) {
            if (!touched[f]) {
                continue;
            }
            const relocate::Moved m =
                at == 0
                    ? relocate::Moved{}
                    : relocate::moved_by(at, address + 4 * static_cast<std::uintptr_t>(f), context);
            // The instruction is known only where it names the record.
            const std::uintptr_t field = address + 4 * static_cast<std::uintptr_t>(f);
            const watch::Made made{(at != 0 && relocate::atomic_at(at)) ||
                                       variables::atomic_type(field, 4),
                                   at == 0 ? 0 : variables::linked_code(at), 4};
            if (m.known) {
                const auto value = static_cast<std::int32_t>(m.value);
                if (m.stored) {
                    last[f] = value;
                }
                report(m.stored ? events::kStore : events::kRead, f + 1, value, made);
            } else {
                const bool store = last[f].exchange(now[f]) != now[f];
                report(store ? events::kStore : events::kRead, f + 1, now[f], made);
            }
        }
        done();
    }
    return true;
}

} // namespace trio::hardware
