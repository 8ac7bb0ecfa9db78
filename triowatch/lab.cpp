// SPDX-License-Identifier: MIT
#include "lab.h"
#include "words.h"

#include "language.h"

#include "scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace trio {
namespace {

// Status 2 marks answers that could not be used, apart from the 1 that check_answers returns for a
// goal not reached or an interrupted run. As it does not return, callers may use a value right
// after the check that failed without it.
[[noreturn]] void answer_error(const std::string &problem) {
    (void)std::fprintf(stderr, "triowatch: --exercise: %s\n", problem.c_str());
    std::exit(2); // NOLINT(concurrency-mt-unsafe): before any run
}

// The parts' hand-ins are joined in the order of the parts, which is the order in which the
// answers are read.
std::string asked(const Exercise &e) {
    std::string said;
    for (const Part &part : e.parts) {
        said += said.empty() ? "" : " ";
        said += hand_in_text(part.hand_in);
    }
    return said;
}

// Every answer read before any run: a wrong count or a misspelt seed is
// said at once.
std::vector<Options> all_parts(const Options &base, const Exercise &e) {
    // One answer for each hand-in over all parts: parts that ask for 1 and 2 need 3. Too many is
    // refused as well as too few, so at() in part_options stays within the answers.
    const std::size_t needed =
        std::accumulate(e.parts.begin(), e.parts.end(), std::size_t{0},
                        [](std::size_t n, const Part &part) { return n + part.hand_in.size(); });
    if (base.answers.size() != needed) {
        answer_error(filled(ngettext("%1$s asks for %2$s: %3$s answer given",
                                     "%1$s asks for %2$s: %3$s answers given", base.answers.size()),
                            {*base.exercise, asked(e), std::to_string(base.answers.size())}));
    }
    std::vector<Options> each(e.parts.size());
    std::size_t next = 0;
    std::transform(e.parts.begin(), e.parts.end(), each.begin(), [&](const Part &part) {
        return part_options(base, e, part, base.answers, next);
    });
    return each;
}

} // namespace

// For no-fault, the fault found is what fails; for any other goal, what
// reaches it.
Reached explored_goal(const Goal &goal, const Sought &s) {
    // For these goals a schedule that was found wins, even if broke is filled too. Without one, a
    // filled broke gives the reason and the command that replays it.
    if (goal.kind != Goal::NoFault) {
        return s.found
                   ? Reached{true, s.why}
                   : Reached{false, !s.broke.empty()
                                        ? filled(_("%1$s; replay it with: %2$s"), {s.why, s.replay})
                                        : _("no schedule reaches it")};
    }
    // Here both found and broke count against the goal, and either way the learner gets the
    // command to replay the run.
    if (s.found || !s.broke.empty()) {
        return {false, filled(_("%1$s; replay it with: %2$s"), {s.why, s.replay})};
    }
    const std::size_t n = s.tally.done;
    const std::string classes = std::to_string(n);
    const std::string bound = std::to_string(goal.preemptions);
    // A negative number of preemptions means no bound, so the sentence names none; 0 is a real
    // bound and is said as "at most 0 preemptions".
    return {true,
            goal.preemptions < 0
                ? filled(ngettext("no fault in the %1$s class of schedules",
                                  "no fault in the %1$s classes of schedules", n),
                         {classes})
                : filled(ngettext("no fault in the %1$s class of schedules with at most %2$s "
                                  "preemptions",
                                  "no fault in the %1$s classes of schedules with at most %2$s "
                                  "preemptions",
                                  n),
                         {classes, bound})};
}

