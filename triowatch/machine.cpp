// SPDX-License-Identifier: MIT
#include "machine.h"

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

// Copied into a string at once, because a later strerror call may overwrite the text it points to.
std::string error_text(int error) {
    return std::strerror(error); // NOLINT(concurrency-mt-unsafe): said from one thread
}

// Debian's kernels let no user watch even their own programs by default.
std::string refusal(int error) {
    std::string why = "(";
    why += error_text(error) + ")";
    // Stays empty if the file cannot be opened. strtol then gives 0, and the sentence below about
    // the setting is left out.
    char level[16] = {};
    FILE *file = std::fopen("/proc/sys/kernel/perf_event_paranoid", "re");
    if (file != nullptr) {
        // After a failed read the buffer's content cannot be relied on, so it is emptied again.
        if (std::fgets(level, sizeof level, file) == nullptr) {
            level[0] = '\0';
        }
        (void)std::fclose(file);
    }
    const long paranoid = std::strtol(level, nullptr, 10);
    // The setting is blamed only for a permission error at a level above 2. EACCES at level 3 adds
    // the explanation, while another error at that level gives just its own text in parentheses.
    if ((error == EACCES || error == EPERM) && paranoid > 2) {
        why += ", as perf_event_paranoid " + std::to_string(paranoid) +
               " tells the kernel to; at 2 a user may watch their own programs";
    }
    return why;
}

// What the watchpoints did, as the rest of a sentence that names them.
std::string watchpoints(const Run &run) {
    // A refusal comes with an error number to explain. Without one, the callers get here when
    // watchpoints were set but reported nothing.
    if (run.watch_refused != 0) {
        return "the kernel refused watchpoints on the record " + refusal(run.watch_refused);
    }
    return "the processor's watchpoints are accepted but never fire on this machine";
}

// Looks through PATH as a shell would, without starting the tool.
bool on_path(const std::string &tool) {
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): read-only
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The end itself is included, so that a colon in last place still gives an empty entry:
    // "/bin:" yields "/bin" at 0, then "." at 5, and the loop ends at 6.
    for (std::size_t at = 0; at <= dirs.size();) {
        // find gives npos for the last entry, which has no colon after it; the minimum turns that
        // into the end of the string.
        const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
        // An empty entry in PATH stands for the current directory.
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
    // -1 means that no time was reported, and took then says nothing. 0 is a real time and is
    // shown.
    long hardware_us = -1;
    long pages_us = -1;
    bool by_hardware = false;
    bool by_pages = false;
};

// Runs triowatch's own executable with the tracer loaded in its doctor mode, and gathers the
// answers from the trace, not from what the program prints.
Answers probe(const std::string &tracer, const std::string &self) {
    Launch launch;
    launch.program = self;
    launch.args = {"--version"};
    launch.preload = {tracer};
    launch.env = {{events::kWatchVar, "doctor"}};
    // Bounds the wait, should the program hang under the tracer.
    launch.timeout = std::chrono::seconds(10);
    Answers a;
    a.run.outcome = run(launch);
    a.run.events = read_trace(a.run.outcome.trace);
    for (const Event &e : a.run.events) {
        // The two ways are noted apart, since one probe may report both. A flag once set stays
        // set, whatever events follow.
        a.by_hardware = a.by_hardware || (e.what == events::kWatchedBy && e.detail == 1);
        a.by_pages = a.by_pages || (e.what == events::kWatchedBy && e.detail == 2);
        // Keeps the error of the last refusal; events of other kinds leave it as it was.
        a.run.watch_refused = e.what == events::kNoWatch ? e.detail : a.run.watch_refused;
        a.run.watch_silent = a.run.watch_silent || e.what == events::kSilent;
        a.run.pages_failed = e.what == events::kPagesFailed ? e.detail : a.run.pages_failed;
        if (e.what == events::kProbeTime) {
            (e.who == events::kByHardware ? a.hardware_us : a.pages_us) = e.detail;
        }
    }
    return a;
}

std::string took(long us) { return us < 0 ? "" : " (probed in " + std::to_string(us) + " µs)"; }

} // namespace

