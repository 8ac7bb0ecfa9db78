// SPDX-License-Identifier: MIT
#include "testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace trio {

// Builds the launches the tests ask for, runs them, and takes apart the text that comes back. The
// builders fill a TestLaunch; run() opens the stdout it names, adds limits for the child and hands
// a plain Launch to the other run(), while run_each() and run_all() feed many launches through
// for_each_run. The TSV helpers split output into rows and agree through is_verdict_row() on what
// the closing verdict is, and check_timeline() replays those rows to rebuild the outcome's key.
// Stripped keeps a program and its debug data apart in a temporary directory.
std::string guardtrio_path() { return GUARDTRIO_PATH; }
std::string filltrio_path() { return FILLTRIO_PATH; }
std::string racetrio_path() { return RACETRIO_PATH; }
std::string triowatch_path() { return TRIOWATCH_PATH; }
std::string inject_path() { return INJECT_PATH; }
std::string pause_path() { return PAUSE_PATH; }
std::string tracer_path() { return TRACER_PATH; }
std::string keeper_path() { return KEEPER_PATH; }

namespace {
// Every run of the tests' own starts with the keeper triowatch uses.
const bool keeper_in_use = (use_keeper(KEEPER_PATH), true);
// What the tests compare is English, whatever the tester's locale; a test of
// another language asks for it in its launch.
const bool in_english = (setenv("LANGUAGE", "en", 1), true); // NOLINT(concurrency-mt-unsafe)
} // namespace

TestLaunch make_launch(const std::string &program,
                       std::vector<std::pair<std::string, std::string>> env) {
    TestLaunch launch;
    launch.program = program;
    launch.env = std::move(env);
    // An empty env means a plain run with nothing preloaded; a single variable is enough to bring
    // in all three libraries.
    if (!launch.env.empty()) {
        launch.preload = {inject_path(), pause_path(), tracer_path()};
    }
    return launch;
}

TestLaunch watch(std::vector<std::string> args) {
    TestLaunch launch;
    launch.program = triowatch_path();
    // 64U << 20U is 67108864 bytes, 64 MiB.
    launch.keep = 64U << 20U; // all that triowatch says, floods included
    launch.args = std::move(args);
    return launch;
}

// Each newline becomes one space, so the length stays the same and a phrase can be found even
// where the output broke it over two lines.
std::string unwrapped(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Cuts each " at file:line" or its French form out of the text: "lock at main.cpp:12 now" becomes
// "lock now". The words before and after stay, so texts can be compared without depending on line
// numbers.
std::string without_places(const std::string &text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t mark = std::string::npos;
        std::size_t skip = 0;
        for (const std::string word : {" at ", " \xc3\xa0 "}) {
            const std::size_t found = text.find(word, at);
            // npos is the largest size_t, so a word that isn't found never wins, and the earlier
            // of the two marks is taken.
            if (found < mark) {
                mark = found;
                skip = word.size();
            }
        }
        if (mark == std::string::npos) {
            break;
        }
        // A file's name, a colon and a line: nothing of it a space.
        std::size_t end = mark + skip;
        while (end < text.size() && text[end] != ' ' && text[end] != ':' && text[end] != '\n') {
            ++end;
        }
        // May be one past the end of the text when no colon was found; the loop's bound and the
        // test of end below keep it from being used as an index.
        std::size_t digits = end + 1;
        while (digits < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
            ++digits;
        }
        // A place needs the colon and at least one digit after it. In "wait at once" the scan
        // stops at the end of the text, so this is false and the words are kept.
        const bool place = end < text.size() && text[end] == ':' && digits > end + 1;
        const std::size_t next = place ? digits : mark + skip;
        // For a place, copies only what precedes the mark and resumes after the digits. Otherwise
        // copies the mark too and resumes right behind it, so the loop moves forward either way.
        out.append(text, at, place ? mark - at : next - at);
        at = next;
    }
    return out.append(text, at, std::string::npos);
}

// Plain paths come back as they are; anything else, the empty string included, is put in single
// quotes so that the shell reads it as one word.
std::string shell_word(const std::string &path) {
    if (!path.empty() &&
        path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_-./+=:@%") == std::string::npos) {
        return path;
    }
    std::string quoted = "'";
    for (const char c : path) {
        // A single quote can't be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: a'b becomes 'a'\''b'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

namespace {

// A one-run TSV ends with the verdict: outcome, the key or the fault, and
// yes, own or no.
bool is_verdict_row(const std::vector<std::string> &row) {
    return row.size() == 3 && row[0] == "outcome" &&
           (row[2] == "yes" || row[2] == "own" || row[2] == "no");
}

} // namespace

std::vector<std::vector<std::string>> rows_of(const std::string &tsv) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(tsv);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
            fields.push_back(line.substr(at, tab - at));
        }
        // The text after the last tab is a field too, even when empty, so a line with n tabs
        // always gives n + 1 fields.
        fields.push_back(line.substr(at));
        rows.push_back(fields);
    }
    // Only the last row is tested; a row of the same shape further up stays in the result.
    if (!rows.empty() && is_verdict_row(rows.back())) {
        rows.pop_back();
    }
    return rows;
}

