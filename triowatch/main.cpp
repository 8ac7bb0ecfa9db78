// SPDX-License-Identifier: MIT
// triowatch: runs guardtrio, filltrio or a copy of them, unchanged, and shows
// what happened inside: the timeline of one run, or the tally of many.
#include "model.h"
#include "runner.h"
#include "watch.h"

#include <fcntl.h>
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
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using trio::Model;

const char *const kUsage = "usage: triowatch [--runs N] [--shake] [--seed N] [--timeout S] "
                           "[--model guardtrio|filltrio] [--tsv] PROGRAM\n";

struct Options {
    std::size_t runs = 0; // 0: one run, with its timeline
    bool shake = false;
    std::optional<std::uint64_t> seed;
    double timeout_s = 10;
    std::optional<Model> model;
    bool tsv = false;
    std::string program; // as given
    std::string path;    // as found
};

[[noreturn]] void usage_error(const std::string &problem) {
    (void)std::fprintf(stderr, "triowatch: %s\n%s", problem.c_str(), kUsage);
    std::exit(2); // NOLINT(concurrency-mt-unsafe): only while parsing, before any thread
}

std::optional<std::uint64_t> whole_number(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

bool too_large(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
           !whole_number(text);
}

// A name without a slash is looked up on PATH, as a shell does.
std::string find_program(const std::string &name) {
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos) {
        candidates.push_back(name);
    } else {
        const char *path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        for (std::size_t at = 0;;) {
            const std::size_t colon = dirs.find(':', at);
            std::string dir = dirs.substr(at, colon - at);
            candidates.push_back((dir.empty() ? "." : dir) + "/" + name);
            if (colon == std::string::npos) {
                break;
            }
            at = colon + 1;
        }
    }
    std::string problem = "no such program: '" + name + "'";
    for (const auto &candidate : candidates) {
        struct stat info {};
        if (stat(candidate.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            problem = "'" + candidate + "' is a directory, not a program";
        } else if (access(candidate.c_str(), X_OK) != 0) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): only while parsing, before any thread
            problem = "'" + candidate + "' cannot be run: " + std::strerror(errno);
        } else {
            return candidate;
        }
    }
    usage_error(problem);
}

Options parse(int argc, char **argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            break;
        }
        if (arg == "--help" || arg == "-h") {
            (void)std::fputs(kUsage, stdout);
            // NOLINTNEXTLINE(concurrency-mt-unsafe): only while parsing, before any thread
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        }
        std::string value;
        bool has_value = false;
        if (const auto equals = arg.find('='); equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
            has_value = true;
        }
        const bool takes_value =
            arg == "--runs" || arg == "--seed" || arg == "--timeout" || arg == "--model";
        if (!takes_value && arg != "--shake" && arg != "--tsv") {
            usage_error("unknown option '" + arg + "'");
        }
        if (takes_value && !has_value) {
            if (i + 1 >= argc) {
                usage_error("option '" + arg + "' needs a value");
            }
            value = argv[++i];
        } else if (!takes_value && has_value) {
            usage_error("option '" + arg + "' takes no value");
        }
        if (arg == "--shake") {
            o.shake = true;
        } else if (arg == "--tsv") {
            o.tsv = true;
        } else if (arg == "--runs") {
            const auto n = whole_number(value);
            if (!n || *n == 0) {
                usage_error("--runs: '" + value + "' is not a positive integer" +
                            (too_large(value) ? " that fits" : ""));
            }
            o.runs = static_cast<std::size_t>(*n);
        } else if (arg == "--seed") {
            const auto n = whole_number(value);
            if (!n) {
                usage_error("--seed: '" + value + "' is not a non-negative integer" +
                            (too_large(value) ? " that fits" : ""));
            }
            o.seed = *n;
            o.shake = true;
        } else if (arg == "--timeout") {
            char *end = nullptr;
            errno = 0;
            const double s = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(s) || s <= 0 ||
                s > 1e6) {
                usage_error("--timeout: '" + value + "' is not a positive number of seconds");
            }
            o.timeout_s = s;
        } else if (value == "guardtrio" || value == "filltrio") {
            o.model = value == "guardtrio" ? Model::Guardtrio : Model::Filltrio;
        } else {
            usage_error("--model: unknown model '" + value + "' (guardtrio or filltrio)");
        }
    }
    if (i >= argc) {
        usage_error("no PROGRAM given");
    }
    if (i + 1 < argc) {
        usage_error("one PROGRAM only, and no arguments for it: '" + std::string(argv[i + 1]) +
                    "'");
    }
    o.program = argv[i];
    o.path = find_program(o.program);
    if (!o.model) {
        const std::string base = o.program.substr(o.program.find_last_of('/') + 1);
        if (base.find("filltrio") != std::string::npos) {
            o.model = Model::Filltrio;
        } else if (base.find("guardtrio") != std::string::npos ||
                   base.find("racetrio") != std::string::npos) {
            o.model = Model::Guardtrio;
        } else {
            usage_error("cannot tell which model '" + o.program +
                        "' follows: say --model guardtrio or --model filltrio");
        }
    }
    return o;
}

