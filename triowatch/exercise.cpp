// SPDX-License-Identifier: MIT
#include "exercise.h"

#include "language.h"

#include "events.h"

#include "model.h"
#include "race.h"
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace trio {
namespace {

// Turns a text of "key: value" lines and indented blocks into an Exercise, and judges one Run
// against one Goal. read_exercise loads the bytes and hands them to parse_exercise, which passes
// values to goal_of and hand_in_of as it meets them, and runs check_part over the parts after the
// last line, when the model is settled. Reader holds the file's name and the line being read;
// parse_exercise moves it on, and the helpers report errors through it. Judging is separate from
// parsing: reached needs a goal, the run's items and events, and its verdict.
struct Reader {
    std::string name;
    int line = 0;

    // Returned rather than thrown, so that goal_of can end in a throw of its own; fail throws the
    // same error.
    std::runtime_error error(const std::string &why) const {
        return std::runtime_error(name + ":" + std::to_string(line) + ": " + why);
    }
    [[noreturn]] void fail(const std::string &why) const { throw error(why); }
};

std::string trimmed(const std::string &text) {
    const auto first = text.find_first_not_of(" \t");
    // Must come before the substr below: with nothing but blanks, first is npos, and substr would
    // throw std::out_of_range.
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// Splits at any run of whitespace, so doubled blanks make no empty word and a blank text gives an
// empty vector.
std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> said;
    for (std::string word; in >> word;) {
        said.push_back(word);
    }
    return said;
}

Goal goal_of(const std::string &value, const Reader &at) {
    const std::vector<std::string> w = words(value);
    const std::string kind = w.empty() ? "" : w[0];
    Goal goal;
    static const std::pair<const char *, Goal::Kind> plain[] = {
        {"final-not-last", Goal::FinalNotLast},
        {"mixed", Goal::Mixed},
        {"deadlock", Goal::Deadlock},
        {"race", Goal::Race},
        {"fault", Goal::Fault}};
    // These goals take no argument: "race" matches, while "race now" has two words, matches
    // nothing further down either, and ends in the error.
    for (const auto &[word, k] : plain) {
        if (kind == word && w.size() == 1) {
            goal.kind = k;
            return goal;
        }
    }
    // The key is kept as written. Whether the model allows it is left to check_part, since the
    // model: line may still be to come.
    if (kind == "outcome" && w.size() == 2) {
        goal.kind = Goal::Outcome;
        goal.key = w[1];
        return goal;
    }
    if (kind == "no-fault" && w.size() <= 2) {
        goal.kind = Goal::NoFault;
        // A bare "no-fault" leaves preemptions at -1, which stands for no bound. With a K, only a
        // single digit passes: "7" gives '7' - '0' = 7, and "12" is refused for its length.
        if (w.size() == 2) {
            if (w[1].size() != 1 || w[1][0] < '0' || w[1][0] > '9') {
                at.fail(filled(_("no-fault: '%1$s' is not a number of preemptions from 0 to 9"),
                               {w[1]}));
            }
            goal.preemptions = w[1][0] - '0';
        }
        return goal;
    }
    throw at.error(filled(_("goal: '%1$s' is not a goal (outcome KEY, final-not-last, mixed, "
                            "deadlock, race, fault or no-fault [K])"),
                          {value}));
}

std::vector<HandIn> hand_in_of(const std::string &value, const Reader &at) {
    std::vector<HandIn> said;
    for (const std::string &word : words(value)) {
        if (word != "program" && word != "seed" && word != "schedule") {
            at.fail(filled(_("hand-in: '%1$s' is not program, seed or schedule"), {word}));
        }
        const HandIn h = word == "program" ? HandIn::Program
                         : word == "seed"  ? HandIn::Seed
                                           : HandIn::Schedule;
        for (const HandIn before : said) {
            // Refuses a repeated word, and any two words that are both not program. "program seed"
            // passes, "seed schedule" and "program program" do not, so a list holds at most two
            // entries, kept in the order written.
            if (before == h || (before != HandIn::Program && h != HandIn::Program)) {
                at.fail(filled(_("hand-in: '%1$s' asks for one program and one seed or schedule"),
                               {value}));
            }
        }
        said.push_back(h);
    }
    if (said.empty()) {
        at.fail(_("hand-in: nothing to hand in"));
    }
    return said;
}

// A part is whole once it has its goal, its hand-in and something to run.
void check_part(const Part &part, const Model model, const Reader &at) {
    const auto fail = [&](const std::string &why) {
        at.fail(part.name.empty() ? why : filled(_("part '%1$s': %2$s"), {part.name, why}));
    };
    // Checked first because the tests below take a missing program to mean that a seed or schedule
    // is there, which an empty list would make untrue.
    if (part.hand_in.empty()) {
        fail(_("no hand-in: line"));
    }
    const bool program = takes(part, HandIn::Program);
    if (!program && part.program.empty()) {
        fail(_("no program: line, and no program handed in"));
    }
    // False only for a hand-in of a program alone. As hand_in_of lets through at most one program
    // and one other word, two entries mean a program with a seed or schedule, and no program means
    // a seed or schedule by itself.
    const bool runs = part.hand_in.size() > 1 || !program;
    if (part.goal.kind == Goal::NoFault && runs) {
        fail(_("no-fault is shown by exploring a program: its hand-in is a program alone"));
    }
    if (part.goal.kind != Goal::NoFault && !runs) {
        fail(_("a program alone shows a goal by exploring it: only no-fault"));
    }
    // A part without a goal: line comes here too, as Outcome with an empty key is what a Goal
    // starts as.
    if (part.goal.kind == Goal::Outcome) {
        const bool allowed = model == Model::Guardtrio ? possible_outcomes().contains(part.goal.key)
                                                       : part.goal.key == "aaaF";
        if (!allowed) {
            fail(filled(_("outcome: %1$s's model rules out '%2$s'"),
                        {model_name(model), part.goal.key}));
        }
    }
}

std::string triple(const Item &item) { return numbers_text(item.fields); }

// An indented block: the first line's indentation taken off every line.
void append_line(std::string &text, const std::string &line, std::size_t &indent) {
    // A blank line adds only a newline and leaves indent alone, so blank lines at the top of a
    // block do not settle its indentation.
    if (trimmed(line).empty()) {
        text += '\n';
        return;
    }
    // 0 means not yet known. It cannot be a real indentation, because parse_exercise passes only
    // lines that begin with a space or a tab.
    if (indent == 0) {
        indent = line.find_first_not_of(" \t");
    }
    // A line loses no more than its own indentation. With indent 4, a line indented by 6 keeps 2,
    // and one indented by 2 loses just those 2, never any text. A tab counts as one character.
    const std::size_t own = line.find_first_not_of(" \t");
    text += line.substr(std::min(own, indent)) + '\n';
}

} // namespace

bool takes(const Part &part, HandIn what) {
    return std::find(part.hand_in.begin(), part.hand_in.end(), what) != part.hand_in.end();
}

Exercise parse_exercise(const std::string &text, const std::string &name) {
    Exercise e;
    Reader at{name};
    std::istringstream in(text);
    std::string *block = nullptr; // the key whose indented lines follow
    std::size_t indent = 0;
    std::vector<std::string> seen; // keys of the exercise, or of the part
    std::vector<int> part_lines;   // where each part began, for its errors
    Part *part = nullptr;
    Part lone; // keys before any part: a part without a name
    bool lone_used = false;
    for (std::string line; std::getline(in, line);) {
        ++at.line;
        // getline takes off the '\n' alone, so a file with CRLF line ends would otherwise carry a
        // '\r' into keys, values and blocks.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Tested before comments and keys, so that inside a block an indented "# note" or "goal:
        // x" is kept as text.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (block == nullptr) {
                if (trimmed(line).empty() || trimmed(line)[0] == '#') {
                    continue;
                }
                at.fail(_("an indented line, but no instructions above it"));
            }
            append_line(*block, line, indent);
            continue;
        }
        // A blank line does not close the block: it becomes an empty line of it, and indented
        // lines after it still belong there.
        if (trimmed(line).empty()) {
            if (block != nullptr) {
                *block += '\n';
            }
            continue;
        }
        // Any other line at the margin ends the block, even a comment. Indented text after such a
        // comment is then an error, not more instructions.
        block = nullptr;
        if (line[0] == '#') {
            continue;
        }
        // The first colon splits the line, so "title: A: B" has the value "A: B". The key is not
        // trimmed: "goal :" is the unknown key "goal ".
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            at.fail(filled(_("'%1$s' is no 'key: value' line"), {line}));
        }
        const std::string key = line.substr(0, colon);
        const std::string value = trimmed(line.substr(colon + 1));
        const bool of_part = key == "program" || key == "goal" || key == "hand-in";
        if (key == "part") {
            // Keys of a part given before any part: line have already gone to lone, so named parts
            // can no longer follow. An exercise has either named parts or the single unnamed one.
            if (lone_used) {
                at.fail(_("part: the lines above it belong to no part"));
            }
            if (value.empty()) {
                at.fail(_("part: no name"));
            }
            for (const Part &p : e.parts) {
                if (p.name == value) {
                    at.fail(filled(_("part: '%1$s' twice"), {value}));
                }
            }
            e.parts.push_back({value, "", {}, {}});
            part_lines.push_back(at.line);
            // Taken anew after each push_back, which may move the vector's elements and leave the
            // old pointer dangling.
            part = &e.parts.back();
            // Each part may give these three keys once, so they are forgotten here. The exercise's
            // own keys stay in seen.
            std::erase_if(seen, [](const std::string &k) {
                return k == "program" || k == "goal" || k == "hand-in";
            });
            continue;
        }
        // Comes before the test for keys out of place, so a second title: below a part is reported
        // as given twice, a first one as no key of a part.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            at.fail(filled(_("%1$s: given twice"), {key}));
        }
        seen.push_back(key);
        if (of_part) {
            Part &p = part != nullptr ? *part : lone;
            lone_used = lone_used || part == nullptr;
            if (key == "program") {
                if (value.empty()) {
                    at.fail(_("program: no program named"));
                }
                p.program = value;
            } else if (key == "goal") {
                p.goal = goal_of(value, at);
            } else {
                p.hand_in = hand_in_of(value, at);
            }
        } else if (part != nullptr) {
            at.fail(filled(_("%1$s: not a key of a part (program, goal, hand-in), or it belongs "
                             "above the first part"),
                           {key}));
        } else if (key == "title" || key == "title.fr") {
            (key == "title" ? e.title : e.title_fr) = value;
        } else if (key == "instructions" || key == "instructions.fr") {
            // Text on the key's own line becomes the first line of the block. It has no part in
            // the indentation, which the first indented line with text sets afresh once indent is
            // back at 0.
            block = key == "instructions" ? &e.instructions : &e.instructions_fr;
            *block = value.empty() ? "" : value + "\n";
            indent = 0;
        } else if (key == "model") {
            if (value != "guardtrio" && value != "filltrio") {
                at.fail(filled(_("model: unknown model '%1$s' (guardtrio or filltrio)"), {value}));
            }
            e.model = value == "guardtrio" ? Model::Guardtrio : Model::Filltrio;
        } else {
            at.fail(filled(_("unknown key '%1$s'"), {key}));
        }
    }
    // Takes off the newlines that blank lines before the next key have added. A block of blank
    // lines alone ends up empty and is refused below as missing.
    for (std::string *said : {&e.instructions, &e.instructions_fr}) {
        while (!said->empty() && said->back() == '\n') {
            said->pop_back();
        }
    }
    at.line = 0;
    for (const auto &[what, value] : {std::pair{"title", &e.title},
                                      {"title.fr", &e.title_fr},
                                      {"instructions", &e.instructions},
                                      {"instructions.fr", &e.instructions_fr}}) {
        if (value->empty()) {
            throw std::runtime_error(filled(_("%1$s: no %2$s: line"), {name, what}));
        }
    }
    if (lone_used) {
        e.parts.insert(e.parts.begin(), lone);
        part_lines.insert(part_lines.begin(), at.line);
    }
    if (e.parts.empty()) {
        throw std::runtime_error(filled(_("%1$s: no goal: line"), {name}));
    }
    // part_lines runs parallel to e.parts: whatever adds to one must add to the other at the same
    // place.
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        at.line = part_lines[i];
        check_part(e.parts[i], e.model, at);
    }
    return e;
}