std::string without_verdict(const std::string &tsv) {
    // The + 1 keeps the newline that ends the row before the verdict. verdict_of() has found the
    // same mark by then, so rfind can't return npos here.
    return verdict_of(tsv).empty() ? tsv : tsv.substr(0, tsv.rfind("\noutcome\t") + 1);
}

// Returns the three fields of the closing verdict, or nothing when the text doesn't end in one.
// The search needs a newline before "outcome", so the verdict must follow at least one other line.
std::vector<std::string> verdict_of(const std::string &tsv) {
    const std::size_t at = tsv.rfind("\noutcome\t");
    if (at == std::string::npos) {
        return {};
    }
    std::string line = tsv.substr(at + 1);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
        fields.push_back(line.substr(from, tab - from));
    }
    fields.push_back(line.substr(from));
    // Fields are split on tabs alone, so a middle field could run over a line break and still
    // leave three fields; the newline test turns that down.
    return is_verdict_row(fields) && line.find('\n') == std::string::npos
               ? fields
               : std::vector<std::string>{};
}

TestLaunch watch_long(std::vector<std::string> args) {
    TestLaunch launch = watch(std::move(args));
    launch.timeout = std::chrono::minutes(10);
    return launch;
}

std::vector<std::vector<std::string>> outcomes_of(const Outcome &o) {
    std::vector<std::vector<std::string>> rows;
    for (const auto &row : rows_of(o.out)) {
        // Keeps the five-field rows, less the header and the rows that begin with "interrupted" or
        // "unfollowed"; rows of another width are dropped without a failure.
        if (row.size() == 5 && row[0] != "outcome" && row[0] != "interrupted" &&
            row[0] != "unfollowed") {
            rows.push_back(row);
        }
    }
    return rows;
}

std::string step_keys(const std::string &moves) {
    std::string keys;
    for (const char c : moves) {
        // Adds a backslash and an n, not a real newline: printf in stepped()'s shell command turns
        // the pair into one. "ab" becomes a\nb\n, one move a line.
        keys += std::string(1, c) + "\\n";
    }
    return keys;
}

TestLaunch stepped(const std::string &keys, const std::string &program) {
    TestLaunch launch;
    launch.program = "/bin/sh";
    // With sh -c, the arguments after the command become $0 and $1, so the two paths need no
    // quoting of their own. The keys do land inside single quotes and serve as printf's format, so
    // they must hold neither a quote nor a stray percent sign.
    launch.args = {"-c", "printf '" + keys + "' | \"$0\" --step \"$1\"", triowatch_path(), program};
    launch.keep = 64U << 20U;
    return launch;
}

// The model's rules, checked on the way: a worker's events only after its
// creation, each block its own worker's triple, the final record the last
// locker's, whatever its lock: a hold that ends in a sleep on a condition
// is no turn of its own.
std::string check_timeline(const std::string &tsv) {
    const auto rows = rows_of(tsv);
    EXPECT_FALSE(rows.empty());
    // EXPECT doesn't stop the function, so it must leave here before rows[0] is read.
    if (rows.empty()) {
        return "";
    }
    EXPECT_EQ(rows[0], (std::vector<std::string>{"thread", "event", "detail"}));
    std::string key;
    std::vector<std::string> lockers;
    std::set<std::string> created;
    // Each of these events makes its thread the latest locker.
    const std::set<std::string> takes{"lock", "write lock", "wait", "woken on"};
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto &row = rows[i];
        EXPECT_EQ(row.size(), 3U) << "row " << i;
        // A row of another width has already failed the test; skipping it keeps the reads of
        // row[2] below within bounds.
        if (row.size() != 3) {
            continue;
        }
        const std::string &thread = row[0];
        const std::string &event = row[1];
        if (thread != "main") {
            EXPECT_TRUE(created.contains(thread)) << "worker " << thread << " before its creation";
        }
        if (event == "create") {
            created.insert(row[2]);
        } else if (event == "announce") {
            key += 'a';
        } else if (takes.contains(event)) {
            lockers.push_back(thread);
        } else if (event == "wait on" && !lockers.empty() && lockers.back() == thread) {
            // Takes back the turn only if this thread was the last to lock. With lockers 1, 2 and
            // a "wait on" from 2, the last locker is 1 again; had 3 locked since, nothing would be
            // removed.
            lockers.pop_back();
        } else if (event == "print") {
            // Workers are numbered from 1 and the texts from 0, so worker 1 must print
            // kTripleTexts[0].
            EXPECT_EQ(row[2], kTripleTexts[std::stoi(thread) - 1]) << "worker " << thread;
            key += thread;
        } else if (event == "final") {
            const std::string last_locker = lockers.empty() ? "" : lockers.back();
            EXPECT_FALSE(last_locker.empty());
            // std::stoi throws on an empty string, so a final record with no locker fails the test
            // above and skips the comparison.
            if (!last_locker.empty()) {
                EXPECT_EQ(row[2], kTripleTexts[std::stoi(last_locker) - 1]);
            }
            key += "F" + last_locker;
        }
    }
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"main", "exit", "0"}));
    // The verdict's row: the key it says must be the one the rows tell.
    EXPECT_EQ(verdict_of(tsv), (std::vector<std::string>{"outcome", key, "yes"}));
    return key;
}

