// SPDX-License-Identifier: MIT
// The report never fails a run: generated timelines, made from the model's
// interleavings then damaged, and made of any lines at all, go through every
// form (verdict, explanation, text, TSV, picture, HTML, tallies) without an
// exception; copies that lock by means the tracer does not see taken get
// their whole report in every form; locks are said by their names, and what
// a run says of them is what its timeline shows.
#include "testkit.h"

#include "explain.h"
#include "html.h"
#include "model.h"
#include "picture.h"
#include "report.h"
#include "scheduler.h"
#include "verdict.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace trio {
namespace {

// Every kind of line the tracer writes.
constexpr char kKinds[] = "SCLTBrURFfwxpVvYysbionOIZPJaXWDGhtlNQKAHkME";

class Generator {
  public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }

    // A line as the tracer formats it.
    static std::string line(char kind, int who, int arg, long long value = 0) {
        events::Line l{kind, who, arg, false, value};
        char text[events::kLineSize + 2];
        return {text, static_cast<std::size_t>(events::format(text, l))};
    }

    enum class Lock { Mutex, Flag, Unseen };
    static std::string take(int who, int lock, Lock how) {
        switch (how) {
        case Lock::Mutex:
            return line(events::kLock, who, lock);
        case Lock::Flag:
            return line(events::kLoad, who, lock, 0) + line(events::kSet, who, lock, 1) +
                   line(events::kGoOn, who, 0);
        default:
            return line(events::kSpin, who, events::kFutexWait);
        }
    }
    static std::string give(int who, int lock, Lock how) {
        switch (how) {
        case Lock::Mutex:
            return line(events::kUnlock, who, lock) + line(events::kResume, who, lock);
        case Lock::Flag:
            return line(events::kSet, who, lock, 0) + line(events::kGoOn, who, 0);
        default:
            return "";
        }
    }

