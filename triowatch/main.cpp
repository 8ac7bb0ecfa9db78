// SPDX-License-Identifier: MIT
// triowatch: runs guardtrio, filltrio or a copy of them, unchanged, and shows
// what happened inside: the timeline of one run, or the tally of many, in an
// order that triowatch chooses and that replays exactly.
#include "digest.h"
#include "exercise.h"
#include "explain.h"
#include "explore.h"
#include "html.h"
#include "lab.h"
#include "language.h"
#include "machine.h"
#include "model.h"
#include "options.h"
#include "picture.h"
#include "report.h"
#include "run.h"
#include "runner.h"
#include "scheduler.h"
#include "step.h"
#include "symbols.h"
#include "verdict.h"
#include "words.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using trio::filled;
using trio::Model;
using trio::Options;
using trio::Plan;
using trio::shell_quoted;

// What each run preloads, and where the record is for it: "" when not found.
struct Tracer {
    std::string library;
    std::string record;
    std::string variables; // the program's own globals, which its threads may share
    std::shared_ptr<const trio::Server> server; // forks the runs of a tally or an exploration
};

std::string self_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
}

// Next to the executable in a build tree; in the library directory of an
// installed one.
std::string find_tracer() {
    std::string dir = self_path();
    dir.resize(std::min(dir.size(), dir.find_last_of('/')));
    for (const std::string &candidate : {dir + "/" + TRIOWATCH_TRACER, dir + "/tracer.so"}) {
        if (access(candidate.c_str(), F_OK) != 0) {
            continue;
        }
        if (access(candidate.c_str(), R_OK) != 0) {
            (void)std::fprintf(stderr, _("triowatch: its tracer, %s, cannot be read: %s\n"),
                               candidate.c_str(), std::strerror(errno)); // NOLINT
            std::exit(1); // NOLINT(concurrency-mt-unsafe): before any thread
        }
        // A damaged tracer is triowatch's fault, not the program's.
        char magic[4] = {};
        FILE *file = std::fopen(candidate.c_str(), "rb");
        const bool elf = file != nullptr && std::fread(magic, 1, 4, file) == 4 &&
                         std::memcmp(magic,
                                     "\x7f"
                                     "ELF",
                                     4) == 0;
        if (file != nullptr) {
            (void)std::fclose(file);
        }
        if (!elf) {
            (void)std::fprintf(stderr, _("triowatch: its tracer, %s, is damaged: not a library\n"),
                               candidate.c_str());
            std::exit(1); // NOLINT(concurrency-mt-unsafe): before any thread
        }
        return candidate;
    }
    (void)std::fprintf(stderr, _("triowatch: cannot find its tracer, %s, beside %s\n"),
                       TRIOWATCH_TRACER, dir.c_str());
    std::exit(1); // NOLINT(concurrency-mt-unsafe): before any thread
}

// The catalogues of messages: in the data directory of an installed
// triowatch, beside the executable in a build tree.
std::string find_catalogues() {
    std::string dir = self_path();
    dir.resize(std::min(dir.size(), dir.find_last_of('/')));
    const std::string installed = dir + "/" + TRIOWATCH_LOCALE;
    return access(installed.c_str(), F_OK) == 0 ? installed : dir + "/locale";
}

// The tracer, and the keeper beside it, which starts each run: both in one
// directory, in a build tree as installed.
std::string find_tools() {
    std::string tracer = find_tracer();
    try {
        trio::use_keeper(tracer.substr(0, tracer.find_last_of('/')) + "/keeper");
    } catch (const std::exception &e) {
        (void)std::fprintf(stderr, "triowatch: %s\n", e.what());
        std::exit(1); // NOLINT(concurrency-mt-unsafe): before any thread
    }
    return tracer;
}

// Said once, before any run: without the record, the timeline shows the rest.
void without_record(const std::string &why) {
    (void)std::fprintf(stderr, _("triowatch: %s: the timeline shows no stores or reads of it\n"),
                       why.c_str());
}

// Said once, for the first run that shows the machine kept the record from
// being watched.
void unwatched(const trio::Run &run, const Options &o) {
    static std::atomic<bool> said{false};
    const std::string why = trio::unwatched(run, o.watch.empty() ? o.watch_default : o.watch);
    if (!why.empty() && !said.exchange(true)) {
        (void)std::fprintf(stderr,
                           _("triowatch: %s: the timeline shows no stores or reads of it; "
                             "triowatch --doctor tells what works here\n"),
                           why.c_str());
    }
}