Exercise read_exercise(const std::string &path) {
    // Opened without blocking, so that a FIFO is refused rather than waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat info {};
    // fstat asks about the opened descriptor, not the path, so the file checked is the one read
    // below, even if the path is replaced meanwhile.
    if (fd < 0 || fstat(fd, &info) != 0) {
        // Saved before close, which may set errno itself and so change the reason reported.
        const int error = errno;
        if (fd >= 0) {
            (void)close(fd);
        }
        throw std::runtime_error(filled(_("cannot read the exercise %1$s: %2$s"),
                                        {path, std::strerror(error)})); // NOLINT
    }
    // open succeeds on a directory when only reading is asked for, so directories are refused here
    // and not by the error above.
    if (!S_ISREG(info.st_mode)) {
        (void)close(fd);
        throw std::runtime_error(
            filled(S_ISDIR(info.st_mode)
                       ? _("the exercise %1$s is a directory, not an exercise file")
                       : _("the exercise %1$s is not a regular file (a pipe, a socket or a "
                           "device), not an exercise file"),
                   {path}));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            (void)close(fd);
            throw std::runtime_error(filled(_("cannot read the exercise %1$s: %2$s"),
                                            {path, std::strerror(error)})); // NOLINT
        }
        if (n == 0) {
            break;
        }
        // read may return fewer bytes than the buffer holds, so exactly n are added, zero bytes
        // included.
        text.append(buffer, static_cast<std::size_t>(n));
    }
    (void)close(fd);
    // An editor's byte-order mark is no part of the first key.
    if (text.starts_with("\xef\xbb\xbf")) {
        text.erase(0, 3);
    }
    return parse_exercise(text, path);
}