    // A normal run of guardtrio along one of the model's interleavings.
    void model_run(std::string &trace, std::string &out) {
        const auto &known = witnesses();
        auto it = known.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(known.size())));
        const std::string &w = it->second;
        const int lock = 1 + static_cast<int>(below(3));
        // By a mutex, by a flag of the program's own or by what the tracer
        // does not see (atomics, a futex).
        const auto how = static_cast<Lock>(below(3));
        trace += how == Lock::Mutex  ? line(events::kObject, 0, lock, events::kMutex)
                 : how == Lock::Flag ? line(events::kVariable, 0, lock, 0x4010)
                                     : "";
        int final_worker = 1;
        for (std::size_t i = 0; i + 1 < w.size(); i += 2) {
            const int k = w[i + 1] - '0';
            const int *t = kTriples[k - 1];
            switch (w[i]) {
            case 'C':
                trace += line(events::kCreate, 0, k) + line(events::kStart, k, 0);
                break;
            case 'A':
                out += kAnnouncementLine;
                trace += line(events::kPrint, 0,
                              static_cast<int>(std::string(kAnnouncementLine).size()));
                break;
            case 'L':
                trace += take(k, lock, how);
                for (int f = 1; f <= 3; ++f) {
                    trace += line(events::kStore, k, f, t[f - 1]) + line(events::kGoOn, k, 0);
                }
                for (int f = 1; f <= 3; ++f) {
                    trace += line(events::kRead, k, f, t[f - 1]);
                }
                trace += give(k, lock, how);
                final_worker = k;
                break;
            default: {
                const std::string block = "Valeur en cours de Thread :\n\t" + std::to_string(t[0]) +
                                          "\t" + std::to_string(t[1]) + "\t" +
                                          std::to_string(t[2]) + "\n\n";
                out += block;
                trace += line(events::kPrint, k, static_cast<int>(block.size())) +
                         line(events::kEnd, k, 0);
            }
            }
        }
        for (int k = 1; k <= 3; ++k) {
            trace += line(events::kJoin, 0, k);
        }
        const int *t = kTriples[final_worker - 1];
        const std::string last = "Val finale :\n\t" + std::to_string(t[0]) + "\t" +
                                 std::to_string(t[1]) + "\t" + std::to_string(t[2]) + "\n";
        for (int f = 1; f <= 3; ++f) {
            trace += line(events::kRead, 0, f, t[f - 1]);
        }
        out += last;
        trace += line(events::kPrint, 0, static_cast<int>(last.size())) + line(events::kExit, 0, 0);
    }

    // Any line the tracer could write: any kind, thread, argument and value.
    std::string any_line(int threads) {
        const char kind = kKinds[below(sizeof kKinds - 1)];
        const int who = static_cast<int>(below(static_cast<std::size_t>(threads) + 2));
        const int arg = chance(10) ? static_cast<int>(below(100001)) : static_cast<int>(below(7));
        const long long value = chance(10)
                                    ? static_cast<long long>(random_() % (1ULL << 40)) - (1LL << 39)
                                    : static_cast<long long>(below(12)) - 2;
        return line(kind, who, arg, value);
    }

    std::string any_bytes(std::size_t most) {
        std::string bytes(below(most + 1), '\0');
        for (char &c : bytes) {
            c = chance(70) ? "0123456789\t\n :Valeur"[below(21)] : static_cast<char>(random_());
        }
        return bytes;
    }

    // The lines damaged: some left out, repeated, swapped or replaced, as a
    // run cut short, a loaded machine or a copy of its own might make them.
    std::string damaged(const std::string &trace, int threads) {
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < trace.size();) {
            const std::size_t end = trace.find('\n', at);
            lines.push_back(trace.substr(at, end + 1 - at));
            at = end + 1;
        }
        const std::size_t changes = 1 + below(6);
        for (std::size_t n = 0; n < changes && !lines.empty(); ++n) {
            const std::size_t i = below(lines.size());
            switch (below(5)) {
            case 0:
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            case 1:
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), lines[i]);
                break;
            case 2:
                std::swap(lines[i], lines[below(lines.size())]);
                break;
            case 3:
                lines[i] = any_line(threads);
                break;
            default:
                lines.resize(i);
            }
        }
        std::string out;
        for (const std::string &l : lines) {
            out += l;
        }
        return out;
    }

    Halt any_halt(int threads) {
        Halt halt;
        halt.kind = static_cast<Halt::Kind>(below(6));
        halt.why = any_bytes(20);
        const std::size_t waits = halt.kind == Halt::Deadlock ? below(5) : 0;
        for (std::size_t i = 0; i < waits; ++i) {
            Wait w{};
            w.who = static_cast<int>(below(static_cast<std::size_t>(threads) + 1));
            w.join = chance(30);
            w.target = static_cast<int>(below(5));
            w.holder = static_cast<int>(below(static_cast<std::size_t>(threads) + 2)) - 1;
            w.holder_ended = chance(30);
            w.at = kKinds[below(sizeof kKinds - 1)];
            w.object = chance(50) ? "lock" : "sem 2";
            w.why = any_bytes(10);
            w.signalled = chance(30);
            w.how = chance(50) ? "" : any_bytes(10);
            halt.waits.push_back(w);
        }
        return halt;
    }

    Outcome outcome(std::string trace, std::string out) {
        Outcome o;
        o.trace = std::move(trace);
        o.out = std::move(out);
        o.exited = !chance(5);
        o.status = chance(90) ? 0 : static_cast<int>(below(256));
        o.signal = o.exited ? 0 : static_cast<int>(below(65));
        o.timed_out = chance(3);
        o.err = chance(90) ? "" : chance(50) ? std::string(events::kLostChannel) : any_bytes(30);
        o.out_bytes = o.out.size() + (chance(3) ? below(1000) : 0);
        o.err_bytes = o.err.size();
        o.trace_bytes = o.trace.size();
        return o;
    }

  private:
    std::mt19937_64 random_;
};

// Each line of the trace through a scheduler that holds nothing, as a free
// run's are: what it makes of them, a deadlock or damage, is the run's.
Run read(Outcome o, Model model) {
    Scheduler scheduler{Plan{}};
    for (std::size_t at = 0; at < o.trace.size();) {
        const std::size_t end = o.trace.find('\n', at);
        (void)scheduler.on_line(o.trace.substr(at, end - at));
        at = end + 1;
    }
    return read_run(std::move(o), model, scheduler);
}

