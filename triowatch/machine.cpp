// SPDX-License-Identifier: MIT
#include "machine.h"

#include "language.h"

#include "events.h"
#include "runner.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace trio {
namespace {

std::string error_text(int error) {
    return std::strerror(error); // NOLINT(concurrency-mt-unsafe): said from one thread
}

// Debian's kernels let no user watch even their own programs by default.
std::string refusal(int error) {
    // The error's text stands in parentheses of its own, and the advice, if there is one, follows
    // them: "(Permission denied), as perf_event_paranoid 3 tells the kernel to; ...".
    std::string why = "(";
    why += error_text(error) + ")";
    char level[16] = {};
    FILE *file = std::fopen("/proc/sys/kernel/perf_event_paranoid", "re");
    if (file != nullptr) {
        if (std::fgets(level, sizeof level, file) == nullptr) {
            level[0] = '\0';
        }
        (void)std::fclose(file);
    }
    // A file that is missing or empty leaves level as "", which strtol reads as 0, so the setting
    // is then not blamed.
    const long paranoid = std::strtol(level, nullptr, 10);
    // Both must hold: another errno has another cause, and at 2 or below the setting does not
    // forbid users their own programs.
    if ((error == EACCES || error == EPERM) && paranoid > 2) {
        why += filled(_(", as perf_event_paranoid %1$s tells the kernel to; at 2 a user may watch "
                        "their own programs"),
                      {std::to_string(paranoid)});
    }
    return why;
}

// What the watchpoints did, as the rest of a sentence that names them.
std::string watchpoints(const Run &run) {
    if (run.watch_refused != 0) {
        return filled(_("the kernel refused watchpoints on the record %1$s"),
                      {refusal(run.watch_refused)});
    }
    return _("the processor's watchpoints are accepted but never fire on this machine");
}

// Looks the tool up as a shell would, without running it: the first directory of PATH where
// access() grants execution settles it. An empty entry means the current directory.
bool on_path(const std::string &tool) {
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): read-only
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // at may equal the size so that a trailing colon still yields its empty entry: "/bin:" gives
    // "/bin", then "." at 5, and at becomes 6, which ends the loop. Without min, npos + 1 would
    // wrap to 0 and loop forever.
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = colon == at ? "." : dirs.substr(at, colon - at);
        if (access((dir + '/').append(tool).c_str(), X_OK) == 0) {
            return true;
        }
        at = colon + 1;
    }
    return false;
}

// The probe's lines, and how long each probe took.
struct Answers {
    Run run;
    // -1 means that no probe time was reported; took() then says nothing.
    long hardware_us = -1;
    long pages_us = -1;
    bool by_hardware = false;
    bool by_pages = false;
};

// Runs triowatch itself with --version, the tracer preloaded and the watch variable set to
// "doctor", then reads the answers from the trace. The timeout bounds a probe that hangs.
Answers probe(const std::string &tracer, const std::string &self) {
    Launch launch;
    launch.program = self;
    launch.args = {"--version"};
    launch.preload = {tracer};
    launch.env = {{events::kWatchVar, "doctor"}};
    launch.timeout = std::chrono::seconds(10);
    Answers a;
    a.run.outcome = run(launch);
    a.run.events = read_trace(a.run.outcome.trace);
    // The flags stay set once an event sets them, while the errors and times keep the last event's
    // value; events of other kinds change nothing.
    for (const Event &e : a.run.events) {
        a.by_hardware = a.by_hardware || (e.what == events::kWatchedBy && e.detail == 1);
        a.by_pages = a.by_pages || (e.what == events::kWatchedBy && e.detail == 2);
        a.run.watch_refused = e.what == events::kNoWatch ? e.detail : a.run.watch_refused;
        a.run.watch_silent = a.run.watch_silent || e.what == events::kSilent;
        a.run.pages_failed = e.what == events::kPagesFailed ? e.detail : a.run.pages_failed;
        if (e.what == events::kProbeTime) {
            (e.who == events::kByHardware ? a.hardware_us : a.pages_us) = e.detail;
        }
    }
    return a;
}

std::string took(long us) {
    return us < 0 ? "" : filled(_(" (probed in %1$s µs)"), {std::to_string(us)});
}

} // namespace

