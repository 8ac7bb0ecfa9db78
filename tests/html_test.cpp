// SPDX-License-Identifier: MIT
// The report to hand in, opened in a real browser, Debian's headless
// Chromium: it loads without errors and without the network, names the very
// program it ran, and stepping through it shows the record as the timeline
// has it after each move.
#include "testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trio {
namespace {

std::string trimmed(std::string text) {
    text.erase(text.find_last_not_of('\n') + 1);
    return text;
}

class Report : public ::testing::Test {
  protected:
    void SetUp() override {
        browser_ = trimmed(shell("command -v chromium || true"));
        if (browser_.empty()) {
            GTEST_SKIP() << "chromium (Debian's, which CI installs) is not here";
        }
        dir_ = trimmed(shell("mktemp -d"));
    }
    void TearDown() override {
        if (!dir_.empty()) {
            (void)shell("rm -rf '" + dir_ + "'");
        }
    }

    // Chromium as a test runs it: headless, off the network, a profile of its
    // own; as root, without the sandbox, which will not start as root.
    std::string chromium(const std::string &what, const std::string &page) const {
        return shell("'" + browser_ +
                     "' --headless --disable-gpu --disable-quic --no-first-run "
                     "--disable-background-networking --disable-component-update --disable-sync " +
                     (geteuid() == 0 ? "--no-sandbox " : "") + "--user-data-dir='" + dir_ +
                     "/profile' " + what + " 'file://" + page + "' 2>/dev/null");
    }
    std::string dom(const std::string &page) const { return chromium("--dump-dom", page); }