// The record, and the program's own variables, found with or without it.
// Only a model has a record to miss: asked for by name, or a model's.
std::string record_of(const Options &o, std::string &variables) {
    const char *root = std::getenv("TRIOWATCH_DEBUG_DIR");
    const trio::Found found = trio::find_record(
        o.path, o.record, root != nullptr && *root != '\0' ? root : "/usr/lib/debug");
    variables = trio::variables_value(found);
    // Once for each program, however many runs find it, one after another.
    static std::map<std::string, bool> told;
    std::vector<std::string> said = trio::unwatched_globals(found);
    if (trio::without_types(found) && (!variables.empty() || found.found)) {
        said.push_back(filled(_("%1$s has no debug information: its variables' types are "
                                "unknown, so only atomic instructions are taken as atomic"),
                              {o.program}));
    }
    for (const std::string &why : said) {
        if (!std::exchange(told[o.path + '\n' + why], true)) {
            (void)std::fprintf(stderr, "triowatch: %s\n", why.c_str());
        }
    }
    trio::name_globals(found.globals);
    if (!found.found) {
        // A global of that name but of another shape is a variable.
        if (found.record.size > 0 && found.record.size <= trio::events::kLargestVariable) {
            (void)std::fprintf(stderr,
                               _("triowatch: %s: the timeline shows its stores and reads as a "
                                 "variable's, not as the record's\n"),
                               found.why.c_str());
        } else if (o.record_given || o.model.has_value()) {
            without_record(found.why);
        }
        return "";
    }
    return trio::record_value(found.record);
}

// Lock-free, so safe in a handler, and read by the runner threads too.
std::atomic<int> stop_signal{0};
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop(int signal) {
    stop_signal = signal;
    const char byte = 0;
    const ssize_t written = write(stop_pipe[1], &byte, 1);
    (void)written; // a full pipe has the byte already
}

long long monotonic_ns() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Ctrl-Z: stopped as the terminal asks, and the time it lasts given back to
// the runs in progress, whose timeouts count only the time they could run.
extern "C" void on_terminal_stop(int signal) {
    const int saved = errno;
    const long long begun = monotonic_ns();
    struct sigaction fallback {};
    struct sigaction mine {};
    fallback.sa_handler = SIG_DFL;
    (void)sigaction(signal, &fallback, &mine);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    (void)raise(signal); // blocked here: it stops the process when unblocked
    // cppcheck-suppress unreachableCode
    (void)pthread_sigmask(SIG_UNBLOCK, &just, nullptr); // stops here, until SIGCONT
    (void)sigaction(signal, &mine, nullptr);
    trio::add_pause(monotonic_ns() - begun);
    errno = saved;
}

void catch_stops() {
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("triowatch: pipe");
        std::exit(1); // NOLINT(concurrency-mt-unsafe): before any thread
    }
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        (void)sigaction(signal, &action, nullptr);
    }
    struct sigaction stop {};
    stop.sa_handler = on_terminal_stop;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    (void)sigaction(SIGTSTP, &stop, nullptr);
    trio::set_interrupt_fd(stop_pipe[0]);
}

// Every write to stdout goes through here, so that a failed one is known.
int write_error = 0;

// Byte for byte: the program's output may hold NUL bytes.
void say(const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && write_error == 0) {
        write_error = errno;
    }
}

// triowatch's own descriptors must not stand in for closed standard ones: a
// closed stdout stays unwritable, and says so.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            const int opened = open("/dev/null", O_RDONLY);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
}

// The options that make a run what it was, for a replay line.
std::string replay_options(const Options &o, const std::string &order) {
    std::string said = order;
    if (o.model_given) {
        said += " --model " + trio::model_name(*o.model);
    }
    if (!o.timeout_given.empty()) {
        said += " --timeout " + shell_quoted(o.timeout_given);
    }
    if (o.record_given) {
        said += " --record " + o.record;
    }
    if (!o.watch.empty()) {
        said += " --watch " + o.watch;
    }
    if (o.strict) {
        said += " --strict";
    }
    return said;
}

std::string replay_command(const Options &o, const std::string &order) {
    return "triowatch " + replay_options(o, order) + (o.tsv ? " --tsv " : " ") +
           shell_quoted(o.program);
}

std::string seed_order(std::uint64_t seed) { return "--seed " + std::to_string(seed); }
std::string schedule_order(const std::string &moves) { return "--schedule " + shell_quoted(moves); }

static_assert(trio::Scheduler::kNone == trio::kNoMove && trio::Scheduler::kStop == trio::kStopRun &&
              trio::Scheduler::kQuit == trio::kQuitRun);

