// SPDX-License-Identifier: MIT
#include "options.h"

#include "language.h"

#include "model.h"
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace trio {

// Turns the command line into an Options, or ends triowatch with a message and status 2 when the
// words make no sense together. read_options separates options from operands and hands each value
// to take, which checks it alone; parse then checks the combinations, finds the program and
// settles its model. That order counts: check_outcome reads the model and check_picture the path,
// so both come last. use_program repeats the finding and the choice of model for a program that
// comes from elsewhere than PROGRAM, where a problem can be thrown instead of ending the process.
const char *const kUsage = N_("usage: triowatch [OPTION]... PROGRAM\n"
                              "Try 'triowatch --help' for the options.\n");

namespace {

// A single gettext message, only marked here and translated when printed. Its whole text is the
// key, so changing even a space loses the translation until the catalogues follow.
const char *const kHelp =
    N_("usage: triowatch [OPTION]... PROGRAM\n"
       "Runs PROGRAM, guardtrio, filltrio, racetrio or a copy of one, choosing the\n"
       "order of its threads' moves, and shows what happened inside: the timeline\n"
       "of one run, with the record's stores and reads, or a tally of many runs.\n"
       "\n"
       "  --runs N          make N runs and tally their outcomes\n"
       "  --shake           draw each run's order from a seed\n"
       "  --seed N          the first run's seed; implies --shake\n"
       "  --schedule MOVES  make these moves: m for main, 1 to 9 for the other\n"
       "                    threads in creation order, then (10), (11) and on\n"
       "  --outcome KEY     aim at one outcome of the model, such as a1a2a3F3\n"
       "  --every           one run aimed at each outcome of the model\n"
       "  --explore         run one schedule of each class of schedules\n"
       "  --preemptions K   only those with at most K preemptions, from 0 to 9\n"
       "  --step            choose each move yourself, one key a move\n"
       "  --record NAME     the record whose stores are shown; maStruct by default\n"
       "  --watch WAY       see them by hardware (the processor's watchpoints) or by\n"
       "                    pages (page protection); by default, the way that works\n"
       "  --model MODEL     judge by guardtrio's or filltrio's model, or none: by the\n"
       "                    faults any program can have; by default, the one the\n"
       "                    program's name says, else none\n"
       "  --timeout S       end a run that takes longer than S seconds; 10 by default\n"
       "  --strict          fail a run on a line the model's program does not print\n"
       "  --svg FILE        draw the run's timeline in FILE, an SVG picture\n"
       "  --html FILE       write a report to hand in, one page a browser shows\n"
       "  --tsv             tab-separated output, for other programs\n"
       "  --doctor          tell what works on this machine, then exit\n"
       "\n"
       "usage: triowatch [OPTION]... --exercise FILE [ANSWER]...\n"
       "Checks the answers to an exercise, or shows it when none is given;\n"
       "with --step, the learner plays its goal.\n"
       "usage: triowatch [OPTION]... --exercise FILE --grade DIR [PART]\n"
       "Builds each learner's copy in DIR, a .cpp file or a folder of them, and\n"
       "grades it against the exercise's first part that takes a program, or PART:\n"
       "one CSV row a copy, each built and run in a sandbox of its own.\n"
       "  --memory MIB      each build's and run's address space (1024)\n"
       "  --cpu SECONDS     each build's and run's processor time (60)\n"
       "  --budget SECONDS  each copy's exploration, then 'not decided' (60)\n"
       "  --unconfined      build and run the copies as you, without a sandbox\n"
       "  --help            show this help, then exit\n"
       "  --version         show the version, then exit\n");

// Never returns, and the checks count on it: they go on to use a value right after the test that
// refuses a bad one. The problem is printed through %s, so a percent sign in the learner's words
// is harmless.
[[noreturn]] void usage_error(const std::string &problem) {
    (void)std::fprintf(stderr, "triowatch: %s\n%s", problem.c_str(), gettext(kUsage));
    std::exit(2); // NOLINT(concurrency-mt-unsafe): only while parsing, before any thread
}

// Digits only, tested before strtoull, which would also take leading spaces and signs and turn
// "-1" into 18446744073709551615. "007" is 7; an empty text is no number.
std::optional<std::uint64_t> whole_number(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // strtoull sets errno only when it fails, so an ERANGE left from an earlier call would be
    // mistaken for its own.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// Tells the two failures of whole_number apart, for the message: 18446744073709551616 is all
// digits yet does not fit in 64 bits, while "12x" is no number at all.
bool too_large(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
           !whole_number(text);
}

// What the file starts with: an ELF program, a script, or anything else.
// Opened without blocking, though only a regular file gets here.
enum class Kind { Program, Script, Other };

Kind kind_of(const std::string &path) {
    char head[4] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return Kind::Program; // readable or not, exec says
    }
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    // The literal is split after \x7f because E is a hexadecimal digit, which the escape would
    // otherwise swallow.
    if (n == 4 && std::memcmp(head,
                              "\x7f"
                              "ELF",
                              4) == 0) {
        return Kind::Program;
    }
    // Two bytes are enough for a script, even in a file shorter than four. A failed read gives -1
    // and so ends as Other.
    return n >= 2 && head[0] == '#' && head[1] == '!' ? Kind::Script : Kind::Other;
}

// A problem with a program: the command line's, with the usage, when it was
// named there; else thrown, for the caller to say.
[[noreturn]] void refuse(const std::string &problem, bool given) {
    if (given) {
        usage_error(problem);
    }
    throw std::runtime_error(problem);
}

// A name without a slash is looked up on PATH, as a shell does.
std::string find_program(const std::string &name, bool given) {
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos) {
        candidates.push_back(name);
    } else {
        // Only an unset PATH gets the default folders; an empty one gives a single empty entry,
        // handled below.
        const char *path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        for (std::size_t at = 0;;) {
            const std::size_t colon = dirs.find(':', at);
            // On the last entry colon is npos, and the huge length that results makes substr take
            // all that is left.
            std::string dir = dirs.substr(at, colon - at);
            // An empty entry, as in "/usr/bin::/bin", means the current folder, the shell's own
            // rule.
            candidates.push_back((dir.empty() ? "." : dir) + "/" + name);
            if (colon == std::string::npos) {
                break;
            }
            at = colon + 1;
        }
    }
    // As a shell does, the current folder is not looked in; but a learner who
    // built a copy there is told how to name it.
    std::string problem =
        name.find('/') == std::string::npos && access(name.c_str(), F_OK) == 0
            ? filled(_("no such program on PATH: '%1$s'; for the one in this folder, say "
                       "'./%1$s'"),
                     {name})
            : filled(_("no such program: '%1$s'"), {name});
    // A folder or a file that may not be run only replaces the problem to report, and the search
    // goes on: with /a/prog a directory and /b/prog a good program, PATH=/a:/b gives /b/prog. The
    // other obstacles end the search at once, even if a later entry would do. If nothing fits, the
    // last problem noted is the one said.
    for (const auto &candidate : candidates) {
        struct stat info {};
        if (stat(candidate.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            problem = filled(_("'%1$s' is a directory, not a program"), {candidate});
        } else if (!S_ISREG(info.st_mode)) {
            refuse(filled(_("'%1$s' is not a regular file (a pipe, a socket or a device), not "
                            "a program"),
                          {candidate}),
                   given);
        } else if (access(candidate.c_str(), X_OK) != 0) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): only while parsing, before any thread
            problem = filled(_("'%1$s' cannot be run: %2$s"), {candidate, std::strerror(errno)});
        } else if ((info.st_mode & (S_ISUID | S_ISGID)) != 0) {
            refuse(filled(_("'%1$s' is setuid or setgid, and the loader preloads nothing into "
                            "such a program: watch a copy without that bit"),
                          {candidate}),
                   given);
        } else if (const Kind kind = kind_of(candidate); kind == Kind::Other) {
            refuse(filled(_("'%1$s' is neither a program (ELF) nor a script (#!)"), {candidate}),
                   given);
        } else if (kind == Kind::Script) {
            // Each program the script started would load the tracer, with a
            // record that is not theirs.
            refuse(filled(_("'%1$s' is a script: triowatch watches one program, so watch the "
                            "one that the script runs, with the arguments built in"),
                          {candidate}),
                   given);
        } else {
            return candidate;
        }
    }
    refuse(problem, given);
}

