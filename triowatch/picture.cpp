// SPDX-License-Identifier: MIT
#include "picture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace trio {
namespace {

constexpr int kLeft = 90;   // room for the lanes' names
constexpr int kTop = 130;   // room for the first lane's labels
constexpr int kLane = 90;   // between two lanes
constexpr int kColumn = 34; // between two steps
constexpr int kBar = 10;    // half the lock bar's height

std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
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
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

std::string number(int n) { return std::to_string(n); }

int x_of(std::size_t step) { return kLeft + kColumn * (static_cast<int>(step) + 1); }
int y_of(int thread) { return kTop + kLane * thread; }

// A mark's label, slanted so that neighbours do not overlap.
std::string label(int x, int y, const std::string &text) {
    return "<text class=\"label\" x=\"" + number(x) + "\" y=\"" + number(y - 14) +
           "\" transform=\"rotate(-40 " + number(x) + " " + number(y - 14) + ")\">" +
           escaped(text) + "</text>\n";
}

std::string mark(const Step &s, int x, int y) {
    const std::string at = " cx=\"" + number(x) + "\" cy=\"" + number(y) + "\"";
    const std::string text = s.detail.empty() ? s.event : s.event + " " + s.detail;
    if (s.event == "print" || s.event == "final") {
        return "<circle class=\"mark print\"" + at + " r=\"6\"/>\n" + label(x, y, text);
    }
    if (s.event == "announce") {
        return "<circle class=\"mark announce\"" + at + " r=\"6\"/>\n" + label(x, y, text);
    }
    if (s.event == "store") {
        return "<rect class=\"mark store\" x=\"" + number(x - 6) + "\" y=\"" + number(y - 6) +
               "\" width=\"12\" height=\"12\"/>\n" + label(x, y, text);
    }
    if (s.event == "read") {
        return "<path class=\"mark read\" d=\"M" + number(x) + " " + number(y - 7) +
               " l7 7 l-7 7 "
               "l-7 -7 z\"/>\n" +
               label(x, y, text);
    }
    if (s.event == "lock" || s.event == "unlock" || s.event.starts_with("trylock")) {
        return "<line class=\"tick\" x1=\"" + number(x) + "\" y1=\"" + number(y - kBar - 4) +
               "\" x2=\"" + number(x) + "\" y2=\"" + number(y + kBar + 4) + "\"/>\n" +
               label(x, y - kBar, text);
    }
    if (s.event == "create" || s.event == "join") {
        return label(x, y, text);
    }
    return "<circle class=\"mark other\"" + at + " r=\"3\"/>\n" + label(x, y, text);
}

std::string arrow(int x1, int y1, int x2, int y2, const char *kind) {
    return std::string("<line class=\"arrow ") + kind + "\" x1=\"" + number(x1) + "\" y1=\"" +
           number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" + number(y2) +
           "\" marker-end=\"url(#head)\"/>\n";
}

// Each hold of a lock, from its lock to its unlock (or the end), as a bar.
std::string bars(const std::vector<Step> &steps) {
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
        const int x = x_of(i);
        const int to = end < steps.size() ? x_of(end) : x_of(steps.size());
        out += "<rect class=\"bar\" x=\"" + number(x) + "\" y=\"" +
               number(y_of(steps[i].thread) - kBar) + "\" width=\"" + number(to - x) +
               "\" height=\"" + number(2 * kBar) + "\"/>\n";
    }
    return out;
}

// A creation points at the new thread's lane; a join comes from the joined
// thread's last step.
std::string arrows(const std::vector<Step> &steps) {
    std::string out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        const int target = static_cast<int>(std::strtol(s.detail.c_str(), nullptr, 10)); // 0: "?"
        if (target <= 0 || (s.event != "create" && s.event != "join")) {
            continue;
        }
        if (s.event == "create") {
            out += arrow(x_of(i), y_of(s.thread) + 8, x_of(i), y_of(target) - kBar - 6, "create");
            continue;
        }
        std::size_t last = i;
        for (std::size_t j = 0; j < i; ++j) {
            last = steps[j].thread == target ? j : last;
        }
        if (last != i) {
            out += arrow(x_of(last) + 6, y_of(target) - 8, x_of(i), y_of(s.thread) + 10, "join");
        }
    }
    return out;
}

} // namespace

std::string timeline_svg(const std::vector<Step> &steps, const std::string &title) {
    int threads = 1;
    for (const Step &s : steps) {
        threads = std::max(threads, s.thread + 1);
    }
    // Wide enough for the title, which a slide shows whole.
    constexpr int kTitleChar = 8;
    const int width =
        std::max(x_of(steps.size()) + 60, 20 + kTitleChar * static_cast<int>(title.size()));
    const int height = y_of(threads - 1) + 60;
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
        out += "<text class=\"name\" x=\"10\" y=\"" + number(y_of(t) + 5) + "\">" +
               (t == 0 ? std::string("main") : "worker " + number(t)) + "</text>\n" +
               "<line class=\"lane\" x1=\"" + number(kLeft) + "\" y1=\"" + number(y_of(t)) +
               "\" x2=\"" + number(width - 20) + "\" y2=\"" + number(y_of(t)) + "\"/>\n";
    }
    out += bars(steps) + arrows(steps);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        out += mark(steps[i], x_of(i), y_of(steps[i].thread));
    }
    return out + "</svg>\n";
}

} // namespace trio