// What every run of the program starts with: the program, the tracer and
// what it is to watch.
trio::Launch launch_of(const Options &o, const Tracer &tracer) {
    trio::Launch launch;
    launch.program = o.path;
    launch.preload = {tracer.library};
    if (!tracer.record.empty()) {
        launch.env.emplace_back(trio::events::kRecordVar, tracer.record);
    }
    if (!tracer.variables.empty()) {
        launch.env.emplace_back(trio::events::kVariablesVar, tracer.variables);
    }
    if (const std::string &way = o.watch.empty() ? o.watch_default : o.watch; !way.empty()) {
        launch.env.emplace_back(trio::events::kWatchVar, way);
    }
    return launch;
}

// The same, its runs forked from one start of it: for many runs.
Tracer serving(const Options &o, const Tracer &tracer) {
    Tracer served = tracer;
    served.server = trio::Server::start(launch_of(o, tracer));
    return served;
}

// One run of the program under plan: runner, scheduler and tracer together.
trio::Run watch_once(const Options &o, const Tracer &tracer, Plan plan) {
    trio::Scheduler scheduler(std::move(plan));
    trio::Launch launch = launch_of(o, tracer);
    launch.server = tracer.server.get();
    launch.timeout = std::chrono::milliseconds(static_cast<long>(std::ceil(o.timeout_s * 1000)));
    if (o.step && o.timeout_given.empty()) {
        // The learner takes the time it takes, but a program that never
        // reaches a point is ended within minutes.
        launch.timeout = std::chrono::minutes(10);
    }
    if (o.step) {
        // And told within seconds.
        launch.quiet_after = std::chrono::seconds(5);
        launch.on_quiet = [] {
            (void)std::fputs(_("triowatch: no thread has reached a point in 5 s: the program may "
                               "be spinning before its first (Ctrl-C ends it)\n"),
                             stderr);
        };
    }
    launch.hold = scheduler.holds();
    launch.on_trace = [&scheduler](const std::string &line) { return scheduler.on_line(line); };
    trio::Outcome outcome = trio::run(launch);
    return trio::read_run(std::move(outcome), *o.model, scheduler, trio::fields_of(tracer.record));
}

// A free run that deadlocks is killed with its output unflushed: the same
// moves, held, show it.
trio::Run watch(const Options &o, const Tracer &tracer, Plan plan) {
    trio::Run run = watch_once(o, tracer, std::move(plan));
    // The loader's own words, when it could not load the tracer: triowatch's
    // problem, not the program's.
    if (const auto at = run.outcome.err.find("from LD_PRELOAD cannot be preloaded");
        run.outcome.trace.empty() && at != std::string::npos) {
        const std::string &err = run.outcome.err;
        const std::size_t line = err.rfind('\n', at) + 1; // 0 when it is the first line
        throw std::runtime_error(filled(_("its tracer could not be loaded into %1$s: %2$s"),
                                        {o.program, err.substr(line, err.find('\n', at) - line)}));
    }
    // What failed before the program could run is triowatch's to say.
    if (const int error = run.outcome.setup_error; run.outcome.setup_failed != 0) {
        throw std::runtime_error(
            run.outcome.setup_failed == 2
                ? filled(error == ENOEXEC
                             ? _("cannot run %1$s: %2$s (a program for another machine, or a "
                                 "32-bit one)")
                             : _("cannot run %1$s: %2$s"),
                         {o.program, std::strerror(error)}) // NOLINT(concurrency-mt-unsafe)
                : filled(_("cannot give %1$s its descriptors: %2$s"),
                         {o.program, std::strerror(error)})); // NOLINT(concurrency-mt-unsafe)
    }
    if (!tracer.record.empty()) {
        unwatched(run, o);
    }
    if (!run.held && run.halt.kind == trio::Halt::Deadlock) {
        return watch_once(o, tracer, {Plan::Written, 0, run.schedule, "", {}, {}});
    }
    return run;
}

const std::vector<std::string> &aims(Model model) {
    static const std::vector<std::string> none;
    static const std::vector<std::string> all = [] {
        std::vector<std::string> each;
        for (const auto &[key, witness] : trio::witnesses()) {
            each.push_back(witness);
        }
        return each;
    }();
    return model == Model::Guardtrio ? all : none;
}

Plan plan_for(const Options &o, std::uint64_t seed) {
    Plan plan;
    if (o.shake) {
        plan.kind = Plan::Seeded;
        plan.seed = seed;
        plan.aims = aims(*o.model);
    } else if (o.schedule) {
        plan.kind = Plan::Written;
        plan.moves = *o.schedule;
    } else if (o.step) {
        plan = trio::step_plan(*o.model);
    } else if (o.outcome) {
        plan.kind = Plan::Aimed;
        plan.witness = *o.model == Model::Guardtrio ? trio::witnesses().at(*o.outcome) : "";
    }
    return plan;
}

// A run's key: its seed when shaken, else the moves its threads took.
std::string order_of(const Options &o, const trio::Run &run, std::uint64_t seed) {
    return o.shake ? seed_order(seed) : schedule_order(run.schedule);
}

