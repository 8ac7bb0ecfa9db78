// SPDX-License-Identifier: MIT
#include "html.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace trio {
namespace {

std::string escaped(const std::string &text) { return markup_escaped(text, true); }

// A JSON string, safe inside a script element.
std::string json(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '<') {
            out += "\\u003c"; // no "</script>" inside
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            (void)std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char *const kStyle = R"(<style>
body { font-family: sans-serif; margin: 2em; color: #111; max-width: 70em; }
pre, code, .mono { font-family: monospace; }
pre { background: #f4f4f4; padding: 0.6em; overflow-x: auto; }
dt { font-weight: bold; } dd { margin: 0 0 0.4em 1.5em; word-break: break-all; }
table { border-collapse: collapse; }
td, th { padding: 0.15em 0.6em; text-align: left; }
#timeline tr.done { color: #777; }
#timeline tr.current { background: #ffe9a8; color: #000; }
#record { font-size: 1.4em; margin: 0.4em 0; }
#record output { display: inline-block; min-width: 3em; text-align: right; border: 1px solid #888; padding: 0 0.3em; }
.bar { background: #555; height: 1em; }
.bar.fault { background: #b22; }
.svg { overflow-x: auto; }
</style>
)";

std::string head(const std::string &title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "script-src 'unsafe-inline'; style-src 'unsafe-inline'\">\n<title>" +
           escaped(title) + "</title>\n" + kStyle + "</head>\n<body>\n<h1>" + escaped(title) +
           "</h1>\n";
}

std::string provenance(const Provenance &p) {
    return "<dl>\n<dt>Command</dt><dd><code>" + escaped(p.command) +
           "</code></dd>\n<dt>Program</dt><dd><code>" + escaped(p.program) +
           "</code></dd>\n<dt>Build ID</dt><dd><code id=\"build-id\">" +
           escaped(p.build_id.empty() ? "none" : p.build_id) +
           "</code></dd>\n<dt>SHA-256</dt><dd><code id=\"sha256\">" +
           escaped(p.sha256.empty() ? "not to be had here" : p.sha256) +
           "</code></dd>\n<dt>Replay</dt><dd><code id=\"replay\">" + escaped(p.replay) +
           "</code></dd>\n</dl>\n";
}

// The record's fields after each step, from its stores: "v2 4".
std::array<long, 3> after(const Step &s, std::array<long, 3> record) {
    if (s.event == "store" && s.detail.size() > 3 && s.detail[0] == 'v' && s.detail[1] >= '1' &&
        s.detail[1] <= '3' && s.detail[2] == ' ') {
        record[static_cast<std::size_t>(s.detail[1] - '1')] =
            std::strtol(s.detail.c_str() + 3, nullptr, 10);
    }
    return record;
}

std::string thread_name(int thread) {
    return thread == 0 ? "main" : "worker " + std::to_string(thread);
}

std::string steps_json(const std::vector<Step> &steps) {
    std::string out = "[";
    std::array<long, 3> record{};
    for (const Step &s : steps) {
        record = after(s, record);
        out += (out.size() > 1 ? ",\n" : "") + std::string("{\"who\":") +
               json(thread_name(s.thread)) +
               ",\"what\":" + json(s.detail.empty() ? s.event : s.event + " " + s.detail) +
               ",\"record\":[" + std::to_string(record[0]) + "," + std::to_string(record[1]) + "," +
               std::to_string(record[2]) + "]}";
    }
    return out + "]";
}

std::string timeline_table(const std::vector<Step> &steps) {
    std::string out = "<table id=\"timeline\">\n<thead><tr><th>#</th><th>thread</th><th>event</th>"
                      "</tr></thead>\n<tbody>\n";
    int n = 0;
    for (const Step &s : steps) {
        out += "<tr><td>" + std::to_string(++n) + "</td><td>" + escaped(thread_name(s.thread)) +
               "</td><td class=\"mono\">" +
               escaped(s.detail.empty() ? s.event : s.event + " " + s.detail) + "</td></tr>\n";
    }
    return out + "</tbody>\n</table>\n";
}

// Stepping: the buttons, the arrow keys, and "#next=N" in the address,
// which presses Next N times, as a reader would.
const char *const kScript = R"(<script>
"use strict";
window.addEventListener("error", (e) => {
  document.body.dataset.errors = (document.body.dataset.errors || "") + e.message + ";";
});
const steps = JSON.parse(document.getElementById("steps").textContent);
let at = 0;
const buttons = {};
for (const id of ["first", "previous", "next", "last"]) {
  buttons[id] = document.getElementById(id);
}
function show() {
  document.querySelectorAll("#timeline tbody tr").forEach((row, i) => {
    row.classList.toggle("done", i < at - 1);
    row.classList.toggle("current", i === at - 1);
  });
  const record = at === 0 ? [0, 0, 0] : steps[at - 1].record;
  record.forEach((value, i) => { document.getElementById("v" + (i + 1)).textContent = value; });
  document.getElementById("at").textContent = "move " + at + " of " + steps.length;
  document.getElementById("move").textContent =
    at === 0 ? "before the first move" : steps[at - 1].who + ": " + steps[at - 1].what;
  buttons.first.disabled = buttons.previous.disabled = at === 0;
  buttons.next.disabled = buttons.last.disabled = at === steps.length;
}
function go(to) { at = Math.max(0, Math.min(steps.length, to)); show(); }
buttons.first.addEventListener("click", () => go(0));
buttons.previous.addEventListener("click", () => go(at - 1));
buttons.next.addEventListener("click", () => go(at + 1));
buttons.last.addEventListener("click", () => go(steps.length));
document.addEventListener("keydown", (e) => {
  if (e.key === "ArrowRight") go(at + 1);
  if (e.key === "ArrowLeft") go(at - 1);
});
show();
const asked = /^#next=(\d+)$/.exec(location.hash);
for (let i = 0; asked && i < Number(asked[1]); ++i) {
  buttons.next.click();
}
document.body.dataset.loaded = "yes";
</script>
)";

} // namespace

std::string run_html(const Provenance &p, const Run &run, const std::vector<std::string> &verdict,
                     const std::string &svg) {
    const std::vector<Step> steps = timeline(run);
    std::string out = head("triowatch: one run of " + p.program) + provenance(p);
    out += "<h2>Output</h2>\n<pre id=\"output\">" + escaped(run.outcome.out) + "</pre>\n";
    if (!run.outcome.err.empty()) {
        out += "<h2>On standard error</h2>\n<pre id=\"errors\">" + escaped(run.outcome.err) +
               "</pre>\n";
    }
    out += "<h2>Verdict</h2>\n<div id=\"verdict\">\n";
    for (const std::string &sentence : verdict) {
        out += "<p>" + escaped(sentence) + "</p>\n";
    }
    out += "</div>\n<h2>Move by move</h2>\n<p>"
           "<button id=\"first\">First</button> <button id=\"previous\">Previous</button> "
           "<button id=\"next\">Next</button> <button id=\"last\">Last</button> "
           "<span id=\"at\"></span></p>\n<p id=\"move\"></p>\n"
           "<p id=\"record\">The record: v1 <output id=\"v1\"></output> v2 <output "
           "id=\"v2\"></output> v3 <output id=\"v3\"></output></p>\n" +
           timeline_table(steps) + "<h2>Picture</h2>\n<div class=\"svg\">\n" +
           svg.substr(std::min(svg.size(), svg.find("<svg"))) +
           "</div>\n<script type=\"application/json\" id=\"steps\">" + steps_json(steps) +
           "</script>\n" + kScript + "</body>\n</html>\n";
    return out;
}

std::string tally_html(const Provenance &p, const Tally &t) {
    std::size_t most = 1;
    for (const TallyRow &row : t.rows) {
        most = std::max(most, row.count);
    }
    const std::string what = t.explored ? "classes of schedules" : "runs";
    std::string out = head("triowatch: " + std::string(t.explored ? "an exploration" : "a tally") +
                           " of " + p.program) +
                      provenance(p) + "<h2>Outcomes</h2>\n<p>" + std::to_string(t.done) + " " +
                      what + (t.interrupted.empty() ? "" : ", " + escaped(t.interrupted)) +
                      ".</p>\n<table id=\"outcomes\">\n<thead><tr><th>outcome</th><th>" + what +
                      "</th><th></th><th>replay</th></tr></thead>\n<tbody>\n";
    for (const TallyRow &row : t.rows) {
        const double share = 100.0 * static_cast<double>(row.count) / static_cast<double>(most);
        char width[32];
        (void)std::snprintf(width, sizeof width, "%.1f", share);
        out += "<tr><td class=\"mono\">" + escaped(row.outcome) + "</td><td>" +
               std::to_string(row.count) + "</td><td style=\"width: 20em\"><div class=\"bar" +
               (row.possible ? "" : " fault") + "\" style=\"width: " + width +
               "%\"></div></td><td class=\"mono\">" + escaped(row.replay) + "</td></tr>\n";
    }
    return out + "</tbody>\n</table>\n<p>In red, the outcomes the model rules out.</p>\n"
                 "<script>document.body.dataset.loaded = \"yes\";</script>\n</body>\n</html>\n";
}

} // namespace trio