// The ways to choose the order exclude each other, and only some make tallies.
void check_together(const Options &o) {
    // Only the first entry has a name to translate. As the first, it can never be the second of a
    // clashing pair, which is why name is used below without gettext.
    const std::pair<const char *, bool> orders[] = {{N_("--shake or --seed"), o.shake},
                                                    {"--schedule", o.schedule.has_value()},
                                                    {"--outcome", o.outcome.has_value()},
                                                    {"--every", o.every},
                                                    {"--explore", o.explore},
                                                    {"--step", o.step}};
    const char *first = nullptr;
    for (const auto &[name, given] : orders) {
        // The second order given ends the parsing: --shake with --step is refused naming both.
        // Past this loop at most one order is set, and first names it, or is null when there is
        // none.
        if (given && first != nullptr) {
            usage_error(filled(_("%1$s and %2$s do not go together"), {gettext(first), name}));
        }
        first = given ? name : first;
    }
    if (o.html && o.every) {
        usage_error(_("--html reports one run, a tally or an exploration: not --every"));
    }
    if (o.svg && (o.runs > 0 || o.every || o.explore)) {
        usage_error(_("--svg draws one run: not with --runs, --every or --explore"));
    }
    if (o.preemptions_given && !o.explore) {
        usage_error(_("--preemptions goes with --explore"));
    }
    // --runs goes with --shake or with no order at all. Each order tested here is in the table
    // above, so first cannot be null in the message.
    if (o.runs > 0 && (o.schedule || o.outcome || o.every || o.step || o.explore)) {
        usage_error(filled(_("%1$s and %2$s do not go together"), {"--runs", gettext(first)}));
    }
    // The runs use seeds from the first to first + runs - 1. The test subtracts instead of adding
    // so that it cannot overflow itself: the largest seed passes with one run and is refused with
    // two.
    if (o.seed && o.runs > 0 && *o.seed > UINT64_MAX - (o.runs - 1)) {
        usage_error(filled(_("--seed: seeds %1$s and the %2$s after it do not fit"),
                           {std::to_string(*o.seed), std::to_string(o.runs - 1)}));
    }
}

