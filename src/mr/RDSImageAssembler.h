#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ot {

// Assembles the line packets of a raw data server into one 256 x 256 image of
// complex int16 samples per receiver channel. Line packets fill the channels in
// turn (channel 0 line 0, channel 1 line 0, ..., channel 0 line 1, ...), so the
// server must send the lines of all channels for one line position one after
// the other. An image end starts the next image at line 0 but leaves the
// channel where it was: an image with a line count that is no multiple of the
// channel count shifts the next one.
//
// Plain data, no locks: the owner (the module's device thread) alone calls it.
// Buffer layout: channel * 65536 + line * 256 + sample.
class RDSImageAssembler {
public:
    static constexpr int kSize = 256;  // lines per image, samples per line

    // Allocates the staging buffers (2 x channels x 128 KiB). With fewer than
    // one channel there is nowhere to put a line: every line is dropped.
    explicit RDSImageAssembler(int channels);

    // Stores the raw part of a line packet in the next slot and advances to
    // the slot after it. A raw part shorter than one line (1024 bytes) leaves
    // the samples it does not cover 0; bytes beyond the line are ignored.
    // Returns false when the packet was dropped: the image already has all its
    // lines (the channel still advances, so the interleave keeps its phase).
    bool storeLine(const unsigned char* raw, std::size_t rawBytes);

    // Completes the image being assembled: the lines it did not deliver are
    // taken from `publishedReal`/`publishedImag` (the image published before,
    // same layout), so they keep their values from earlier images; lines the
    // published buffers do not hold become 0.
    // The next line goes to line 0 of the current channel.
    void completeImage(const std::vector<int16_t>& publishedReal,
                       const std::vector<int16_t>& publishedImag);
    // Exchanges the completed image with the published buffers in constant
    // time (published buffers of another size are first resized to the
    // staging size); the caller holds whatever lock guards them. Afterwards
    // the staging buffers hold the old image, which the next one overwrites.
    void exchange(std::vector<int16_t>& publishedReal, std::vector<int16_t>& publishedImag);

    // A new connection starts a new image at channel 0, line 0. Lines already
    // stored for the image being assembled stay.
    void restart();

    int channels() const { return channels_; }
    int channelIndex() const { return channelIndex_; }
    int lineIndex() const { return lineIndex_; }  // kSize once the image is full
    std::size_t samples() const { return stagingReal_.size(); }
    const std::vector<int16_t>& stagingReal() const { return stagingReal_; }
    const std::vector<int16_t>& stagingImag() const { return stagingImag_; }

private:
    int channels_;
    int channelIndex_ = 0;
    int lineIndex_ = 0;
    std::vector<int16_t> stagingReal_;
    std::vector<int16_t> stagingImag_;
    std::vector<bool> delivered_;  // per channel and line, in the image being assembled
};

}  // namespace ot