// Every row of a TSV has as many fields as its header.
void expect_rectangular(const std::string &tsv) {
    const auto tabs_in = [&tsv](std::size_t from, std::size_t to) {
        return std::count(tsv.begin() + static_cast<std::ptrdiff_t>(from),
                          tsv.begin() + static_cast<std::ptrdiff_t>(to), '\t');
    };
    const auto fields = tabs_in(0, std::min(tsv.find('\n'), tsv.size()));
    std::size_t at = 0;
    while (at < tsv.size()) {
        const std::size_t end = tsv.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a last row without its line end:\n" << tsv;
        ASSERT_EQ(tabs_in(at, end), fields) << "row \"" << tsv.substr(at, end - at) << "\" in:\n"
                                            << tsv;
        at = end + 1;
    }
}

// One run through every form a person or a program reads.
void report_every_way(const Run &run, Tally &tally, std::vector<AimedRow> &aimed, bool strict) {
    const Verdict verdict = judge(run, 10, strict);
    const std::vector<std::string> said = explain(run, verdict);
    const std::string text = run_text(run, said, "triowatch --seed 1 ./copy");
    EXPECT_NE(text.find("triowatch --seed 1 ./copy"), std::string::npos) << text;
    expect_rectangular(run_tsv(run, verdict));
    const std::string svg = timeline_svg(timeline(run), "triowatch --seed 1 ./copy");
    EXPECT_TRUE(svg.ends_with("</svg>\n")) << svg;
    const std::string html =
        run_html({"triowatch --html r.html ./copy", "./copy", "", "", "triowatch --seed 1 ./copy"},
                 run, said, svg);
    EXPECT_NE(html.find("</html>"), std::string::npos);
    EXPECT_FALSE(deadlock_text(run.halt).empty());
    tally.rows.push_back({verdict.outcome, 1 + tally.rows.size(), verdict.possible,
                          verdict.needs_unlocked_write, verdict.own, verdict.shape, "--seed 1",
                          tally.rows.size()});
    aimed.push_back({verdict.outcome, verdict.outcome, verdict.possible, "--seed 1",
                     !verdict.possible, verdict.shape});
}

void report_tally(Tally &tally, const std::vector<AimedRow> &aimed) {
    tally.done = tally.rows.size();
    for (const bool explored : {false, true}) {
        tally.explored = explored;
        tally.preemptions = explored ? static_cast<int>(tally.done % 3) - 1 : -1;
        EXPECT_FALSE(tally_text(tally).empty());
        expect_rectangular(tally_tsv(tally));
        EXPECT_NE(
            tally_html({"triowatch --runs 9 ./copy", "./copy", "", "", ""}, tally).find("</html>"),
            std::string::npos);
    }
    EXPECT_FALSE(every_text(tally.program, tally.model, aimed, tally.interrupted).empty());
    expect_rectangular(every_tsv(aimed, tally.interrupted));
}

struct Kind {
    const char *name;
    Model model;
    bool from_model; // damaged runs of the model, else lines of any kind
};

class Generated : public testing::TestWithParam<Kind> {};

TEST_P(Generated, EveryFormOfTheReportComesOut) {
    const Kind &kind = GetParam();
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator g(seed);
        Tally tally;
        tally.program = "./copy";
        tally.model = kind.model;
        tally.shaken = g.chance(50);
        tally.interrupted = g.chance(20) ? "interrupted after 3 runs" : "";
        tally.unfollowed = g.below(3);
        tally.unfollowed_why = g.any_bytes(20);
        std::vector<AimedRow> aimed;
        for (int i = 0; i < 8; ++i) {
            const int threads = 1 + static_cast<int>(g.below(12));
            std::string trace;
            std::string out;
            if (kind.from_model) {
                g.model_run(trace, out);
                if (g.chance(80)) {
                    trace = g.damaged(trace, threads);
                }
                if (g.chance(20)) {
                    out.insert(g.below(out.size()), g.any_bytes(40));
                }
            } else {
                for (std::size_t n = g.below(200); n > 0; --n) {
                    trace += g.any_line(threads);
                }
                out = g.any_bytes(300);
            }
            trio::Run record = read(g.outcome(trace, out), kind.model);
            if (g.chance(20)) {
                record.halt = g.any_halt(threads);
                record.held = g.chance(50);
            }
            ASSERT_NO_THROW(report_every_way(record, tally, aimed, g.chance(20)));
        }
        ASSERT_NO_THROW(report_tally(tally, aimed));
    }
}