std::string unwatched(const Run &run, const std::string &asked) {
    // Comes first because it makes the way of watching irrelevant: at a wrong address, neither
    // watchpoints nor page protection would show the record.
    if (run.unmapped != 0) {
        return "the record is not in the program's memory where its symbols put it (" +
               error_text(run.unmapped) + ")";
    }
    if (run.watched_by == events::kByHardware && run.watch_refused == 0) {
        return "";
    }
    // Nothing said yet, by a run ended before the tracer could: nothing known.
    if (run.watched_by == events::kByPages || (run.watched_by == 0 && run.watch_refused == 0 &&
                                               !run.watch_silent && run.pages_failed == 0)) {
        // Page protection that works is enough, even if watchpoints were refused before it, so
        // there is nothing to explain.
        return "";
    }
    // The test above has returned for watchpoints without a refusal, so here they were in use and
    // at least one was refused: part of the run may have gone unseen.
    if (run.watched_by == events::kByHardware) {
        return "the kernel refused a thread's watchpoints on the record " +
               refusal(run.watch_refused);
    }
    std::string why;
    // Names just the ways that were asked for. Watchpoints are not mentioned when pages were asked
    // for, and both failures are told when neither was asked for and pages failed too.
    if (asked == "pages") {
        why = "page protection of the record failed (" + error_text(run.pages_failed) + ")";
    } else if (asked == "hardware" || run.pages_failed == 0) {
        why = watchpoints(run);
    } else {
        why = watchpoints(run) + ", and page protection of it failed (" +
              error_text(run.pages_failed) + ")";
    }
    return why;
}

int doctor(const std::string &tracer, const std::string &self, std::string &said) {
    const Answers a = probe(tracer, self);
    // Zeroed first, so that the names are empty strings if uname fails.
    utsname name{};
    (void)uname(&name);
    const std::string cores = std::to_string(std::thread::hardware_concurrency());
    said = "triowatch " TRIO_VERSION " on " + std::string(name.sysname) + " " + name.release +
           ", " + name.machine + ", " + cores + " cores:\n";
    // A tracer that loaded would have written to the trace. Without a line from it the other
    // answers mean nothing, so the report ends here.
    if (a.run.outcome.trace.empty()) {
        said += "- The tracer, " + tracer +
                ", does not load into a program: triowatch sees nothing of a run.\n";
        return 1;
    }
    said += "- The tracer loads into programs.\n";
    // Watchpoints that fired count as working whatever else was reported. With neither a firing
    // nor a refusal, they are taken to be accepted but silent.
    if (a.by_hardware) {
        said += "- Watchpoints fire" + took(a.hardware_us) +
                ": triowatch sees the record's stores and reads with them.\n";
    } else if (a.run.watch_refused != 0) {
        said += "- Watchpoints are refused " + refusal(a.run.watch_refused) + ".\n";
    } else {
        said += "- Watchpoints are accepted but never fire, as on some virtual machines" +
                took(a.hardware_us) + ".\n";
    }
    if (a.by_pages) {
        // The advice depends on the watchpoints: beside working ones this way serves as a
        // comparison, otherwise it is what runs fall back on.
        said += std::string("- Page protection works") + took(a.pages_us) +
                (a.by_hardware ? ": --watch pages compares it with the watchpoints.\n"
                               : ": triowatch watches the record that way instead, at a few "
                                 "microseconds an access.\n");
    } else {
        said += "- Page protection of a page failed (" + error_text(a.run.pages_failed) + ").\n";
    }
    if (!a.by_hardware && !a.by_pages) {
        said += "- So no run here shows a store or a read of the record, and no schedule can "
                "switch threads between a worker's stores.\n";
    }
    // The tools matter to the tests alone, so a missing one is said but does not change the
    // status.
    said += on_path("tmux") ? "- tmux is here: the tests play --step in a real terminal.\n"
                            : "- tmux is not here: the tests cannot play --step in a real "
                              "terminal.\n";
    said += on_path("rsvg-convert")
                ? "- rsvg-convert is here: the tests render --svg's picture.\n"
                : "- rsvg-convert is not here (Debian's librsvg2-bin): the tests check --svg's "
                  "picture but do not render it.\n";
    // One working way is enough for 0: refused watchpoints with working page protection still
    // succeed.
    return a.by_hardware || a.by_pages ? 0 : 1;
}

} // namespace trio
