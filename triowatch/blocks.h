// SPDX-License-Identifier: MIT
// The program's heap blocks in a learner's words: "the block worker 2
// allocated", a byte of it, and why the blocks of a run may be missing from
// its timeline.
#pragma once

#include <string>

namespace trio {

// A block, as its allocation's line said it.
struct Block {
    int maker = 0;        // who allocated it
    int of_maker = 1;     // its place among its maker's blocks, 1 on
    int maker_blocks = 1; // how many its maker allocated in the run
    long long size = 0;
};

// "the block worker 2 allocated", with ", byte 8" where the access is not
// to the block as a whole: past its start, or in a block larger than one
// scalar. A maker's blocks, when it allocated several, are numbered in the
// order it allocated them.
std::string block_name(const Block &block, long long offset);

// Why what the program allocated, or some of it, is not in the timeline,
// from the tracer's line (events::kHeapUnwatched's arg); "" for none.
std::string unwatched_sentence(int why);

} // namespace trio
