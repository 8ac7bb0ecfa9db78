// SPDX-License-Identifier: MIT
// The explanation of a run: what any program's run shows, with what the
// tracer could not see; a lesson's model says its own part.
#include "explain.h"
#include "blocks.h"
#include "words.h"

#include "language.h"

#include "lesson_words.h"
#include "model.h"
#include "objects.h"
#include "runner.h"
#include "verdict.h"

#include <algorithm>
#include <iterator>

namespace trio {
namespace {

// Whether a creation handed on an address on a thread's stack.
bool gave_stack(const Run &run) {
    return std::any_of(run.events.begin(), run.events.end(),
                       [](const Event &e) { return e.what == events::kOnStack; });
}

// A program of no model: the fault, or what was checked and found clean.
std::vector<std::string> explain_none(const Run &run, const Verdict &v) {
    const char *cut = _("The timeline keeps the first 1 MiB of the tracer's lines: the moves "
                        "after those are not in it, and were not checked for a data race.");
    if (!v.possible) {
        std::vector<std::string> said{
            v.detail.empty()
                ? filled(_("This run shows a fault: %1$s."), {v.outcome})
                : filled(_("This run shows a fault: %1$s (%2$s)."), {v.outcome, v.detail})};
        if (cut_short(run.outcome) && !output_cut_short(run.outcome)) {
            said.emplace_back(cut);
        }
        return said;
    }
    std::vector<std::string> said{
        _("No fault: the program ended with status 0, and the run showed no crash, no deadlock, "
          "no hang and no data race on the variables triowatch watched.")};
    // A stack handed on is said by name with what else was not watched.
    if (!gave_stack(run)) {
        said.emplace_back(_("triowatch watches the program's globals and the blocks it allocates, "
                            "not the threads' stacks: a local variable whose address another "
                            "thread was given is not in the timeline."));
    }
    const bool watched = std::any_of(run.events.begin(), run.events.end(), [](const Event &e) {
        return e.who > 0 && (e.what == events::kStore || e.what == events::kRead ||
                             e.what == events::kSet || e.what == events::kLoad);
    });
    if (!watched) {
        said.emplace_back(_("No thread's store or read of a variable was seen in this run, so no "
                            "data race could be seen either."));
    }
    if (cut_short(run.outcome)) {
        said.emplace_back(cut);
    }
    return said;
}

// Where a thread spun, in words: on a futex of its own, in its own code.
std::string spun_where(bool futex, bool own_code) {
    return futex && own_code ? _("on a futex of its own and in its own code")
           : futex           ? _("on a futex of its own")
                             : _("in its own code");
}

// What the program started that the tracer does not follow, as a phrase
// each: by the kinds of events::kUnfollowed, did[kind].
std::vector<std::string> not_followed(const bool (&did)[4]) {
    std::vector<std::string> what;
    if (did[events::kForked]) {
        what.emplace_back(_("forked a second process"));
    }
    if (did[events::kCloned]) {
        what.emplace_back(_("made a process or thread with clone"));
    }
    if (did[events::kSpawned]) {
        what.emplace_back(_("started another program"));
    }
    return what;
}

// Said once, by name, what the run did that the tracer does not see.
std::string unseen_sentence(const Run &run) {
    bool futex = false;
    bool own_code = false;
    for (const Event &e : run.events) {
        futex = futex || (e.what == events::kSpin && e.detail == events::kFutexWait);
        own_code = own_code || (e.what == events::kSpin && e.detail == events::kSpunLong);
    }
    if (!futex && !own_code) {
        return "";
    }
    const std::string how = spun_where(futex, own_code);
    return filled(run.model == Model::None
                      ? _("A thread spun %1$s, waiting on something triowatch does not see "
                          "(atomics, a futex): each spin is held, and another thread goes first. "
                          "What such a wait orders is not seen by the check for data races.")
                      : _("A thread spun %1$s, waiting on something triowatch does not see "
                          "(atomics, a futex): each spin is held, and another thread goes first. "
                          "Such a lock is not the model's, which judges the copy as if it took "
                          "none."),
                  {how});
}

// Said once, by name, what the run started that the tracer does not follow.
std::string unfollowed_sentence(const Run &run) {
    bool did[4] = {};
    for (const Event &e : run.events) {
        if (e.what == events::kUnfollowed && e.detail >= 1 && e.detail <= 3) {
            did[e.detail] = true;
        }
    }
    const std::vector<std::string> what = not_followed(did);
    if (what.empty()) {
        return "";
    }
    return filled(ngettext("The program %1$s, which triowatch does not follow: what it does is not "
                           "in the timeline, and the verdict is of the threads it follows.",
                           "The program %1$s, which triowatch does not follow: what they do is "
                           "not in the timeline, and the verdict is of the threads it follows.",
                           what.size()),
                  {listed(what)});
}

// Memory the tracer does not watch that the program reached, each said
// once, by the first line the tracer said of it.
std::vector<std::string> unwatched_memory(const Run &run) {
    const auto first = [&run](char kind) {
        return std::find_if(run.events.begin(), run.events.end(),
                            [kind](const Event &e) { return e.what == kind; });
    };
    std::vector<std::string> said;
    if (const auto e = first(events::kOnStack); e != run.events.end()) {
        const std::string giver = worker_name(e->who, Named::in_sentence);
        const std::string given = worker_name(e->detail, Named::in_sentence);
        said.push_back(
            e->value == e->who
                ? filled(_("In this run, %1$s gave %2$s an address on its own stack: triowatch "
                           "does not watch threads' stacks, so what the threads did there is not "
                           "in the timeline and a data race there cannot be seen."),
                         {giver, given})
                : filled(_("In this run, %1$s gave %2$s an address on the stack of %3$s: "
                           "triowatch does not watch threads' stacks, so what the threads did "
                           "there is not in the timeline and a data race there cannot be seen."),
                         {giver, given, worker_name(static_cast<int>(e->value), Named::after_of)}));
    }
    if (const auto e = first(events::kMapped); e != run.events.end()) {
        said.push_back(filled(_("In this run, %1$s mapped memory of its own with mmap: triowatch "
                                "does not watch it, so what the threads did there is not in the "
                                "timeline and a data race there cannot be seen."),
                              {worker_name(e->who, Named::in_sentence)}));
    }
    if (const auto e = first(events::kLibraryBlock); e != run.events.end()) {
        said.push_back(filled(
            _("In this run, %1$s opened a stream with %2$s, whose buffer the C "
              "library allocates: triowatch does not watch the buffer, so what "
              "the threads did there is not in the timeline and a data race "
              "there cannot be seen."),
            {worker_name(e->who, Named::in_sentence),
             e->detail == events::kLibraryWideStream ? "open_wmemstream" : "open_memstream"}));
    }
    return said;
}

} // namespace

std::vector<std::string> explain(const Run &run, const Verdict &v) {
    std::vector<std::string> said =
        run.model == Model::None ? explain_none(run, v) : explain_lesson(run, v);
    const std::string unseen[] = {unseen_sentence(run), unfollowed_sentence(run),
                                  unwatched_sentence(run.heap_unwatched)};
    std::copy_if(std::begin(unseen), std::end(unseen), std::back_inserter(said),
                 [](const std::string &sentence) { return !sentence.empty(); });
    const std::vector<std::string> memory = unwatched_memory(run);
    said.insert(said.end(), memory.begin(), memory.end());
    return said;
}

std::vector<std::string> limits_of(const Run &run) {
    std::vector<std::string> keys;
    const auto add = [&keys](const std::string &key) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
        }
    };
    for (const Event &e : run.events) {
        if (e.what == events::kOnStack) {
            add("stack");
        } else if (e.what == events::kMapped) {
            add("mmap");
        } else if (e.what == events::kLibraryBlock) {
            add(e.detail == events::kLibraryWideStream ? "open_wmemstream" : "open_memstream");
        } else if (e.what == events::kSpin &&
                   (e.detail == events::kFutexWait || e.detail == events::kSpunLong)) {
            add("spin");
            add(e.detail == events::kFutexWait ? "spin futex" : "spin own");
        } else if (e.what == events::kUnfollowed && e.detail >= events::kForked &&
                   e.detail <= events::kSpawned) {
            add("unfollowed");
            add("unfollowed " + std::to_string(e.detail));
        }
    }
    if (run.heap_unwatched != 0) {
        add("heap " + std::to_string(run.heap_unwatched));
    }
    return keys;
}

