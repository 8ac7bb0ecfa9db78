// SPDX-License-Identifier: MIT
#include "report.h"

#include "explain.h"

#include "language.h"
#include "lines.h"

#include "model.h"
#include "objects.h"
#include "words.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

namespace trio {
namespace {

std::string ending(const Run &run) {
    const Outcome &o = run.outcome;
    if (run.halt.kind == Halt::Deadlock) {
        return "deadlock";
    }
    if (run.halt.kind == Halt::Livelock) {
        return "livelock";
    }
    if (run.halt.kind == Halt::Quit) {
        return "quit";
    }
    if (o.timed_out) {
        return "hung";
    }
    return o.exited ? std::to_string(o.status) : signal_name(o.signal);
}

std::string thread_name(int thread) { return thread == 0 ? "main" : std::to_string(thread); }

// A print's row takes the next piece of the output, unless the two are out
// of step: then it says only who printed.
// A call's own text, when it is not one piece of the output: quoted, its
// last line end left out, the others and its tabs written as \n and \t.
std::string call_text(const std::string &bytes) {
    std::string text = bytes.substr(0, 60);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
    }
    return quoted + (bytes.size() > 60 ? "...\"" : "\"");
}

// The piece of the output a print made: by the bytes its call wrote where
// they are known, so that a block printed in two calls shows each, and
// otherwise the next piece in order.
Step printed(const Event &e, const Run &run, std::size_t call, std::size_t &next) {
    const std::vector<Piece> &pieces = run.pieces;
    // A program of no model prints what it likes: each call as it wrote it.
    if (run.model == Model::None) {
        return {e.who, "print",
                call < run.printed.size() ? call_text(run.outcome.out.substr(
                                                run.printed[call].first,
                                                run.printed[call].second - run.printed[call].first))
                                          : ""};
    }
    if (run.model == Model::Guardtrio && call < run.printed.size()) {
        const std::size_t begin = run.printed[call].first;
        const std::size_t end = run.printed[call].second;
        const auto item = std::find_if(run.items.begin(), run.items.end(), [&](const Item &i) {
            return i.begin == begin && i.end == end;
        });
        if (item == run.items.end() ||
            static_cast<std::size_t>(item - run.items.begin()) >= pieces.size()) {
            return {e.who, "print", call_text(run.outcome.out.substr(begin, end - begin))};
        }
        next = static_cast<std::size_t>(item - run.items.begin());
    }
    Piece piece = next < pieces.size() ? pieces[next++] : Piece{"print", ""};
    if (piece.event == "line") {
        return {e.who, "print", piece.detail};
    }
    if ((e.who == 0) == (piece.event == "print")) {
        piece = {e.who == 0 ? "announce" : "print", ""};
    }
    return {e.who, piece.event, piece.detail};
}

// A field of a TSV row: tabs, line ends, backslashes and other control
// bytes escaped, so that every row has the header's fields.
std::string field(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
            out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string row(std::initializer_list<std::string> fields) {
    std::string out;
    for (const std::string &f : fields) {
        out += &f == fields.begin() ? "" : "\t";
        out += field(f);
    }
    return out + "\n";
}

// A lock's move, in the words of its kind: a mutex's as "lock 2", a spin
// lock's as "spin lock 2", a rwlock's as "write lock rwlock 2".
Step lock_step(const Event &e, const Objects &objects) {
    const int kind = objects.kind(e.detail);
    const bool busy = e.what == events::kBusy;
    // A mutex by its label alone, its name or its number past the first, as
    // before kinds were said.
    const std::string number = objects.label(e.detail);
    const bool mutex = kind <= events::kCheckedMutex;
    if (e.what == events::kRefused) {
        return {e.who, "lock refused", mutex ? number : objects.name(e.detail)};
    }
    const bool tried = e.what == events::kTrylock || busy;
    if (kind == events::kSpinLock || kind == events::kRwlock) {
        const std::string name = objects.name(e.detail);
        const bool rw = kind == events::kRwlock;
        std::string verb = e.what == events::kUnlock  ? "unlock"
                           : e.what == events::kShare ? "read lock"
                           : rw                       ? (tried ? "try write lock" : "write lock")
                                                      : (tried ? "trylock" : "lock");
        return {e.who, busy ? "try busy" : verb, name};
    }
    const char *verb = e.what == events::kUnlock ? "unlock"
                       : busy                    ? "trylock busy"
                       : tried                   ? "trylock"
                                                 : "lock";
    return {e.who, verb, number};
}

// A move on a semaphore, a condition or a barrier, with what it left.
Step sync_step(const Event &e, const Objects &objects) {
    const std::string name = objects.name(e.detail);
    const std::string lock = objects.name(static_cast<int>(e.value));
    const std::string count =
        filled(_("%1$s: count %2$s"), {name, std::to_string(objects.count(e.detail))});
    switch (e.what) {
    case events::kWait:
        return {e.who, "wait", count};
    case events::kPost:
        return {e.who, "post", count};
    case events::kSleepOn:
    case events::kTimedSleepOn:
        return {e.who, e.what == events::kSleepOn ? "wait on" : "timed wait on",
                filled(_("%1$s, releasing the %2$s"), {name, lock})};
    case events::kWoken:
    case events::kTimedOut:
        return {e.who, e.what == events::kWoken ? "woken on" : "timed out on",
                filled(_("%1$s, taking the %2$s"), {name, lock})};
    case events::kSignal:
        return {e.who, "signal", name};
    case events::kBroadcast:
        return {e.who, "broadcast", name};
    case events::kArrive:
        return {e.who, "arrive at", name};
    default:
        return {e.who, "pass", name};
    }
}

bool on_sync(char what) {
    return what == events::kWait || what == events::kPost || what == events::kSleepOn ||
           what == events::kTimedSleepOn || what == events::kWoken || what == events::kTimedOut ||
           what == events::kSignal || what == events::kBroadcast || what == events::kArrive ||
           what == events::kPass;
}

std::string share(std::size_t count, std::size_t done) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "%6.1f%%",
                        done == 0 ? 0
                                  : 100.0 * static_cast<double>(count) / static_cast<double>(done));
    return text;
}

