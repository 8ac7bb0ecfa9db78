// SPDX-License-Identifier: MIT
// The general judgment: the faults any program can have, and how they are said.
#include "judgment.h"
#include "words.h"

#include "language.h"

#include "race.h"
#include "runner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <signal.h>

namespace trio {
namespace {

// At most a line of the screen: the whole of it is shown elsewhere.
std::string first_line(const std::string &text) {
    // With no newline, find gives npos and the whole text is taken; an empty text gives an empty
    // line.
    const std::string line = text.substr(0, text.find('\n'));
    return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

// %g drops trailing zeros, so a limit of 10.0 reads "10 s" and one of 0.5 reads "0.5 s".
std::string seconds(double s) {
    char text[32];
    (void)std::snprintf(text, sizeof text, _("%g s"), s);
    return text;
}

// "workers 2 and 3": who, joined in words.
std::string names(const std::vector<int> &who) {
    // The list must not be empty, since its first element is read unchecked here and below.
    if (who.size() == 1) {
        return worker_name(who[0], Named::in_sentence);
    }
    std::vector<std::string> workers;
    // Main is thread 0 and is looked for at the front alone, so a list holding it must start with
    // it: {0, 2, 3} leaves workers 2 and 3 to be listed after "main and".
    for (auto at = who.begin() + (who[0] == 0 ? 1 : 0); at != who.end(); ++at) {
        workers.push_back(std::to_string(*at));
    }
    return filled(who[0] == 0 ? _("main and workers %1$s") : _("workers %1$s"), {listed(workers)});
}

// What killed a program of no model: an assertion glibc reports, an abort,
// or another signal.
Verdict killed(const Outcome &o) {
    // The text is searched as well as the signal, because a failed assertion and a plain abort()
    // both end in SIGABRT.
    const std::size_t assertion = o.err.find("Assertion `");
    if (o.signal == SIGABRT && assertion != std::string::npos) {
        // The search goes back from the match to the start of its line, so that what the program
        // wrote earlier is dropped. In "hi\nprog: Assertion `x' failed." the newline is at 2 and
        // the detail starts at 3; with no newline before the match it starts at 0.
        const std::size_t from = o.err.rfind('\n', assertion);
        return ruled_out(_("an assertion failed"),
                         first_line(o.err.substr(from == std::string::npos ? 0 : from + 1)));
    }
    if (o.signal == SIGABRT) {
        return ruled_out(_("aborted: killed by SIGABRT"), first_line(o.err));
    }
    // These four are what the processor's own faults raise, such as a bad address or an integer
    // division by zero. Any other signal, SIGKILL or SIGTERM for instance, is told as a kill and
    // not as a crash.
    const bool crash =
        o.signal == SIGSEGV || o.signal == SIGBUS || o.signal == SIGFPE || o.signal == SIGILL;
    return ruled_out(
        filled(crash ? _("crashed: killed by %1$s") : _("killed by %1$s"), {signal_name(o.signal)}),
        first_line(o.err));
}

} // namespace

// Leaves possible at its default of false, which is what marks the run as ruled out; a caller with
// nothing to add leaves detail empty.
Verdict ruled_out(std::string what, std::string detail) {
    Verdict v;
    v.outcome = std::move(what);
    v.detail = std::move(detail);
    return v;
}

std::string signal_name(int signal) {
    // sigabbrev_np gives the name without its prefix, "SEGV" for SIGSEGV, and null for a number it
    // has no name for, such as a real-time signal; the number is then shown instead.
    const char *abbrev = sigabbrev_np(signal);
    return abbrev != nullptr ? std::string("SIG") + abbrev
                             : filled(_("signal %1$s"), {std::to_string(signal)});
}

namespace {

// Joins are excluded first because their target is a worker's number: compared with the target of
// a lock wait, worker 2 would pass for lock 2.
bool at_lock(const Wait &w) { return !w.join && (w.at == events::kLock || w.at == events::kShare); }

// Those who wait for a lock, by the lock.
void lock_waits(const Halt &halt, std::vector<std::string> &parts) {
    // Each lock is kept once, in the order in which the waits first name it, so the sentences
    // follow the order of halt.waits.
    std::vector<int> locks;
    for (const Wait &w : halt.waits) {
        if (at_lock(w) && std::find(locks.begin(), locks.end(), w.target) == locks.end()) {
            locks.push_back(w.target);
        }
    }
    for (const int lock : locks) {
        const auto on_it = [lock](const Wait &w) { return at_lock(w) && w.target == lock; };
        // The search cannot fail, since each lock was collected from a wait that on_it accepts.
        // This first wait then speaks for the whole group: its holder, object and why are used for
        // all who wait on the lock.
        const Wait &any = *std::find_if(halt.waits.begin(), halt.waits.end(), on_it);
        std::vector<int> waiting;
        bool self = false;
        for (const Wait &w : halt.waits) {
            if (on_it(w)) {
                // A thread waiting for a lock it holds itself gets a sentence of its own and stays
                // out of the waiting list. If worker 1 holds the lock and both 1 and 2 wait for
                // it, two parts come out: one for worker 1 alone, one for worker 2 waiting on
                // worker 1.
                self = self || w.who == w.holder;
                if (w.who != w.holder) {
                    waiting.push_back(w.who);
                }
            }
        }
        if (self) {
            parts.push_back(filled(_("%1$s waits for the %2$s it already holds"),
                                   {worker_name(any.holder, Named::in_sentence), any.object}));
        }
        // A negative holder means that no thread can be named as holding the lock, so the wait's
        // own explanation replaces the sentence built below.
        if (!waiting.empty() && any.holder < 0) {
            parts.push_back(any.why);
        } else if (!waiting.empty()) {
            const std::string holder = worker_name(any.holder, Named::in_sentence);
            parts.push_back(
                filled(any.holder_ended
                           ? ngettext("%1$s waits for the %2$s that %3$s holds, and %3$s has ended "
                                      "without releasing it",
                                      "%1$s wait for the %2$s that %3$s holds, and %3$s has ended "
                                      "without releasing it",
                                      waiting.size())
                           : ngettext("%1$s waits for the %2$s that %3$s holds",
                                      "%1$s wait for the %2$s that %3$s holds", waiting.size()),
                       {names(waiting), any.object, holder}));
        }
    }
}

// Those who wait on a semaphore, a condition or a barrier: no thread is
// left that could let them through.
void other_waits(const Halt &halt, std::vector<std::string> &parts) {
    // One wait for each group already told. The pointers stay valid because halt is const here and
    // its waits are not moved.
    std::vector<const Wait *> said;
    for (const Wait &w : halt.waits) {
        // A thread at kWoken that has not been signalled is still asleep on its condition; once
        // signalled, it is no longer waiting for a signal and must not be told so.
        const bool asleep = w.at == events::kWoken && !w.signalled;
        // Joins and lock waits are told elsewhere and are passed over in silence. What remains and
        // is neither asleep, at a semaphore nor at a barrier has no sentence here, so its own why
        // is used; a thread already signalled takes this path.
        if (w.join || at_lock(w) || (!asleep && w.at != events::kWait && w.at != events::kPass)) {
            if (!w.join && !at_lock(w)) {
                parts.push_back(w.why);
            }
            continue;
        }
        // Those asleep on one condition, or waiting at one semaphore or
        // barrier, at once.
        const auto same = [&w](const Wait *other) {
            return other->at == w.at && other->target == w.target &&
                   other->signalled == w.signalled;
        };
        if (std::any_of(said.begin(), said.end(), same)) {
            continue;
        }
        said.push_back(&w);
        // The loop starts again from the first wait and so finds w itself too: the list has at
        // least one thread, as names() requires. Joins are left out because their target numbers a
        // thread, not an object.
        std::vector<int> waiting;
        for (const Wait &other : halt.waits) {
            if (!other.join && same(&other)) {
                waiting.push_back(other.who);
            }
        }
        // Sleepers are told by the condition they sleep on, even when how is filled; the others
        // use how when they have one.
        const std::string how = asleep || w.how.empty() ? filled(_("on %1$s"), {w.object}) : w.how;
        // The way out that is missing depends on the wait: a signal for a condition, a post for a
        // semaphore (kWait), another arrival for a barrier (kPass). The number of waiters picks
        // the singular or plural verb.
        parts.push_back(filled(
            asleep ? ngettext("%1$s waits %2$s; no thread is left that could "
                              "signal it",
                              "%1$s wait %2$s; no thread is left that could "
                              "signal it",
                              waiting.size())
            : w.at == events::kWait
                ? ngettext("%1$s waits %2$s; no thread is left that could post it",
                           "%1$s wait %2$s; no thread is left that could post it", waiting.size())
                : ngettext("%1$s waits %2$s; no thread is left that could come",
                           "%1$s wait %2$s; no thread is left that could come", waiting.size()),
            {names(waiting), how}));
    }
}

} // namespace

// Waiters grouped by the lock they wait for, then the others, then the joins.
std::string deadlock_text(const Halt &halt) {
    std::vector<std::string> parts;
    lock_waits(halt, parts);
    other_waits(halt, parts);
    // Joins are not grouped: each one gives a part, and its target is the number of the worker
    // waited for.
    for (const Wait &w : halt.waits) {
        if (w.join) {
            parts.push_back(
                filled(_("%1$s waits to join worker %2$s"),
                       {worker_name(w.who, Named::in_sentence), std::to_string(w.target)}));
        }
    }
    std::string said;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // TRANSLATORS: between the parts of a deadlock, each a thread's wait.
        said += (i == 0 ? "" : _("; ")) + parts[i];
    }
    // Any kind but Livelock is called a deadlock, so call this for those two kinds alone, as
    // ending_fault does.
    return filled(halt.kind == Halt::Livelock ? _("livelock: %1$s") : _("deadlock: %1$s"), {said});
}

// The first test that matches decides, so the order matters: a halt, which says why the run
// stopped, comes before the signs it may leave, such as a timeout, a signal or a status. No value
// means that no fault was found in the ending, and the run is still to be judged by what it did.
std::optional<Verdict> ending_fault(const Run &run, double timeout_s) {
    const Outcome &o = run.outcome;
    if (run.halt.kind == Halt::Deadlock || run.halt.kind == Halt::Livelock) {
        return ruled_out(deadlock_text(run.halt));
    }
    if (run.halt.kind == Halt::Damaged) {
        return ruled_out(_("the trace was damaged"),
                         filled(_("%1$s: the program wrote on the descriptor that triowatch's "
                                  "tracer writes on"),
                                {run.halt.why}));
    }
    if (run.halt.kind == Halt::BadMove) {
        return ruled_out(_("the schedule could not be followed"), run.halt.why);
    }
    if (run.halt.kind == Halt::Quit) {
        return ruled_out(_("stopped by the learner before the end"));
    }
    // Cut short, but not in its output: what overflowed is the trace. For a program of no model
    // this is no fault in itself, and the tests go on.
    if (cut_short(o) && !output_cut_short(o) && run.model != Model::None) {
        return ruled_out(_("made more moves than triowatch keeps"),
                         filled(_("%1$s bytes of the tracer's lines, of which the timeline keeps "
                                  "the first %2$s"),
                                {std::to_string(o.trace_bytes), _("1 MiB")}));
    }
    // Comes before the timeouts, so a program that floods its output until it is killed is told
    // for the flood, with the time limit in the detail.
    if (output_cut_short(o)) {
        const std::string out = std::to_string(o.out_bytes);
        const std::string err = std::to_string(o.err_bytes);
        return ruled_out(_("wrote more than triowatch keeps"),
                         o.timed_out ? filled(_("%1$s bytes on standard output, %2$s on standard "
                                                "error, until killed after %3$s"),
                                              {out, err, seconds(timeout_s)})
                                     : filled(_("%1$s bytes on standard output, %2$s on standard "
                                                "error"),
                                              {out, err}));
    }
    // Each move watched, a long loop may take far longer than alone.
    if (o.timed_out && o.still_moving) {
        // Must precede the next test, which also matches any timed-out run and would call this one
        // hung.
        return ruled_out(filled(_("still running after %1$s"), {seconds(timeout_s)}),
                         _("its threads were still making moves and stores when triowatch "
                           "stopped it: a long loop, slower under triowatch than alone, or one "
                           "that never ends; --timeout gives it more time"));
    }
    if (o.timed_out) {
        // Whether any event was a move tells a program that stopped partway from one that no
        // thread got going.
        const bool moved = std::any_of(run.events.begin(), run.events.end(),
                                       [](const Event &e) { return events::is_move(e.what); });
        return ruled_out(
            filled(moved ? _("hung: killed after %1$s")
                         : _("hung before any thread reached a point: killed after %1$s"),
                   {seconds(timeout_s)}));
    }
    // Looked for before the signal and the status, which would otherwise hide the cause if the run
    // also ended badly.
    if (o.err.find(events::kLostChannel) != std::string::npos) {
        return ruled_out(_("the program closed or took the descriptor that triowatch's tracer "
                           "writes on, so the run could not go on"));
    }
    // A lesson's copy is told its signal alone; any other program what the
    // signal meant: an assertion, an abort, a crash.
    if (!o.exited) {
        return run.model == Model::None
                   ? killed(o)
                   : ruled_out(filled(_("killed by %1$s"), {signal_name(o.signal)}));
    }
    // Deaths by signal have returned above, so the status here is that of a program that exited.
    if (o.status != 0) {
        return ruled_out(filled(_("ended with status %1$s"), {std::to_string(o.status)}),
                         first_line(o.err));
    }
    // A lesson's copy prints nothing there; a program of no model may say
    // what it likes on standard error.
    if (!o.err.empty() && run.model != Model::None) {
        return ruled_out(_("wrote on standard error"), first_line(o.err));
    }
    // Left for last: an empty trace is put down to the tracer once nothing above has explained the
    // run.
    if (o.trace.empty()) {
        return ruled_out(_("nothing traced"), _("the tracer did not load: is the program "
                                                "dynamically linked?"));
    }
    return std::nullopt;
}

// Meant for a run in which ending_fault found nothing, since it looks at the events and not at how
// the run ended.
Verdict judge_none(const Run &run) {
    if (const auto race = first_race(run.events, true)) {
        return ruled_out(race->where.empty() ? _("a data race on the record")
                                             : filled(_("a data race on %1$s"), {race->where}),
                         filled(_("%1$s and %2$s are ordered by no lock, creation, join, wait, "
                                  "post, barrier or atomic access; %3$s"),
                                {race->first, race->second, race->hint}));
    }
    // possible must be set by hand, as a Verdict starts out not possible.
    Verdict v;
    v.possible = true;
    v.outcome = _("no fault");
    return v;
}

} // namespace trio
