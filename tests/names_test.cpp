// SPDX-License-Identifier: MIT
// The program's variables and locks named as its source names them, from
// their types in the debug information: an element by its index, a member
// by its name, in the rows, a livelock's sentence and a deadlock's; by the
// symbol and a byte offset where no type is known.
#include "testkit.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace trio {
namespace {

std::string copy(const std::string &name) { return std::string(NAMED_DIR) + "/guardtrio_" + name; }

struct Named {
    const char *program;
    std::vector<std::string> flags; // veut's three, in order
    std::vector<std::string> counters;
};

// What a row of the timeline names, when it is a variable of the copy's.
std::string named_by(const std::string &row) {
    std::istringstream fields(row);
    std::string thread;
    std::string event;
    std::string name;
    std::getline(fields, thread, '\t');
    std::getline(fields, event, '\t');
    std::getline(fields, name, ' ');
    return event == "read" || event == "store" || event == "exchange" ? name : "";
}

// The names a livelock's sentence says its spinners read.
std::vector<std::string> spun_on(const std::string &said) {
    std::vector<std::string> names;
    const std::string middle = " spins reading ";
    for (std::size_t at = said.find(middle); at != std::string::npos;
         at = said.find(middle, at + 1)) {
        const std::size_t begin = at + middle.size();
        const std::size_t end = said.find(", which ", begin);
        std::string list = said.substr(begin, end - begin);
        for (std::size_t cut; (cut = list.find(" and ")) != std::string::npos;) {
            list.replace(cut, 5, 1, ',');
        }
        std::istringstream parts(list);
        for (std::string part; std::getline(parts, part, ',');) {
            names.push_back(part.substr(part.find_first_not_of(' ')));
        }
    }
    return names;
}

class Variables : public testing::TestWithParam<Named> {};

// The polite lock's flags, an array, and the counters kept inside it, a
// struct: an exploration's livelocks name the flags, and a schedule where
// all three pass shows each flag and each counter by the same names.
TEST_P(Variables, AreNamedByTheirTypes) {
    const Named &n = GetParam();
    const std::string program = copy(n.program);
    const Outcome explored = run(watch_long({"--explore", "--preemptions", "1", "--tsv", program}));
    EXPECT_EQ(describe(explored), "exit 1") << explored.out << explored.err;
    const std::set<std::string> flags(n.flags.begin(), n.flags.end());
    // Without debug information the flags' plain reads are taken as plain,
    // so a run where all three pass is a data race on them, not a pass.
    std::string through;
    std::string through_status;
    int livelocks = 0;
    for (const auto &row : outcomes_of(explored)) {
        if (!row[0].starts_with("livelock: ")) {
            if (through.empty()) {
                through = row[4];
                through_status = row[2] == "yes" ? "exit 0" : "exit 1";
            }
            continue;
        }
        ++livelocks;
        const auto names = spun_on(row[0]);
        EXPECT_FALSE(names.empty()) << row[0];
        for (const std::string &name : names) {
            EXPECT_TRUE(flags.contains(name)) << name << " in " << row[0];
        }
    }
    EXPECT_GT(livelocks, 0) << explored.out;
    ASSERT_TRUE(through.starts_with("--schedule ")) << explored.out;
    const Outcome passed = run(watch({"--schedule", through.substr(11), "--tsv", program}));
    EXPECT_EQ(describe(passed), through_status) << passed.out << passed.err;
    std::set<std::string> all(flags);
    all.insert(n.counters.begin(), n.counters.end());
    std::set<std::string> seen;
    std::istringstream rows(without_verdict(passed.out));
    for (std::string row; std::getline(rows, row);) {
        if (const std::string name = named_by(row);
            name.starts_with("veut") || name.starts_with("compteurs")) {
            EXPECT_TRUE(all.contains(name)) << row << "\n" << passed.out;
            seen.insert(name);
        }
    }
    for (std::size_t w = 1; w <= 3; ++w) {
        EXPECT_NE(passed.out.find(std::to_string(w) + "\texchange\t" + n.flags[w - 1] + " 0 1\n"),
                  std::string::npos)
            << passed.out;
    }
    for (const std::string &counter : n.counters) {
        EXPECT_NE(passed.out.find("\tstore\t" + counter + " 3\n"), std::string::npos) << passed.out;
    }
    EXPECT_EQ(seen, all) << passed.out;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Variables,
    testing::Values(
        Named{
            "named", {"veut[0]", "veut[1]", "veut[2]"}, {"compteurs.entrees", "compteurs.sorties"}},
        // Built without debug information: the symbol and an offset.
        Named{"named_bare", {"veut", "veut+1", "veut+2"}, {"compteurs", "compteurs+4"}}),
    [](const auto &p) { return std::string(p.param.program); });

// Two mutexes as a struct's members, taken in opposite orders: each
// deadlock, and each lock row of its replay, names them as members.
TEST(Locks, AreNamedAsMembers) {
    const std::string program = copy("crossed_members");
    const Outcome explored = run(watch_long({"--explore", "--preemptions", "1", "--tsv", program}));
    EXPECT_EQ(describe(explored), "exit 1") << explored.out << explored.err;
    std::string replay;
    for (const auto &row : outcomes_of(explored)) {
        if (row[0].starts_with("deadlock: ")) {
            EXPECT_NE(row[0].find("the lock verrous.premier that worker "), std::string::npos)
                << row[0];
            EXPECT_NE(row[0].find("the lock verrous.second that worker "), std::string::npos)
                << row[0];
            replay = replay.empty() ? row[4] : replay;
        }
    }
    ASSERT_TRUE(replay.starts_with("--schedule ")) << explored.out;
    EXPECT_EQ(explored.out.find("verrous["), std::string::npos) << explored.out;
    const Outcome again = run(watch({"--schedule", replay.substr(11), "--tsv", program}));
    std::istringstream rows(without_verdict(again.out));
    int locks = 0;
    for (std::string row; std::getline(rows, row);) {
        if (row.find("\tlock\t") != std::string::npos) {
            ++locks;
            EXPECT_TRUE(row.ends_with("\tlock\tverrous.premier") ||
                        row.ends_with("\tlock\tverrous.second"))
                << row;
        }
    }
    EXPECT_GE(locks, 2) << again.out;
}

} // namespace
} // namespace trio