std::string padded(const std::string &text, std::size_t width) {
    const std::size_t shown = letters(text);
    return text + std::string(width > shown ? width - shown : 0, ' ');
}

std::string field_name(int field) { return std::string("v").append(std::to_string(field)); }

// A thread's reads one after another, as a copy of the record or the
// arguments of one print make them: one row, "10 20 30" when they read the
// three fields, else each field with its value.
struct Reads {
    int who = -1;
    long long values[5] = {};
    std::string order; // the fields, as read
    std::string place; // each line they were read at, once
    void flush(std::vector<Step> &steps) {
        if (who < 0) {
            return;
        }
        std::string sorted = order;
        std::sort(sorted.begin(), sorted.end());
        std::string detail;
        for (const char f : sorted == "123" ? sorted : order) {
            detail += detail.empty() ? "" : " ";
            detail += sorted == "123" ? "" : field_name(f - '0') + " ";
            detail += std::to_string(values[f - '0']);
        }
        steps.push_back({who, "read", detail, false, place});
        *this = {};
    }
    void add(const Event &e, std::vector<Step> &steps) {
        const char f = static_cast<char>('0' + std::clamp(e.detail, 1, 4));
        if (who != e.who || order.find(f) != std::string::npos) {
            flush(steps);
        }
        who = e.who;
        order += f;
        values[f - '0'] = e.value;
        const std::string at = source_place(e.pc);
        if (!at.empty() && (", " + place + ", ").find(", " + at + ", ") == std::string::npos) {
            place += place.empty() ? at : ", " + at;
        }
    }
};

} // namespace

std::string model_name(Model model) {
    return model == Model::Guardtrio ? "guardtrio" : model == Model::Filltrio ? "filltrio" : "none";
}

// A worker's start and end move nothing that shows, nor does going on after
// an access: they have no row.
// A read then a store of one variable by one thread is an exchange, as a
// test-and-set makes; a row that comes again at once, a spin, is one row.
void add_variable_step(const Event &e, const Event *before, const Objects &objects,
                       const std::set<int> &shared, std::vector<Step> &steps) {
    const std::string name = objects.variable(e.detail);
    if (name.empty() || !shared.contains(e.detail)) {
        return;
    }
    const auto value = [&objects](const Event &x) {
        return std::to_string(objects.value_of(x.detail, x.value, x.size));
    };
    Step step{e.who, e.what == events::kSet ? "store" : "read",
              objects.with_value(e.detail, e.value, e.size), false, source_place(e.pc)};
    const bool exchange = e.what == events::kSet && before != nullptr &&
                          before->what == events::kLoad && before->who == e.who &&
                          before->detail == e.detail && !steps.empty();
    if (exchange) {
        // One instruction read and stored it: atomically only where it was
        // atomic (an xchg, a locked add), else a plain update (an add to
        // memory) that another thread's store can come between.
        step = {e.who, e.atomic || before->atomic ? "exchange" : "update",
                name + " " + value(*before) + " " + value(e), false,
                source_place(e.pc != 0 ? e.pc : before->pc)};
        steps.pop_back();
    }
    if (steps.empty() || steps.back().thread != step.thread || steps.back().event != step.event ||
        steps.back().detail != step.detail || steps.back().place != step.place) {
        steps.push_back(std::move(step));
    }
}

