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

RDSImageAssembler::RDSImageAssembler(int channels) : channels_(std::max(channels, 0)) {
    const std::size_t samples = static_cast<std::size_t>(channels_) * kChannelSamples;
    stagingReal_.assign(samples, 0);
    stagingImag_.assign(samples, 0);
    delivered_.assign(static_cast<std::size_t>(channels_) * kLine, false);
}

bool RDSImageAssembler::storeLine(const unsigned char* raw, std::size_t rawBytes) {
    if (channels_ == 0) return false;
    const bool stored = lineIndex_ < kSize;
    if (stored) {
        const std::size_t slot =
            static_cast<std::size_t>(channelIndex_) * kLine + static_cast<std::size_t>(lineIndex_);
        decodeRDSLine(raw, rawBytes, &stagingReal_[slot * kLine], &stagingImag_[slot * kLine]);
        delivered_[slot] = true;
    }
    if (++channelIndex_ >= channels_) {
        channelIndex_ = 0;
        if (lineIndex_ < kSize) ++lineIndex_;
    }
    return stored;
}

void RDSImageAssembler::completeImage(const std::vector<int16_t>& publishedReal,
                                      const std::vector<int16_t>& publishedImag) {
    for (std::size_t slot = 0; slot < delivered_.size(); ++slot) {
        if (delivered_[slot]) continue;
        const std::size_t at = slot * kLine;
        int16_t* real = &stagingReal_[at];
        int16_t* imag = &stagingImag_[at];
        if (at + kLine <= publishedReal.size())
            std::memcpy(real, &publishedReal[at], kLine * sizeof(int16_t));
        else
            std::fill(real, real + kLine, int16_t(0));
        if (at + kLine <= publishedImag.size())
            std::memcpy(imag, &publishedImag[at], kLine * sizeof(int16_t));
        else
            std::fill(imag, imag + kLine, int16_t(0));
    }
    std::fill(delivered_.begin(), delivered_.end(), false);
    lineIndex_ = 0;
}

void RDSImageAssembler::exchange(std::vector<int16_t>& publishedReal,
                                 std::vector<int16_t>& publishedImag) {
    // After the swap the staging buffers must still have room for every line.
    publishedReal.resize(stagingReal_.size());
    publishedImag.resize(stagingImag_.size());
    publishedReal.swap(stagingReal_);
    publishedImag.swap(stagingImag_);
}

void RDSImageAssembler::restart() {
    channelIndex_ = 0;
    lineIndex_ = 0;
}

}  // namespace ot
