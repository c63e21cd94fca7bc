#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
class RDSImageAssembler {
public:
    static constexpr int kSize = 256;  // lines per image, samples per line

    // One complete image: the real parts of every channel, then the imaginary
    // parts, each channel * 65536 + line * 256 + sample. Handed over at an image
    // end and never written again, so events may share it without a copy.
    // When the last holder lets go, on whatever thread, the block goes back to
    // the assembler for a later image instead of being freed there: freeing
    // megabytes (munmap) would cost the main loop milliseconds.
    using Block = std::shared_ptr<int16_t[]>;
    // Blocks kept for later images beyond those in use; more are freed.
    static constexpr std::size_t kSpareBlocks = 2;

    // Allocates the image being assembled (2 x channels x 128 KiB). With fewer
    // than one channel there is nowhere to put a line: every line is dropped.
    explicit RDSImageAssembler(int channels);
    ~RDSImageAssembler();
    RDSImageAssembler(RDSImageAssembler&&) noexcept;
    RDSImageAssembler& operator=(RDSImageAssembler&&) noexcept;

    // Stores the raw part of a line packet in the next slot and advances to
    // the slot after it. A raw part shorter than one line (1024 bytes) leaves
    // the samples it does not cover 0; bytes beyond the line are ignored.
    // Returns false when the packet was dropped: the image already has all its
    // lines (the channel still advances, so the interleave keeps its phase).
    bool storeLine(const unsigned char* raw, std::size_t rawBytes);

    // Completes the image being assembled and hands it over: the lines it did
    // not deliver are those of the image completed before (0 before the first),
    // so they keep their values from earlier images. The next image starts in
    // a fresh block, at line 0 of the current channel.
    Block completeImage();

    // A new connection starts a new image at channel 0, line 0. Lines already
    // stored for the image being assembled stay.
    void restart();

    int channels() const { return channels_; }
    int channelIndex() const { return channelIndex_; }
    int lineIndex() const { return lineIndex_; }  // kSize once the image is full
    // Samples of each part (real, imaginary): channels * 65536.
    std::size_t samples() const { return samples_; }
    // The image being assembled; only the lines stored since the last image
    // end hold data.
    const int16_t* stagingReal() const { return staging_.get(); }
    const int16_t* stagingImag() const { return staging_.get() + samples_; }

private:
    struct Recycler;
    Block newBlock();

    int channels_;
    int channelIndex_ = 0;
    int lineIndex_ = 0;
    std::size_t samples_;
    std::shared_ptr<Recycler> recycler_;
    Block staging_;
    Block last_;                   // the image completed last, or none
    std::vector<bool> delivered_;  // per channel and line, in the image being assembled
};

}  // namespace ot
