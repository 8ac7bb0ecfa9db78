// SPDX-License-Identifier: MIT
// Blocks from the heap as shared locations: each access of the program's
// code to a block it allocated is a line of the tracer's, named after the
// block, in every way of watching; and the program's output is its own.
#include "events.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace trio {
namespace {

namespace ev = events;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps the heap: the blocks are not watched, and
// the run says so.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string program(const std::string &kind) { return std::string(HEAP_DIR) + "/heap_" + kind; }

std::vector<ev::Line> lines_of(const std::string &trace) {
    std::vector<ev::Line> lines;
    std::istringstream in(trace);
    for (std::string text; std::getline(in, text);) {
        ev::Line line;
        if (ev::parse(text.data(), text.size(), line) && !line.pending) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A run's blocks and the accesses to them, as the lines say them.
struct Heap {
    std::vector<ev::Line> blocks;    // each allocation's line
    std::map<int, long long> places; // variable number: block << shift | byte
    std::vector<ev::Line> accesses;  // to a place of a block
    std::vector<ev::Line> unwatched; // what the tracer could not watch
    // The accesses to byte of block, in their order.
    std::vector<ev::Line> at(long long block, long long byte) const {
        std::vector<ev::Line> found;
        for (const ev::Line &a : accesses) {
            if (places.at(a.arg) == ev::in_block_value(block, byte)) {
                found.push_back(a);
            }
        }
        return found;
    }
};

Heap heap_of(const std::string &trace) {
    Heap heap;
    for (const ev::Line &line : lines_of(trace)) {
        if (line.kind == ev::kBlock) {
            heap.blocks.push_back(line);
        } else if (line.kind == ev::kInBlock) {
            EXPECT_FALSE(heap.places.contains(line.arg)) << "place " << line.arg << " said twice";
            heap.places[line.arg] = line.value;
        } else if ((line.kind == ev::kSet || line.kind == ev::kLoad) &&
                   heap.places.contains(line.arg)) {
            heap.accesses.push_back(line);
        } else if (line.kind == ev::kHeapUnwatched) {
            heap.unwatched.push_back(line);
        }
    }
    return heap;
}

// The ways of watching: the one that works here, pages asked for, and a
// machine whose watchpoints never fire.
struct Way {
    const char *name;
    std::vector<std::pair<std::string, std::string>> env;
};

const Way kWays[] = {{"Default", {{"TRIO_WATCH", ""}}},
                     {"Pages", {{"TRIO_WATCH", "pages"}}},
                     {"Silent", {{"TRIO_WATCHPOINTS", "silent"}}}};

// The run traced, checked to print what the program prints alone.
Outcome traced(const std::string &kind, const Way &way) {
    const Outcome plain = run(make_launch(program(kind)));
    Outcome o = run(make_launch(program(kind), way.env));
    EXPECT_EQ(describe(o), "exit 0") << o.err;
    EXPECT_EQ(o.out, plain.out);
    return o;
}

class Ways : public testing::TestWithParam<Way> {};

// Two workers count in a block of main's under a lock: each increment is
// a read then a store of the block, and the stores count up one by one.
TEST_P(Ways, ACounterInABlockIsWatched) {
    const Outcome o = traced("counter", GetParam());
    EXPECT_EQ(o.out, "counter 4\n");
    const Heap heap = heap_of(o.trace);
    if (kSanitized) {
        EXPECT_TRUE(heap.blocks.empty()) << o.trace;
        ASSERT_EQ(heap.unwatched.size(), 1U) << o.trace;
        EXPECT_EQ(heap.unwatched[0].arg, ev::kHeapRefused);
        return;
    }
    EXPECT_TRUE(heap.unwatched.empty()) << o.trace;
    ASSERT_EQ(heap.blocks.size(), 1U) << o.trace;
    EXPECT_EQ(heap.blocks[0].who, 0);
    EXPECT_EQ(heap.blocks[0].arg, 1);
    EXPECT_EQ(heap.blocks[0].value, ev::block_value(sizeof(int), 0));
    const std::vector<ev::Line> counter = heap.at(1, 0);
    ASSERT_FALSE(counter.empty()) << o.trace;
    long long stored = -1;
    int by_worker[3] = {};
    for (std::size_t i = 0; i < counter.size(); ++i) {
        const ev::Line &a = counter[i];
        if (a.kind == ev::kSet) {
            EXPECT_EQ(a.value, stored + 1) << "store " << i << "\n" << o.trace;
            stored = a.value;
            ++by_worker[std::clamp(a.who, 0, 2)];
        } else if (a.who > 0) {
            // A worker reads what was last stored, and stores one more.
            EXPECT_EQ(a.value, stored) << o.trace;
            ASSERT_LT(i + 1, counter.size());
            EXPECT_EQ(counter[i + 1].kind, ev::kSet);
            EXPECT_EQ(counter[i + 1].who, a.who);
        }
    }
    EXPECT_EQ(stored, 4);
    EXPECT_EQ(by_worker[1], 2);
    EXPECT_EQ(by_worker[2], 2);
    EXPECT_EQ(counter.back().kind, ev::kLoad);
    EXPECT_EQ(counter.back().who, 0);
    EXPECT_EQ(counter.back().value, 4);
}

// new int[4]: the third int is stored by one worker and read by the next,
// the same place of the same block.
TEST_P(Ways, AnArrayMadeByNewIsWatched) {
    const Outcome o = traced("array", GetParam());
    EXPECT_EQ(o.out, "third 7\n");
    const Heap heap = heap_of(o.trace);
    if (kSanitized) {
        EXPECT_TRUE(heap.blocks.empty()) << o.trace;
        return;
    }
    ASSERT_EQ(heap.blocks.size(), 1U) << o.trace;
    EXPECT_EQ(heap.blocks[0].value, ev::block_value(4 * sizeof(int), 0));
    const std::vector<ev::Line> third = heap.at(1, 2 * sizeof(int));
    std::vector<std::string> said;
    said.reserve(third.size());
    for (const ev::Line &a : third) {
        // Appended: GCC 12 at -O3 takes a string + a literal for an
        // overlapping copy.
        said.push_back(std::string(1, a.kind)
                           .append(std::to_string(a.who))
                           .append("=")
                           .append(std::to_string(a.value)));
    }
    const std::vector<std::string> expected = {"t1=7", "l2=7"};
    EXPECT_EQ(said, expected) << o.trace;
}

INSTANTIATE_TEST_SUITE_P(Watched, Ways, testing::ValuesIn(kWays),
                         [](const auto &p) { return std::string(p.param.name); });

// calloc's zeros in a block given back dirty, realloc's copy of what it
// held, and a block given back and served again: each allocation is a
// block of its own, its bytes named afresh, wherever its memory was.
TEST(Heap, CopiesAndReuseReadBackRight) {
    const Outcome o = traced("copies", kWays[0]);
    EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1), "zeros 0 kept 136 last 5\n");
    const Heap heap = heap_of(o.trace);
    if (kSanitized) {
        return; // a sanitizer's allocator keeps a block given back aside a while
    }
    EXPECT_EQ(o.out, "zeros 0 kept 136 last 5\nround 0 same 0\nround 1 same 1\nround 2 same 1\n");
    std::vector<long long> sizes;
    for (const ev::Line &b : heap.blocks) {
        EXPECT_EQ(b.arg, static_cast<int>(sizes.size()) + 1) << o.trace;
        sizes.push_back(b.value / ev::kMaxThreads);
    }
    const std::vector<long long> expected = {64, 64, 4000, 4, 4, 4};
    EXPECT_EQ(sizes, expected) << o.trace;
    // The realloc'd block's first ints, read from the copy, hold 1 to 16.
    for (int i = 0; i < 16; ++i) {
        const std::vector<ev::Line> kept = heap.at(3, 4LL * i);
        ASSERT_EQ(kept.size(), 1U) << i << "\n" << o.trace;
        EXPECT_EQ(kept[0].kind, ev::kLoad);
        EXPECT_EQ(kept[0].value, i + 1);
    }
    for (int round = 0; round < 3; ++round) {
        const std::vector<ev::Line> again = heap.at(4 + round, 0);
        ASSERT_FALSE(again.empty()) << round << "\n" << o.trace;
        EXPECT_EQ(again[0].kind, ev::kSet);
        EXPECT_EQ(again[0].value, round);
    }
}

// Past the arena the blocks come from the ordinary heap: said once, and
// the program runs as it does alone.
TEST(Heap, PastTheArenaIsSaidOnce) {
    const Outcome o = traced("beyond", kWays[0]);
    EXPECT_EQ(o.out, "sum 210\n");
    const Heap heap = heap_of(o.trace);
    ASSERT_EQ(heap.unwatched.size(), 1U) << o.trace;
    EXPECT_EQ(heap.unwatched[0].arg, kSanitized ? ev::kHeapRefused : ev::kArenaFull);
    if (!kSanitized) {
        EXPECT_EQ(heap.blocks.size(), ev::kArenaBytes >> 20U) << o.trace;
    }
}

// A file's name in a block reaches the kernel whole, in every way of
// watching: its calls are made through the block's readable view.
TEST(Heap, AFilesNameInABlockOpens) {
    for (const Way &way : kWays) {
        const Outcome o = traced("paths", way);
        EXPECT_EQ(o.out, "fopen ok, open ok, access ok\n") << way.name << "\n" << o.trace;
    }
}

// Past the bytes the tracer numbers, the later bytes' accesses are not
// said, and that is said once, the program running as it does alone.
TEST(Heap, PastTheBytesNumberedIsSaidOnce) {
    const Outcome o = traced("many_bytes", kWays[0]);
    EXPECT_EQ(o.out, "sum 3000\n");
    const Heap heap = heap_of(o.trace);
    ASSERT_EQ(heap.unwatched.size(), 1U) << o.trace;
    EXPECT_EQ(heap.unwatched[0].arg, kSanitized ? ev::kHeapRefused : ev::kPlacesFull);
}

// In triowatch's words: the block by who allocated it, a byte of it where
// the block holds more than one scalar; and the arena's bound said.
TEST(Heap, TriowatchNamesTheBlocks) {
    if (kSanitized) {
        GTEST_SKIP() << "a sanitizer's allocator keeps the heap";
    }
    const Outcome counter = run(watch({"--model", "guardtrio", "--tsv", program("counter")}));
    for (const char *row : {"main\tstore\tthe block main allocated 0\n",
                            "main\tread\tthe block main allocated 4\n"}) {
        EXPECT_NE(counter.out.find(row), std::string::npos) << row << counter.out;
    }
    const Outcome array = run(watch({"--model", "guardtrio", "--tsv", program("array")}));
    EXPECT_NE(array.out.find("1\tstore\tthe block main allocated, byte 8 7\n"), std::string::npos)
        << array.out;
    EXPECT_NE(array.out.find("2\tread\tthe block main allocated, byte 8 7\n"), std::string::npos)
        << array.out;
    const Outcome beyond = run(watch({"--model", "guardtrio", program("beyond")}));
    const std::string said = unwrapped(beyond.out);
    const std::string bound = "triowatch watches the first 16 MiB the program allocates: later "
                              "blocks are not in the timeline.";
    EXPECT_NE(said.find(bound), std::string::npos) << beyond.out;
    EXPECT_EQ(said.find(bound), said.rfind(bound)) << beyond.out;
}

} // namespace
} // namespace trio