void check_outcome(const Options &o) {
    // The model must be set by now, which is why parse settles it before calling this.
    if (*o.model == Model::None && (o.every || o.outcome)) {
        usage_error(filled(_("%1$s aims at the outcomes of a lesson's model, and '%2$s' is judged "
                             "by none: say --model guardtrio"),
                           {o.every ? "--every" : "--outcome", o.program}));
    }
    if (!o.outcome) {
        return;
    }
    const std::string &key = *o.outcome;
    // A first sieve on the letters alone, so that a typing mistake gets an explanation of the
    // notation; a key well spelled but impossible is left to the model below.
    if (key.empty() || key.find_first_not_of("a123F") != std::string::npos) {
        usage_error(filled(_("--outcome: '%1$s' is not an outcome: a for an announcement, 1 to 3 "
                             "for a block, F and a digit for the final record, as in a1a2a3F3"),
                           {key}));
    }
    // Only two models get this far with an outcome. Guardtrio's has a set of possible keys, and
    // Filltrio's allows just aaaF.
    const bool allowed =
        *o.model == Model::Guardtrio ? trio::possible_outcomes().contains(key) : key == "aaaF";
    if (!allowed) {
        usage_error(filled(_("--outcome: %1$s's model rules out '%2$s'"),
                           {trio::model_name(*o.model), key}));
    }
}

