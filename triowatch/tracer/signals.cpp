// SPDX-License-Identifier: MIT
#include "signals.h"

#include "interpose.h"

#include <atomic>
#include <cerrno>

namespace trio::signals {
namespace {

constexpr const char *kLibrary = "triowatch tracer";

std::atomic<bool> installed{false};

decltype(&::sigaction) real_sigaction = nullptr;
Handler fault_handler = nullptr;
Handler trap_handler = nullptr;
struct sigaction programs[2] = {}; // SIGSEGV's and SIGTRAP's, as the program set them

struct sigaction &program(int signal) {
    return programs[signal == SIGSEGV ? 0 : 1];
}

// The program's action; the default ends the process as the signal would.
void pass_on(int signal, siginfo_t *info, void *context) {
    const struct sigaction action = program(signal);
    if ((static_cast<unsigned>(action.sa_flags) & SA_RESETHAND) != 0) {
        program(signal).sa_handler = SIG_DFL;
        program(signal).sa_flags &= ~SA_SIGINFO;
    }
    const bool handled = (action.sa_flags & SA_SIGINFO) != 0 ||
                         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (handled) {
        // Its own mask, but for the two signals that watching needs: an
        // access to the record in its handler must fault as anywhere else.
        sigset_t mask = action.sa_mask;
        if ((action.sa_flags & SA_NODEFER) == 0) {
            sigaddset(&mask, signal);
        }
        unmasked(&mask);
        sigset_t old;
        (void)pthread_sigmask(SIG_BLOCK, &mask, &old);
        if ((action.sa_flags & SA_SIGINFO) != 0) {
            action.sa_sigaction(signal, info, context);
        } else {
            action.sa_handler(signal);
        }
        (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    // A fault comes again on return, so one ignored ends the process, as the
    // kernel would have it; a trap or a signal sent is past, and raised again.
    const bool fault = signal == SIGSEGV && info->si_code > 0;
    if (action.sa_handler == SIG_IGN && !fault) {
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    (void)real_sigaction(signal, &fallback, nullptr);
    if (!fault) {
        (void)raise(signal);
    }
}

void dispatch(int signal, siginfo_t *info, void *context) {
    const int saved = errno;
    const Handler mine = signal == SIGSEGV ? fault_handler : trap_handler;
    const bool taken = mine != nullptr && mine(info, static_cast<ucontext_t *>(context));
    errno = saved;
    if (!taken) {
        pass_on(signal, info, context);
    }
}

} // namespace

int install(Handler on_fault, Handler on_trap) {
    interpose::resolve(real_sigaction, kLibrary, "sigaction");
    fault_handler = on_fault;
    trap_handler = on_trap;
    struct sigaction action {};
    action.sa_sigaction = dispatch;
    // Never blocked, not even in a handler: an access to the record there
    // faults too, and a fault while blocked would end the process.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGTRAP}) {
        if (real_sigaction(signal, &action, &program(signal)) != 0) {
            return errno;
        }
    }
    installed = true;
    return 0;
}

bool keeps(int signal) { return installed && (signal == SIGSEGV || signal == SIGTRAP); }

void program_action(int signal, const struct sigaction *action, struct sigaction *old) {
    if (old != nullptr) {
        *old = program(signal);
    }
    if (action != nullptr) {
        program(signal) = *action;
    }
}

void unmasked(sigset_t *set) {
    if (installed && set != nullptr) {
        sigdelset(set, SIGSEGV);
        sigdelset(set, SIGTRAP);
    }
}

void restore() {
    if (installed.exchange(false)) {
        for (const int signal : {SIGSEGV, SIGTRAP}) {
            (void)real_sigaction(signal, &program(signal), nullptr);
        }
    }
}

} // namespace trio::signals
