// SPDX-License-Identifier: MIT
#include "session.h"

#include "digest.h"
#include "events.h"
#include "language.h"
#include "lines.h"
#include "machine.h"
#include "model.h"
#include "step.h"
#include "symbols.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace triowatch {

using trio::filled;
using trio::Model;
using trio::Options;
using trio::Plan;

std::string self_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
}

namespace {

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

} // namespace

std::string find_catalogues() {
    std::string dir = self_path();
    dir.resize(std::min(dir.size(), dir.find_last_of('/')));
    const std::string installed = dir + "/" + TRIOWATCH_LOCALE;
    return access(installed.c_str(), F_OK) == 0 ? installed : dir + "/locale";
}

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

namespace {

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

// Said once, for the first run whose program touched more places of its
// variables than the tracer numbers.
void unnumbered(const trio::Run &run) {
    static std::atomic<bool> said{false};
    for (const trio::Event &e : run.events) {
        if (e.what == trio::events::kUnnumbered && !said.exchange(true)) {
            const std::string place = trio::global_name(static_cast<std::uint64_t>(e.value));
            (void)std::fprintf(
                stderr, "triowatch: %s\n",
                filled(_("the program touches more places than the %1$s that triowatch numbers: "
                         "from %2$s on, the stores and reads of a place not touched before are "
                         "not in the timeline"),
                       {std::to_string(trio::events::kMaxPlaces), place})
                    .c_str());
        }
    }
}

// The record, and the program's own variables, found with or without it.
// Only a model has a record to miss: asked for by name, or a model's.
std::string record_of(const Options &o, std::string &variables) {
    const char *root = std::getenv("TRIOWATCH_DEBUG_DIR");
    const std::string debug_root = root != nullptr && *root != '\0' ? root : "/usr/lib/debug";
    const trio::Found found = trio::find_record(o.path, o.record, debug_root);
    trio::load_lines(o.path, debug_root);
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
        } else if (o.record_given || (o.model && *o.model != trio::Model::None)) {
            without_record(found.why);
        }
        return "";
    }
    return trio::record_value(found.record);
}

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

} // namespace

std::atomic<int> stop_signal{0};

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

int write_error = 0;

void say(const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && write_error == 0) {
        write_error = errno;
    }
}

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

static_assert(trio::Scheduler::kNone == trio::kNoMove && trio::Scheduler::kStop == trio::kStopRun &&
              trio::Scheduler::kQuit == trio::kQuitRun);

namespace {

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

} // namespace

Tracer serving(const Options &o, const Tracer &tracer) {
    Tracer served = tracer;
    served.server = trio::Server::start(launch_of(o, tracer));
    return served;
}

namespace {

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

} // namespace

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
    unnumbered(run);
    if (!run.held && run.halt.kind == trio::Halt::Deadlock) {
        return watch_once(o, tracer, {Plan::Written, 0, run.schedule, "", {}, {}});
    }
    return run;
}

namespace {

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

} // namespace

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

std::string each_run(std::size_t count, unsigned workers,
                     const std::function<std::function<void()>(std::size_t)> &work) {
    try {
        trio::for_each_run(count, workers, work);
    } catch (const std::exception &e) {
        return trio::failure_of(e);
    }
    return "";
}

void show_progress(std::size_t done, std::size_t total, const char *format) {
    static auto last_shown = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_shown > std::chrono::milliseconds(100) || done == total) {
        (void)std::fputc('\r', stderr);
        (void)std::fprintf(stderr, format, done, total);
        last_shown = now;
    }
}

Tracer tracer_for(const Options &o, const std::string &library) {
    std::string variables;
    std::string record = record_of(o, variables);
    return {library, std::move(record), std::move(variables), nullptr};
}

} // namespace triowatch
