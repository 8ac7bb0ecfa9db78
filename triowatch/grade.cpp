// SPDX-License-Identifier: MIT
// Grading: a folder of learners' copies, each built and run in a sandbox of
// its own, with limits, and explored against one part of an exercise; one
// CSV row a copy, written as soon as it is graded.
#include "lab.h"

#include "language.h"

#include "runner.h"
#include "sandbox.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

namespace trio {

namespace {

struct Copy {
    std::string name;
    std::vector<std::string> sources;
    std::string refused; // why it is not built, when it is not
};

struct Graded {
    std::string name;
    std::string verdict; // reached, not reached, not decided, does not build, hangs or crashes
    std::string schedule;
    double seconds = 0;
    std::string why;
};

std::vector<std::string> entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        throw std::runtime_error(filled(_("--grade: cannot read %1$s"), {dir}));
    }
    std::vector<std::string> names;
    // One thread reads the folder; readdir_r is deprecated.
    // cppcheck-suppress readdirCalled
    while (const dirent *entry = readdir(d)) { // NOLINT(concurrency-mt-unsafe)
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    (void)closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The length must be over 4, so a file named just ".cpp" is no source, and the subtraction cannot
// wrap round for shorter names.
bool is_source(const std::string &name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0;
}

// A source is a regular file of the learner's: a link could name any file
// the teacher can read, a FIFO would block the compiler.
std::string not_a_file(const std::string &path, const std::string &shown) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return filled(_("%1$s cannot be read"), {shown});
    }
    if (S_ISLNK(info.st_mode)) {
        return filled(_("%1$s is a symbolic link, not a file"), {shown});
    }
    return S_ISREG(info.st_mode) ? "" : filled(_("%1$s is not a regular file"), {shown});
}

// A .cpp file is a copy; so is a folder, of all the .cpp files in it. Two
// entries that would be graded under one name are both refused.
std::vector<Copy> copies_in(const std::string &dir) {
    std::vector<Copy> copies;
    for (const std::string &name : entries(dir)) {
        const std::string path = std::string(dir).append("/").append(name);
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            Copy copy{name, {}, ""};
            for (const std::string &inner : entries(path)) {
                if (is_source(inner)) {
                    const std::string source = std::string(path).append("/").append(inner);
                    const std::string why =
                        not_a_file(source, std::string(name).append("/").append(inner));
                    copy.refused = copy.refused.empty() ? why : copy.refused;
                    copy.sources.push_back(source);
                }
            }
            copies.push_back(copy);
        } else if (is_source(name)) {
            copies.push_back({name.substr(0, name.size() - 4), {path}, not_a_file(path, name)});
        }
    }
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const auto [at, first] = seen.emplace(copies[i].name, i);
        if (!first) {
            const std::string why =
                filled(_("both %1$s.cpp and the folder %1$s are named %1$s"), {copies[i].name});
            copies[at->second].refused = why;
            copies[i].refused = why;
        }
    }
    return copies;
}

// "1 GiB", "512 MiB": a limit as the row says it.
std::string bytes_text(rlim_t bytes) {
    const rlim_t mib = bytes >> 20U;
    return mib % 1024 == 0 ? filled(_("%1$s GiB"), {std::to_string(mib / 1024)})
                           : filled(_("%1$s MiB"), {std::to_string(mib)});
}

// What the sandbox of one copy is, and what each build and run may take.
struct Jail {
    std::string bwrap; // "" for none: unconfined
    Limits build;
    Limits run;
};