std::string goal_text(const Goal &goal) {
    switch (goal.kind) {
    case Goal::Outcome:
        return filled(_("reach the outcome %1$s"), {goal.key});
    case Goal::FinalNotLast:
        return _("end with a final record that is not the last block printed");
    case Goal::Mixed:
        return _("print a mixed triple, its fields from more than one worker");
    case Goal::Deadlock:
        return _("end in a deadlock");
    case Goal::Race:
        return _("show a data race on the record");
    case Goal::Fault:
        return _("fail: a run the model rules out");
    case Goal::NoFault:
        // The cast to unsigned long is reached only for 0 or more, as a negative number takes the
        // first branch. ngettext picks the singular or plural form by that number.
        return goal.preemptions < 0
                   ? _("no fault in any schedule")
                   : filled(ngettext("no fault in any schedule with at most %1$s preemption",
                                     "no fault in any schedule with at most %1$s preemptions",
                                     static_cast<unsigned long>(goal.preemptions)),
                            {std::to_string(goal.preemptions)});
    }
    return "";
}

std::string hand_in_text(const std::vector<HandIn> &hand_in) {
    std::string said;
    for (const HandIn h : hand_in) {
        said += said.empty() ? "" : " ";
        said += h == HandIn::Program ? _("PROGRAM") : h == HandIn::Seed ? _("SEED") : _("SCHEDULE");
    }
    return said;
}