// The variables a thread other than main touches: one of main's alone, such
// as its exit status, is no row.
std::set<int> shared_variables(const std::vector<Event> &events) {
    std::set<int> shared;
    for (const Event &e : events) {
        if ((e.what == events::kSet || e.what == events::kLoad) && e.who > 0) {
            shared.insert(e.detail);
        }
    }
    return shared;
}

std::vector<Step> timeline(const Run &run) {
    std::size_t next = 0;
    std::size_t calls = 0;
    std::vector<Step> steps;
    bool ended = false;
    Reads reads;
    Objects objects;
    const std::set<int> shared = shared_variables(run.events);
    const Event *before = nullptr;
    // Each object is named alike in every row: by its global, where the
    // program has several of its kind, from the first row on.
    for (const Event &e : run.events) {
        if (Objects::names(e.what)) {
            objects.see(e.what, e.detail, e.value);
        }
    }
    // Which move made each row, and how many stores each move made, where
    // the scheduler held every thread between its moves.
    std::vector<std::size_t> move_of;
    std::vector<int> stores(1);
    for (const Event &e : run.events) {
        move_of.resize(steps.size(), stores.size() - 1);
        if (events::is_move(e.what)) {
            stores.push_back(0);
        }
        stores.back() += e.what == events::kStore || e.what == events::kSet ? 1 : 0;
        const Event *const last = std::exchange(before, &e);
        objects.see(e.what, e.detail, e.value);
        if (on_sync(e.what)) {
            reads.flush(steps);
            steps.push_back(sync_step(e, objects));
            continue;
        }
        if (e.what == events::kRead) {
            reads.add(e, steps);
            continue;
        }
        // Only a row comes between one thread's reads: another thread's
        // going on, start or end shows nothing, and splits nothing.
        const bool row = e.what == events::kStore || e.what == events::kSet ||
                         e.what == events::kLoad ||
                         (events::is_move(e.what) && e.what != events::kGoOn &&
                          e.what != events::kStart && e.what != events::kResume);
        if (row) {
            reads.flush(steps);
        }
        switch (e.what) {
        case events::kCreate:
            steps.push_back({e.who, "create", std::to_string(e.detail)});
            break;
        case events::kJoin:
            steps.push_back({e.who, "join", e.detail > 0 ? std::to_string(e.detail) : "?"});
            break;
        case events::kAlive: {
            // Tries in a row at one thread are one row, as a spin is.
            const Step busy{e.who, "tryjoin busy", e.detail > 0 ? std::to_string(e.detail) : "?"};
            if (steps.empty() || steps.back().thread != busy.thread ||
                steps.back().event != busy.event || steps.back().detail != busy.detail) {
                steps.push_back(busy);
            }
            break;
        }
        case events::kLock:
        case events::kTrylock:
        case events::kShare:
        case events::kUnlock:
            steps.push_back(lock_step(e, objects));
            break;
        case events::kRefused:
        case events::kBusy:
            steps.push_back(
                objects.kind(e.detail) == events::kSemaphore
                    ? Step{e.who, "trywait busy",
                           filled(_("%1$s: count %2$s"), {objects.name(e.detail),
                                                          std::to_string(objects.count(e.detail))})}
                    : lock_step(e, objects));
            break;
        case events::kSleep:
            steps.push_back({e.who, "pause", ""});
            break;
        case events::kSpin:
            // A spin goes on until another thread moves: one row for it.
            if (steps.empty() || steps.back().thread != e.who || steps.back().event != "spin") {
                steps.push_back(
                    {e.who, "spin",
                     e.detail == events::kFutexWait ? "on a futex" : "in its own code"});
            }
            break;
        case events::kPrint:
            steps.push_back(printed(e, run, calls++, next));
            break;
        case events::kStore:
            steps.push_back({e.who, "store", field_name(e.detail) + " " + std::to_string(e.value),
                             false, source_place(e.pc)});
            break;
        case events::kSet:
        case events::kLoad:
            add_variable_step(e, last, objects, shared, steps);
            break;
        case events::kExit:
            steps.push_back({0, "exit", ending(run)});
            ended = true;
            break;
        default:
            break;
        }
    }
    move_of.resize(steps.size(), stores.size() - 1);
    for (std::size_t i = 1; run.held && i < steps.size(); ++i) {
        steps[i].joined = move_of[i] == move_of[i - 1] && stores[move_of[i]] > 1;
    }
    if (!ended) {
        steps.push_back({0, "exit", ending(run)});
    }
    return steps;
}

