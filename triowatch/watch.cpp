// SPDX-License-Identifier: MIT
// perf_event_open rather than ptrace: the kernel gives a process hardware
// watchpoints on its own threads, with a synchronous SIGTRAP in the thread
// that made the access, so the tracer, already inside and already holding
// that thread at its points, needs no second process to stop and resume the
// child at each access, and leaves ptrace free for a debugger.
//
// The processor does not say whether a read-write watchpoint saw a read or a
// store: a field whose value changed was stored to, one that did not was
// read, as debuggers say it. A store of the value already there reads as a
// read.
#include "watch.h"

#include <fcntl.h>
#include <link.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trio::watch {
namespace {

#ifndef TRAP_PERF
constexpr int TRAP_PERF = 6;
#endif

constexpr int kMaxFields = 4; // the processor's four debug registers

std::uintptr_t address = 0;
int fields = 0;
Access report = nullptr;
Done done = nullptr;
std::atomic<std::int32_t> last[kMaxFields] = {}; // what each field held at its last access
struct sigaction previous {};

thread_local int fds[kMaxFields] = {-1, -1, -1, -1};
thread_local std::uint64_t counts[kMaxFields] = {};

// Read by the kernel, not by this thread: a read here would trap again.
bool read_record(std::int32_t (&values)[kMaxFields]) {
    iovec local{values, sizeof(std::int32_t) * static_cast<std::size_t>(fields)};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address the loader chose
    iovec remote{reinterpret_cast<void *>(address), local.iov_len};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) ==
           static_cast<ssize_t>(local.iov_len);
}

// One trap may stand for several fields (a copy of the whole record): each
// field's count says whether it was touched.
void on_trap(int signal, siginfo_t *info, void *context) {
    if (info->si_code != TRAP_PERF || fds[0] < 0) {
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
            previous.sa_handler(signal);
        }
        return;
    }
    const int saved = errno;
    bool touched[kMaxFields] = {};
    for (int f = 0; f < fields; ++f) {
        std::uint64_t count = 0;
        if (read(fds[f], &count, sizeof count) == sizeof count && count != counts[f]) {
            counts[f] = count;
            touched[f] = true;
        }
    }
    std::int32_t now[kMaxFields] = {};
    if (read_record(now)) {
        for (int f = 0; f < fields; ++f) {
            if (touched[f]) {
                const bool store = last[f].exchange(now[f]) != now[f];
                report(store, f + 1, now[f]);
            }
        }
        done();
    }
    errno = saved;
}

int load_bias(dl_phdr_info *info, std::size_t /*size*/, void *data) {
    *static_cast<std::uintptr_t *>(data) = info->dlpi_addr;
    return 1; // the first object is the program itself
}

} // namespace

int configure(const char *record, Access on_access, Done on_done) {
    if (record == nullptr) {
        return -1;
    }
    char *end = nullptr;
    const unsigned long at = std::strtoul(record, &end, 16);
    const unsigned long size = *end == ':' ? std::strtoul(end + 1, &end, 10) : 0;
    if (*end != '\0' || size == 0 || size % 4 != 0 || size > 4UL * kMaxFields) {
        return -1;
    }
    std::uintptr_t bias = 0;
    (void)dl_iterate_phdr(load_bias, &bias);
    address = bias + at;
    fields = static_cast<int>(size / 4);
    report = on_access;
    done = on_done;
    std::int32_t now[kMaxFields] = {};
    if (!read_record(now)) {
        return errno;
    }
    for (int f = 0; f < fields; ++f) {
        last[f] = now[f];
    }
    struct sigaction action {};
    action.sa_sigaction = on_trap;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGTRAP, &action, &previous) != 0) {
        return errno;
    }
    return start_thread();
}

int start_thread() {
    if (fields == 0) {
        return 0;
    }
    for (int f = 0; f < fields; ++f) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_BREAKPOINT;
        attr.size = sizeof attr;
        attr.bp_type = HW_BREAKPOINT_RW;
        attr.bp_addr = address + 4 * static_cast<std::uintptr_t>(f);
        attr.bp_len = HW_BREAKPOINT_LEN_4;
        attr.sample_period = 1;
        attr.sigtrap = 1;
        attr.remove_on_exec = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) {
            const int refused = errno;
            end_thread();
            return refused;
        }
        // Out of the program's way, as the tracer's own descriptors are.
        const int moved = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 100);
        fds[f] = moved >= 0 ? moved : static_cast<int>(fd);
        if (moved >= 0) {
            close(static_cast<int>(fd));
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

} // namespace trio::watch