// Built as the exercises tell a learner to, by the compiler CXX names, in a
// box that sees the copy's sources and writes only to its own folder.
std::string built(const Copy &copy, const std::string &folder, const std::string &program,
                  const Jail &jail) {
    if (!copy.refused.empty()) {
        return copy.refused;
    }
    if (copy.sources.empty()) {
        return _("no .cpp file in it");
    }
    Launch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", "exec ${CXX:-c++} -std=c++20 -g -pthread -o \"$0\" \"$@\"", program};
    launch.args.insert(launch.args.end(), copy.sources.begin(), copy.sources.end());
    if (!jail.bwrap.empty()) {
        const char *cxx = std::getenv("CXX"); // NOLINT(concurrency-mt-unsafe): not set meanwhile
        std::vector<std::string> settings;
        if (cxx != nullptr) {
            settings.push_back(std::string("CXX=") + cxx);
        }
        std::vector<std::string> command = boxed(jail.bwrap, {copy.sources, {folder}}, settings);
        command.push_back(launch.program);
        command.insert(command.end(), launch.args.begin(), launch.args.end());
        launch.program = command.front();
        launch.args.assign(command.begin() + 1, command.end());
    }
    launch.env.emplace_back("LC_ALL", "C.UTF-8"); // the compiler's words, to tell its limits
    launch.merge_err = true;
    const Limits limits = jail.build;
    launch.in_child = [limits] { apply_limits(limits); };
    launch.timeout = std::chrono::seconds(2 * std::max<rlim_t>(limits.seconds, 30));
    const Outcome o = run(launch);
    if (o.exited && o.status == 0) {
        return "";
    }
    const std::string &said = o.out;
    if (said.find("memory exhausted") != std::string::npos ||
        said.find("out of memory") != std::string::npos ||
        said.find("Cannot allocate memory") != std::string::npos ||
        said.find("bad_alloc") != std::string::npos) {
        return filled(_("the compiler passed %1$s"), {bytes_text(limits.memory)});
    }
    if (said.find("CPU time limit exceeded") != std::string::npos) {
        return filled(_("the compiler passed %1$s s of processor time"),
                      {std::to_string(limits.seconds)});
    }
    if (said.find("File size limit exceeded") != std::string::npos) {
        return filled(_("the build wrote more than %1$s to one file"),
                      {bytes_text(limits.file_size)});
    }
    // The compiler's first error says most.
    std::size_t at = said.find("error");
    at = at == std::string::npos ? 0 : said.rfind('\n', at) + 1;
    const std::string line = said.substr(at, said.find('\n', at) - at);
    return o.timed_out ? _("the build hung") : line.empty() ? describe(o) : line;
}