// next is the index of the first unused answer, shared between calls: a part with two hand-ins
// that starts at 1 reads answers 1 and 2 and leaves next at 3.
Options part_options(const Options &base, const Exercise &e, const Part &part,
                     const std::vector<std::string> &answers, std::size_t &next) {
    // The copy keeps the other options given, but drops the exercise and its answers, so that it
    // describes one ordinary run or exploration.
    Options o = base;
    o.exercise.reset();
    o.answers.clear();
    // The part's own program is used unless the learner hands one in.
    std::string program = part.program;
    for (const HandIn h : part.hand_in) {
        const std::string &answer = answers.at(next++);
        if (h == HandIn::Program) {
            program = answer;
        } else if (h == HandIn::Seed) {
            const auto seed = seed_of(answer);
            if (!seed) {
                answer_error(filled(_("'%1$s' is not a seed, a non-negative integer"), {answer}));
            }
            o.shake = true;
            o.seed = *seed;
        } else {
            if (!are_moves(answer)) {
                answer_error(filled(_("'%1$s' is not a schedule: m for main, 1 to 9 for the other "
                                      "threads, then (10), (11) and on"),
                                    {answer}));
            }
            o.schedule = answer;
        }
    }
    // No single run can show the absence of a fault, so this goal turns on exploration, with the
    // part's bound on preemptions.
    if (part.goal.kind == Goal::NoFault) {
        o.explore = true;
        o.preemptions = part.goal.preemptions;
    }
    // Done after the loop, when it is settled whether a handed-in program replaces the part's. The
    // model comes from the exercise, so all its parts share it.
    use_program(o, program, e.model);
    return o;
}

// Returns 0 when every part reaches its goal, else 1. The options of all parts are built first, so
// a bad answer to the last part stops the check before the first part runs.
int check_answers(const Options &base, const Exercise &e, const Lab &lab) {
    const std::vector<Options> each = all_parts(base, e);
    int status = 0;
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        const Part &part = e.parts[i];
        const Options &o = each[i];
        Reached r;
        if (part.goal.kind == Goal::NoFault) {
            const Sought sought = lab.explore(o, part.goal);
            // An interrupted exploration proves nothing about the goal: the check ends here,
            // without a word on this part or the ones after it.
            if (!sought.tally.interrupted.empty()) {
                return 1;
            }
            r = explored_goal(part.goal, sought);
        } else {
            const Judged j = lab.once(o);
            if (j.run.outcome.interrupted) {
                return 1;
            }
            // Tested before the goal, because a run that left its schedule does not show what the
            // learner's answer does.
            r = j.run.halt.kind == Halt::BadMove
                    ? Reached{false, filled(_("the schedule cannot be followed: %1$s"),
                                            {unfollowed(j.run.halt)})}
                    : reached(part.goal, j.run, j.verdict);
        }
        const std::string said =
            filled(r.reached ? _("goal reached: %1$s") : _("goal not reached: %1$s"), {r.why});
        lab.say((part.name.empty() ? said : filled(_("%1$s: %2$s"), {part.name, said})) + "\n");
        // Once 1, the status stays 1, whatever later parts reach; they are still run and told.
        status = r.reached ? status : 1;
    }
    return status;
}

std::string exercise_text(const Exercise &e) {
    // French when triowatch speaks it, or when asked for, though without
    // its catalogue it cannot.
    // TRANSLATORS: the language of this catalogue, as exercise files name it.
    const bool fr = std::strcmp(_("en"), "fr") == 0 || [] {
        // The first variable that is set and not empty decides, even against French: LANGUAGE=de
        // with LANG=fr_FR gives English. Two letters are compared, so "fr" and "fr_FR.UTF-8" both
        // match.
        for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char *value = std::getenv(name); // NOLINT(concurrency-mt-unsafe)
            if (value != nullptr && *value != '\0') {
                return std::strncmp(value, "fr", 2) == 0;
            }
        }
        return false;
    }();
    const std::string &title = fr ? e.title_fr : e.title;
    // The underline takes its length from letters and not from size(), which counts bytes: in
    // UTF-8 an accented letter takes two or more.
    std::string said = title + "\n" + std::string(letters(title), '=') + "\n\n" +
                       (fr ? e.instructions_fr : e.instructions) + "\n\n";
    for (const Part &part : e.parts) {
        const std::string goal = filled(_("goal: %1$s; hand in: %2$s"),
                                        {goal_text(part.goal), hand_in_text(part.hand_in)});
        // A part without a name shows its goal alone, with no empty label before the colon.
        said += (part.name.empty() ? goal : filled(_("%1$s: %2$s"), {part.name, goal})) + "\n";
    }
    return said;
}

} // namespace trio