namespace {

// Words within width columns, the first line indented by first and the
// others by next.
std::string wrap(const std::string &text, std::size_t first, std::size_t next, std::size_t width) {
    std::string out(first, ' ');
    std::size_t column = first;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        end = end == std::string::npos ? text.size() : end;
        const std::size_t length = letters(text.substr(at, end - at));
        if (column > first && column + 1 + length > width) {
            out += '\n';
            out.append(next, ' ');
            column = next;
        } else if (column > first) {
            out += ' ';
            ++column;
        }
        out += text.substr(at, end - at);
        column += length;
        at = end + 1;
    }
    return out + "\n";
}

} // namespace

std::string wrapped(const std::string &text) { return wrap(text, 0, 0, 78); }

std::string run_tsv(const Run &run, const Verdict &verdict) {
    std::string text = "thread\tevent\tdetail\n";
    for (const Step &step : timeline(run)) {
        text += row({thread_name(step.thread), step.event, step.detail});
    }
    return text + row({"outcome", verdict.outcome,
                       verdict.own        ? "own"
                       : verdict.possible ? "yes"
                                          : "no"});
}

namespace {

// The words of a timeline, said in the user's: the TSV keeps them as they
// are, the same in every language.
// One word a line, whatever their number.
// clang-format off
const char *const kEventWords[] = {
    NC_("timeline", "create"),
    NC_("timeline", "join"),
    NC_("timeline", "lock"),
    NC_("timeline", "unlock"),
    NC_("timeline", "store"),
    NC_("timeline", "read"),
    NC_("timeline", "print"),
    NC_("timeline", "announce"),
    NC_("timeline", "final"),
    NC_("timeline", "exit"),
    NC_("timeline", "pause"),
    NC_("timeline", "spin"),
    NC_("timeline", "wait"),
    NC_("timeline", "post"),
    NC_("timeline", "signal"),
    NC_("timeline", "broadcast"),
    NC_("timeline", "arrive at"),
    NC_("timeline", "pass"),
    NC_("timeline", "exchange"),
    NC_("timeline", "update"),
    NC_("timeline", "lock refused"),
    NC_("timeline", "read lock"),
    NC_("timeline", "write lock"),
    NC_("timeline", "try write lock"),
    NC_("timeline", "trylock"),
    NC_("timeline", "try busy"),
    NC_("timeline", "trylock busy"),
    NC_("timeline", "wait on"),
    NC_("timeline", "timed wait on"),
    NC_("timeline", "woken on"),
    NC_("timeline", "timed out on"),
    NC_("timeline", "tryjoin busy"),
    NC_("timeline", "trywait busy"),
    NC_("timeline", "deadlock"),
    NC_("timeline", "livelock"),
    NC_("timeline", "quit"),
    NC_("timeline", "hung"),
    NC_("timeline", "on a futex"),
    NC_("timeline", "in its own code"),
};
// clang-format on

std::string said(const std::string &word) {
    const bool known = std::any_of(std::begin(kEventWords), std::end(kEventWords),
                                   [&word](const char *w) { return word == w; });
    return known ? in_context("timeline", word) : word;
}

} // namespace

std::string step_words(const Step &step) {
    // A spin's and an exit's detail are words too; the others' are names and numbers.
    const bool worded = step.event == "spin" || step.event == "exit";
    const std::string detail = worded ? said(step.detail) : step.detail;
    return said(step.event) + (detail.empty() ? "" : " " + detail);
}