// A picture or a report, written beside its place, then renamed into it: a
// failed write leaves what was there, and a symbolic link at path is
// replaced, not written through.
bool write_file(const std::string &path, const std::string &text) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    bool written = fd >= 0 && fchmod(fd, 0644) == 0;
    for (std::size_t at = 0; written && at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        written = n > 0 || (n < 0 && errno == EINTR);
        at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    written = written && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        if (fd >= 0) {
            (void)unlink(temporary.c_str());
        }
        (void)std::fprintf(stderr, _("triowatch: cannot write %s: %s\n"), path.c_str(),
                           std::strerror(error)); // NOLINT(concurrency-mt-unsafe)
        return false;
    }
    return true;
}

trio::Provenance provenance(const Options &o, const std::string &replay) {
    return {o.command, o.path, trio::build_id_of(o.path), trio::sha256_of(o.path), replay};
}

// goal: the exercise's, when the learner plays it.
int one_run(const Options &o, const Tracer &tracer, std::uint64_t seed,
            const trio::Goal *goal = nullptr) {
    const trio::Run run = watch(o, tracer, plan_for(o, seed));
    if (run.outcome.interrupted) {
        return -1;
    }
    if (run.halt.kind == trio::Halt::BadMove) {
        (void)std::fprintf(stderr, "triowatch: --schedule: %s\n",
                           trio::unfollowed(run.halt).c_str());
        return 2;
    }
    const trio::Verdict verdict = trio::judge(run, o.timeout_s, o.strict);
    const std::string order = order_of(o, run, seed);
    const bool produced =
        !o.outcome || (verdict.possible && !verdict.own && verdict.outcome == *o.outcome);
    if (o.tsv) {
        say(trio::run_tsv(run, verdict));
        (void)std::fprintf(stderr, _("%s: replay with %s\n"), order.substr(2).c_str(),
                           replay_command(o, order).c_str());
    } else {
        std::vector<std::string> said = trio::explain(run, verdict);
        if (!produced && verdict.possible) { // a fault is said already
            said.push_back(filled(_("The program did not produce %1$s on the order that leads to "
                                    "it in the model: a change to it rules that outcome out."),
                                  {*o.outcome}));
        }
        const std::string replay = replay_command(o, order);
        say(trio::run_text(run, said,
                           o.shake ? filled(_("Shaken with seed %1$s; replay it with: %2$s"),
                                            {std::to_string(seed), replay})
                                   : filled(_("Replay it with: %1$s"), {replay})));
    }
    // The picture, titled with the command that replays the run.
    const std::string svg =
        o.svg || o.html ? trio::timeline_svg(trio::timeline(run), replay_command(o, order)) : "";
    if (o.svg && !write_file(*o.svg, svg)) {
        return 1;
    }
    if (o.html && !write_file(*o.html, trio::run_html(provenance(o, replay_command(o, order)), run,
                                                      trio::explain(run, verdict), svg))) {
        return 1;
    }
    if (goal != nullptr) {
        const trio::Reached r = trio::reached(*goal, run, verdict);
        say((r.reached ? filled(_("goal reached: %1$s; hand in the schedule %2$s"),
                                {r.why, shell_quoted(run.schedule)})
                       : filled(_("goal not reached: %1$s"), {r.why})) +
            "\n");
        return r.reached ? 0 : 1;
    }
    // An outcome the copy cannot reach is said, and is no fault of it.
    return verdict.possible ? 0 : 1;
}

// The runs, as many at once as asked; triowatch's own failure to make one
// (no process, no pipe, no thread) stops the rest, and is returned in words
// for after what was made.
std::string each_run(std::size_t count, unsigned workers,
                     const std::function<std::function<void()>(std::size_t)> &work) {
    try {
        trio::for_each_run(count, workers, work);
    } catch (const std::exception &e) {
        return trio::failure_of(e);
    }
    return "";
}

// "seeds 1 to 35, 37 and 40"
std::string seed_ranges(std::vector<std::uint64_t> seeds) {
    std::sort(seeds.begin(), seeds.end());
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < seeds.size();) {
        std::size_t j = i;
        while (j + 1 < seeds.size() && seeds[j + 1] == seeds[j] + 1) {
            ++j;
        }
        const std::string from = std::to_string(seeds[i]);
        const std::string to = std::to_string(seeds[j]);
        if (j == i + 1) {
            parts.push_back(from); // two in a row are two in the list
        }
        parts.push_back(j == i + 1 || j == i ? to : filled(_("%1$s to %2$s"), {from, to}));
        i = j + 1;
    }
    return filled(ngettext("seed %1$s", "seeds %1$s", seeds.size()), {trio::listed(parts)});
}

