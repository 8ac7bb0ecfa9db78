// SPDX-License-Identifier: MIT
// The source line of an instruction, from the program's debug information
// or its detached debug file, checked against the marks in the fixture's
// own source; and the rows that say it, exactly, with a line and without.
#include "html.h"
#include "lines.h"
#include "picture.h"
#include "report.h"
#include "symbols.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace trio {
namespace {

struct Symbol {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

// A function's place and size, as the fixture's table of symbols gives them.
Symbol symbol_of(const std::string &program, const std::string &name) {
    std::istringstream table(shell("nm -S '" + program + "'"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string address;
        std::string size;
        std::string type;
        std::string called;
        if (fields >> address >> size >> type >> called && called == name) {
            return {std::stoull(address, nullptr, 16), std::stoull(size, nullptr, 16)};
        }
    }
    ADD_FAILURE() << name << " is not in " << program;
    return {};
}

// "lines_fixture.cpp:8": the file and the line its comment marks as name's.
std::string marked(const std::string &file, const std::string &name) {
    std::ifstream source(std::string(LINES_SOURCE_DIR) + "/" + file);
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        if (line.ends_with("// line of " + name)) {
            return file + ":" + std::to_string(number);
        }
    }
    ADD_FAILURE() << "no line of " << name << " in " << file;
    return "";
}

struct Function {
    const char *name;
    const char *file;
};

const Function kFunctions[] = {
    {"store_here", "lines_fixture.cpp"},
    {"read_here", "lines_fixture.cpp"},
    {"store_elsewhere", "lines_elsewhere.cpp"},
};

// Each of the program's functions is at its marked line, from its first
// byte to its last, wherever the debug information is found.
void expect_marked_lines(const std::string &program, const std::string &debug_root) {
    Lines lines(program, debug_root);
    for (const Function &f : kFunctions) {
        const Symbol s = symbol_of(LINES_FIXTURE, f.name);
        EXPECT_EQ(lines.place(s.address), marked(f.file, f.name)) << f.name << " in " << program;
        EXPECT_EQ(lines.place(s.address + s.size - 1), marked(f.file, f.name))
            << f.name << "'s last byte in " << program;
    }
}

void expect_no_lines(const std::string &program, const std::string &debug_root) {
    Lines lines(program, debug_root);
    for (const Function &f : kFunctions) {
        EXPECT_EQ(lines.place(symbol_of(LINES_FIXTURE, f.name).address), "")
            << f.name << " in " << program;
    }
}

TEST(Lines, AreTheMarkedOnesOfEachFile) {
    expect_marked_lines(LINES_FIXTURE, "/nonexistent");
    Lines lines(LINES_FIXTURE, "/nonexistent");
    EXPECT_EQ(lines.place(0), "");
    EXPECT_EQ(lines.place(1), "") << "no code is at address 1";
}

// Without debug information, or a program that cannot be read, nothing is
// said, and nothing waits: a FIFO is not opened for reading.
TEST(Lines, AreNoneWithoutDebugInformation) {
    expect_no_lines(LINES_BARE, "/nonexistent");
    char name[] = "/tmp/triowatch-lines-XXXXXX";
    const std::string dir = mkdtemp(name);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    expect_no_lines(dir + "/fifo", "/nonexistent");
    expect_no_lines(dir + "/absent", "/nonexistent");
    std::filesystem::remove_all(dir);
}

// Stripped as a package strips it: the lines come back with the debug file
// by build ID under the debug root, or by the .gnu_debuglink's name beside
// the program; not from the debug file of another build at the ID's place.
TEST(Lines, ComeFromTheDebugFileApart) {
    char name[] = "/tmp/triowatch-lines-XXXXXX";
    const std::string dir = mkdtemp(name);
    const std::string root = dir + "/debug";
    const std::string stripped = dir + "/stripped";
    const std::string apart = dir + "/lines_fixture.debug";
    (void)shell("objcopy --only-keep-debug '" + std::string(LINES_FIXTURE) + "' '" + apart + "'");
    (void)shell("objcopy --strip-all '" + std::string(LINES_FIXTURE) + "' '" + stripped + "'");
    std::string id = shell("readelf -n '" + stripped + "' | sed -n 's/.*Build ID: //p'");
    id.resize(std::min(id.size(), id.find_first_of(" \n")));
    ASSERT_GE(id.size(), 4U);
    const std::string by_id =
        root + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    std::filesystem::create_directories(std::filesystem::path(by_id).parent_path());
    expect_no_lines(stripped, root);

    (void)shell("objcopy --only-keep-debug '" + guardtrio_path() + "' '" + by_id + "'");
    expect_no_lines(stripped, root);

    std::filesystem::copy_file(apart, by_id, std::filesystem::copy_options::overwrite_existing);
    expect_marked_lines(stripped, root);
    std::filesystem::remove(by_id);

    const std::string linked = dir + "/linked";
    (void)shell("cd '" + dir +
                "' && objcopy --add-gnu-debuglink=lines_fixture.debug stripped linked");
    expect_marked_lines(linked, root);
    std::filesystem::remove_all(dir);
}

// A run of the fixture's shape: worker 1 stores the counter, worker 2 reads
// it and stores into the record, main reads the record's fields at two
// lines; pc as the tracer gives it, each at one of the fixture's functions.
Run fixture_run(bool with_pc) {
    const auto at = [with_pc](const char *function) {
        return with_pc ? symbol_of(LINES_FIXTURE, function).address + 1 : 0;
    };
    Run made;
    made.outcome.exited = true;
    made.outcome.status = 0;
    made.events = {
        {events::kVariable, 0, 1, 0x4010},
        {events::kCreate, 0, 1},
        {events::kCreate, 0, 2},
        {events::kCreate, 0, 3},
        {events::kSet, 1, 1, 5, false, at("store_here")},
        {events::kLoad, 2, 1, 5, false, at("read_here")},
        {events::kStore, 2, 1, 7, false, at("store_elsewhere")},
        {events::kLoad, 3, 1, 5, false, at("store_elsewhere")},
        {events::kJoin, 0, 1},
        {events::kJoin, 0, 2},
        {events::kRead, 0, 1, 7, false, at("read_here")},
        {events::kRead, 0, 2, 0, false, at("store_elsewhere")},
        {events::kRead, 0, 3, 0, false, at("read_here")},
        {events::kExit, 0, 0},
    };
    return made;
}

TEST(Rows, SayTheirLineUnderThem) {
    name_globals({{0x4010, 4, "compteur", nullptr}});
    load_lines(LINES_FIXTURE, "/nonexistent");
    const std::string here = marked("lines_fixture.cpp", "read_here");
    const std::string stored = marked("lines_fixture.cpp", "store_here");
    const std::string elsewhere = marked("lines_elsewhere.cpp", "store_elsewhere");
    const std::vector<Step> steps = timeline(fixture_run(true));
    // Each place under its row's words, and the last column's short of
    // them, so that it ends by the 80th column.
    const auto under = [](std::size_t column, const std::string &place) {
        return std::string(column, ' ') + "(" + place + ")\n";
    };
    EXPECT_EQ(timeline_text(steps),
              std::string("      main              worker 1          worker 2          worker 3\n"
                          "   1  create 1\n"
                          "   2  create 2\n"
                          "   3  create 3\n"
                          "   4                    store compteur 5\n") +
                  under(24, stored) +
                  "   5                                      read compteur 5\n" + under(42, here) +
                  "   6                                      store v1 7\n" + under(42, elsewhere) +
                  "   7                                                        read compteur 5\n" +
                  under(78 - elsewhere.size(), elsewhere) + "   8  join 1\n   9  join 2\n" +
                  "  10  read 7 0 0\n" + under(6, here + ", " + elsewhere) + "  11  exit 0\n");
    const std::string svg = timeline_svg(steps, "lines");
    EXPECT_NE(svg.find(">store compteur 5<title>(" + stored + ")</title></text>"),
              std::string::npos)
        << svg;
    const std::string html = run_html({}, fixture_run(true), {}, svg);
    EXPECT_NE(html.find("<th>source line</th>"), std::string::npos) << html;
    EXPECT_NE(html.find("<td class=\"mono\">store v1 7</td><td class=\"mono\">" + elsewhere +
                        "</td></tr>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("\"what\":\"store v1 7 (" + elsewhere + ")\""), std::string::npos) << html;
}

// Without debug information the rows are as they were before lines were
// known: the same text, picture and page as a trace without instructions.
TEST(Rows, AreUnchangedWithoutALine) {
    name_globals({{0x4010, 4, "compteur", nullptr}});
    load_lines(LINES_BARE, "/nonexistent");
    const std::vector<Step> steps = timeline(fixture_run(true));
    const std::vector<Step> bare = timeline(fixture_run(false));
    EXPECT_EQ(timeline_text(steps), timeline_text(bare));
    EXPECT_EQ(timeline_svg(steps, "lines"), timeline_svg(bare, "lines"));
    EXPECT_EQ(run_html({}, fixture_run(true), {}, ""), run_html({}, fixture_run(false), {}, ""));
    EXPECT_EQ(run_html({}, fixture_run(true), {}, "").find("source line"), std::string::npos);
    load_lines(LINES_FIXTURE, "/nonexistent");
    EXPECT_EQ(timeline_text(bare), timeline_text(timeline(fixture_run(false))))
        << "pc 0 has no line";
}

} // namespace
} // namespace trio
