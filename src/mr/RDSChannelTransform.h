#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace ot {

// The numerical work of one receiver channel of the reconstruction, on a
// workspace of its own: sorting the raw lines into k-space, the 2-D transform
// and the channel's contribution to the magnitude image. Plain data, no locks:
// each worker thread keeps one. All workspaces have one memory layout, so they
// share one FFTW plan.
class RDSChannelTransform {
public:
    static constexpr int kSize = 256;  // rows (lines) and columns (samples)

    RDSChannelTransform();
    ~RDSChannelTransform();
    RDSChannelTransform(const RDSChannelTransform&) = delete;
    RDSChannelTransform& operator=(const RDSChannelTransform&) = delete;

    // Makes the transform's plans for the workspace layout (about 0.2 s the
    // first time in a process, nothing afterwards), so that no image waits for them.
    static void prepare();

    // Loads one channel's k-space: with `outIn`, acquired line 2i goes to row i
    // and line 2i+1 to row 255-i (the lines come alternately from the two edges
    // toward the centre); without, the workspace is all 0 (an unknown line
    // order leaves the raw data unused). `real` and `imag` hold 256 x 256 int16
    // samples, line after line, in host order (any alignment).
    void load(const unsigned char* real, const unsigned char* imag, bool outIn);
    // Unnormalised forward 2-D DFT of the workspace, in place, in eight steps
    // (rows, then columns, 64 at a time) with `between` called between two.
    void transform(const std::function<void()>& between = {});
    // Adds the channel's pixels to `sum` (256 x 256): |z| / 8 truncated, at
    // most 32767, with the two halves of every row exchanged. Each term is at
    // most 32767, so the sums of up to 65536 channels fit.
    void addMagnitudes(int32_t* sum) const;

    const double* real() const { return re_; }  // row * 256 + column
    const double* imag() const { return im_; }

private:
    double* block_;  // FFTW-aligned: the real part, then the imaginary part
    double* re_;
    double* im_;
};

}  // namespace ot