// The tests go from the most specific cause to the least: an unmapped record comes first, since
// neither way could watch it, then the runs that have nothing to explain.
std::string unwatched(const Run &run, const std::string &asked) {
    if (run.unmapped != 0) {
        return filled(
            _("the record is not in the program's memory where its symbols put it (%1$s)"),
            {error_text(run.unmapped)});
    }
    if (run.watched_by == events::kByHardware && run.watch_refused == 0) {
        return "";
    }
    // Nothing said yet, by a run ended before the tracer could: nothing known.
    if (run.watched_by == events::kByPages || (run.watched_by == 0 && run.watch_refused == 0 &&
                                               !run.watch_silent && run.pages_failed == 0)) {
        return "";
    }
    // Watchpoints were in use and yet one was refused, so the run may have seen only some threads'
    // accesses; the sentence speaks of a thread, not of the record as a whole.
    if (run.watched_by == events::kByHardware) {
        return filled(_("the kernel refused a thread's watchpoints on the record %1$s"),
                      {refusal(run.watch_refused)});
    }
    std::string why;
    // Only the ways that were tried are blamed: page protection alone when it was asked for,
    // watchpoints alone when they were asked for or no page error is known, otherwise both.
    if (asked == "pages") {
        why = filled(_("page protection of the record failed (%1$s)"),
                     {error_text(run.pages_failed)});
    } else if (asked == "hardware" || run.pages_failed == 0) {
        why = watchpoints(run);
    } else {
        why = filled(_("%1$s, and page protection of it failed (%2$s)"),
                     {watchpoints(run), error_text(run.pages_failed)});
    }
    return why;
}

int doctor(const std::string &tracer, const std::string &self, std::string &said) {
    const Answers a = probe(tracer, self);
    utsname name{};
    (void)uname(&name);
    // hardware_concurrency() may return 0 where the count is not known.
    const std::string cores = std::to_string(std::thread::hardware_concurrency());
    const auto line = [&said](const std::string &text) { said += "- " + text + "\n"; };
    // Assigned, not appended: this drops whatever the caller had in said, so it must come before
    // the first call of line.
    said = filled(_("triowatch %1$s on %2$s %3$s, %4$s, %5$s cores:"),
                  {TRIO_VERSION, name.sysname, name.release, name.machine, cores}) +
           "\n";
    // An empty trace is taken as the sign that the tracer never ran; the other answers would then
    // mean nothing, so the report stops here.
    if (a.run.outcome.trace.empty()) {
        line(filled(_("The tracer, %1$s, does not load into a program: triowatch sees nothing of "
                      "a run."),
                    {tracer}));
        return 1;
    }
    line(_("The tracer loads into programs."));
    if (a.by_hardware) {
        line(filled(_("Watchpoints fire%1$s: triowatch sees the record's stores and reads with "
                      "them."),
                    {took(a.hardware_us)}));
    } else if (a.run.watch_refused != 0) {
        line(filled(_("Watchpoints are refused %1$s."), {refusal(a.run.watch_refused)}));
    } else {
        line(filled(_("Watchpoints are accepted but never fire, as on some virtual machines%1$s."),
                    {took(a.hardware_us)}));
    }
    if (a.by_pages) {
        line(filled(a.by_hardware ? _("Page protection works%1$s: --watch pages compares it with "
                                      "the watchpoints.")
                                  : _("Page protection works%1$s: triowatch watches the record "
                                      "that way instead, at a few microseconds an access."),
                    {took(a.pages_us)}));
    } else {
        line(filled(_("Page protection of a page failed (%1$s)."),
                    {error_text(a.run.pages_failed)}));
    }
    // Reached after both ways have had their own line; this one adds what their failure costs the
    // learner.
    if (!a.by_hardware && !a.by_pages) {
        line(_("So no run here shows a store or a read of the record, and no schedule can switch "
               "threads between a worker's stores."));
    }
    // The tools are for the tests only, so their absence does not change the status.
    line(on_path("tmux") ? _("tmux is here: the tests play --step in a real terminal.")
                         : _("tmux is not here: the tests cannot play --step in a real terminal."));
    line(on_path("rsvg-convert")
             ? _("rsvg-convert is here: the tests render --svg's picture.")
             : _("rsvg-convert is not here (Debian's librsvg2-bin): the tests check --svg's "
                 "picture but do not render it."));
    // One working way is enough for 0, even if the other was refused.
    return a.by_hardware || a.by_pages ? 0 : 1;
}

} // namespace trio
