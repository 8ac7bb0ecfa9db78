// SPDX-License-Identifier: MIT
#include "picture.h"
#include "words.h"

#include "language.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace trio {
namespace {

constexpr int kLeft = 90;   // room for the lanes' names
constexpr int kTop = 130;   // room for the first lane's labels
constexpr int kLane = 90;   // between two lanes
constexpr int kColumn = 34; // between two steps
constexpr int kBar = 10;    // half the lock bar's height

std::string escaped(const std::string &text) { return markup_escaped(text, false); }

std::string number(int n) { return std::to_string(n); }

int y_of(int thread) { return kTop + kLane * thread; }

// A label says the step's words; an access's source line is its title,
// shown on pointing at it, since a longer label would run over its
// neighbours'.
std::string text_of(const Step &s) { return step_words(s); }

// How far right of its mark a label reaches: its length at 13 px (at most
// 7.5 px a character), slanted, and its height's lean.
int reach(const Step &s) {
    return static_cast<int>(7.5 * 0.77 * static_cast<double>(text_of(s).size())) + 9;
}

// The arrow of a creation or a join, straight down from main's lane to the
// other thread's; 0 when it has none.
int arrow_target(const Step &s) {
    return s.event == "create" || s.event == "join"
               ? std::max(0, static_cast<int>(std::strtol(s.detail.c_str(), nullptr, 10))) // "?": 0
               : 0;
}

// Where each step stands: a column apart, and an arrow's further right than
// every label before it on the lanes it crosses, so that it crosses none.
std::vector<int> columns(const std::vector<Step> &steps) {
    std::vector<int> x;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        int at = (x.empty() ? kLeft : x.back()) + kColumn;
        if (const int target = arrow_target(steps[i]); target > 0) {
            for (std::size_t j = 0; j < i; ++j) {
                if (steps[j].thread >= 1 && steps[j].thread <= target) {
                    at = std::max(at, x[j] + reach(steps[j]) + 6);
                }
            }
        }
        x.push_back(at);
    }
    return x;
}

// A mark's label, slanted so that neighbours do not overlap.
std::string label(int x, int y, const std::string &text, const std::string &title) {
    std::string titled = escaped(text);
    if (!title.empty()) {
        titled.append("<title>").append(escaped(title)).append("</title>");
    }
    return "<text class=\"label\" x=\"" + number(x) + "\" y=\"" + number(y - 14) +
           "\" transform=\"rotate(-40 " + number(x) + " " + number(y - 14) + ")\">" + titled +
           "</text>\n";
}

std::string mark(const Step &s, int x, int y) {
    const std::string at = " cx=\"" + number(x) + "\" cy=\"" + number(y) + "\"";
    const std::string text = text_of(s);
    const std::string place = s.place.empty() ? std::string() : place_words(s);
    if (s.event == "print" || s.event == "final") {
        return "<circle class=\"mark print\"" + at + " r=\"6\"/>\n" + label(x, y, text, place);
    }
    if (s.event == "announce") {
        return "<circle class=\"mark announce\"" + at + " r=\"6\"/>\n" + label(x, y, text, place);
    }
    if (s.event == "store") {
        return "<rect class=\"mark store\" x=\"" + number(x - 6) + "\" y=\"" + number(y - 6) +
               "\" width=\"12\" height=\"12\"/>\n" + label(x, y, text, place);
    }
    if (s.event == "read") {
        return "<path class=\"mark read\" d=\"M" + number(x) + " " + number(y - 7) +
               " l7 7 l-7 7 "
               "l-7 -7 z\"/>\n" +
               label(x, y, text, place);
    }
    if (s.event == "lock" || s.event == "unlock" || s.event.starts_with("trylock")) {
        return "<line class=\"tick\" x1=\"" + number(x) + "\" y1=\"" + number(y - kBar - 4) +
               "\" x2=\"" + number(x) + "\" y2=\"" + number(y + kBar + 4) + "\"/>\n" +
               label(x, y - kBar, text, place);
    }
    if (s.event == "create" || s.event == "join") {
        return label(x, y, text, place);
    }
    return "<circle class=\"mark other\"" + at + " r=\"3\"/>\n" + label(x, y, text, place);
}