// format says done of total, as "run %zu of %zu".
void show_progress(std::size_t done, std::size_t total, const char *format) {
    static auto last_shown = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_shown > std::chrono::milliseconds(100) || done == total) {
        (void)std::fputc('\r', stderr);
        (void)std::fprintf(stderr, format, done, total);
        last_shown = now;
    }
}

// A run counted in the row of its outcome, possible or not.
trio::TallyRow &count_run(std::map<std::string, trio::TallyRow> &rows, const trio::Verdict &v) {
    trio::TallyRow &row = rows[(v.own ? "2" : v.possible ? "1" : "0") + v.outcome];
    row.outcome = v.outcome;
    row.possible = v.possible;
    row.own = v.own;
    row.shape = v.own ? v.shape : "";
    row.needs = v.needs_unlocked_write;
    ++row.count;
    return row;
}

// The rows into the tally, the possible first, then the most frequent;
// whether every run was possible.
bool take_rows(const std::map<std::string, trio::TallyRow> &rows, trio::Tally &t) {
    bool all_possible = true;
    for (const auto &[key, row] : rows) {
        t.rows.push_back(row);
        all_possible = all_possible && row.possible;
    }
    std::stable_sort(t.rows.begin(), t.rows.end(), [](const auto &a, const auto &b) {
        return a.possible != b.possible ? a.possible : a.own != b.own ? b.own : a.count > b.count;
    });
    return all_possible;
}

int tally(const Options &o, const Tracer &tracer, std::uint64_t first_seed) {
    std::map<std::string, trio::TallyRow> rows;
    std::vector<std::uint64_t> ran;
    const bool progress = isatty(STDERR_FILENO) != 0;
    // Free runs one a core, as many programs would run at once; a shaken run
    // mostly waits for its moves, whose order no load changes.
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const std::string failed = each_run(o.runs, o.shake ? 0 : cores, [&](std::size_t i) {
        const std::uint64_t seed = first_seed + i;
        trio::Run run = watch(o, tracer, plan_for(o, seed));
        return [&o, &rows, &ran, progress, i, seed, run = std::move(run)] {
            if (run.outcome.interrupted || stop_signal != 0) {
                return; // cut short by the interruption: not a run of its own
            }
            trio::TallyRow &row = count_run(rows, trio::judge(run, o.timeout_s, o.strict));
            if (row.count == 1 || i < row.order) {
                row.order = i;
                row.replay = replay_options(o, order_of(o, run, seed));
            }
            ran.push_back(seed);
            if (progress) {
                show_progress(ran.size(), o.runs, _("run %zu of %zu"));
            }
        };
    });
    if (progress) {
        (void)std::fputs("\r\033[K", stderr);
    }
    trio::Tally t{shell_quoted(o.program), *o.model, o.shake, ran.size(), "", {}};
    t.options = replay_options(o, "");
    const bool all_possible = take_rows(rows, t);
    if (stop_signal != 0) {
        const std::string done = std::to_string(ran.size());
        const std::string asked = std::to_string(o.runs);
        t.interrupted = o.shake && !ran.empty()
                            ? filled(_("interrupted after %1$s of %2$s runs: %3$s ran"),
                                     {done, asked, seed_ranges(ran)})
                            : filled(_("interrupted after %1$s of %2$s runs"), {done, asked});
    }
    say(o.tsv ? trio::tally_tsv(t) : trio::tally_text(t));
    if (o.tsv && !t.interrupted.empty()) {
        (void)std::fprintf(stderr, "triowatch: %s\n", t.interrupted.c_str());
    }
    if (o.html && !write_file(*o.html, trio::tally_html(provenance(o, o.command), t))) {
        return 1;
    }
    if (!failed.empty()) {
        (void)std::fprintf(stderr, _("triowatch: %s, after %zu runs\n"), failed.c_str(),
                           ran.size());
        return 1;
    }
    return all_possible ? 0 : 1;
}