// The picture and the report replace a regular file only, or a symbolic
// link (itself, not what it names), and never the program they show.
void check_picture(const Options &o) {
    struct stat program {};
    // Follows links, to get the identity of the program itself. If it fails, the comparison at the
    // end of the loop is skipped.
    const bool found = stat(o.path.c_str(), &program) == 0;
    for (const auto &[option, path] : {std::pair{"--svg", &o.svg}, {"--html", &o.html}}) {
        struct stat written {};
        // A path where nothing exists yet passes: the file will be new. lstat looks at a link
        // itself, so a link is judged as a link and not by what it names.
        if (!*path || lstat((*path)->c_str(), &written) != 0) {
            continue;
        }
        if (S_ISDIR(written.st_mode)) {
            usage_error(
                filled(_("%1$s: '%2$s' is a directory, not a file to write"), {option, **path}));
        }
        if (!S_ISREG(written.st_mode) && !S_ISLNK(written.st_mode)) {
            usage_error(filled(_("%1$s: '%2$s' is not a regular file (a pipe, a socket or a "
                                 "device): nothing is written over it"),
                               {option, **path}));
        }
        // A second look, this time through links. Device and inode are compared, not paths, so a
        // symbolic link, a hard link or another spelling of the program's path is caught too.
        if (found && stat((*path)->c_str(), &written) == 0 && written.st_dev == program.st_dev &&
            written.st_ino == program.st_ino) {
            usage_error(filled(_("%1$s: '%2$s' is the program being watched"), {option, **path}));
        }
    }
}

// The value of an option that takes one, checked.
void take(Options &o, const std::string &arg, const std::string &value) {
    // The options that name a file or a folder.
    const std::tuple<const char *, std::optional<std::string> Options::*, const char *> paths[] = {
        {"--svg", &Options::svg, N_("FILE")},
        {"--html", &Options::html, N_("FILE")},
        {"--exercise", &Options::exercise, N_("FILE")},
        {"--grade", &Options::grade, N_("DIR")}};
    // Pointers to members let one check serve every path option. An option given twice keeps its
    // last value.
    for (const auto &[name, member, what] : paths) {
        if (arg == name) {
            // Happens with "--svg=" or an empty quoted word, which read_options lets through as a
            // value.
            if (value.empty()) {
                usage_error(filled(_("%1$s: no %2$s given"), {arg, gettext(what)}));
            }
            o.*member = value;
            return;
        }
    }
    // Grading's limits, each a positive whole number.
    const std::tuple<const char *, unsigned long long Options::*> limits[] = {
        {"--memory", &Options::memory_mib},
        {"--cpu", &Options::cpu_s},
        {"--budget", &Options::budget_s}};
    for (const auto &[name, member] : limits) {
        if (arg == name) {
            const auto n = whole_number(value);
            // 1U << 20U is the 1048576 of the message. Zero is refused, so a limit cannot be
            // switched off this way.
            if (!n || *n == 0 || *n > (1U << 20U)) {
                usage_error(filled(_("%1$s: '%2$s' is not a whole number from 1 to 1048576"),
                                   {arg, value}));
            }
            o.*member = *n;
            // Lets parse refuse these options when --grade is missing, whatever the order of the
            // words.
            o.grading_given = true;
            return;
        }
    }
    if (arg == "--schedule") {
        // Only the notation is checked here; whether the program can make these moves is not known
        // before it runs.
        if (!are_moves(value)) {
            usage_error(filled(_("--schedule: '%1$s' is not a list of moves: m for main, 1 to 9 "
                                 "for the other threads, then (10), (11) and on"),
                               {value}));
        }
        o.schedule = value;
    } else if (arg == "--outcome") {
        // Stored unchecked, because --model may come later on the line or the model may follow
        // from the program's name; check_outcome judges it once both are known.
        o.outcome = value;
    } else if (arg == "--preemptions") {
        const auto n = whole_number(value);
        if (!n || *n > 9) {
            usage_error(filled(_("--preemptions: '%1$s' is not a number from 0 to 9"), {value}));
        }
        o.preemptions = static_cast<int>(*n);
        // Tells a K that was given from the default, so that check_together can refuse
        // --preemptions without --explore even when K equals that default.
        o.preemptions_given = true;
    } else if (arg == "--watch") {
        if (value != "hardware" && value != "pages") {
            usage_error(filled(_("--watch: unknown way '%1$s' (hardware or pages)"), {value}));
        }
        // A way given here wins over TRIOWATCH_WATCH, which is read only while this is empty.
        o.watch = value;
    } else if (arg == "--record") {
        // An identifier in plain ASCII: "maStruct" passes, "2nd" and "a::b" do not. The cast
        // matters because isdigit is undefined for a negative char.
        const bool name =
            !value.empty() && std::isdigit(static_cast<unsigned char>(value[0])) == 0 &&
            value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789_") == std::string::npos;
        if (!name) {
            usage_error(filled(_("--record: '%1$s' is not the name of a variable"), {value}));
        }
        o.record = value;
        o.record_given = true;
    } else if (arg == "--runs") {
        const auto n = whole_number(value);
        // Both failures of whole_number end here, and too_large picks the wording, so a number too
        // big is not called "not positive".
        if (!n || *n == 0) {
            usage_error(filled(too_large(value)
                                   ? _("--runs: '%1$s' is not a positive integer that fits")
                                   : _("--runs: '%1$s' is not a positive integer"),
                               {value}));
        }
        o.runs = static_cast<std::size_t>(*n);
    } else if (arg == "--seed") {
        const auto n = whole_number(value);
        if (!n) {
            usage_error(filled(too_large(value)
                                   ? _("--seed: '%1$s' is not a non-negative integer that fits")
                                   : _("--seed: '%1$s' is not a non-negative integer"),
                               {value}));
        }
        o.seed = *n;
        // Because a seed sets shake, it clashes with the other orders just as --shake does, and no
        // check needs to look at seed for that.
        o.shake = true;
    } else if (arg == "--timeout") {
        // Digits and a point only, as the other numbers take digits only.
        const double s = value.find_first_not_of("0123456789.") == std::string::npos
                             ? std::strtod(value.c_str(), nullptr)
                             : 0;
        // strtod stops at a second point and would read "1.2.3" as 1.2, hence the count. A lone
        // "." gives 0 and is refused, as is "1e3", whose letter already made s 0. The ceiling is a
        // million seconds.
        if (value.empty() || !std::isfinite(s) || s <= 0 || s > 1e6 ||
            std::count(value.begin(), value.end(), '.') > 1) {
            usage_error(
                filled(_("--timeout: '%1$s' is not a positive number of seconds"), {value}));
        }
        o.timeout_s = s;
        o.timeout_given = value;
    } else if (value == "guardtrio" || value == "filltrio" || value == "none") {
        // Reached for --model by elimination: the name of the option is not tested. An option that
        // read_options lists as taking a value but that has no branch above would be read as a
        // model.
        o.model = value == "guardtrio"  ? Model::Guardtrio
                  : value == "filltrio" ? Model::Filltrio
                                        : Model::None;
        // Keeps a later use_program from replacing the learner's choice by the one a program's
        // name suggests.
        o.model_given = true;
    } else {
        usage_error(
            filled(_("--model: unknown model '%1$s' (guardtrio, filltrio or none)"), {value}));
    }
}