namespace {

constexpr rlim_t kStackLimit = 8U << 20U;

// Passes a result through unless it is negative, so it serves open and posix_openpt as well as
// calls that return a status, such as pipe2 and fcntl.
int checked(int fd, const char *what) {
    if (fd < 0) {
        throw std::runtime_error(what);
    }
    return fd;
}

int hung_up_tty() {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, which
    // hanging it up would otherwise disturb.
    const int master = checked(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
    char name[64];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        throw std::runtime_error("pty");
    }
    const int slave = checked(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), "open pty");
    // Closing the only master hangs up the slave: the descriptor returned is still open, but
    // writes to it fail with EIO.
    close(master);
    return slave;
}

// The child's stdout for the launch; for a pre-filled pipe, its read end too.
std::pair<int, int> open_stdout(const TestLaunch &t) {
    int fds[2] = {-1, -1};
    switch (t.out) {
    case Stdout::Pipe:
        if (t.prefill == 0) {
            return {kStdoutPipe, -1};
        }
        checked(pipe2(fds, O_CLOEXEC), "pipe2");
        // Shrinks the pipe so that a small prefill nearly fills it; the kernel rounds the size up
        // to at least a page.
        checked(fcntl(fds[0], F_SETPIPE_SZ, 4096), "F_SETPIPE_SZ");
        // This write blocks if the prefill exceeds the pipe's capacity, since run() starts the
        // reader only after open_stdout() has returned.
        if (write(fds[1], std::string(static_cast<std::size_t>(t.prefill), '#').data(),
                  static_cast<std::size_t>(t.prefill)) != t.prefill) {
            throw std::runtime_error("prefill");
        }
        return {fds[1], fds[0]};
    case Stdout::DevFull:
        return {checked(open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full"), -1};
    case Stdout::Closed:
        return {kStdoutClosed, -1};
    case Stdout::NoReader:
        checked(pipe2(fds, O_CLOEXEC), "pipe2");
        // With the read end gone, a write raises SIGPIPE, or fails with EPIPE where that signal is
        // ignored.
        close(fds[0]);
        return {fds[1], -1};
    case Stdout::HungUpTty:
        return {hung_up_tty(), -1};
    case Stdout::ReadOnlyTty:
        return {checked(posix_openpt(O_RDONLY | O_NOCTTY | O_CLOEXEC), "posix_openpt"), -1};
    }
    return {kStdoutPipe, -1};
}

// In the child: only async-signal-safe calls.
void limit(long address_space, int cpu) {
    if (address_space > 0) {
        const rlimit as{static_cast<rlim_t>(address_space), static_cast<rlim_t>(address_space)};
        setrlimit(RLIMIT_AS, &as);
        // Worker stacks take their size from this: fixed, so that the limits
        // fall where the tests expect, whatever the shell's setting.
        const rlimit stack{kStackLimit, kStackLimit};
        setrlimit(RLIMIT_STACK, &stack);
    }
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<std::size_t>(cpu), &set);
        sched_setaffinity(0, sizeof set, &set);
    }
}

