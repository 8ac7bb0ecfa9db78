// SPDX-License-Identifier: MIT
#include "step.h"

#include "language.h"
#include "words.h"

#include "objects.h"
#include "report.h"
#include "runner.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace trio {
namespace {

namespace ev = events;

// What a thread would do if it moved now; a lesson's prints in its words.
std::string next_move(const ev::Line &next, const Objects &objects, const std::string &accessed,
                      bool lesson) {
    const std::string number = std::to_string(next.arg);
    const std::string name = objects.name(next.arg);
    const std::string lock = objects.name(static_cast<int>(next.value));
    // A mutex by its label, its name or its number past the first, as the
    // timeline names it.
    const bool mutex = objects.kind(next.arg) <= ev::kCheckedMutex;
    const std::string label = objects.label(next.arg);
    const auto on = [&](const char *format) { return filled(format, {name}); };
    const auto on_mutex = [&](const char *first, const char *numbered, const char *other) {
        return !mutex ? filled(other, {name}) : !label.empty() ? filled(numbered, {label}) : first;
    };
    switch (next.kind) {
    case ev::kStart:
        return _("start");
    case ev::kCreate:
        return filled(_("create worker %1$s"), {number});
    case ev::kLock:
        return on_mutex(_("take the lock"), _("take the lock %1$s"), _("take the %1$s"));
    case ev::kTrylock:
        return on_mutex(_("try the lock"), _("try the lock %1$s"), _("try the %1$s"));
    case ev::kShare:
        return on(_("take the %1$s to read"));
    case ev::kTryShare:
        return on(_("try the %1$s to read"));
    case ev::kUnlock:
        return on_mutex(_("release the lock"), _("release the lock %1$s"), _("release the %1$s"));
    case ev::kResume:
        return _("go on after the release");
    case ev::kWait:
    case ev::kTryWait:
        return filled(_("wait on %1$s (count %2$s)"),
                      {name, std::to_string(objects.count(next.arg))});
    case ev::kPost:
        return on(_("post %1$s"));
    case ev::kSleepOn:
    case ev::kTimedSleepOn:
        return filled(_("wait on %1$s, releasing the %2$s"), {name, lock});
    case ev::kWoken:
        return filled(_("wake on %1$s, taking the %2$s"), {name, lock});
    case ev::kSignal:
        return on(_("signal %1$s"));
    case ev::kBroadcast:
        return on(_("broadcast %1$s"));
    case ev::kArrive:
        return on(_("arrive at %1$s"));
    case ev::kPass:
        return on(_("pass %1$s"));
    case ev::kPrint:
        return !lesson         ? in_context("timeline", "print")
               : next.who == 0 ? _("print (announce, or the final record)")
                               : _("print its block");
    case ev::kJoin:
        return filled(_("join worker %1$s"), {number});
    case ev::kTryJoin:
        return filled(_("try to join worker %1$s"), {number});
    case ev::kSleep:
        return _("pause");
    case ev::kSpin:
        return _("go on spinning");
    case ev::kExit:
        return _("exit");
    case ev::kGoOn:
        return filled(_("go on after its access to %1$s"), {accessed});
    default:
        return _("go on");
    }
}

// Who holds which lock, and each semaphore's count, from the moves so far;
// who cannot move says why below.
std::string locks_now(const std::vector<ev::Line> &done, const Objects &objects, bool lesson) {
    std::vector<int> holder(1);
    std::vector<int> semaphores;
    for (const ev::Line &line : done) {
        const auto at = static_cast<std::size_t>(std::max(line.arg, 0));
        holder.resize(std::max(holder.size(), at + 1));
        if (line.kind == ev::kLock || line.kind == ev::kTrylock) {
            holder[at] = line.who + 1;
        } else if (line.kind == ev::kUnlock && holder[at] == line.who + 1) {
            holder[at] = 0;
        } else if (line.kind == ev::kSleepOn || line.kind == ev::kTimedSleepOn ||
                   line.kind == ev::kWoken || line.kind == ev::kTimedOut) {
            const auto lock = static_cast<std::size_t>(std::max(line.value, 0LL));
            holder.resize(std::max(holder.size(), lock + 1));
            holder[lock] = line.kind == ev::kWoken || line.kind == ev::kTimedOut ? line.who + 1 : 0;
        } else if (line.kind == ev::kCount && objects.kind(line.arg) == ev::kSemaphore &&
                   std::find(semaphores.begin(), semaphores.end(), line.arg) == semaphores.end()) {
            semaphores.push_back(line.arg);
        }
    }
    std::string said;
    for (std::size_t lock = 1; lock < holder.size(); ++lock) {
        if (holder[lock] != 0) {
            said += "  " +
                    filled(_("%1$s: held by %2$s"),
                           {objects.name(static_cast<int>(lock)),
                            worker_name(holder[lock] - 1, Named::in_sentence)}) +
                    "\n";
        }
    }
    for (const int semaphore : semaphores) {
        said += "  " +
                filled(_("%1$s: count %2$s"),
                       {objects.name(semaphore), std::to_string(objects.count(semaphore))}) +
                "\n";
    }
    // A lesson's one lock, else whatever locks the program has.
    return !said.empty()
               ? said
               : "  " + std::string(lesson ? _("the lock is free") : _("no lock is held")) + "\n";
}

// The record's fields as the stores so far left them, what a print would
// show now; a field not stored yet holds what the program gave it. A
// program of no lesson may have no record: said once it is stored.
std::string record_now(const std::vector<ev::Line> &done, bool lesson) {
    std::vector<std::string> fields(kModelFields, _("not stored yet"));
    for (const ev::Line &line : done) {
        if (line.kind == ev::kStore && line.arg >= 1 && line.arg <= ev::kMaxFields) {
            const auto field = static_cast<std::size_t>(line.arg);
            fields.resize(std::max(fields.size(), field), _("not stored yet"));
            fields[field - 1] = std::to_string(line.value);
        }
    }
    if (std::none_of(done.begin(), done.end(),
                     [](const ev::Line &l) { return l.kind == ev::kStore; })) {
        return !lesson
                   ? ""
                   : std::string("  ").append(_("the record: no field stored yet")).append("\n");
    }
    std::string said;
    for (std::size_t field = 1; field <= fields.size(); ++field) {
        said.append(said.empty() ? "" : ", ")
            .append("v")
            .append(std::to_string(field))
            .append(" ")
            .append(fields[field - 1]);
    }
    // Appended, not added: GCC 12 at -O3 warns wrongly of a literal + a string.
    return std::string("  ").append(filled(_("the record: %1$s"), {said})).append("\n");
}

// What a thread held after an access touched last: "the record", "drapeau".
std::string accessed(int who, const std::vector<ev::Line> &done, const Objects &objects) {
    const auto last = std::find_if(done.rbegin(), done.rend(), [who](const ev::Line &l) {
        return l.who == who && (ev::is_access(l.kind) || l.kind == ev::kSet || l.kind == ev::kLoad);
    });
    return last == done.rend() || ev::is_access(last->kind) ? _("the record")
                                                            : objects.variable(last->arg);
}

std::string screen(Model model, const std::vector<Held> &held, const std::vector<ev::Line> &done) {
    Run so_far;
    so_far.model = model;
    so_far.held = true;
    for (const ev::Line &line : done) {
        so_far.events.push_back(
            {line.kind, line.who, line.arg, line.value, line.atomic, line.pc, line.size});
    }
    std::vector<Step> steps = timeline(so_far);
    steps.pop_back(); // the exit is still to come
    Objects objects;
    for (const ev::Line &line : done) {
        objects.see(line.kind, line.arg, line.value);
    }
    const bool lesson = model != Model::None;
    // A lesson's three workers from the start, else each thread there is.
    int least = lesson ? 3 : 1;
    for (const Held &h : held) {
        least = std::max(least, h.who);
    }
    std::string text = "\n";
    text += timeline_text(steps, true, least) + "\n" + record_now(done, lesson) +
            locks_now(done, objects, lesson);
    for (const Held &h : held) {
        const std::string next =
            h.can_move ? next_move(h.next, objects, accessed(h.who, done, objects), lesson)
                       : filled(_("cannot move: %1$s"), {h.why});
        text += "  " + filled(_("%1$s: %2$s"), {move_name(h.who), next}) + "\n";
    }
    // Every thread that is there to name, whether or not it can move now.
    std::string keys;
    for (const Held &h : held) {
        keys += (keys.empty() ? "" : ", ") + move_name(h.who);
    }
    return text + filled(_("Who moves? (%1$s; q quits) "), {keys.empty() ? "m" : keys});
}

// One key on a terminal, read raw; else the first word of a line, which may
// name a thread past the ninth, "(12)". The end of the input quits.
std::string read_key(bool terminal) {
    if (terminal) {
        termios saved{};
        tcgetattr(STDIN_FILENO, &saved);
        termios raw = saved;
        // Without ICANON a key arrives without Enter; without ECHO the terminal doesn't show it,
        // hence the fputc below. ISIG is left as it was, so Ctrl-C can still raise its signal.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        char key = 'q';
        const bool read_one = read(STDIN_FILENO, &key, 1) == 1;
        // Restored before anything else is done, so that the terminal has its echo and line
        // editing back while the program runs.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        (void)std::fputc(read_one ? key : 'q', stderr);
        (void)std::fputc('\n', stderr);
        return std::string(1, read_one ? key : 'q');
    }
    std::string line;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) {
        line += static_cast<char>(c);
    }
    const std::size_t at = line.find_first_not_of(" \t");
    // A blank line gives " ", which names no thread, so the question is asked again; only at the
    // end of the input does it become "q". Otherwise the word is cut out: "  12 x" starts at 2 and
    // ends at 4, giving "12". With no blank after it, the length is huge and substr stops at the
    // end of the line.
    std::string key = at == std::string::npos ? (std::feof(stdin) != 0 ? "q" : " ")
                                              : line.substr(at, line.find_first_of(" \t", at) - at);
    (void)std::fprintf(stderr, "%s\n", key.c_str()); // so that a transcript reads as a dialogue
    return key;
}