[[noreturn]] void print_and_exit(const char *text) {
    // The flush is done here because exit's own would lose the error: with standard output on a
    // full disk, the help would be cut short and the status still 0.
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): only while parsing, before any thread
        (void)std::fprintf(stderr, _("triowatch: cannot write standard output: %s\n"),
                           std::strerror(errno)); // NOLINT(concurrency-mt-unsafe)
        std::exit(1);                             // NOLINT(concurrency-mt-unsafe)
    }
    std::exit(0); // NOLINT(concurrency-mt-unsafe): only while parsing, before any thread
}

// The model the name says, if it says one.
std::optional<Model> named_model(const std::string &program) {
    // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
    // name. Only the last part counts: "guardtrio/mine" names no model.
    const std::string base = program.substr(program.find_last_of('/') + 1);
    // Tested first, so a name that holds both words, such as "guardtrio_filltrio", gets Filltrio.
    if (base.find("filltrio") != std::string::npos) {
        return Model::Filltrio;
    }
    // A racetrio is judged by Guardtrio's model, having none of its own here.
    if (base.find("guardtrio") == std::string::npos && base.find("racetrio") == std::string::npos) {
        return std::nullopt;
    }
    return Model::Guardtrio;
}

// The model follows the name, unless said; a program whose name says none
// is judged by the faults any program can have.
Model model_of(const std::string &program) { return named_model(program).value_or(Model::None); }