// Next to the executable in a build tree; in the library directory of an
// installed one.
std::string find_tracer() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    dir.resize(std::min(dir.size(), dir.find_last_of('/')));
    for (const std::string &candidate : {dir + "/" + TRIOWATCH_TRACER, dir + "/tracer.so"}) {
        if (access(candidate.c_str(), R_OK) == 0) {
            return candidate;
        }
    }
    (void)std::fprintf(stderr, "triowatch: cannot find its tracer, %s, beside %s\n",
                       TRIOWATCH_TRACER, dir.c_str());
    std::exit(1); // NOLINT(concurrency-mt-unsafe): before any thread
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

void catch_stops() {
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("triowatch: pipe");
        std::exit(1); // NOLINT(concurrency-mt-unsafe): before any thread
    }
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        (void)sigaction(signal, &action, nullptr);
    }
    trio::set_interrupt_fd(stop_pipe[0]);
}

// Every write to stdout goes through here, so that a failed one is known.
int write_error = 0;

void say(const std::string &text) {
    if (std::fputs(text.c_str(), stdout) < 0 && write_error == 0) {
        write_error = errno;
    }
}

// Lines of at most 78 columns, broken at blanks.
std::string wrapped(const std::string &text) {
    std::string out;
    std::size_t column = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        end = end == std::string::npos ? text.size() : end;
        const std::size_t length = end - at;
        if (column > 0 && column + 1 + length > 78) {
            out += '\n';
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += text.substr(at, length);
        column += length;
        at = end + 1;
    }
    return out + "\n";
}