// Every schedule within the bound, each outcome with the shortest schedule
// that gives it, or up to the first fault; failed says what kept triowatch
// from ending it.
trio::Tally
explored(const Options &o, const Tracer &tracer, std::string &failed,
         const std::function<bool(const trio::Run &, const trio::Verdict &)> &enough = {}) {
    std::map<std::string, trio::TallyRow> rows;
    const bool progress = isatty(STDERR_FILENO) != 0 && !o.grade; // a grade says rows
    std::size_t seen = 0;
    trio::Exploring how;
    how.preemptions = o.preemptions;
    how.run = [&](const std::string &moves, const std::vector<trio::Move> &asleep) {
        return watch(o, tracer, {Plan::Written, 0, moves, "", {}, {}, asleep});
    };
    std::size_t unfollowed = 0;
    bool done = false;          // enough seen
    std::string unfollowed_why; // of the one cut shortest
    std::size_t unfollowed_at = 0;
    how.seen = [&](const trio::Run &run) {
        if (run.halt.kind == trio::Halt::BadMove) {
            if (unfollowed++ == 0 || run.schedule.size() < unfollowed_at) {
                unfollowed_why = run.halt.why;
                unfollowed_at = run.schedule.size();
            }
            return;
        }
        const trio::Verdict verdict = trio::judge(run, o.timeout_s, o.strict);
        trio::TallyRow &row = count_run(rows, verdict);
        done = done || (enough && enough(run, verdict));
        const std::string replay = replay_options(o, schedule_order(run.schedule));
        if (row.count == 1 || replay.size() < row.replay.size() ||
            (replay.size() == row.replay.size() && replay < row.replay)) {
            row.replay = replay;
        }
    };
    how.progress = [&](std::size_t classes, std::size_t waiting) {
        if (progress && ++seen % 16 == 0) {
            (void)std::fputs("\r\033[K", stderr);
            (void)std::fprintf(stderr,
                               how.preemptions < 0
                                   ? _("%zu classes explored, at least %zu to go")
                                   : _("%zu schedules explored, at least %zu to go"),
                               classes, waiting);
        }
    };
    how.stop = [&done] { return stop_signal != 0 || done; };
    trio::Explored ran;
    try {
        ran = trio::explore(how);
        failed = ran.failed;
    } catch (const std::exception &e) {
        failed = trio::failure_of(e);
    }
    if (progress) {
        (void)std::fputs("\r\033[K", stderr);
    }
    trio::Tally t{shell_quoted(o.program), *o.model, false, ran.classes, "", {}};
    t.explored = true;
    t.preemptions = how.preemptions;
    t.left_out = ran.left_out;
    t.unfollowed = unfollowed;
    t.unfollowed_why = unfollowed_why;
    t.options = replay_options(o, "");
    (void)take_rows(rows, t);
    if (stop_signal != 0) {
        t.interrupted = filled(how.preemptions < 0 ? _("interrupted after %1$s classes")
                                                   : _("interrupted after %1$s schedules"),
                               {std::to_string(ran.classes)});
    } else if (!failed.empty()) {
        // Not all explored, and not for the program's sake: triowatch's own
        // failure is said after the rows, which are what it found so far.
        t.interrupted = filled(how.preemptions < 0 ? _("stopped by triowatch after %1$s classes")
                                                   : _("stopped by triowatch after %1$s schedules"),
                               {std::to_string(ran.classes)});
    }
    return t;
}

int explore_all(const Options &o, const Tracer &tracer) {
    std::string failed;
    const trio::Tally t = explored(o, tracer, failed);
    say(o.tsv ? trio::tally_tsv(t) : trio::tally_text(t));
    if (o.tsv && !t.interrupted.empty()) {
        (void)std::fprintf(stderr, "triowatch: %s\n", t.interrupted.c_str());
    }
    if (o.html && !write_file(*o.html, trio::tally_html(provenance(o, o.command), t))) {
        return 1;
    }
    if (!failed.empty()) {
        (void)std::fprintf(stderr,
                           o.preemptions < 0 ? _("triowatch: %s, after %zu classes of schedules\n")
                                             : _("triowatch: %s, after %zu schedules\n"),
                           failed.c_str(), t.done);
        return 1;
    }
    return std::all_of(t.rows.begin(), t.rows.end(), [](const auto &r) { return r.possible; }) ? 0
                                                                                               : 1;
}

// A block printed in several calls inside the lock comes out whole in every
// aimed run, where each worker prints in one go; main let in between the
// calls shows the fault that an exploration finds, as the first row that
// shows it, with the schedule that replays it.
void main_between(const Options &o, const Tracer &tracer, const std::vector<std::string> &keys,
                  const std::vector<std::string> &between, std::vector<trio::AimedRow> &rows) {
    for (std::size_t i = 0; i < rows.size() && stop_signal == 0; ++i) {
        if (!rows[i].produced || between[i].empty()) {
            continue;
        }
        Options written = o;
        written.outcome.reset();
        written.shake = false;
        written.schedule = between[i];
        const trio::Run run = watch(written, tracer, plan_for(written, 0));
        const trio::Verdict v = trio::judge(run, o.timeout_s, o.strict);
        if (run.halt.kind != trio::Halt::BadMove && !run.outcome.interrupted && !v.possible) {
            rows[i] = {keys[i], v.outcome, false, replay_options(o, schedule_order(run.schedule)),
                       true,    ""};
            return;
        }
    }
}