// An exercise's answers take the place of the program, and its goal that of
// the order.
void check_exercise(const Options &o) {
    // --seed needs no test of its own, as it sets shake.
    if (o.runs > 0 || o.shake || o.schedule || o.outcome || o.every || o.explore || o.svg ||
        o.html || o.tsv || o.model_given || o.preemptions_given) {
        usage_error(_("--exercise sets the program and the order: only --step, --grade, "
                      "--timeout, --watch, --record and --strict go with it"));
    }
    // With --grade the operands are not answers but the name of a part, hence one at most.
    if (o.grade && (o.step || o.answers.size() > 1)) {
        usage_error(_("--grade takes the name of one part at most, and no --step"));
    }
}

// Reads the options wherever they stand, as getopt_long permutes them, up
// to a "--" that ends them; returns the other words, in their order.
std::vector<std::string> read_options(int argc, char **argv, Options &o) {
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            // All that follows is an operand, even with a leading dash, so a program called "-x"
            // can still be named.
            operands.insert(operands.end(), argv + i + 1, argv + argc);
            break;
        }
        // An empty word and a lone "-" count as operands.
        if (arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        // Acts as soon as it is met: a mistake further along the line goes unsaid, while one
        // before it has already ended triowatch. As the word after an option that takes a value,
        // "--help" is that value.
        if (arg == "--help" || arg == "-h") {
            print_and_exit(gettext(kHelp));
        }
        if (arg == "--version") {
            print_and_exit("triowatch " TRIO_VERSION "\n");
        }
        std::optional<std::string> value;
        // Split at the first equals sign only, so "--svg=a=b.svg" names the file a=b.svg.
        if (const auto equals = arg.find('='); equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        // This list and the branches of take must agree, since take treats what it does not
        // recognise as --model.
        const bool takes_value = arg == "--runs" || arg == "--seed" || arg == "--timeout" ||
                                 arg == "--model" || arg == "--schedule" || arg == "--outcome" ||
                                 arg == "--record" || arg == "--preemptions" || arg == "--svg" ||
                                 arg == "--watch" || arg == "--exercise" || arg == "--grade" ||
                                 arg == "--html" || arg == "--memory" || arg == "--cpu" ||
                                 arg == "--budget";
        // The flags known here must match the chain at the end of the loop, whose last case is
        // --every without a test: a flag added only here would turn on --every.
        if (!takes_value && arg != "--shake" && arg != "--tsv" && arg != "--every" &&
            arg != "--step" && arg != "--explore" && arg != "--doctor" && arg != "--strict" &&
            arg != "--unconfined") {
            usage_error(filled(_("unknown option '%1$s'"), {arg}));
        }
        // The next word is taken whatever it looks like, so "--svg --tsv" draws in a file called
        // --tsv. Advancing i keeps that word from being read again as an option. "--svg=" does
        // have a value, an empty one, which is left to take.
        if (takes_value && !value) {
            if (i + 1 >= argc) {
                usage_error(filled(_("option '%1$s' needs a value"), {arg}));
            }
            value = argv[++i];
        } else if (!takes_value && value) {
            usage_error(filled(_("option '%1$s' takes no value"), {arg}));
        }
        if (takes_value) {
            take(o, arg, *value);
        } else if (arg == "--unconfined") {
            o.unconfined = true;
            o.grading_given = true;
        } else {
            (arg == "--shake"     ? o.shake
             : arg == "--tsv"     ? o.tsv
             : arg == "--step"    ? o.step
             : arg == "--explore" ? o.explore
             : arg == "--doctor"  ? o.doctor
             : arg == "--strict"  ? o.strict
                                  : o.every) = true;
        }
    }
    return operands;
}

// Declared ahead because parse calls it, while its definition stands in the unnamed namespace at
// the end.
void take_watch_default(Options &o);

} // namespace