// Safe for a terminal and a spreadsheet: control characters, and bytes that
// are not UTF-8, escaped; a field a spreadsheet would take for a formula
// kept as text.
std::string field(const std::string &text) {
    std::string safe;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte < 0x80U            ? 1
                                   : (byte >> 5U) == 0x6U  ? 2
                                   : (byte >> 4U) == 0xeU  ? 3
                                   : (byte >> 3U) == 0x1eU ? 4
                                                           : 0;
        bool whole = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            whole = (static_cast<unsigned char>(text[i + k]) >> 6U) == 0x2U;
        }
        // C1 controls are two bytes in UTF-8, from U+0080 to U+009F.
        const bool c1 = whole && length == 2 && byte == 0xc2U &&
                        static_cast<unsigned char>(text[i + 1]) < 0xa0U;
        if (whole && byte >= 0x20U && byte != 0x7fU && !c1) {
            safe.append(text, i, length);
            i += length;
            continue;
        }
        const std::size_t bad = c1 ? 2 : 1;
        for (std::size_t k = 0; k < bad; ++k) {
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02x",
                                static_cast<unsigned>(static_cast<unsigned char>(text[i + k])));
            safe += text[i + k] == '\n'   ? std::string("\\n")
                    : text[i + k] == '\t' ? std::string("\\t")
                    : text[i + k] == '\r' ? std::string("\\r")
                                          : std::string(hex);
        }
        i += bad;
    }
    const bool formula = !safe.empty() && std::string("=+-@").find(safe[0]) != std::string::npos;
    if (formula) {
        safe.insert(0, "'");
    }
    if (!formula && safe.find_first_of(",\"") == std::string::npos) {
        return safe;
    }
    std::string quoted = "\"";
    for (const char c : safe) {
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

std::string row(const Graded &g) {
    char seconds[32];
    (void)std::snprintf(seconds, sizeof seconds, "%.1f", g.seconds);
    return field(g.name) + "," + field(g.verdict) + "," + field(g.schedule) + "," + seconds + "," +
           field(g.why) + "\n";
}

const Part &graded_part(const Options &o, const Exercise &e) {
    for (const Part &part : e.parts) {
        const bool program = takes(part, HandIn::Program);
        if (o.answers.empty() ? program : part.name == o.answers[0]) {
            if (!program) {
                throw std::runtime_error(
                    filled(_("--grade: part '%1$s' takes no program to grade"), {part.name}));
            }
            return part;
        }
    }
    throw std::runtime_error(
        o.answers.empty()
            ? filled(_("--grade: %1$s has no part that takes a program"), {*o.exercise})
            : filled(_("--grade: %1$s has no part '%2$s'"), {*o.exercise, o.answers[0]}));
}

int removed(const char *path, const struct stat * /*info*/, int kind, FTW * /*at*/) {
    (void)(kind == FTW_DP ? rmdir(path) : unlink(path));
    return 0;
}

int opened(const char *path, const struct stat * /*info*/, int kind, FTW * /*at*/) {
    if (kind == FTW_D || kind == FTW_DNR) {
        (void)chmod(path, S_IRWXU);
    }
    return 0;
}

// A private folder for the builds, a folder in it for each copy; all of it
// gone after, whatever a copy left in its own, however grading ends.
struct Builds {
    std::string dir;

    Builds() {
        const char *tmp = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): before threads
        dir =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/triowatch-grade.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            throw std::runtime_error(_("--grade: cannot make a folder for the builds"));
        }
    }
    ~Builds() {
        // Opened first, since a copy may have closed its folder to its owner.
        (void)nftw(dir.c_str(), opened, 16, FTW_PHYS);
        (void)nftw(dir.c_str(), removed, 16, FTW_PHYS | FTW_DEPTH);
    }
    Builds(const Builds &) = delete;
    Builds &operator=(const Builds &) = delete;
};

// The sandbox grading uses: bwrap, or none when the teacher asks for none.
std::string sandbox_for(const Options &o) {
    if (o.unconfined) {
        return "";
    }
    std::string bwrap = find_bwrap();
    if (bwrap.empty()) {
        throw std::runtime_error(_("--grade: bwrap is not installed (Debian's bubblewrap), so the "
                                   "copies cannot be sandboxed; --unconfined runs them unconfined, "
                                   "as you"));
    }
    if (const std::string why = box_refused(bwrap); !why.empty()) {
        throw std::runtime_error(filled(_("--grade: the copies cannot be sandboxed here: %1$s; "
                                          "--unconfined runs them unconfined, as you"),
                                        {why}));
    }
    return bwrap;
}

// The limit a run reached, where the kernel's signal says which.
std::string limit_reached(int signal, const Limits &limits) {
    switch (signal) {
    case SIGXCPU:
        return filled(_("the run passed %1$s s of processor time"),
                      {std::to_string(limits.seconds)});
    case SIGXFSZ:
        return filled(_("the run wrote more than %1$s to one file"),
                      {bytes_text(limits.file_size)});
    default:
        return "";
    }
}

std::string undecided_why(const Sought &s, unsigned long long budget) {
    const std::string seconds = std::to_string(budget);
    const std::size_t n = s.tally.done;
    return filled(ngettext("%1$s class of schedules explored in the %2$s s given, without a "
                           "decision",
                           "%1$s classes of schedules explored in the %2$s s given, without a "
                           "decision",
                           n),
                  {std::to_string(n), seconds});
}

} // namespace