INSTANTIATE_TEST_SUITE_P(Timelines, Generated,
                         testing::Values(Kind{"guardtrio_damaged", Model::Guardtrio, true},
                                         Kind{"guardtrio_any", Model::Guardtrio, false},
                                         Kind{"filltrio_any", Model::Filltrio, false}),
                         [](const auto &kind) { return std::string(kind.param.name); });

// The damaged runs are runs of the model too: some come out judged possible,
// so that the explanation of a possible outcome is reached, not only faults.
TEST(Generated, SomeDamagedRunsAreStillTheModels) {
    std::size_t possible = 0;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        Generator g(seed);
        std::string trace;
        std::string out;
        g.model_run(trace, out);
        const trio::Run record = read(g.outcome(trace, out), Model::Guardtrio);
        const Verdict v = judge(record, 10);
        possible += v.possible && !v.own ? 1 : 0;
    }
    EXPECT_GT(possible, 50U);
}

std::string copy(const std::string &name) { return std::string(LOCKS_DIR) + "/guardtrio_" + name; }

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Unseen : public testing::TestWithParam<const char *> {};

// A lock the tracer does not see taken (atomics, a futex) leaves no order of
// holds: the report says what the run showed and still comes out whole, as
// text, TSV, picture and page, with the verdict's status.
TEST_P(Unseen, EveryFormComesOut) {
    const std::string program = copy(GetParam());
    const std::string dir = testing::TempDir();
    const std::string svg = dir + "/" + GetParam() + ".svg";
    const std::string html = dir + "/" + GetParam() + ".html";
    const auto outcomes = run_all({
        watch({"--seed", "1", program}),
        watch({"--seed", "1", "--tsv", program}),
        watch({"--seed", "1", "--svg", svg, "--html", html, program}),
        watch({"--runs", "20", "--shake", program}),
    });
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(o.err.find("triowatch:"), std::string::npos) << o.err;
        EXPECT_TRUE(o.exited && (o.status == 0 || o.status == 1)) << o.status << o.err;
    }
    const Outcome &text = outcomes[0];
    EXPECT_NE(text.out.find("replay it with: triowatch --seed 1 " + shell_word(program)),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.status, outcomes[1].status) << "the text and the TSV judge one run alike";
    const std::vector<std::string> verdict = verdict_of(outcomes[1].out);
    ASSERT_EQ(verdict.size(), 3U) << outcomes[1].out;
    if (verdict[2] == "yes") {
        EXPECT_NE(text.out.find("Outcome " + verdict[1]), std::string::npos) << text.out;
        // Without holds to tell, the order of the blocks is all it tells.
        const bool held = outcomes[1].out.find("\tlock\t") != std::string::npos;
        EXPECT_EQ(unwrapped(text.out).find("No lock that triowatch sees was taken") ==
                      std::string::npos,
                  held)
            << text.out;
        EXPECT_EQ(text.out.find("took the lock first") != std::string::npos, held) << text.out;
    }
    EXPECT_TRUE(read_file(svg).ends_with("</svg>\n"));
    EXPECT_NE(read_file(html).find("</html>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Copies, Unseen,
                         testing::Values("flag_spin", "flag_spin_paused", "binary_semaphore",
                                         "binary_semaphore_paused", "tested_flag", "spin_lock",
                                         "spin_lock_paused"));

// Two mutexes taken in opposite orders: every run, seeded or explored, is
// guardtrio's or a deadlock; each says its locks by their globals' names.
struct Crossed {
    const char *name;
    const char *first; // the lock worker 1 takes first, which the others take second
    const char *second;
};

class Locks : public testing::TestWithParam<Crossed> {};

// The copies invert their lock order on purpose: ThreadSanitizer, which a
// sanitizer's build gives the copies too, would end them for it.
TestLaunch crossed_watch(const std::vector<std::string> &args, bool long_run = false) {
    TestLaunch launch = long_run ? watch_long(args) : watch(args);
    if (const char *options = std::getenv("TSAN_OPTIONS"); options != nullptr) {
        launch.env.emplace_back("TSAN_OPTIONS", std::string(options) + ":detect_deadlocks=0");
    }
    return launch;
}

// Who holds each lock at the end of a timeline's rows, by the lock rows.
std::map<std::string, std::string> holders(const std::vector<std::vector<std::string>> &rows) {
    std::map<std::string, std::string> held;
    for (const auto &row : rows) {
        if (row.size() == 3 && row[1] == "lock") {
            held[row[2]] = row[0];
        } else if (row.size() == 3 && row[1] == "unlock") {
            held.erase(row[2]);
        }
    }
    return held;
}

// The deadlock's waits, "worker 1 waits for the lock mB that worker 3
// holds", as who waits, the lock and its holder.
struct Waiting {
    std::vector<std::string> who;
    std::string lock;
    std::string holder;
};

std::vector<Waiting> waits_of(const std::string &deadlock) {
    std::vector<Waiting> waits;
    std::size_t at = deadlock.find("deadlock: ");
    while (at != std::string::npos && at < deadlock.size()) {
        const std::size_t end = std::min(deadlock.find("; ", at), deadlock.size());
        const std::string part = deadlock.substr(at, end - at);
        const std::size_t lock = part.find(" for the lock ");
        const std::size_t that = part.find(" that worker ");
        if (lock != std::string::npos && that != std::string::npos) {
            Waiting w;
            w.lock = part.substr(lock + 14, that - lock - 14);
            w.holder = part.substr(that + 13, part.find(' ', that + 13) - that - 13);
            for (std::size_t i = 0; i < lock; ++i) {
                if (std::isdigit(static_cast<unsigned char>(part[i])) != 0) {
                    w.who.emplace_back(1, part[i]);
                }
            }
            waits.push_back(w);
        }
        at = end == deadlock.size() ? end : end + 2;
    }
    return waits;
}

TEST_P(Locks, DeadlocksAreFoundAndSaidWithTheLocksNames) {
    const Crossed &c = GetParam();
    const Outcome o = run(crossed_watch({"--explore", "--tsv", copy(c.name)}, true));
    const auto rows = outcomes_of(o);
    ASSERT_FALSE(rows.empty()) << o.out << o.err;
    std::size_t deadlocks = 0;
    for (const auto &row : rows) {
        if (!row[0].starts_with("deadlock: ")) {
            EXPECT_EQ(row[2], "yes") << "neither guardtrio's nor a deadlock: " << row[0];
            continue;
        }
        ++deadlocks;
        // Worker 1 holds its first and waits for its second, the one the
        // other worker in the cycle holds; that one waits for worker 1's.
        const auto waits = waits_of(row[0]);
        std::set<std::string> locks;
        for (const Waiting &w : waits) {
            locks.insert(w.lock);
            const bool ones = std::find(w.who.begin(), w.who.end(), "1") != w.who.end();
            EXPECT_EQ(w.lock, ones ? c.second : c.first) << row[0];
            EXPECT_EQ(w.holder == "1", w.lock == c.first) << row[0];
        }
        EXPECT_EQ(locks, (std::set<std::string>{c.first, c.second})) << row[0];
    }
    EXPECT_GT(deadlocks, 0U) << o.out;
}

// A seeded run's sentences against its own timeline: the order of holds it
// tells is the order of the lock rows of the lock it names; a deadlock's
// holder holds that lock at the end, its waiters do not; a lock of one's
// own is said only where no lock was taken by two workers.
TEST_P(Locks, NoRunsSentencesContradictItsTimeline) {
    const Crossed &c = GetParam();
    const std::string program = copy(c.name);
    std::vector<TestLaunch> launches;
    constexpr int kSeeds = 60;
    for (int seed = 1; seed <= kSeeds; ++seed) {
        launches.push_back(crossed_watch({"--seed", std::to_string(seed), program}));
        launches.push_back(crossed_watch({"--seed", std::to_string(seed), "--tsv", program}));
    }
    const auto outcomes = run_all(launches);
    std::size_t deadlocks = 0;
    std::size_t orders = 0;
    for (std::size_t i = 0; i < outcomes.size(); i += 2) {
        const std::string text = unwrapped(outcomes[i].out);
        const std::string &tsv = outcomes[i + 1].out;
        SCOPED_TRACE(text);
        const std::vector<std::string> verdict = verdict_of(tsv);
        ASSERT_EQ(verdict.size(), 3U) << tsv;
        const auto rows = rows_of(tsv);
        std::map<std::string, std::set<std::string>> takers;
        std::map<std::string, std::string> order; // by lock, who took it, in turn
        for (const auto &row : rows) {
            if (row.size() == 3 && row[1] == "lock") {
                EXPECT_TRUE(row[2] == c.first || row[2] == c.second) << "a lock named " << row[2];
                takers[row[2]].insert(row[0]);
                order[row[2]] += row[0];
            }
        }
        const bool own = std::all_of(takers.begin(), takers.end(),
                                     [](const auto &lock) { return lock.second.size() == 1; });
        if (text.find("a lock of its own") != std::string::npos) {
            EXPECT_TRUE(own) << tsv;
        }
        EXPECT_EQ(text.find("no lock was taken by every worker"), std::string::npos) << tsv;
        if (verdict[1].starts_with("deadlock: ")) {
            ++deadlocks;
            EXPECT_NE(text.find(verdict[1]), std::string::npos) << "the text and the TSV differ";
            // The threads are said by the timeline's numbers, not renumbered.
            EXPECT_EQ(text.find("The workers are threads"), std::string::npos);
            const auto held = holders(rows);
            for (const Waiting &w : waits_of(verdict[1])) {
                EXPECT_EQ(held.contains(w.lock) ? held.at(w.lock) : "", w.holder) << tsv;
                for (const std::string &who : w.who) {
                    EXPECT_NE(held.contains(w.lock) ? held.at(w.lock) : "", who) << tsv;
                }
            }
            continue;
        }
        for (const auto &[lock, turns] : order) {
            ASSERT_EQ(turns.size(), 3U) << lock << " taken by " << turns;
            const std::string said = "Worker " + std::string(1, turns[0]) + " took the lock " +
                                     lock + " first, worker " + std::string(1, turns[1]) +
                                     " second and worker " + std::string(1, turns[2]) + " last.";
            orders += text.find(said) != std::string::npos ? 1U : 0U;
        }
        EXPECT_NE(text.find("Outcome " + verdict[1]), std::string::npos) << tsv;
        EXPECT_NE(text.find(" first, worker "), std::string::npos);
        EXPECT_EQ(verdict[2], "yes");
    }
    EXPECT_GT(deadlocks, 0U);
    EXPECT_EQ(orders + deadlocks, static_cast<std::size_t>(kSeeds))
        << "a run whose order of holds the text does not tell as its timeline shows";
}

// A lock on the heap has no global: it is said by the thread that made it,
// in every row of its timeline, and in the race it lets through.
TEST(Locks, AHeapLockIsSaidByItsMaker) {
    const Outcome o = run(watch({"--outcome", "aaa123F3", "--tsv", copy("heap_mutex")}));
    std::size_t locks = 0;
    for (const auto &row : rows_of(o.out)) {
        if (row.size() == 3 && (row[1] == "lock" || row[1] == "unlock")) {
            ++locks;
            EXPECT_EQ(row[2], "worker " + row[0] + " made") << o.out;
        }
    }
    EXPECT_EQ(locks, 6U) << o.out;
    const std::vector<std::string> verdict = verdict_of(o.out);
    ASSERT_EQ(verdict.size(), 3U) << o.out;
    EXPECT_EQ(verdict[2], "no") << o.out;
}

INSTANTIATE_TEST_SUITE_P(Copies, Locks,
                         testing::Values(Crossed{"crossed", "mA", "mB"},
                                         Crossed{"crossed_array", "verrous[0]", "verrous[1]"}),
                         [](const auto &crossed) { return std::string(crossed.param.name); });

// What some runs of a tally reached unwatched is said once, with how many.
TEST(Tallied, WhatRunsReachedUnwatchedIsSaidWithHowMany) {
    Tally tally{"./copy", Model::None, false, 20, "", {}};
    tally.limits = {{"stack", 3}, {"spin", 1}, {"spin futex", 1}, {"heap 3", 20}};
    const std::string said = unwrapped(tally_text(tally));
    for (const char *part :
         {"In 3 of the 20 runs, a thread gave another an address on a thread's stack:",
          "In 1 of the 20 runs, a thread spun on a futex of its own, waiting",
          "What such a wait orders is not seen by the check for data races.",
          "In every run, triowatch did not watch the program's heap:"}) {
        EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    }
    EXPECT_EQ(said.find("mmap"), std::string::npos) << said;
    const std::string html =
        tally_html({"triowatch --runs 20 ./copy", "./copy", "", "", ""}, tally);
    EXPECT_NE(html.find("<p>In 3 of the 20 runs, a thread gave another"), std::string::npos)
        << html;
}

} // namespace
} // namespace trio