std::string arrow(int x1, int y1, int x2, int y2, const char *kind) {
    return std::string("<line class=\"arrow ") + kind + "\" x1=\"" + number(x1) + "\" y1=\"" +
           number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" + number(y2) +
           "\" marker-end=\"url(#head)\"/>\n";
}

// Each hold of a lock, from its lock to its unlock (or the end), as a bar.
std::string bars(const std::vector<Step> &steps, const std::vector<int> &x, int end_x) {
    std::string out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].event != "lock" && steps[i].event != "trylock") {
            continue;
        }
        std::size_t end = i + 1;
        while (end < steps.size() &&
               !(steps[end].thread == steps[i].thread && steps[end].event == "unlock" &&
                 steps[end].detail == steps[i].detail)) {
            ++end;
        }
        const int to = end < steps.size() ? x[end] : end_x;
        out += "<rect class=\"bar\" x=\"" + number(x[i]) + "\" y=\"" +
               number(y_of(steps[i].thread) - kBar) + "\" width=\"" + number(to - x[i]) +
               "\" height=\"" + number(2 * kBar) + "\"/>\n";
    }
    return out;
}

// A creation points down at the new thread's lane; a join up from the
// joined thread's, at the join.
std::string arrows(const std::vector<Step> &steps, const std::vector<int> &x) {
    std::string out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        const int target = arrow_target(s);
        if (target == 0) {
            continue;
        }
        out += s.event == "create"
                   ? arrow(x[i], y_of(s.thread) + 8, x[i], y_of(target) - kBar - 6, "create")
                   : arrow(x[i], y_of(target) - 8, x[i], y_of(s.thread) + 10, "join");
    }
    return out;
}

// What each shape the picture holds stands for, in rows under the lanes,
// each row as wide as the picture lets it be.
struct Key {
    const char *shape; // drawn with its left edge at 0 and its middle at 0
    const char *words;
};

std::vector<Key> keys_of(const std::vector<Step> &steps) {
    const auto has = [&steps](auto test) { return std::any_of(steps.begin(), steps.end(), test); };
    const auto event = [&has](const char *name) {
        return has([name](const Step &s) { return s.event == name; });
    };
    const bool locks = has([](const Step &s) {
        return s.event == "lock" || s.event == "unlock" || s.event.starts_with("trylock");
    });
    std::vector<Key> keys;
    if (event("print") || event("final")) {
        keys.push_back(
            {"<circle class=\"key mark print\" cx=\"6\" cy=\"0\" r=\"6\"/>", _("a print")});
    }
    if (event("announce")) {
        keys.push_back({"<circle class=\"key mark announce\" cx=\"6\" cy=\"0\" r=\"6\"/>",
                        _("an announcement")});
    }
    if (event("store")) {
        keys.push_back(
            {"<rect class=\"key mark store\" x=\"0\" y=\"-6\" width=\"12\" height=\"12\"/>",
             _("a store")});
    }
    if (event("read")) {
        keys.push_back(
            {"<path class=\"key mark read\" d=\"M6 -7 l7 7 l-7 7 l-7 -7 z\"/>", _("a read")});
    }
    if (locks) {
        keys.push_back({"<line class=\"key tick\" x1=\"6\" y1=\"-10\" x2=\"6\" y2=\"10\"/>",
                        _("a lock or an unlock")});
        keys.push_back({"<rect class=\"key bar\" x=\"0\" y=\"-7\" width=\"24\" height=\"14\"/>",
                        _("a lock held")});
    }
    if (event("create")) {
        keys.push_back({"<line class=\"key arrow create\" x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\" "
                        "marker-end=\"url(#head)\"/>",
                        _("a creation")});
    }
    if (event("join")) {
        keys.push_back({"<line class=\"key arrow join\" x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\" "
                        "marker-end=\"url(#head)\"/>",
                        _("a join")});
    }
    if (has([](const Step &s) {
            return s.event != "print" && s.event != "final" && s.event != "announce" &&
                   s.event != "store" && s.event != "read" && s.event != "lock" &&
                   s.event != "unlock" && !s.event.starts_with("trylock") && s.event != "create" &&
                   s.event != "join";
        })) {
        keys.push_back(
            {"<circle class=\"key mark other\" cx=\"6\" cy=\"0\" r=\"3\"/>", _("another event")});
    }
    return keys;
}

