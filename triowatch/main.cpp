// SPDX-License-Identifier: MIT
// triowatch: runs guardtrio, filltrio or a copy of them, unchanged, and shows
// what happened inside: the timeline of one run, or the tally of many, in an
// order that triowatch chooses and that replays exactly.
#include "exercise.h"
#include "lab.h"
#include "language.h"
#include "modes.h"
#include "objects.h"
#include "options.h"
#include "session.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <random>

namespace {

using trio::Options;
using triowatch::catch_stops;
using triowatch::find_catalogues;
using triowatch::find_tools;
using triowatch::hold_standard_descriptors;
using triowatch::say;
using triowatch::serving;
using triowatch::stop_signal;
using triowatch::Tracer;
using triowatch::tracer_for;
using triowatch::write_error;
using triowatch::mode::check_exercise;
using triowatch::mode::doctor;
using triowatch::mode::every;
using triowatch::mode::explore_all;
using triowatch::mode::one_run;
using triowatch::mode::played_part;
using triowatch::mode::tally;

// The program o names, run as its options say.
int watch_program(const Options &o, const trio::Goal *goal) {
    const Tracer tracer = tracer_for(o, find_tools());
    trio::Objects::name_lone_ones(o.model == trio::Model::None);
    catch_stops();
    std::uint64_t seed = 0;
    if (o.shake) {
        seed = o.seed ? *o.seed : std::random_device{}() % 1000000;
    }
    if (o.every) {
        return every(o, serving(o, tracer));
    }
    if (o.explore) {
        return explore_all(o, serving(o, tracer));
    }
    return o.runs == 0 ? one_run(o, tracer, seed, goal) : tally(o, serving(o, tracer), seed);
}

// The status, once standard output is known written; ended as a signal
// that stopped the runs would have ended triowatch.
int finish(int status) {
    if (std::fflush(stdout) != 0 && write_error == 0) {
        write_error = errno;
    }
    if (write_error != 0) {
        (void)std::fprintf(
            stderr, _("triowatch: cannot write standard output: %s\n"),
            std::strerror(write_error)); // NOLINT(concurrency-mt-unsafe): threads done
        status = 1;
    }
    if (stop_signal != 0) {
        // Ended as the signal would have ended it, so that the shell knows.
        (void)signal(stop_signal, SIG_DFL);
        (void)raise(stop_signal);
        return 128 + stop_signal.load();
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    hold_standard_descriptors();
    trio::speak_the_users_language(find_catalogues());
    Options o = trio::parse(argc, argv);
    if (o.doctor) {
        return doctor();
    }
    std::optional<trio::Exercise> lesson;
    const trio::Part *played = nullptr;
    if (o.exercise) {
        try {
            lesson = trio::read_exercise(*o.exercise);
        } catch (const std::exception &e) {
            (void)std::fprintf(stderr, "triowatch: %s\n", e.what());
            return 2;
        }
        if (o.step) {
            played = &played_part(o, *lesson);
            (void)std::fprintf(stderr, _("Goal: %s.\n"), trio::goal_text(played->goal).c_str());
        } else if (o.answers.empty() && !o.grade) {
            say(trio::exercise_text(*lesson));
            return finish(0);
        }
    }
    int status = 0;
    try {
        if (lesson && played == nullptr) {
            const std::string library = find_tools();
            catch_stops();
            status = check_exercise(o, *lesson, library);
        } else {
            status = watch_program(o, played != nullptr ? &played->goal : nullptr);
        }
    } catch (const std::exception &e) {
        (void)std::fprintf(stderr, "triowatch: %s\n", e.what());
        return 1;
    }
    return finish(status);
}