    std::string dir_;
    std::string browser_;
};

// The text of the element of that id, up to its first child.
std::string text_of(const std::string &dom, const std::string &id) {
    const std::string head = "id=\"" + id + "\">";
    const auto at = dom.find(head);
    if (at == std::string::npos) {
        return "(no #" + id + ")";
    }
    const auto from = at + head.size();
    return dom.substr(from, dom.find('<', from) - from);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Loaded, its script run to the end, and nothing thrown on the way.
void expect_loaded(const std::string &dom) {
    const std::string body = dom.substr(0, dom.find('>', dom.find("<body")) + 1);
    EXPECT_NE(body.find(" data-loaded=\"yes\""), std::string::npos) << dom.substr(0, 2000);
    EXPECT_EQ(dom.find("data-errors"), std::string::npos) << dom.substr(0, 2000);
}

// Nothing the page could fetch: no source, link or address but the SVG's
// own namespace, and a policy that forbids any.
void expect_self_contained(const std::string &html) {
    EXPECT_NE(html.find("content=\"default-src 'none';"), std::string::npos);
    for (const char *fetch : {"src=", "<link", "@import", "url(http"}) {
        EXPECT_EQ(html.find(fetch), std::string::npos) << fetch;
    }
    std::string rest = html;
    for (std::size_t at; (at = rest.find("://")) != std::string::npos;) {
        EXPECT_EQ(rest.compare(at - 4, 26, "http://www.w3.org/2000/svg"), 0)
            << rest.substr(at - 10, 60);
        rest.erase(0, at + 3);
    }
}

// A program's bytes that are no UTF-8, an é cut in two among them: the page
// loads, its script reads its steps, and the bytes are shown as bytes.
TEST_F(Report, AnyBytesPrintedLoadAndShowAsBytes) {
    const std::string page = dir_ + "/run.html";
    const Outcome o = run(watch({"--seed", "1", "--html", page, BAD_BYTES_PATH}));
    ASSERT_EQ(describe(o), "exit 0") << o.err;
    const std::string dom = this->dom(page);
    expect_loaded(dom);
    EXPECT_EQ(text_of(dom, "output").rfind("\u00e9t\\xe9 \\xff\n", 0), 0U)
        << text_of(dom, "output");
    EXPECT_NE(dom.find("\\xc3"), std::string::npos) << "the half é printed alone, as its byte";
}

TEST_F(Report, OneRunStepsThroughTheRecordAsItsTimelineHasIt) {
    const std::string page = dir_ + "/run.html";
    const auto outcomes = run_all({watch({"--seed", "5", "--html", page, guardtrio_path()}),
                                   watch({"--seed", "5", "--tsv", guardtrio_path()}),
                                   watch({"--seed", "5", guardtrio_path()})});
    ASSERT_EQ(describe(outcomes[0]), "exit 0") << outcomes[0].err;
    const std::string html = read_file(page);

    // The rows made by one move with the row above are marked in the table
    // as in the text's timeline, and the mark is said wherever one is shown.
    const auto marked = [](const std::string &text, const std::string &before,
                           const std::string &after) {
        std::string numbers;
        for (std::size_t at = text.find(before); at != std::string::npos;
             at = text.find(before, at + 1)) {
            const std::size_t begin = text.find_first_not_of(' ', at + before.size());
            const std::size_t end = text.find_first_not_of("0123456789", begin);
            if (end != std::string::npos && end > begin &&
                text.compare(end, after.size(), after) == 0) {
                numbers += text.substr(begin, end - begin) + " ";
            }
        }
        return numbers;
    };
    const std::string text_marks = marked(outcomes[2].out, "\n", "+ ");
    EXPECT_EQ(marked(html, "<tr><td>", "+</td>"), text_marks);
    EXPECT_EQ(html.find("+: made by the same move") != std::string::npos, !text_marks.empty());
    expect_self_contained(html);
    EXPECT_EQ(text_of(html, "build-id"),
              trimmed(shell("readelf -n '" + guardtrio_path() + "' | sed -n 's/.*Build ID: //p'")));
    EXPECT_EQ(text_of(html, "sha256"),
              trimmed(shell("sha256sum '" + guardtrio_path() + "' | cut -d' ' -f1")));
    EXPECT_EQ(text_of(html, "replay"), "triowatch --seed 5 " + shell_word(guardtrio_path()));

    // The record after each move, from the timeline of the same run.
    const auto rows = rows_of(without_verdict(outcomes[1].out));
    ASSERT_GT(rows.size(), 20U);
    std::vector<std::array<std::string, 3>> record{{"0", "0", "0"}};
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto now = record.back();
        if (rows[i][1] == "store") {
            now[static_cast<std::size_t>(rows[i][2][1] - '1')] = rows[i][2].substr(3);
        }
        record.push_back(now);
    }
    const std::size_t moves = rows.size() - 1;
    for (const std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{12}, moves}) {
        const std::string shown = dom(page + "#next=" + std::to_string(at));
        expect_loaded(shown);
        EXPECT_EQ(text_of(shown, "at"),
                  "move " + std::to_string(at) + " of " + std::to_string(moves));
        for (std::size_t field = 0; field < 3; ++field) {
            const std::string id = std::string("v").append(std::to_string(field + 1));
            EXPECT_EQ(text_of(shown, id), record[at][field]) << "after move " << at;
        }
        if (at > 0) {
            const std::string who = rows[at][0] == "main" ? "main" : "worker " + rows[at][0];
            // A store's or a read's move ends with its source line, which
            // the tab-separated rows leave out.
            std::string move = text_of(shown, "move");
            const bool access = rows[at][1] == "store" || rows[at][1] == "read";
            const std::size_t place = move.rfind(" (");
            if (access && place != std::string::npos && move.ends_with(")")) {
                EXPECT_NE(move.find(".cpp:", place), std::string::npos) << move;
                move.erase(place);
            }
            EXPECT_EQ(move,
                      who + ": " + rows[at][1] +
                          (rows[at].size() > 2 && !rows[at][2].empty() ? " " + rows[at][2] : ""));
        }
    }