namespace {

// Whether each field of the block is a value a worker stored into that
// field, and not all by the same worker, as the timeline shows the stores: a
// print that reads the record between two workers' stores shows one, a
// block only printed does not.
bool stored_mixed(const Run &run, const Item &item) {
    // The workers, a bit each, that stored each field's value.
    std::vector<std::uint64_t> by(item.fields.size(), 0);
    for (const Event &e : run.worker_events) {
        // Events count fields from 1, by from 0. A detail of 0 wraps to a huge index here, which
        // does no harm, as the test below comes before by is touched.
        const auto field = static_cast<std::size_t>(e.detail) - 1;
        // who has to stay below 64, as shifting a 64-bit value by 64 or more is undefined. Workers
        // whose store has the field's value are all noted, whenever in the run it came.
        if (e.what == events::kStore && e.who >= 1 && e.who < 64 && e.detail >= 1 &&
            field < by.size() && e.value == item.fields[field]) {
            by[field] |= std::uint64_t{1} << static_cast<unsigned>(e.who);
        }
    }
    // all_of is true for an empty range, so an item without fields has to be ruled out by itself.
    const bool each =
        !by.empty() && std::all_of(by.begin(), by.end(), [](std::uint64_t b) { return b != 0; });
    // One worker alone stored them all only when each field has that one worker alone.
    const bool one =
        std::all_of(by.begin(), by.end(), [&](std::uint64_t b) { return b == by[0]; }) &&
        !by.empty() && (by[0] & (by[0] - 1)) == 0;
    return each && !one;
}

} // namespace