// One aimed run for each outcome the model allows.
int every(const Options &o, const Tracer &tracer) {
    std::vector<std::string> keys;
    if (*o.model == Model::Guardtrio) {
        for (const auto &[key, witness] : trio::witnesses()) {
            keys.push_back(key);
        }
    } else {
        keys.emplace_back("aaaF");
    }
    std::vector<trio::AimedRow> rows(keys.size());
    std::vector<std::string> between(keys.size());
    std::size_t done = 0;
    const bool progress = isatty(STDERR_FILENO) != 0;
    // Each run held, so that no load changes its order: as many as run well.
    const std::string failed = each_run(keys.size(), 0, [&](std::size_t i) {
        Options aimed = o;
        aimed.outcome = keys[i];
        trio::Run run = watch(aimed, tracer, plan_for(aimed, 0));
        return [&rows, &keys, &done, &o, &between, progress, i, run = std::move(run)] {
            if (run.outcome.interrupted) {
                return; // cut short: not a row of its own
            }
            const trio::Verdict v = trio::judge(run, o.timeout_s, o.strict);
            between[i] = trio::main_between_prints(run.events);
            rows[i] = {keys[i],
                       v.outcome,
                       v.possible && !v.own && v.outcome == keys[i],
                       replay_options(o, schedule_order(run.schedule)),
                       !v.possible,
                       v.own ? v.shape : ""};
            ++done;
            if (progress) {
                show_progress(done, keys.size(), _("outcome %zu of %zu"));
            }
        };
    });
    if (progress) {
        (void)std::fputs("\r\033[K", stderr);
    }
    main_between(o, tracer, keys, between, rows);
    // Interrupted, the rows made are kept, and said to be all there is.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const trio::AimedRow &r) { return r.outcome.empty(); }),
               rows.end());
    const std::string interrupted =
        stop_signal == 0 ? ""
                         : filled(_("interrupted after %1$s of %2$s outcomes"),
                                  {std::to_string(rows.size()), std::to_string(keys.size())});
    say(o.tsv ? trio::every_tsv(rows, interrupted)
              : trio::every_text(shell_quoted(o.program), *o.model, rows, interrupted));
    if (o.tsv && !interrupted.empty()) {
        (void)std::fprintf(stderr, "triowatch: %s\n", interrupted.c_str());
    }
    if (!failed.empty()) {
        (void)std::fprintf(stderr, "triowatch: %s\n", failed.c_str());
        return 1;
    }
    // An outcome the copy cannot reach is said in words: only a fault fails.
    return std::any_of(rows.begin(), rows.end(), [](const auto &r) { return r.fault; }) ? 1 : 0;
}

// The tracer and the record, found for the program o runs.
Tracer tracer_for(const Options &o, const std::string &library) {
    std::string variables;
    std::string record = record_of(o, variables);
    return {library, std::move(record), std::move(variables), nullptr};
}

// A learner's answers, each part's program run as the part says.
int check_exercise(const Options &o, const trio::Exercise &e, const std::string &library) {
    trio::Lab lab;
    lab.once = [&library](const Options &p) {
        trio::Run run = watch(p, tracer_for(p, library), plan_for(p, p.seed.value_or(0)));
        trio::Verdict verdict = trio::judge(run, p.timeout_s, p.strict);
        return trio::Judged{std::move(run), std::move(verdict)};
    };
    lab.explore = [&library](const Options &p, const trio::Goal &goal) {
        trio::Sought sought;
        std::string failed;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(p.explore_budget_s);
        // Up to the first run that reaches the goal, or the first fault
        // when the goal is to have none; a run that hangs or crashes ends
        // the search too, as it would end every other.
        const auto enough = [&](const trio::Run &run, const trio::Verdict &v) {
            const trio::Reached r = trio::reached(goal, run, v);
            const std::string broke = run.outcome.timed_out     ? "hangs"
                                      : run.outcome.signal != 0 ? "crashes"
                                                                : "";
            const bool found = goal.kind == trio::Goal::NoFault ? !v.possible : r.reached;
            if ((found || !broke.empty()) && !sought.found && sought.broke.empty()) {
                sought = {found,
                          broke,
                          run.schedule,
                          r.why,
                          replay_command(p, schedule_order(run.schedule)),
                          {}};
                sought.signal = run.outcome.signal;
            }
            // Out of time: what runs is seen, and no more starts.
            const bool late =
                p.explore_budget_s > 0 && std::chrono::steady_clock::now() >= deadline;
            sought.undecided = sought.undecided || late;
            return found || !broke.empty() || late;
        };
        sought.tally = explored(p, serving(p, tracer_for(p, library)), failed, enough);
        if (!failed.empty()) {
            throw std::runtime_error(filled(_("%1$s, exploring %2$s"), {failed, p.program}));
        }
        return sought;
    };
    lab.say = say;
    return o.grade ? trio::grade(o, e, lab) : trio::check_answers(o, e, lab);
}

