// SPDX-License-Identifier: MIT
#include "html.h"

#include "events.h"
#include "explain.h"
#include "language.h"
#include "words.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace trio {
namespace {

std::string escaped(const std::string &text) { return markup_escaped(text, true); }

// A JSON string, safe inside a script element.
std::string json(const std::string &raw) {
    std::string out = "\"";
    for (const char c : utf8_shown(raw)) {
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
/* On a laptop's screen the stepper stands beside the output and the
   verdict, in view, and its buttons stay at hand down a long timeline. */
.run { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 0 2em; align-items: start; }
#controls { position: sticky; top: 0; background: #fff; padding: 0.2em 0; }
@media (max-width: 50em) { .run { display: block; } }
</style>
)";

std::string head(const std::string &title) {
    // TRANSLATORS: the language of the report page, as HTML's lang names it.
    return std::string("<!DOCTYPE html>\n<html lang=\"") + _("en") +
           "\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "script-src 'unsafe-inline'; style-src 'unsafe-inline'\">\n<title>" +
           escaped(title) + "</title>\n" + kStyle + "</head>\n<body>\n<h1>" + escaped(title) +
           "</h1>\n";
}

std::string provenance(const Provenance &p) {
    return std::string("<dl>\n<dt>") + _("Command") + "</dt><dd><code>" + escaped(p.command) +
           "</code></dd>\n<dt>" + _("Program") + "</dt><dd><code>" + escaped(p.program) +
           "</code></dd>\n<dt>" + _("Build ID") + "</dt><dd><code id=\"build-id\">" +
           escaped(p.build_id.empty() ? _("none") : p.build_id) +
           "</code></dd>\n<dt>SHA-256</dt><dd><code id=\"sha256\">" +
           escaped(p.sha256.empty() ? _("not to be had here") : p.sha256) + "</code></dd>\n<dt>" +
           _("Replay") + "</dt><dd><code id=\"replay\">" + escaped(p.replay) +
           "</code></dd>\n</dl>\n";
}

// The field a store's detail names, 1 on, and the value: "v2 4"; 0 for none.
std::pair<std::size_t, long> stored(const Step &s) {
    const std::size_t digits = s.detail.find_first_not_of("0123456789", 1);
    if (s.event != "store" || s.detail.size() < 3 || s.detail[0] != 'v' || digits == 1 ||
        digits == std::string::npos || s.detail[digits] != ' ') {
        return {0, 0};
    }
    return {std::strtoul(s.detail.c_str() + 1, nullptr, 10),
            std::strtol(s.detail.c_str() + digits + 1, nullptr, 10)};
}

// The record's fields: guardtrio's three, or as many as the stores name,
// up to the most a record has.
std::size_t fields_of(const std::vector<Step> &steps) {
    std::size_t fields = 3;
    for (const Step &s : steps) {
        const std::size_t field = stored(s).first;
        fields = field <= static_cast<std::size_t>(events::kMaxFields) ? std::max(fields, field)
                                                                       : fields;
    }
    return fields;
}

// The record's fields after each step, from its stores.
std::vector<long> after(const Step &s, std::vector<long> record) {
    const auto [field, value] = stored(s);
    if (field >= 1 && field <= record.size()) {
        record[field - 1] = value;
    }
    return record;
}

std::string thread_name(int thread) { return worker_name(thread); }

// " v1 <output id="v1"></output>" for each field.
std::string record_outputs(std::size_t fields) {
    std::string out;
    for (std::size_t f = 1; f <= fields; ++f) {
        const std::string name = std::string("v").append(std::to_string(f));
        out.append(" ").append(name).append(" <output id=\"").append(name).append("\"></output>");
    }
    return out;
}

std::string steps_json(const std::vector<Step> &steps) {
    std::string out = "[";
    std::vector<long> record(fields_of(steps));
    for (const Step &s : steps) {
        record = after(s, record);
        std::string values;
        for (const long v : record) {
            values.append(values.empty() ? "" : ",").append(std::to_string(v));
        }
        std::string what = step_words(s);
        if (!s.place.empty()) {
            what.append(" ").append(
                place_words(s)); // GCC 12 at -O3 warns wrongly of " " + a string
        }
        out += (out.size() > 1 ? ",\n" : "") + std::string("{\"who\":") +
               json(thread_name(s.thread)) + ",\"what\":" + json(what) + ",\"record\":[" + values +
               "]}";
    }
    return out + "]";
}

// A column of source lines where some row has one.
std::string timeline_table(const std::vector<Step> &steps) {
    const bool placed =
        std::any_of(steps.begin(), steps.end(), [](const Step &s) { return !s.place.empty(); });
    std::string out = std::string("<table id=\"timeline\">\n<thead><tr><th>#</th><th>") +
                      _("thread") + "</th><th>" + _("event") + "</th>" +
                      (placed ? std::string("<th>") + _("source line") + "</th>" : "") +
                      "</tr></thead>\n<tbody>\n";
    int n = 0;
    for (const Step &s : steps) {
        // The run's end where no thread ended it belongs to no thread.
        const std::string stopped = stopped_words(s);
        out +=
            "<tr><td>" + std::to_string(++n) + (s.joined ? "+" : "") + "</td><td>" +
            (stopped.empty() ? escaped(thread_name(s.thread)) : "") + "</td><td" +
            (stopped.empty() ? std::string(" class=\"mono\">").append(escaped(step_words(s)))
                             : std::string(">").append(escaped(stopped))) +
            "</td>" +
            (placed ? std::string("<td class=\"mono\">").append(escaped(s.place)) + "</td>" : "") +
            "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
    if (std::any_of(steps.begin(), steps.end(), [](const Step &s) { return s.joined; })) {
        out += "<p>" + escaped(joined_legend()) + "</p>\n";
    }
    return out;
}

// Stepping: the buttons, the arrow keys, and "#next=N" in the address,
// which presses Next N times, as a reader would.
const char *const kScript = R"(<script>
"use strict";
window.addEventListener("error", (e) => {
  document.body.dataset.errors = (document.body.dataset.errors || "") + e.message + ";";
});
const steps = JSON.parse(document.getElementById("steps").textContent);
const words = JSON.parse(document.getElementById("words").textContent);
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
  const record = at === 0 ? Array.from(document.querySelectorAll("#record output"), () => 0)
                          : steps[at - 1].record;
  record.forEach((value, i) => { document.getElementById("v" + (i + 1)).textContent = value; });
  document.getElementById("at").textContent =
    words.at.replace("%1$s", at).replace("%2$s", steps.length);
  document.getElementById("move").textContent =
    at === 0 ? words.before
             : words.move.replace("%1$s", () => steps[at - 1].who)
                         .replace("%2$s", () => steps[at - 1].what);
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
    const auto h2 = [](const char *title) { return std::string("<h2>") + title + "</h2>\n"; };
    std::string out = head(filled(_("triowatch: one run of %1$s"), {p.program})) + provenance(p);
    out += "<div class=\"run\">\n<div>\n" + h2(_("Output")) + "<pre id=\"output\">" +
           escaped(run.outcome.out) + "</pre>\n";
    if (!run.outcome.err.empty()) {
        out += h2(_("On standard error")) + "<pre id=\"errors\">" + escaped(run.outcome.err) +
               "</pre>\n";
    }
    out += h2(_("Verdict")) + "<div id=\"verdict\">\n";
    for (const std::string &sentence : verdict) {
        out += "<p>" + escaped(sentence) + "</p>\n";
    }
    const auto button = [](const char *id, const char *text) {
        return std::string("<button id=\"") + id + "\">" + text + "</button>";
    };
    const std::string record_line = std::string("<p id=\"record\">")
                                        .append(_("The record:"))
                                        .append(record_outputs(fields_of(steps)))
                                        .append("</p>\n");
    out += "</div>\n</div>\n<div id=\"stepper\">\n" + h2(_("Move by move")) +
           "<div id=\"controls\">\n<p>" + button("first", _("First")) + " " +
           button("previous", _("Previous")) + " " + button("next", _("Next")) + " " +
           button("last", _("Last")) + " <span id=\"at\"></span></p>\n<p id=\"move\"></p>\n" +
           record_line + "</div>\n" + timeline_table(steps) + "</div>\n</div>\n" +
           h2(_("Picture")) + "<div class=\"svg\">\n" +
           svg.substr(std::min(svg.size(), svg.find("<svg"))) +
           "</div>\n<script type=\"application/json\" id=\"steps\">" + steps_json(steps) +
           "</script>\n<script type=\"application/json\" id=\"words\">{\"at\":" +
           json(_("move %1$s of %2$s")) + ",\"before\":" + json(_("before the first move")) +
           ",\"move\":" + json(_("%1$s: %2$s")) + "}</script>\n" + kScript + "</body>\n</html>\n";
    return out;
}

std::string tally_html(const Provenance &p, const Tally &t) {
    std::size_t most = 1;
    for (const TallyRow &row : t.rows) {
        most = std::max(most, row.count);
    }
    const std::string done = std::to_string(t.done);
    const std::string count =
        t.explored
            ? filled(ngettext("%1$s class of schedules", "%1$s classes of schedules", t.done),
                     {done})
            : filled(ngettext("%1$s run", "%1$s runs", t.done), {done});
    std::string out =
        head(filled(t.explored ? _("triowatch: an exploration of %1$s")
                               : _("triowatch: a tally of %1$s"),
                    {p.program})) +
        provenance(p) + "<h2>" + _("Outcomes") + "</h2>\n<p>" +
        escaped(t.interrupted.empty() ? count : filled(_("%1$s, %2$s"), {count, t.interrupted})) +
        ".</p>\n<table id=\"outcomes\">\n<thead><tr><th>" + _("outcome") + "</th><th>" +
        (t.explored ? _("classes") : _("runs")) + "</th><th></th><th>" + _("replay") +
        "</th></tr></thead>\n<tbody>\n";
    for (const TallyRow &row : t.rows) {
        const double share = 100.0 * static_cast<double>(row.count) / static_cast<double>(most);
        char width[32];
        (void)std::snprintf(width, sizeof width, "%.1f", share);
        out += "<tr><td class=\"mono\">" + escaped(row.outcome) + "</td><td>" +
               std::to_string(row.count) + "</td><td style=\"width: 20em\"><div class=\"bar" +
               (row.possible ? "" : " fault") + "\" style=\"width: " + width +
               "%\"></div></td><td class=\"mono\">" + escaped(row.replay) + "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n<p>" +
           std::string(t.model == Model::None ? _("In red, the runs that showed a fault.")
                                              : _("In red, the outcomes the model rules out.")) +
           "</p>\n";
    for (const std::string &limit : limits_said(t.limits, t.done, t.model)) {
        out += "<p>" + escaped(limit) + "</p>\n";
    }
    return out + "<script>document.body.dataset.loaded = \"yes\";</script>\n</body>\n</html>\n";
}

} // namespace trio