constexpr int kKeyRow = 26;

// The legend's entries from left to right, a row further down whenever the
// next would pass the right edge; returns the rows' count with the drawing.
std::pair<int, std::string> legend(const std::vector<Key> &keys, int top, int width) {
    std::string out = "<g class=\"legend\">\n";
    int x = 10;
    int rows = keys.empty() ? 0 : 1;
    for (const Key &k : keys) {
        const std::string words = k.words;
        const int wide = 34 + static_cast<int>(7.5 * static_cast<double>(words.size())) + 20;
        if (x > 10 && x + wide > width - 10) {
            x = 10;
            ++rows;
        }
        const int y = top + kKeyRow * (rows - 1);
        out += "<g transform=\"translate(" + number(x) + " " + number(y) + ")\">" + k.shape +
               "<text x=\"34\" y=\"5\">" + escaped(words) + "</text></g>\n";
        x += wide;
    }
    return {rows, out + "</g>\n"};
}

} // namespace

std::string timeline_svg(const std::vector<Step> &steps, const std::string &title) {
    int threads = 1;
    for (const Step &s : steps) {
        threads = std::max(threads, s.thread + 1);
    }
    // Wide enough for the title, which a slide shows whole.
    constexpr int kTitleChar = 8;
    const std::vector<int> x = columns(steps);
    const int end_x = (x.empty() ? kLeft : x.back()) + kColumn;
    int right = end_x + 60;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        right = std::max(right, x[i] + reach(steps[i]) + 10); // the last labels whole
    }
    const int width = std::max(right, 20 + kTitleChar * static_cast<int>(title.size()));
    const int lanes_end = y_of(threads - 1) + 60;
    const auto [rows, key] = legend(keys_of(steps), lanes_end, width);
    const int height = lanes_end + kKeyRow * rows;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      number(width) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " +
                      number(width) + " " + number(height) + "\">\n<title>" + escaped(title) +
                      "</title>\n"
                      "<style>\n"
                      "text { font-family: sans-serif; font-size: 13px; fill: black; }\n"
                      ".lane { stroke: black; stroke-width: 1; }\n"
                      ".bar { fill: #c8c8c8; stroke: black; stroke-width: 1.5; }\n"
                      ".tick { stroke: black; stroke-width: 2; }\n"
                      ".mark { stroke: black; stroke-width: 1.5; fill: black; }\n"
                      ".announce, .read { fill: white; }\n"
                      ".arrow { stroke: black; stroke-width: 1.2; fill: none; }\n"
                      ".join { stroke-dasharray: 5 3; }\n"
                      ".name { font-weight: bold; }\n"
                      ".title { font-family: monospace; font-size: 14px; }\n"
                      "</style>\n"
                      "<defs><marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" "
                      "markerWidth=\"8\" markerHeight=\"8\" orient=\"auto\">"
                      "<path d=\"M0 0 L10 5 L0 10 z\" fill=\"black\"/></marker></defs>\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
                      "<text class=\"title\" x=\"10\" y=\"24\">" +
                      escaped(title) + "</text>\n";
    for (int t = 0; t < threads; ++t) {
        out += "<text class=\"name\" x=\"10\" y=\"" + number(y_of(t) + 5) + "\">" + worker_name(t) +
               "</text>\n" + "<line class=\"lane\" x1=\"" + number(kLeft) + "\" y1=\"" +
               number(y_of(t)) + "\" x2=\"" + number(width - 20) + "\" y2=\"" + number(y_of(t)) +
               "\"/>\n";
    }
    out += bars(steps, x, end_x) + arrows(steps, x);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        out += mark(steps[i], x[i], y_of(steps[i].thread));
    }
    return out + key + "</svg>\n";
}

} // namespace trio
