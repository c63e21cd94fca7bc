#include "RDSImageAssembler.h"

#include <algorithm>
#include <cstring>

#include "RDSProtocol.h"

namespace ot {

namespace {

constexpr std::size_t kLine = RDSImageAssembler::kSize;
constexpr std::size_t kChannelSamples = kLine * kLine;
static_assert(RDSImageAssembler::kSize == kRDSLineSamples, "one packet is one image line");

}  // namespace

RDSImageAssembler::RDSImageAssembler(int channels)
    : channels_(std::max(channels, 0)),
      samples_(static_cast<std::size_t>(channels_) * kChannelSamples),
      staging_(newBlock()) {
    delivered_.assign(static_cast<std::size_t>(channels_) * kLine, false);
}

RDSImageAssembler::Block RDSImageAssembler::newBlock() const {
    // Not cleared: at the image end every line is either delivered or taken
    // from the image before.
    return Block(new int16_t[2 * samples_]);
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
        if (lineIndex_ < kSize) ++lineIndex_;
    }
    return stored;
}

RDSImageAssembler::Block RDSImageAssembler::completeImage() {
    for (std::size_t slot = 0; slot < delivered_.size(); ++slot) {
        if (delivered_[slot]) continue;
        for (std::size_t at : {slot * kLine, samples_ + slot * kLine}) {
            if (last_)
                std::memcpy(staging_.get() + at, last_.get() + at, kLine * sizeof(int16_t));
            else
                std::fill(staging_.get() + at, staging_.get() + at + kLine, int16_t(0));
        }
    }
    std::fill(delivered_.begin(), delivered_.end(), false);
    lineIndex_ = 0;
    last_ = std::move(staging_);
    staging_ = newBlock();
    return last_;
}

void RDSImageAssembler::restart() {
    channelIndex_ = 0;
    lineIndex_ = 0;
}

}  // namespace ot
