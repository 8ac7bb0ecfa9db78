// SPDX-License-Identifier: MIT
// The report never fails a run: generated timelines, made from the model's
// interleavings then damaged, and made of any lines at all, go through every
// form (verdict, explanation, text, TSV, picture, HTML, tallies) without an
// exception; and copies that lock by means the tracer does not see taken get
// their whole report in every form.
#include "testkit.h"

#include "explain.h"
#include "html.h"
#include "model.h"
#include "picture.h"
#include "report.h"
#include "scheduler.h"
#include "verdict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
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
        const auto &witnesses = trio::witnesses();
        auto it = witnesses.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(witnesses.size())));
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
    std::size_t fields = 0;
    std::size_t at = 0;
    while (at < tsv.size()) {
        const std::size_t end = tsv.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a last row without its line end:\n" << tsv;
        const auto tabs = static_cast<std::size_t>(
            std::count(tsv.begin() + static_cast<std::ptrdiff_t>(at),
                       tsv.begin() + static_cast<std::ptrdiff_t>(end), '\t'));
        fields = at == 0 ? tabs : fields;
        ASSERT_EQ(tabs, fields) << "row \"" << tsv.substr(at, end - at) << "\" in:\n" << tsv;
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
            trio::Run run = read(g.outcome(trace, out), kind.model);
            if (g.chance(20)) {
                run.halt = g.any_halt(threads);
                run.held = g.chance(50);
            }
            ASSERT_NO_THROW(report_every_way(run, tally, aimed, g.chance(20)));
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
        const trio::Run run = read(g.outcome(trace, out), Model::Guardtrio);
        const Verdict v = judge(run, 10);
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
    EXPECT_NE(text.out.find("replay it with: triowatch --seed 1 " + program), std::string::npos)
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

} // namespace
} // namespace trio