std::string shell_quoted(const std::string &word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_-./+=:@%") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string model_name(Model model) { return model == Model::Guardtrio ? "guardtrio" : "filltrio"; }

trio::Launch launch_for(const Options &o, const std::string &tracer, std::uint64_t seed) {
    trio::Launch launch;
    launch.program = o.path;
    launch.preload = {tracer};
    launch.timeout = std::chrono::milliseconds(static_cast<long>(std::ceil(o.timeout_s * 1000)));
    if (o.shake) {
        launch.env.emplace_back("TRIO_AT", trio::shake_schedule(seed, *o.model));
    }
    return launch;
}

std::string thread_name(int thread) { return thread == 0 ? "main" : std::to_string(thread); }

int one_run(const Options &o, const std::string &tracer, std::uint64_t seed) {
    const trio::Outcome outcome = trio::run(launch_for(o, tracer, seed));
    if (outcome.interrupted) {
        return -1;
    }
    const Model model = *o.model;
    const trio::Verdict verdict = trio::judge(outcome, model, o.timeout_s);
    const auto steps = trio::timeline(outcome, model);
    const std::string replay = "triowatch --seed " + std::to_string(seed) + " " +
                               (o.tsv ? "--tsv " : "") + shell_quoted(o.program);
    if (o.tsv) {
        say("thread\tevent\tdetail\n");
        for (const auto &step : steps) {
            say(thread_name(step.thread) + "\t" + step.event + "\t" + step.detail + "\n");
        }
        if (o.shake) {
            (void)std::fprintf(stderr, "seed %llu: replay with %s\n",
                               static_cast<unsigned long long>(seed), replay.c_str());
        }
        return verdict.possible ? 0 : 1;
    }
    say(outcome.out);
    if (!outcome.out.empty() && outcome.out.back() != '\n') {
        say("\n");
    }
    if (!outcome.err.empty()) {
        say("\nOn standard error:\n" + outcome.err);
    }
    say("\nTimeline, one row for each event in the order they took effect:\n\n");
    constexpr int kWidth = 18;
    char row[256];
    (void)std::snprintf(row, sizeof row, "%4s  %-*s%-*s%-*s%s\n", "", kWidth, "main", kWidth,
                        "worker 1", kWidth, "worker 2", "worker 3");
    say(row);
    int number = 0;
    for (const auto &step : steps) {
        const std::string text = step.event + (step.detail.empty() ? "" : " " + step.detail);
        (void)std::snprintf(row, sizeof row, "%4d  %*s%s\n", ++number, step.thread * kWidth, "",
                            text.c_str());
        say(row);
    }
    say("\n");
    for (const auto &sentence : trio::explain(outcome, model, verdict)) {
        say(wrapped(sentence));
    }
    if (o.shake) {
        say("\nShaken with seed " + std::to_string(seed) + "; replay it with: " + replay + "\n");
    }
    return verdict.possible ? 0 : 1;
}

struct Row {
    std::string outcome;
    std::size_t count = 0;
    bool possible = false;
    bool needs = false;
};

int tally(const Options &o, const std::string &tracer, std::uint64_t first_seed) {
    const Model model = *o.model;
    std::map<std::string, Row> rows;
    std::size_t done = 0;
    const bool progress = isatty(STDERR_FILENO) != 0;
    auto last_shown = std::chrono::steady_clock::now();
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    trio::run_each(
        o.runs, cores, [&](std::size_t i) { return launch_for(o, tracer, first_seed + i); },
        [&](std::size_t, trio::Outcome &&outcome) {
            if (outcome.interrupted || stop_signal != 0) {
                return; // cut short by the interruption: not a run of its own
            }
            const trio::Verdict v = trio::judge(outcome, model, o.timeout_s);
            Row &row = rows[(v.possible ? "1" : "0") + v.outcome];
            row.outcome = v.outcome;
            row.possible = v.possible;
            row.needs = v.needs_unlocked_write;
            ++row.count;
            ++done;
            const auto now = std::chrono::steady_clock::now();
            if (progress && (now - last_shown > std::chrono::milliseconds(100) || done == o.runs)) {
                (void)std::fprintf(stderr, "\rrun %zu of %zu", done, o.runs);
                last_shown = now;
            }
        });
    if (progress) {
        (void)std::fputs("\r\033[K", stderr);
    }
    std::vector<Row> sorted;
    std::size_t possible_seen = 0;
    bool all_possible = true;
    for (const auto &[key, row] : rows) {
        sorted.push_back(row);
        possible_seen += row.possible ? 1 : 0;
        all_possible = all_possible && row.possible;
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Row &a, const Row &b) {
        return a.possible != b.possible ? a.possible : a.count > b.count;
    });
    const std::string interrupted = stop_signal != 0 ? "interrupted after " + std::to_string(done) +
                                                           " of " + std::to_string(o.runs) + " runs"
                                                     : "";
    if (o.tsv) {
        say("outcome\tcount\tpossible\tneeds_unlocked_write\n");
        for (const Row &row : sorted) {
            say(row.outcome + "\t" + std::to_string(row.count) + "\t" +
                (row.possible ? "yes" : "no") + "\t" + (row.needs ? "yes" : "no") + "\n");
        }
        if (!interrupted.empty()) {
            (void)std::fprintf(stderr, "triowatch: %s\n", interrupted.c_str());
        }
    } else {
        say(std::to_string(done) + " runs of " + o.program + (o.shake ? ", shaken" : "") +
            ", judged by " + model_name(model) + "'s model" +
            (interrupted.empty() ? "" : " (" + interrupted + ")") + ":\n\n");
        std::size_t width = 7;
        std::size_t most = 1;
        for (const Row &row : sorted) {
            width = std::max(width, row.outcome.size());
            most = std::max(most, row.count);
        }
        bool ruled_out_header = false;
        for (const Row &row : sorted) {
            if (!row.possible && !ruled_out_header) {
                say(std::string(&row == &sorted.front() ? "" : "\n") +
                    "Runs the unmodified program cannot produce:\n");
                ruled_out_header = true;
            }
            char line[512];
            const double share =
                done == 0 ? 0 : 100.0 * static_cast<double>(row.count) / static_cast<double>(done);
            const std::size_t bar = (row.count * 30 + most - 1) / most;
            (void)std::snprintf(line, sizeof line, "  %-*s %7zu %6.1f%%  %s%s\n",
                                static_cast<int>(width), row.outcome.c_str(), row.count, share,
                                std::string(bar, '#').c_str(), row.needs ? "  *" : "");
            say(line);
        }
        say("\n");
        if (model == Model::Guardtrio) {
            say(wrapped("a: an announcement; 1, 2, 3: a worker's block (workers by creation "
                        "order); F3: the final record holds worker 3's triple; *: needs the "
                        "write outside the lock."));
        } else {
            say("aaaF: three announcements, then the fields 1 3 5.\n");
        }
        say(std::to_string(possible_seen) + " of " + std::to_string(trio::possible_count(model)) +
            " possible outcomes seen.\n");
        if (o.shake) {
            say("Shaken with seeds " + std::to_string(first_seed) + " to " +
                std::to_string(first_seed + o.runs - 1) +
                "; replay one with: triowatch --seed SEED " + shell_quoted(o.program) + "\n");
        }
    }
    return all_possible ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    const std::string tracer = find_tracer();
    catch_stops();
    std::uint64_t seed = 0;
    if (o.shake) {
        seed = o.seed ? *o.seed : std::random_device{}() % 1000000;
    }
    int status = 0;
    try {
        status = o.runs == 0 ? one_run(o, tracer, seed) : tally(o, tracer, seed);
    } catch (const std::exception &e) {
        (void)std::fprintf(stderr, "triowatch: %s\n", e.what());
        return 1;
    }
    if (std::fflush(stdout) != 0 && write_error == 0) {
        write_error = errno;
    }
    if (write_error != 0) {
        (void)std::fprintf(
            stderr, "triowatch: cannot write standard output: %s\n",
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
