// SPDX-License-Identifier: MIT
#include "blocks.h"

#include "events.h"
#include "language.h"
#include "words.h"

namespace trio {

namespace {

// A block of no more than this holds one scalar at most, named as a whole.
constexpr long long kScalar = 8;

} // namespace

std::string block_name(const Block &block, long long offset) {
    const std::string maker = worker_name(block.maker, Named::in_sentence);
    // The maker fills %1$s in both sentences, so the block's number comes second in the list
    // although the English prints it first; a translation may order them its own way.
    std::string name = block.maker_blocks > 1 ? filled(_("block %2$s of those %1$s allocated"),
                                                       {maker, std::to_string(block.of_maker)})
                                              : filled(_("the block %1$s allocated"), {maker});
    // A 4-byte block touched at offset 0 gets no suffix, but at offset 2 it gets ", byte 2"; a
    // 12-byte block gets ", byte 0" even at its start, since 12 is past kScalar.
    if (offset != 0 || block.size > kScalar) {
        name += filled(_(", byte %1$s"), {std::to_string(offset)});
    }
    return name;
}

std::string unwatched_sentence(int why) {
    switch (why) {
    case events::kArenaFull:
        // The shift by 20 turns bytes into MiB: kArenaBytes is 2^24, so the sentence says 16.
        return filled(_("triowatch watches the first %1$s MiB the program allocates: later blocks "
                        "are not in the timeline."),
                      {std::to_string(events::kArenaBytes >> 20U)});
    case events::kBlocksFull:
        return filled(_("triowatch watches the first %1$s blocks the program allocates: later "
                        "blocks are not in the timeline."),
                      {std::to_string(events::kMaxBlocks)});
    case events::kPlacesFull:
        // This limit counts bytes touched, over all blocks together, so even a single large block
        // can reach it.
        return filled(_("triowatch numbers the first %1$s bytes of blocks the program touches: "
                        "the stores and reads of a byte touched after them are not in the "
                        "timeline."),
                      {std::to_string(events::kMaxBlockPlaces)});
    case events::kHeapRefused:
        return _("The blocks the program allocates are not in the timeline: triowatch does not "
                 "watch its heap in this run.");
    // Zero and codes unknown here both give the empty string.
    default:
        return "";
    }
}

} // namespace trio