int ask(Model model, const std::vector<Held> &held, const std::vector<ev::Line> &done) {
    const bool terminal = isatty(STDIN_FILENO) != 0;
    for (;;) {
        // Ctrl-C quits as q does: the run ends at once, with what it printed.
        if (interrupt_pending()) {
            return -1;
        }
        (void)std::fputs(screen(model, held, done).c_str(), stderr);
        const std::string key = read_key(terminal);
        if (key == "q" || interrupt_pending()) {
            return -1;
        }
        std::size_t at = 0;
        int who = move_who(key, at);
        who = at == key.size() ? who : -1;
        for (const Held &h : held) {
            if (h.who == who && h.can_move) {
                return who;
            }
            if (h.who == who) {
                (void)std::fprintf(stderr, _("%s cannot move: %s.\n"),
                                   worker_name(who, Named::in_sentence).c_str(), h.why.c_str());
            }
        }
        if (who < 0) {
            (void)std::fprintf(stderr, _("'%s' is not a thread: the keys are m, 1, 2, 3 and q.\n"),
                               key.c_str());
        } else if (std::none_of(held.begin(), held.end(),
                                [who](const Held &h) { return h.who == who; })) {
            (void)std::fprintf(stderr, _("%s cannot move: %s.\n"),
                               worker_name(who, Named::in_sentence).c_str(),
                               why_absent(who, done).c_str());
        }
    }
}

} // namespace

Plan step_plan(Model model) {
    Plan plan;
    plan.kind = Plan::Asked;
    // The model is captured by value, since the plan is used after this function has returned.
    plan.ask = [model](const std::vector<Held> &held, const std::vector<ev::Line> &done) {
        return ask(model, held, done);
    };
    return plan;
}

} // namespace trio