int grade(const Options &o, const Exercise &e, const Lab &lab) {
    const Part &part = graded_part(o, e);
    const std::vector<Copy> copies = copies_in(*o.grade);
    Jail jail;
    jail.bwrap = sandbox_for(o);
    constexpr rlim_t kMiB = 1U << 20U;
    jail.build = {o.memory_mib * kMiB, o.cpu_s, 64 * kMiB, 4096, 256};
    jail.run = {o.memory_mib * kMiB, o.cpu_s, 64 * kMiB, 4096, 256};
    Builds builds;
    std::vector<std::string> folders;
    std::vector<std::string> programs;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        folders.push_back(builds.dir + "/" + std::to_string(i));
        programs.push_back(folders.back() + "/" + copies[i].name);
        if (mkdir(folders.back().c_str(), S_IRWXU) != 0) {
            throw std::runtime_error(_("--grade: cannot make a folder for the builds"));
        }
    }
    lab.say("name,verdict,schedule,seconds,why\n");
    (void)std::fflush(stdout);
    // Built all at once; explored one after another, since a run is judged
    // with its own program's globals, and an exploration runs many at once.
    // A copy left unbuilt by an interruption is said so.
    std::vector<std::string> why(copies.size(), _("not built: interrupted"));
    std::vector<double> build_seconds(copies.size());
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for_each_run(copies.size(), cores, [&](std::size_t i) {
        const auto begun = std::chrono::steady_clock::now();
        why[i] = built(copies[i], folders[i], programs[i], jail);
        build_seconds[i] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        return [] {};
    });
    // The rows written stay; those not written are said.
    const auto not_graded = [&copies](std::size_t from) {
        std::string left;
        for (std::size_t k = from; k < copies.size(); ++k) {
            left += (left.empty() ? "" : ", ") + field(copies[k].name);
        }
        (void)std::fprintf(stderr, "%s\n",
                           filled(_("triowatch: interrupted; not graded: %1$s"), {left}).c_str());
        return 1;
    };
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const auto begun = std::chrono::steady_clock::now();
        Graded g{copies[i].name, "", "", 0, why[i]};
        if (interrupt_pending()) {
            return not_graded(i);
        }
        if (!g.why.empty()) {
            g.verdict = "does not build";
        } else {
            try {
                Options p = o;
                p.exercise.reset();
                p.answers.clear();
                use_program(p, programs[i], e.model, false);
                p.explore = true;
                p.preemptions = part.goal.preemptions;
                p.explore_budget_s = static_cast<double>(o.budget_s);
                auto box = std::make_shared<Confinement>();
                Limits limits = jail.run;
                if (sanitized(programs[i])) {
                    limits.memory = RLIM_INFINITY;
                }
                box->in_child = [limits] { apply_limits(limits); };
                if (!jail.bwrap.empty()) {
                    const std::string bwrap = jail.bwrap;
                    const std::string folder = folders[i];
                    box->command = [bwrap, folder](const std::vector<std::string> &settings,
                                                   const std::vector<std::string> &preload) {
                        return boxed(bwrap, {{folder}, {}, preload}, settings);
                    };
                }
                confine_runs(box); // unconfined, the limits alone
                const Sought s = lab.explore(p, part.goal);
                confine_runs(nullptr);
                if (!s.tally.interrupted.empty()) {
                    return not_graded(i);
                }
                const Reached r = explored_goal(part.goal, s);
                const bool decided = s.found || !s.broke.empty() || !s.undecided;
                g.verdict = !s.broke.empty() ? s.broke
                            : !decided       ? "not decided"
                            : r.reached      ? "reached"
                                             : "not reached";
                g.schedule = s.found || !s.broke.empty() ? s.schedule : "";
                g.why = !s.broke.empty() && !limit_reached(s.signal, limits).empty()
                            ? limit_reached(s.signal, limits)
                        : s.found || !s.broke.empty() ? s.why
                        : decided                     ? r.why
                                                      : undecided_why(s, o.budget_s);
            } catch (const std::exception &x) {
                confine_runs(nullptr);
                g.verdict = "not graded";
                g.why = x.what();
            }
        }
        g.seconds = build_seconds[i] +
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        lab.say(row(g));
        (void)std::fflush(stdout); // kept, however grading ends
    }
    return 0;
}

} // namespace trio
