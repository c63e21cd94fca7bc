/*
 * Builds each image in a staging block, line by line, and marks which channel-line slots were
 * delivered. At an image end, the slots left empty are filled from the previous image, then the
 * block is handed over and a fresh one is taken. Each block's deleter returns the block to a
 * shared spare list under its mutex. The assembler and every deleter both hold that list, so a
 * block released late still has somewhere to go.
 */
#include "RDSImageAssembler.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "RDSProtocol.h"

namespace ot {

namespace {

constexpr std::size_t kLine = RDSImageAssembler::kSize;
constexpr std::size_t kChannelSamples = kLine * kLine;
static_assert(RDSImageAssembler::kSize == kRDSLineSamples, "one packet is one image line");

}  // namespace

// Blocks whose holders have all let go, for the next images. Shared with the
// blocks' deleters, so it lives as long as the last block.
struct RDSImageAssembler::Recycler {
    std::mutex mutex;
    std::vector<int16_t*> spare;
    ~Recycler() {
        for (int16_t* block : spare) delete[] block;
    }
};

RDSImageAssembler::RDSImageAssembler(int channels)
    : channels_(std::max(channels, 0)),
      samples_(static_cast<std::size_t>(channels_) * kChannelSamples),
      recycler_(std::make_shared<Recycler>()),
      staging_(newBlock()) {
    // One flag per slot, indexed channel * 256 + line, the same index storeLine computes.
    delivered_.assign(static_cast<std::size_t>(channels_) * kLine, false);
}

RDSImageAssembler::~RDSImageAssembler() = default;
RDSImageAssembler::RDSImageAssembler(RDSImageAssembler&&) noexcept = default;
RDSImageAssembler& RDSImageAssembler::operator=(RDSImageAssembler&&) noexcept = default;

RDSImageAssembler::Block RDSImageAssembler::newBlock() {
    int16_t* block = nullptr;
    std::vector<int16_t*> surplus;  // freed here, on the assembler's thread
    {
        std::lock_guard<std::mutex> guard(recycler_->mutex);
        std::vector<int16_t*>& spare = recycler_->spare;
        if (!spare.empty()) {
            block = spare.back();
            spare.pop_back();
        }
        // Trimmed after one block is taken, so at most kSpareBlocks remain; the surplus is deleted
        // after the lock is released, so no deleter waits on the frees.
        while (spare.size() > kSpareBlocks) {
            surplus.push_back(spare.back());
            spare.pop_back();
        }
    }
    for (int16_t* extra : surplus) delete[] extra;
    // Not cleared: at the image end every line is either delivered or taken
    // from the image before.
    if (!block) block = new int16_t[2 * samples_];
    return Block(block, [recycler = recycler_](int16_t* done) {
        std::lock_guard<std::mutex> guard(recycler->mutex);
        recycler->spare.push_back(done);
    });
}

bool RDSImageAssembler::storeLine(const unsigned char* raw, std::size_t rawBytes) {
    if (channels_ == 0) return false;
    const bool stored = lineIndex_ < kSize;
    if (stored) {
        const std::size_t slot =
            static_cast<std::size_t>(channelIndex_) * kLine + static_cast<std::size_t>(lineIndex_);
        decodeRDSLine(raw, rawBytes, staging_.get() + slot * kLine,
                      staging_.get() + samples_ + slot * kLine);
        delivered_[slot] = true;
    }
    if (++channelIndex_ >= channels_) {
        channelIndex_ = 0;
        // Stops at kSize, so later packets are dropped until completeImage resets it, while the
        // channel keeps cycling.
        if (lineIndex_ < kSize) ++lineIndex_;
    }
    return stored;
}

RDSImageAssembler::Block RDSImageAssembler::completeImage() {
    for (std::size_t slot = 0; slot < delivered_.size(); ++slot) {
        if (delivered_[slot]) continue;
        for (std::size_t at : {slot * kLine, samples_ + slot * kLine}) {
            // Recycled blocks are not cleared, so an undelivered slot would otherwise keep the
            // stale contents of some older image.
            if (last_)
                std::memcpy(staging_.get() + at, last_.get() + at, kLine * sizeof(int16_t));
            else
                std::fill(staging_.get() + at, staging_.get() + at + kLine, int16_t(0));
        }
    }
    std::fill(delivered_.begin(), delivered_.end(), false);
    lineIndex_ = 0;
    // last_ keeps a reference to the handed-over block so the next image can fill its gaps from
    // it.
    last_ = std::move(staging_);
    staging_ = newBlock();
    return last_;
}

void RDSImageAssembler::restart() {
    channelIndex_ = 0;
    lineIndex_ = 0;
}

}  // namespace ot