// Reads a pre-filled pipe after a while, a few bytes at a time, until its end.
std::string drain(int fd, const TestLaunch &t) {
    // Until this sleep ends nobody reads, so the pipe stays as full as the prefill and the child
    // have made it.
    std::this_thread::sleep_for(std::chrono::milliseconds(t.drain_after_ms));
    std::string got;
    char buffer[4096];
    const auto size = t.drip > 0 ? static_cast<std::size_t>(t.drip) : sizeof buffer;
    // End of file comes only once every copy of the write end is closed, and run() waits for it
    // when it joins the reader.
    for (ssize_t n; (n = read(fd, buffer, size)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
        if (t.drip > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    close(fd);
    // Drops the filler: with a prefill of 4000 and 50 bytes from the child, the last 50 remain.
    // The min keeps substr from throwing when less than the prefill was read.
    return got.substr(std::min(got.size(), static_cast<std::size_t>(t.prefill)));
}

} // namespace

Outcome run(const TestLaunch &t) {
    Launch launch = t;
    int drain_fd = -1;
    std::tie(launch.stdout_fd, drain_fd) = open_stdout(t);
    if (t.address_space > 0 || t.cpu >= 0) {
        // Copies just the two numbers, so the hook that runs in the child holds no reference to
        // the TestLaunch.
        launch.in_child = [address_space = t.address_space, cpu = t.cpu] {
            limit(address_space, cpu);
        };
    }
    std::string drained;
    std::thread reader;
    if (drain_fd >= 0) {
        // Must start before the run: a child blocked on the full pipe could not finish if the
        // reading began only afterwards.
        reader = std::thread([&] { drained = drain(drain_fd, t); });
    }
    Outcome outcome = run(launch);
    if (reader.joinable()) {
        // The join comes before drained is read, as the reader thread writes it until it ends.
        reader.join();
        outcome.out = drained;
    }
    return outcome;
}

void run_each(std::size_t count, unsigned workers,
              const std::function<TestLaunch(std::size_t)> &make,
              const std::function<void(std::size_t, Outcome &&)> &done) {
    for_each_run(count, workers, [&](std::size_t i) -> std::function<void()> {
        // std::function needs a callable that can be copied, so the outcome sits behind a
        // shared_ptr and is moved out only when done is called.
        auto outcome = std::make_shared<Outcome>(run(make(i)));
        return [&done, i, outcome] { done(i, std::move(*outcome)); };
    });
}

std::vector<Outcome> run_all(const std::vector<TestLaunch> &launches) {
    // One slot for each launch, made beforehand, so outcomes[i] belongs to launches[i] in whatever
    // order the runs end.
    std::vector<Outcome> outcomes(launches.size());
    run_each(
        launches.size(), 0, [&](std::size_t i) { return launches[i]; },
        [&](std::size_t i, Outcome &&outcome) { outcomes[i] = std::move(outcome); });
    return outcomes;
}

// Returns the command's standard output only. The exit status is dropped, so a command that fails,
// or can't be started, shows up just as missing text.
std::string shell(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r"); // NOLINT(cert-env33-c): test-only tools
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    (void)pclose(pipe);
    return out;
}

Stripped::Stripped() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/triowatch-stripped-XXXXXX";
    dir = mkdtemp(name);
    program = dir + "/guardtrio";
    debug_root = dir + "/debug";
    std::filesystem::create_directories(debug_root);
    const std::string from = guardtrio_path();
    (void)shell("objcopy --only-keep-debug '" + from + "' '" + dir + "/debug.tmp'");
    (void)shell("objcopy --strip-all '" + from + "' '" + program + "'");
    // Read from the stripped copy: the build ID is in a note that stripping keeps, and it is what
    // ties the program to its debug file.
    id = shell("readelf -n '" + program + "' | sed -n 's/.*Build ID: //p'");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.pop_back();
    }
}

Stripped::~Stripped() { std::filesystem::remove_all(dir); }

std::string Stripped::debug_file() const {
    // The usual build-ID layout, with the first two digits as a directory: abcdef gives
    // .build-id/ab/cdef.debug. The ID needs at least two characters, or substr(2) throws.
    return debug_root + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
}

// Until this is called the debug data lies under a name no lookup by build ID would try. It is
// moved, not copied, so a second call finds no debug.tmp and throws.
void Stripped::install_debug() const {
    std::filesystem::create_directories(std::filesystem::path(debug_file()).parent_path());
    std::filesystem::rename(dir + "/debug.tmp", debug_file());
}

std::vector<TestLaunch> under_address_limits(const TestLaunch &base) {
    std::vector<TestLaunch> launches;
    // Gives 39 launches, one for each whole MiB from 2 to 40; the first limit is 2 << 20, or
    // 2097152 bytes.
    for (long mib = 2; mib <= 40; ++mib) {
        TestLaunch launch = base;
        launch.address_space = mib << 20;
        launches.push_back(launch);
    }
    return launches;
}

} // namespace trio