std::string stopped_words(const Step &step) {
    if (step.event != "exit") {
        return "";
    }
    if (step.detail == "deadlock") {
        return _("Here triowatch stopped the run: every thread left was waiting, and none could "
                 "go on. The program did not exit.");
    }
    if (step.detail == "livelock") {
        return _("Here triowatch stopped the run: the threads left could only spin or try "
                 "again, and none could get further. The program did not exit.");
    }
    if (step.detail == "hung") {
        return _("Here triowatch killed the program: it was still running at the timeout. It "
                 "did not exit.");
    }
    if (step.detail == "quit") {
        return _("Here the run was stopped, as you quit. The program did not exit.");
    }
    // A signal's end, whichever thread took it: no exit either.
    const bool status =
        !step.detail.empty() && std::all_of(step.detail.begin(), step.detail.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
    return status
               ? ""
               : filled(_("Here the program was killed by %1$s. It did not exit."), {step.detail});
}

std::string place_words(const Step &step) {
    return step.place.empty() ? "" : std::string("(").append(step.place).append(")");
}

std::string run_text(const Run &run, const std::vector<std::string> &explanation,
                     const std::string &replay) {
    const Outcome &o = run.outcome;
    std::string text = o.out;
    if (!o.out.empty() && o.out.back() != '\n') {
        text += "\n";
    }
    if (!o.err.empty()) {
        text += std::string("\n") + _("On standard error:") + "\n" + o.err;
    }
    text +=
        std::string("\n") + _("Timeline, one row for each event in the order they took effect:") +
        "\n\n" +
        timeline_text(timeline(run), !run.workers.renumbered, run.model == Model::None ? 1 : 3) +
        "\n";
    for (const auto &sentence : explanation) {
        text += wrapped(sentence);
    }
    return text + "\n" + replay + "\n";
}

// A column a thread, headed, for as many as nine besides main; past that,
// each row names its thread.
std::string timeline_text(const std::vector<Step> &steps, bool workers, int least) {
    constexpr std::size_t kWidth = 18;
    int most = least;
    for (const Step &step : steps) {
        most = std::max(most, step.thread);
    }
    const auto named = [workers](int thread) {
        return thread == 0 ? std::string(_("main"))
                           : filled(workers ? _("worker %1$s") : _("thread %1$s"),
                                    {std::to_string(thread)});
    };
    const bool columns = most <= 9;
    std::string text = "      ";
    for (int thread = 0; columns && thread <= most; ++thread) {
        text += thread == most ? named(thread) : padded(named(thread), kWidth);
    }
    text += columns ? "\n" : padded(_("thread"), 11) + _("event") + "\n";
    int number = 0;
    std::string stopped;
    for (const Step &step : steps) {
        if (stopped = stopped_words(step); !stopped.empty()) {
            continue; // said under the rows: no thread's move
        }
        char head[16];
        (void)std::snprintf(head, sizeof head, step.joined ? "%4d+ " : "%4d  ", ++number);
        const std::string where =
            columns ? std::string(static_cast<std::size_t>(step.thread) * kWidth, ' ')
                    : padded(named(step.thread), 11);
        text += head + where + step_words(step) + "\n";
        // On a line of its own, under the row's words, or short of them
        // where they are far right: the last thread's column has no room
        // for it at 80 columns.
        if (!step.place.empty()) {
            const std::string place = place_words(step);
            const std::size_t under = 6 + letters(where);
            const std::size_t room = letters(place) < 74 ? 80 - letters(place) : 6;
            text += std::string(std::min(under, room), ' ') + place + "\n";
        }
    }
    // Appended, not added: GCC 12 at -O3 warns wrongly of "\n" + a string.
    if (!stopped.empty()) {
        text += '\n';
        text += wrapped(stopped);
    }
    if (std::any_of(steps.begin(), steps.end(), [](const Step &s) { return s.joined; })) {
        text += wrapped(joined_legend());
    }
    return text;
}

std::string joined_legend() {
    return _("+: made by the same move as the row above it: the program stored into several "
             "fields at once (a compiler may join two stores into one instruction).");
}

// An interrupted tally ends with a row of its own: "interrupted", how many
// were made, and what ran, so that the table stays whole.
std::string tally_tsv(const Tally &tally) {
    std::string text = "outcome\tcount\tpossible\tneeds_unlocked_write\treplay\n";
    for (const TallyRow &r : tally.rows) {
        text += row({r.outcome, std::to_string(r.count),
                     r.own        ? "own"
                     : r.possible ? "yes"
                                  : "no",
                     r.needs ? "yes" : "no", r.replay});
    }
    if (tally.unfollowed > 0) {
        text += row({"unfollowed", std::to_string(tally.unfollowed), "", "", tally.unfollowed_why});
    }
    if (tally.cut > 0) {
        text += row({"cut", std::to_string(tally.cut), "", "", ""});
    }
    if (!tally.interrupted.empty()) {
        text += row({"interrupted", std::to_string(tally.done), "", "", tally.interrupted});
    }
    return text;
}

// A row within 80 columns: an outcome in words too long for its column
// gets a line of its own, and a replay that would not fit goes under.
constexpr std::size_t kOutcomeColumn = 24;
constexpr std::size_t kBarWidth = 20;

// Words within 80 columns, the first line indented by two and the others by
// four, so that a long outcome stays one under its row's head.
std::string outcome_lines(const std::string &text) { return wrap(text, 2, 4, 80); }

std::string tally_row(const TallyRow &row, std::size_t width, std::size_t most, std::size_t done) {
    std::string text;
    if (row.outcome.size() > width) {
        text += outcome_lines(row.outcome);
    }
    char count[32];
    (void)std::snprintf(count, sizeof count, " %7zu ", row.count);
    const std::size_t bar = (row.count * kBarWidth + most - 1) / most;
    std::string line = "  " + padded(row.outcome.size() > width ? "" : row.outcome, width) + count +
                       share(row.count, done) + "  " + padded(std::string(bar, '#'), kBarWidth) +
                       (row.needs ? "  * " : "    ");
    if (line.size() + row.replay.size() > 80) {
        line.erase(line.find_last_not_of(' ') + 1);
        line += "\n    ";
    }
    return text + line + row.replay + "\n";
}

// What an exploration covered: every class, or what its bound left out.
std::string explored_text(const Tally &tally) {
    if (tally.preemptions < 0) {
        return wrapped(
                   filled(ngettext("The one class of schedules explored: schedules of one class "
                                   "differ only in the order of moves that do not depend on "
                                   "each other, and give one outcome.",
                                   "All %1$s classes of schedules explored: schedules of one "
                                   "class differ only in the order of moves that do not depend "
                                   "on each other, and give one outcome.",
                                   tally.done),
                          {std::to_string(tally.done)})) +
               "\n";
    }
    if (tally.left_out == 0) {
        return "";
    }
    return wrapped(filled(ngettext("The bound left out %1$s choice that would have needed more "
                                   "preemptions. Without --preemptions, every class of schedules "
                                   "is explored, one schedule of each.",
                                   "The bound left out %1$s choices that would have needed more "
                                   "preemptions. Without --preemptions, every class of schedules "
                                   "is explored, one schedule of each.",
                                   tally.left_out),
                          {std::to_string(tally.left_out)})) +
           "\n";
}

std::string tally_text(const Tally &tally) {
    const std::string done = std::to_string(tally.done);
    const std::string bound = std::to_string(tally.preemptions);
    std::string runs =
        !tally.explored ? filled(ngettext("%1$s run of %2$s", "%1$s runs of %2$s", tally.done),
                                 {done, tally.program})
        : tally.preemptions < 0
            ? filled(ngettext("%1$s class of schedules of %2$s",
                              "%1$s classes of schedules of %2$s", tally.done),
                     {done, tally.program})
            : filled(tally.preemptions == 1
                         ? ngettext("%1$s schedule of %2$s with at most %3$s preemption",
                                    "%1$s schedules of %2$s with at most %3$s preemption",
                                    tally.done)
                         : ngettext("%1$s schedule of %2$s with at most %3$s preemptions",
                                    "%1$s schedules of %2$s with at most %3$s preemptions",
                                    tally.done),
                     {done, tally.program, bound});
    const bool none = tally.model == Model::None;
    runs = none ? filled(tally.shaken ? _("%1$s, shaken, judged by the faults any program can have")
                                      : _("%1$s, judged by the faults any program can have"),
                         {runs})
                : filled(tally.shaken ? _("%1$s, shaken, judged by %2$s's model")
                                      : _("%1$s, judged by %2$s's model"),
                         {runs, model_name(tally.model)});
    std::string text =
        wrapped(tally.interrupted.empty() ? filled(_("%1$s:"), {runs})
                                          : filled(_("%1$s (%2$s):"), {runs, tally.interrupted})) +
        "\n";
    std::size_t width = 7;
    std::size_t most = 1;
    std::size_t possible_seen = 0;
    const TallyRow *own = nullptr;
    for (const TallyRow &row : tally.rows) {
        width = std::max(width, row.outcome.size());
        most = std::max(most, row.count);
        possible_seen += row.possible && !row.own ? 1 : 0;
        own = own == nullptr && row.own ? &row : own;
    }
    bool own_header = false;
    bool ruled_out_header = false;
    for (const TallyRow &row : tally.rows) {
        const std::string gap = &row == &tally.rows.front() ? "" : "\n";
        if (row.own && !own_header) {
            text += gap + wrapped(filled(_("Runs of the copy's own outcomes, judged by what "
                                           "memory did, since it has %1$s:"),
                                         {row.shape}));
            own_header = true;
        }
        if (!row.possible && !ruled_out_header) {
            text +=
                gap +
                (none ? std::string(_("Runs with a fault:"))
                      : filled(_("Runs that %1$s could not produce:"), {model_name(tally.model)})) +
                "\n";
            ruled_out_header = true;
        }
        text += tally_row(row, std::min(width, kOutcomeColumn), most, tally.done);
    }
    text += "\n";
    // Schedules not followed again leave what lies past them unexplored:
    // then not every class is said to be.
    if (tally.explored && tally.interrupted.empty() && tally.unfollowed == 0 && tally.cut == 0) {
        text += explored_text(tally);
    }
    if (tally.explored && tally.cut > 0) {
        text += wrapped(filled(ngettext("%1$s run was cut by triowatch's own bounds, the timeline "
                                        "it keeps or the time it gives, while the program still "
                                        "moved: what lies past the cut was not explored, so not "
                                        "every class of schedules is said to be.",
                                        "%1$s runs were cut by triowatch's own bounds, the "
                                        "timeline it keeps or the time it gives, while the "
                                        "program still moved: what lies past the cuts was not "
                                        "explored, so not every class of schedules is said to be.",
                                        tally.cut),
                               {std::to_string(tally.cut)})) +
                "\n";
    }
    if (tally.unfollowed > 0) {
        // The program did not run as it had: what lies past is unexplored,
        // which is no fault of the program's synchronisation.
        text += wrapped(filled(ngettext("%1$s schedule could not be followed again, so what lies "
                                        "past it was not explored: the program ran otherwise than "
                                        "on the run it came from (something it reads from outside, "
                                        "or a spin that came or went on a loaded machine), and no "
                                        "fault of the program is counted for it. The first: %2$s.",
                                        "%1$s schedules could not be followed again, so what lies "
                                        "past them was not explored: the program ran otherwise "
                                        "than on the run they came from (something it reads from "
                                        "outside, or a spin that came or went on a loaded "
                                        "machine), and no fault of the program is counted for "
                                        "them. The first: %2$s.",
                                        tally.unfollowed),
                               {std::to_string(tally.unfollowed), tally.unfollowed_why})) +
                "\n";
    }
    for (const std::string &limit : limits_said(tally.limits, tally.done, tally.model)) {
        text += wrapped(limit) + "\n";
    }
    if (own != nullptr) {
        text += wrapped(_("An own outcome: a for a print of main's, 1 to 9 for a worker's prints "
                          "in a row, by creation order; F3: the final record holds worker 3's "
                          "stores. Its runs had no data race, no thread at the record between "
                          "a worker's stores, no line torn between two threads' prints, and a "
                          "final record that is what memory held."));
    }
    if (own != nullptr && possible_seen == 0) {
        return text; // the model's table does not apply to such a copy
    }
    if (none) {
        // Said of what was checked, and no more; a clean row's words only
        // where one is shown.
        const bool clean = std::any_of(tally.rows.begin(), tally.rows.end(),
                                       [](const TallyRow &r) { return r.possible; });
        return text + wrapped(clean ? _("no fault: the run ended with status 0, and showed no "
                                        "crash, no deadlock, no hang and no data race on the "
                                        "variables triowatch watched. Each row ends with the "
                                        "options that replay one of its runs.")
                                    : _("Each row ends with the options that replay one of its "
                                        "runs."));
    }
    if (tally.model == Model::Guardtrio) {
        text += wrapped(_("a: an announcement; 1, 2, 3: the block of worker 1 (1 3 5), 2 (2 4 6) "
                          "or 3 (10 20 30), by creation order; F3: the final record holds worker "
                          "3's triple; *: needs the print outside the lock. Each row ends with the "
                          "options that replay one of its runs."));
    } else {
        text += std::string(_("aaaF: three announcements, then the fields 1 3 5.")) + "\n";
    }
    text += filled(_("%1$s of %2$s possible outcomes seen."),
                   {std::to_string(possible_seen), std::to_string(possible_count(tally.model))}) +
            "\n";
    const std::string base = tally.program.substr(tally.program.find_last_of('/') + 1);
    if (possible_seen < possible_count(tally.model) && base != model_name(tally.model)) {
        // A copy may not reach them all: the unseen are not merely rare.
        text +=
            wrapped(filled(_("A program other than %1$s itself may reach fewer than the "
                             "model's %2$s: one run aimed at each, triowatch --every%3$s %4$s, "
                             "shows which it can."),
                           {model_name(tally.model), std::to_string(possible_count(tally.model)),
                            tally.options, tally.program}));
    } else if (possible_seen < possible_count(tally.model)) {
        text += wrapped(filled(_("To see one that was not: triowatch --outcome KEY%1$s %2$s; one "
                                 "run of each: triowatch --every%1$s %2$s."),
                               {tally.options, tally.program}));
    }
    return text;
}

std::string every_tsv(const std::vector<AimedRow> &rows, const std::string &interrupted) {
    std::string text = "outcome\tproduced\tgot\treplay\n";
    for (const AimedRow &r : rows) {
        text += row({r.outcome, r.produced ? "yes" : "no", r.got, r.replay});
    }
    if (!interrupted.empty()) {
        text += row({"interrupted", "", "", interrupted});
    }
    return text;
}

std::string every_text(const std::string &program, Model model, const std::vector<AimedRow> &rows,
                       const std::string &interrupted) {
    std::size_t produced = 0;
    std::size_t faults = 0;
    std::size_t width = 7;
    const AimedRow *own = nullptr;
    for (const AimedRow &row : rows) {
        produced += row.produced ? 1 : 0;
        faults += row.fault ? 1 : 0;
        width = std::max(width, row.outcome.size());
        own = own == nullptr && !row.shape.empty() ? &row : own;
    }
    const std::string runs =
        filled(ngettext("%1$s run of %2$s, each aimed at one outcome that %3$s's model allows",
                        "%1$s runs of %2$s, each aimed at one outcome that %3$s's model allows",
                        rows.size()),
               {std::to_string(rows.size()), program, model_name(model)});
    std::string text =
        wrapped(interrupted.empty() ? filled(_("%1$s:"), {runs})
                                    : filled(_("%1$s (%2$s):"), {runs, interrupted})) +
        "\n";
    // Both columns as wide as the wider of the two words, in letters.
    const std::string yes = _("produced");
    const std::string no = _("not produced");
    const std::size_t column = std::max(letters(yes), letters(no)) + 1;
    for (const AimedRow &row : rows) {
        const std::string &said = row.produced ? yes : no;
        text += "  " + padded(row.outcome, width) + "  " + said +
                std::string(column - letters(said), ' ') + row.replay + "\n";
        if (!row.produced) {
            text += "  " + std::string(width, ' ') + "  " +
                    filled(_("the run gave: %1$s"), {row.got}) + "\n";
        }
    }
    text += '\n';
    text += filled(_("%1$s of %2$s outcomes produced."),
                   {std::to_string(produced), std::to_string(rows.size())}) +
            "\n";
    // A run that gave another of the model's outcomes could not take the
    // order; one that gave a fault is the program's own fault; a copy of
    // another shape has outcomes of its own, which none of the model's is.
    if (own != nullptr) {
        text += wrapped(filled(_("The copy has %1$s, so its runs give outcomes of its own, "
                                 "judged by what memory did, and none of %2$s's."),
                               {own->shape, model_name(model)}));
    } else if (produced + faults < rows.size()) {
        text += wrapped(faults == 0 ? _("The program cannot take the order that leads to the one "
                                        "aimed at: a change to it rules that outcome out.")
                                    : _("Where a run gave another outcome, the program cannot take "
                                        "the order that leads to the one aimed at: a change to it "
                                        "rules that outcome out."));
    }
    if (faults > 0) {
        text +=
            wrapped(filled(ngettext("One run aimed at an outcome gave what %2$s cannot produce "
                                    "instead: a fault of the program, which its replay shows.",
                                    "%1$s runs aimed at an outcome gave what %2$s cannot "
                                    "produce instead: a fault of the program, which each replay "
                                    "shows.",
                                    faults),
                           {std::to_string(faults), model_name(model)}));
    }
    return text;
}

namespace {

// How many bytes the UTF-8 character at text[at] takes, or 0 where no
// character that XML may hold begins there.
std::size_t character_at(const std::string &text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U;
    };
    const unsigned lead = byte(at);
    const std::size_t size = lead < 0x80                    ? 1
                             : lead >= 0xc2 && lead <= 0xdf ? 2
                             : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                            : 0;
    if (size <= 1) {
        return size;
    }
    char32_t code = lead & (0x7fU >> size);
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xc0U) != 0x80) {
            return 0;
        }
        code = (code << 6U) | (byte(at + i) & 0x3fU);
    }
    // Overlong forms, surrogates, past U+10FFFF, and the two that XML refuses.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool refused = code < least[size] || (code >= 0xd800 && code <= 0xdfff) ||
                         code > 0x10ffff || code == 0xfffe || code == 0xffff;
    return refused ? 0 : size;
}

} // namespace

std::string utf8_shown(const std::string &text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t size = character_at(text, at); size > 0) {
            out.append(text, at, size);
            at += size;
        } else {
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[at]));
            out += hex;
            ++at;
        }
    }
    return out;
}

std::string markup_escaped(const std::string &text, bool line_ends) {
    std::string out;
    // Bytes that are no character are shown as the TSV shows control bytes,
    // never passed on to break the page.
    for (const char c : utf8_shown(text)) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control bytes have no place in XML text.
            out += static_cast<unsigned char>(c) < 0x20 && !(line_ends && (c == '\n' || c == '\t'))
                       ? ' '
                       : c;
        }
    }
    return out;
}

} // namespace trio