Reached reached(const Goal &goal, const Run &run, const Verdict &verdict) {
    const std::string judged =
        filled(verdict.possible ? _("the outcome %1$s") : _("a run the model rules out: %1$s"),
               {verdict.outcome});
    switch (goal.kind) {
    case Goal::Outcome:
        // The same outcome text is not enough: the verdict must also call the run possible and not
        // have own set.
        if (verdict.possible && !verdict.own && verdict.outcome == goal.key) {
            return {true, filled(_("the outcome %1$s"), {goal.key})};
        }
        return {false, filled(_("%1$s, not the outcome %2$s"), {judged, goal.key})};
    case Goal::FinalNotLast: {
        const Item *final = nullptr;
        const Item *last = nullptr;
        // Runs through all items without stopping, so each pointer ends at the last item of its
        // kind. They point into run.items, which outlives them.
        for (const Item &item : run.items) {
            if (item.kind == Item::Final) {
                final = &item;
            } else if (item.kind == Item::Block) {
                last = &item;
            }
        }
        if (final == nullptr || last == nullptr) {
            return {false, _("the output has no final record after its blocks")};
        }
        if (triple(*final) != triple(*last)) {
            return {true, filled(_("the final record is %1$s, and the last block printed %2$s"),
                                 {triple(*final), triple(*last)})};
        }
        return {false, filled(_("the final record is %1$s, as is the last block printed"),
                              {triple(*final)})};
    }
    case Goal::Mixed: {
        int block = 0;
        for (const Item &item : run.items) {
            // Counts every block, whichever worker printed it, so that the number in the answer is
            // the block's place in the whole output, from 1.
            block += item.kind == Item::Block ? 1 : 0;
            if ((item.kind == Item::Block || item.kind == Item::Final) && item.worker == 4) {
                // The first item that gets here settles the answer either way; later ones are not
                // looked at.
                if (!stored_mixed(run, item)) {
                    return {false, filled(_("the triple %1$s was printed, but the workers' "
                                            "stores to the record do not make it"),
                                          {triple(item)})};
                }
                return {true, item.kind == Item::Final
                                  ? filled(_("the final record shows the mixed triple %1$s"),
                                           {triple(item)})
                                  : filled(_("block %1$s shows the mixed triple %2$s"),
                                           {std::to_string(block), triple(item)})};
            }
        }
        return {false, filled(_("no triple printed is mixed: %1$s"), {judged})};
    }
    case Goal::Deadlock:
        if (run.halt.kind == Halt::Deadlock) {
            return {true, deadlock_text(run.halt)};
        }
        return {false, filled(_("no deadlock: %1$s"), {judged})};
    case Goal::Race:
        // Looks only at the events, so a race counts whatever the verdict says of the output.
        if (const auto race = first_race(run.worker_events)) {
            return {true,
                    filled(_("a data race on the record: %1$s and %2$s are ordered by nothing"),
                           {race->first, race->second})};
        }
        return {false, filled(_("no data race on the record: %1$s"), {judged})};
    case Goal::Fault:
        return {!verdict.possible,
                verdict.possible ? filled(_("%1$s, one the model allows"), {judged}) : judged};
    // Speaks for this one run. The bound in goal.preemptions is not looked at here, so a yes does
    // not show that other schedules are free of faults.
    case Goal::NoFault:
        return {verdict.possible, judged};
    }
    // Met only if kind holds no value of the enum: not reached, with an empty reason.
    return {};
}

} // namespace trio
