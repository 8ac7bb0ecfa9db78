// SPDX-License-Identifier: MIT
// Grading: a folder of learners' copies built, each contained as every run
// is, and explored against one part of an exercise; one CSV row a copy.
#include "lab.h"

#include "language.h"

#include "runner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace trio {

namespace {

struct Copy {
    std::string name;
    std::vector<std::string> sources;
};

struct Graded {
    std::string name;
    std::string verdict; // reached, not reached, does not build, hangs or crashes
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

bool is_source(const std::string &name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0;
}

// A .cpp file is a copy; so is a folder, of all the .cpp files in it.
std::vector<Copy> copies_in(const std::string &dir) {
    std::vector<Copy> copies;
    for (const std::string &name : entries(dir)) {
        const std::string path = std::string(dir).append("/").append(name);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            Copy copy{name, {}};
            for (const std::string &inner : entries(path)) {
                if (is_source(inner)) {
                    copy.sources.push_back(std::string(path).append("/").append(inner));
                }
            }
            copies.push_back(copy);
        } else if (S_ISREG(info.st_mode) && is_source(name)) {
            copies.push_back({name.substr(0, name.size() - 4), {path}});
        }
    }
    return copies;
}

// Built as the exercises tell a learner to, by the compiler CXX names.
std::string built(const Copy &copy, const std::string &program) {
    if (copy.sources.empty()) {
        return _("no .cpp file in it");
    }
    Launch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", "exec ${CXX:-c++} -std=c++20 -g -pthread -o \"$0\" \"$@\"", program};
    launch.args.insert(launch.args.end(), copy.sources.begin(), copy.sources.end());
    launch.merge_err = true;
    launch.timeout = std::chrono::minutes(2);
    const Outcome o = run(launch);
    if (o.exited && o.status == 0) {
        return "";
    }
    // The compiler's first error says most.
    const std::string &said = o.out;
    std::size_t at = said.find("error");
    at = at == std::string::npos ? 0 : said.rfind('\n', at) + 1;
    const std::string line = said.substr(at, said.find('\n', at) - at);
    return o.timed_out ? _("the build hung") : line.empty() ? describe(o) : line;
}

std::string field(const std::string &text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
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

// A private folder for the builds, gone after.
struct Builds {
    std::string dir;
    std::vector<std::string> made;

    Builds() {
        const char *tmp = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): before threads
        dir =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/triowatch-grade.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            throw std::runtime_error(_("--grade: cannot make a folder for the builds"));
        }
    }
    ~Builds() {
        for (const std::string &path : made) {
            (void)unlink(path.c_str());
        }
        (void)rmdir(dir.c_str());
    }
    Builds(const Builds &) = delete;
    Builds &operator=(const Builds &) = delete;
};

} // namespace

int grade(const Options &o, const Exercise &e, const Lab &lab) {
    const Part &part = graded_part(o, e);
    const std::vector<Copy> copies = copies_in(*o.grade);
    Builds builds;
    for (const Copy &copy : copies) {
        builds.made.push_back(builds.dir + "/" + copy.name);
    }
    lab.say("name,verdict,schedule,seconds,why\n");
    std::vector<std::string> rows(copies.size()); // in the folder's order
    // Built all at once; explored one after another, since a run is judged
    // with its own program's globals, and an exploration runs many at once.
    // A copy left unbuilt by an interruption is said so.
    std::vector<std::string> why(copies.size(), _("not built: interrupted"));
    std::vector<double> build_seconds(copies.size());
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for_each_run(copies.size(), cores, [&](std::size_t i) {
        const auto begun = std::chrono::steady_clock::now();
        why[i] = built(copies[i], builds.made[i]);
        build_seconds[i] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        return [] {};
    });
    std::string failed;
    for (std::size_t i = 0; i < copies.size() && failed.empty(); ++i) {
        const auto begun = std::chrono::steady_clock::now();
        Graded g{copies[i].name, "", "", 0, why[i]};
        if (!g.why.empty()) {
            g.verdict = "does not build";
        } else {
            try {
                Options p = o;
                p.exercise.reset();
                p.answers.clear();
                use_program(p, builds.made[i], e.model, false);
                p.explore = true;
                p.preemptions = part.goal.preemptions;
                const Sought s = lab.explore(p, part.goal);
                if (!s.tally.interrupted.empty()) {
                    return 1;
                }
                const Reached r = explored_goal(part.goal, s);
                g.verdict = !s.broke.empty() ? s.broke : r.reached ? "reached" : "not reached";
                g.schedule = s.found || !s.broke.empty() ? s.schedule : "";
                g.why = s.found || !s.broke.empty() ? s.why : r.why;
            } catch (const std::exception &x) {
                failed = x.what();
            }
        }
        g.seconds = build_seconds[i] +
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        rows[i] = row(g);
    }
    if (!failed.empty()) {
        throw std::runtime_error(failed);
    }
    for (const std::string &line : rows) {
        lab.say(line);
    }
    return 0;
}

} // namespace trio