    // What a reader sees: a picture of the page, changed by stepping.
    std::vector<std::string> shots;
    for (const char *at : {"0", "12"}) {
        const std::string shot = dir_ + "/at" + at + ".png";
        (void)chromium("--screenshot='" + shot + "' --window-size=1200,1600", page + "#next=" + at);
        shots.push_back(read_file(shot));
        ASSERT_GT(shots.back().size(), 24U) << shot;
        EXPECT_EQ(shots.back().substr(0, 8), "\x89PNG\r\n\x1a\n");
        // IHDR: width and height, big-endian, after the signature and the
        // chunk's length and type.
        const auto be = [&](std::size_t at32) {
            const auto *b = reinterpret_cast<const unsigned char *>(shots.back().data() + at32);
            return (b[0] << 24U) | (b[1] << 16U) | (b[2] << 8U) | b[3];
        };
        EXPECT_EQ(be(16), 1200U);
        EXPECT_EQ(be(20), 1600U);
    }
    EXPECT_NE(shots[0], shots[1]) << "stepping changed nothing the reader sees";

    // On a laptop's screen, the stepper's buttons, the move and the record
    // are in view as the page opens, and its buttons still are after the
    // last move of a long timeline: measured where the page lays them out.
    const std::string measured = dir_ + "/measured.html";
    std::ofstream(measured) << html.substr(0, html.rfind("</body>")) << R"(<script>
const current = document.querySelector("#timeline tr.current");
if (current) current.scrollIntoView({block: "end"});
const out = [];
for (const id of ["next", "move", "record"]) {
  const r = document.getElementById(id).getBoundingClientRect();
  if (r.top < 0 || r.bottom > innerHeight || r.height === 0) out.push(id + " " + r.top + "-" + r.bottom);
}
document.body.dataset.seen = (out.length ? out.join("; ") : "all") + " in " + innerWidth + "x" + innerHeight;
</script></body></html>
)";
    for (const char *at : {"0", "1000"}) {
        const std::string laid =
            chromium("--window-size=1280,800 --dump-dom", measured + "#next=" + at);
        const auto seen = laid.find("data-seen=\"");
        ASSERT_NE(seen, std::string::npos) << laid.substr(0, 2000);
        // The window's 800 rows hold the browser's own bars too, as on a laptop.
        EXPECT_EQ(laid.substr(seen + 11, laid.find(' ', seen + 11) - seen - 11), "all")
            << laid.substr(seen, 80) << "after " << at << " moves";
    }
    const std::string shot = dir_ + "/laptop.png";
    (void)chromium("--screenshot='" + shot + "' --window-size=1280,800", page);
    EXPECT_EQ(read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(Report, AnExplorationHasABarOfEachOutcome) {
    const std::string page = dir_ + "/explored.html";
    const Outcome o = run(watch({"--explore", "--tsv", "--html", page, guardtrio_path()}));
    ASSERT_EQ(describe(o), "exit 0") << o.err;
    const std::string html = read_file(page);
    expect_self_contained(html);
    const std::string shown = dom(page);
    expect_loaded(shown);
    std::size_t bars = 0;
    for (const auto &row : outcomes_of(o)) {
        const std::string line = "<td class=\"mono\">" + row[0] + "</td><td>" + row[1] + "</td>";
        EXPECT_NE(shown.find(line), std::string::npos) << line;
        ++bars;
    }
    EXPECT_EQ(bars, 114U);
    std::size_t drawn = 0;
    for (std::size_t at = 0; (at = shown.find("<div class=\"bar\"", at)) != std::string::npos;
         ++at) {
        ++drawn;
    }
    EXPECT_EQ(drawn, bars);
}

// A label as the browser sets it, slanted: its glyphs' box, turned about
// its start; arrows as drawn. Any two that share more than half a pixel are
// said, by separating axes.
const char *const kOverlaps = R"(<script>
"use strict";
function turned(t) {
  const x = Number(t.getAttribute("x")), y = Number(t.getAttribute("y"));
  const len = t.getComputedTextLength(), a = -40 * Math.PI / 180;
  return [[0, 3], [len, 3], [len, -10], [0, -10]].map(([u, v]) =>
    [x + u * Math.cos(a) - v * Math.sin(a), y + u * Math.sin(a) + v * Math.cos(a)]);
}
function axes(p) {
  return p.map((q, i) => {
    const r = p[(i + 1) % p.length];
    return [q[1] - r[1], r[0] - q[0]];
  });
}
function apart(p, q) {
  for (const [ax, ay] of axes(p).concat(axes(q))) {
    const n = Math.hypot(ax, ay);
    if (n === 0) continue;
    const on = (pts) => pts.map(([x, y]) => (x * ax + y * ay) / n);
    const a = on(p), b = on(q);
    if (Math.min(...a) > Math.max(...b) - 0.5 || Math.min(...b) > Math.max(...a) - 0.5) return true;
  }
  return false;
}
const found = [];
document.querySelectorAll("svg").forEach((svg) => {
  const name = svg.querySelector("title").textContent;
  const labels = [...svg.querySelectorAll("text.label")].map((t) => [t.textContent, turned(t)]);
  const arrows = [...svg.querySelectorAll("line.arrow")].map((l) =>
    [["x1", "y1"], ["x2", "y2"]].map(([x, y]) => [Number(l.getAttribute(x)), Number(l.getAttribute(y))]));
  labels.forEach(([text, box], i) => {
    labels.slice(i + 1).forEach(([other, box2]) => {
      if (!apart(box, box2)) found.push(name + ": '" + text + "' over '" + other + "'");
    });
    arrows.forEach((line) => {
      if (!apart(box, line)) found.push(name + ": '" + text + "' over an arrow");
    });
  });
});
document.body.dataset.overlaps = found.length ? found.join("; ") : "none";
document.body.dataset.loaded = "yes";
</script>)";