void count_limits(std::map<std::string, std::size_t> &counts, const Run &run) {
    for (const std::string &key : limits_of(run)) {
        ++counts[key];
    }
}

std::vector<std::string> limits_said(const std::map<std::string, std::size_t> &counts,
                                     std::size_t runs, Model model) {
    const auto count = [&counts](const std::string &key) {
        const auto found = counts.find(key);
        return found == counts.end() ? std::size_t{0} : found->second;
    };
    std::vector<std::string> said;
    // "In every run", "In 3 of the 20 runs"
    const auto say = [&said, runs](std::size_t n, const char *sentence,
                                   const std::string &more = "") {
        if (n > 0) {
            const std::string in =
                n == runs
                    ? std::string(_("In every run"))
                    : filled(ngettext("In %1$s of the %2$s run", "In %1$s of the %2$s runs", runs),
                             {std::to_string(n), std::to_string(runs)});
            said.push_back(filled(sentence, {in, more}));
        }
    };
    say(count("stack"),
        _("%1$s, a thread gave another an address on a thread's stack: triowatch does "
          "not watch threads' stacks, so what the threads did there is not in the timeline and "
          "a data race there cannot be seen."));
    say(count("mmap"),
        _("%1$s, a thread mapped memory of its own with mmap: triowatch does not watch "
          "it, so what the threads did there is not in the timeline and a data race there "
          "cannot be seen."));
    for (const char *stream : {"open_memstream", "open_wmemstream"}) {
        say(count(stream),
            _("%1$s, a thread opened a stream with %2$s, whose buffer the C library "
              "allocates: triowatch does not watch the buffer, so what the threads did there is "
              "not in the timeline and a data race there cannot be seen."),
            stream);
    }
    const bool futex = count("spin futex") > 0;
    const bool own_code = count("spin own") > 0;
    const std::string how = spun_where(futex, own_code);
    if (model == Model::None) {
        say(count("spin"),
            _("%1$s, a thread spun %2$s, waiting on something triowatch does not see "
              "(atomics, a futex): each spin is held, and another thread goes first. What such a "
              "wait orders is not seen by the check for data races."),
            how);
    } else {
        say(count("spin"),
            _("%1$s, a thread spun %2$s, waiting on something triowatch does not see "
              "(atomics, a futex): each spin is held, and another thread goes first. Such a lock "
              "is not the model's, which judges the copy as if it took none."),
            how);
    }
    bool did[4] = {};
    for (const int kind : {events::kForked, events::kCloned, events::kSpawned}) {
        did[kind] = count("unfollowed " + std::to_string(kind)) > 0;
    }
    say(count("unfollowed"),
        _("%1$s, the program %2$s, which triowatch does not follow: what that does is not "
          "in the timeline, and the verdict is of the threads triowatch follows."),
        listed(not_followed(did)));
    const std::string arena = std::to_string(events::kArenaBytes >> 20U);
    say(count("heap " + std::to_string(events::kArenaFull)),
        _("%1$s, the program allocated more than the first %2$s MiB that triowatch "
          "watches: later blocks are not in the timeline."),
        arena);
    say(count("heap " + std::to_string(events::kBlocksFull)),
        _("%1$s, the program allocated more than the first %2$s blocks that triowatch "
          "watches: later blocks are not in the timeline."),
        std::to_string(events::kMaxBlocks));
    say(count("heap " + std::to_string(events::kPlacesFull)),
        _("%1$s, the program touched more than the first %2$s bytes of blocks that "
          "triowatch numbers: the stores and reads of a byte touched after them are not in the "
          "timeline."),
        std::to_string(events::kMaxBlockPlaces));
    say(count("heap " + std::to_string(events::kHeapRefused)),
        _("%1$s, triowatch did not watch the program's heap: the blocks it allocates are "
          "not in the timeline."));
    return said;
}

} // namespace trio