// --step with an exercise: the part played is the first whose hand-in is a
// schedule, on its own program or on the one given.
const trio::Part &played_part(Options &o, const trio::Exercise &e) {
    for (const trio::Part &part : e.parts) {
        if (!trio::takes(part, trio::HandIn::Schedule)) {
            continue;
        }
        const bool given = trio::takes(part, trio::HandIn::Program);
        if (o.answers.size() != (given ? 1U : 0U)) {
            (void)std::fputs(given ? _("triowatch: --exercise: with --step, give the PROGRAM to "
                                       "play on\n")
                                   : _("triowatch: --exercise: with --step, give no answer\n"),
                             stderr);
            std::exit(2); // NOLINT(concurrency-mt-unsafe): before any thread
        }
        try {
            trio::use_program(o, given ? o.answers[0] : part.program, e.model, given);
        } catch (const std::exception &x) {
            // The exercise's own program: its file's problem, not the command line's.
            (void)std::fprintf(stderr, "triowatch: %s: %s\n", o.exercise->c_str(), x.what());
            std::exit(2); // NOLINT(concurrency-mt-unsafe): before any thread
        }
        o.answers.clear();
        return part;
    }
    (void)std::fprintf(stderr, _("triowatch: --exercise: %s has no schedule to play\n"),
                       o.exercise->c_str());
    std::exit(2); // NOLINT(concurrency-mt-unsafe): before any thread
}

// --doctor: what works on this machine, said on stdout.
int doctor() {
    std::string said;
    int status = 0;
    try {
        status = trio::doctor(find_tools(), self_path(), said);
    } catch (const std::exception &e) {
        (void)std::fprintf(stderr, "triowatch: %s\n", e.what());
        return 1;
    }
    say(said);
    if (std::fflush(stdout) != 0 || write_error != 0) {
        (void)std::fprintf(stderr, _("triowatch: cannot write standard output: %s\n"),
                           std::strerror(write_error != 0 ? write_error : errno)); // NOLINT
        return 1;
    }
    return status;
}

// The program o names, run as its options say.
int watch_program(const Options &o, const trio::Goal *goal) {
    const Tracer tracer = tracer_for(o, find_tools());
    catch_stops();
    std::uint64_t seed = 0;
    if (o.shake) {
        seed = o.seed ? *o.seed : std::random_device{}() % 1000000;
    }
    if (o.every) {
        return every(o, serving(o, tracer));
    }
    if (o.explore) {
        return explore_all(o, serving(o, tracer));
    }
    return o.runs == 0 ? one_run(o, tracer, seed, goal) : tally(o, serving(o, tracer), seed);
}

// The status, once standard output is known written; ended as a signal
// that stopped the runs would have ended triowatch.
int finish(int status) {
    if (std::fflush(stdout) != 0 && write_error == 0) {
        write_error = errno;
    }
    if (write_error != 0) {
        (void)std::fprintf(
            stderr, _("triowatch: cannot write standard output: %s\n"),
            std::strerror(write_error)); // NOLINT(concurrency-mt-unsafe): threads done
        status = 1;
    }
    if (stop_signal != 0) {
        // Ended as the signal would have ended it, so that the shell knows.
        (void)signal(stop_signal, SIG_DFL);
        (void)raise(stop_signal);
        return 128 + stop_signal.load();
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    hold_standard_descriptors();
    trio::speak_the_users_language(find_catalogues());
    Options o = trio::parse(argc, argv);
    if (o.doctor) {
        return doctor();
    }
    std::optional<trio::Exercise> lesson;
    const trio::Part *played = nullptr;
    if (o.exercise) {
        try {
            lesson = trio::read_exercise(*o.exercise);
        } catch (const std::exception &e) {
            (void)std::fprintf(stderr, "triowatch: %s\n", e.what());
            return 2;
        }
        if (o.step) {
            played = &played_part(o, *lesson);
            (void)std::fprintf(stderr, _("Goal: %s.\n"), trio::goal_text(played->goal).c_str());
        } else if (o.answers.empty() && !o.grade) {
            say(trio::exercise_text(*lesson));
            return finish(0);
        }
    }
    int status = 0;
    try {
        if (lesson && played == nullptr) {
            const std::string library = find_tools();
            catch_stops();
            status = check_exercise(o, *lesson, library);
        } else {
            status = watch_program(o, played != nullptr ? &played->goal : nullptr);
        }
    } catch (const std::exception &e) {
        (void)std::fprintf(stderr, "triowatch: %s\n", e.what());
        return 1;
    }
    return finish(status);
}