// The runs of the exercises: guardtrio's outcomes in a tally and the one
// the scheduler aims at, and the faults of the copies they hand out.
TEST_F(Report, PicturesOfTheExercisesRunsHaveNoLabelOverAnArrowOrAnother) {
    std::vector<std::vector<std::string>> orders;
    const auto found = run_all({watch({"--runs", "40", "--seed", "1", "--tsv", guardtrio_path()}),
                                watch({"--outcome", "1aaa23F3", "--tsv", guardtrio_path()})});
    for (const auto &row : outcomes_of(found[0])) {
        orders.push_back({row[4].substr(0, row[4].find(' ')), row[4].substr(row[4].find(' ') + 1),
                          guardtrio_path()});
    }
    orders.push_back({"--outcome", "1aaa23F3", guardtrio_path()});
    const std::string lab = std::string(LAB_DIR) + "/";
    for (const char *copy :
         {"my-guardtrio", "guardtrio-late-read", "guardtrio-own-mutex", "guardtrio-no-unlock"}) {
        const Outcome explored = run(watch(
            {"--explore", "--preemptions", "1", "--tsv", "--model", "guardtrio", lab + copy}));
        for (const auto &row : outcomes_of(explored)) {
            const std::string moves = row[4].substr(11, row[4].find(' ', 11) - 11);
            orders.push_back({"--schedule", moves, "--model", "guardtrio", lab + copy});
        }
    }
    // Each drawn in English and in French, whose words are longer.
    std::vector<TestLaunch> drawn;
    for (const char *language : {"en", "fr"}) {
        for (std::size_t i = 0; i < orders.size(); ++i) {
            std::vector<std::string> args{"--svg",
                                          dir_ + "/" + language + std::to_string(i) + ".svg"};
            args.insert(args.end(), orders[i].begin(), orders[i].end());
            drawn.push_back(watch(args));
            drawn.back().env = {{"LANGUAGE", language}};
        }
    }
    const auto outcomes = run_all(drawn);
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n";
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const std::string svg = read_file(drawn[i].args[1]);
        ASSERT_NE(svg.find("<svg"), std::string::npos) << outcomes[i].err;
        page += svg.substr(svg.find("<svg")) + "\n";
    }
    std::ofstream(dir_ + "/pictures.html") << page << kOverlaps << "\n</body></html>\n";
    const std::string shown = dom(dir_ + "/pictures.html");
    expect_loaded(shown);
    EXPECT_GT(orders.size(), 20U);
    EXPECT_NE(shown.find("data-overlaps=\"none\""), std::string::npos)
        << shown.substr(0, shown.find('>', shown.find("<body")) + 1);
}

} // namespace
} // namespace trio