Options parse(int argc, char **argv) {
    Options o;
    o.command = "triowatch";
    // The command as typed, quoted word by word so that a shell would read the same arguments
    // again.
    for (int a = 1; a < argc; ++a) {
        o.command.append(" ").append(shell_quoted(argv[a]));
    }
    const std::vector<std::string> operands = read_options(argc, argv, o);
    if (o.doctor) {
        // Counting argc catches the options as well as the operands: "--doctor --tsv" is refused
        // although nothing is left over.
        if (!operands.empty() || argc > 2) {
            usage_error(_("--doctor takes no PROGRAM and no other option"));
        }
        return o;
    }
    if (o.grade && !o.exercise) {
        usage_error(_("--grade grades against an exercise: give --exercise FILE"));
    }
    if (o.grading_given && !o.grade) {
        usage_error(_("--unconfined, --memory, --cpu and --budget go with --grade only"));
    }
    // Returns without looking for a program: the operands are answers or a part's name, and
    // use_program fills in path and model for a program chosen later. The pictures need no check,
    // since check_exercise refuses --svg and --html.
    if (o.exercise) {
        o.answers = operands;
        check_exercise(o);
        take_watch_default(o);
        return o;
    }
    if (operands.empty()) {
        usage_error(_("no PROGRAM given"));
    }
    if (operands.size() > 1) {
        usage_error(filled(_("one PROGRAM only, and no arguments for it: '%1$s'"), {operands[1]}));
    }
    // Before the search for the program, so a clash of options is told even when the program does
    // not exist.
    check_together(o);
    take_watch_default(o);
    o.program = operands[0];
    o.path = find_program(o.program, true);
    // A model given with --model stands; only without one does the name decide.
    if (!o.model) {
        o.model = model_of(o.program);
    }
    check_outcome(o);
    check_picture(o);
    return o;
}

std::string shell_quoted(const std::string &word) {
    // A word made only of these characters means the same to a shell bare or quoted, so it is left
    // readable. An empty word must be quoted, or it would vanish from the command: it becomes ''.
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_-./+=:@%") == std::string::npos) {
        return word;
    }
    // A control byte, such as a line end, would split a line of the report:
    // then the shell's $'...' form, with every such byte escaped.
    const bool control = std::any_of(word.begin(), word.end(), [](char c) {
        // The cast keeps the bytes of accented letters, negative where char is signed, from
        // passing for control bytes.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    std::string quoted = control ? "$'" : "'";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        // Inside $'...' a backslash starts an escape and a quote ends the word, so both get a
        // backslash in front; in the plain form a backslash stands for itself.
        if (control && (c == '\'' || c == '\\')) {
            quoted += std::string("\\") + c;
        } else if (control && (byte < 0x20 || byte == 0x7f)) {
            // Four characters and the final zero fit easily. Two digits are written each time, so
            // a digit that follows in the word is not taken into the escape: a line end and then 1
            // give \x0a1.
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            quoted += hex;
        } else {
            // In plain quotes nothing can be escaped, so a quote closes them, stands alone behind
            // a backslash and opens them again: it's becomes 'it'\''s'.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
    }
    return quoted + "'";
}

void use_program(Options &o, const std::string &program, Model fallback, bool given) {
    o.program = program;
    // With given false, a program that cannot be watched is thrown as a std::runtime_error and the
    // process goes on.
    o.path = find_program(program, given);
    if (!o.model_given) {
        const auto named = named_model(program);
        o.model = named ? *named : fallback;
        // Taking the fallback counts as a given model, so a later call keeps it whatever the next
        // program is called. A model found in the name does not, and the next call works it out
        // afresh.
        o.model_given = !named;
    }
}

// The same rule as --seed: digits alone, and nothing when the number does not fit in 64 bits.
std::optional<std::uint64_t> seed_of(const std::string &text) { return whole_number(text); }

namespace {

// The way to watch may be set once for a machine, as the debug files' place is.
void take_watch_default(Options &o) {
    // An empty variable counts as unset. When --watch was given the variable is not even looked
    // at, so a wrong way in it does no harm then.
    if (const char *way = std::getenv("TRIOWATCH_WATCH");
        way != nullptr && *way != '\0' && o.watch.empty()) {
        if (std::strcmp(way, "hardware") != 0 && std::strcmp(way, "pages") != 0) {
            // The environment's problem, not the command line's: no usage.
            (void)std::fprintf(
                stderr, "triowatch: %s\n",
                filled(_("TRIOWATCH_WATCH: unknown way '%1$s' (hardware or pages)"), {way})
                    .c_str());
            std::exit(2); // NOLINT(concurrency-mt-unsafe): only while parsing, before any thread
        }
        // Kept apart from watch, which stays empty, so that a machine's default can still be told
        // from a way asked for on the command line.
        o.watch_default = way;
    }
}

} // namespace

} // namespace trio
