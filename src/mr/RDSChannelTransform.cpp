/*
 * Holds one channel's workspace: one FFTW-aligned block with the real plane, then the imaginary
 * plane, each 256 x 256 doubles. The calls run in order: load fills it from raw int16 lines,
 * transform runs the stepped in-place 2-D DFT, and addMagnitudes adds scaled magnitudes into a
 * shared sum. prepare transforms a throwaway workspace so that this layout's plans exist before
 * any image needs them.
 */
#include "RDSChannelTransform.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "FFT2.h"

namespace ot {

namespace {

constexpr int kSize = RDSChannelTransform::kSize;
constexpr std::size_t kSamples = std::size_t(kSize) * kSize;
constexpr double kMaxSample = 32767.0;
constexpr int kSteps = 4;  // per pass: a step is 64 rows or columns, about 0.05 ms

// Copies two bytes instead of casting the pointer, so input at any alignment is read in host
// order.
int16_t sampleAt(const unsigned char* data, std::size_t index) {
    int16_t s;
    std::memcpy(&s, data + 2 * index, 2);
    return s;
}

void sortOutIn(const unsigned char* raw, double* rows) {
    for (int i = 0; i < kSize / 2; ++i) {
        double* top = rows + std::size_t(i) * kSize;
        double* bottom = rows + std::size_t(kSize - 1 - i) * kSize;
        const std::size_t even = std::size_t(2 * i) * kSize, odd = std::size_t(2 * i + 1) * kSize;
        for (int j = 0; j < kSize; ++j) {
            top[j] = sampleAt(raw, even + j);
            bottom[j] = sampleAt(raw, odd + j);
        }
    }
}

}  // namespace

RDSChannelTransform::RDSChannelTransform()
    : block_(static_cast<double*>(fftw_malloc(2 * kSamples * sizeof(double)))) {
    if (!block_) throw std::bad_alloc();
    re_ = block_;
    im_ = block_ + kSamples;
    // Zeroed so that prepare, or a transform before any load, works on zeros rather than
    // indeterminate memory.
    std::fill(block_, block_ + 2 * kSamples, 0.0);
}

RDSChannelTransform::~RDSChannelTransform() { fftw_free(block_); }

void RDSChannelTransform::prepare() {
    RDSChannelTransform workspace;
    workspace.transform();
}

void RDSChannelTransform::load(const unsigned char* real, const unsigned char* imag, bool outIn) {
    if (!outIn) {
        std::fill(block_, block_ + 2 * kSamples, 0.0);
        return;
    }
    sortOutIn(real, re_);
    sortOutIn(imag, im_);
}

void RDSChannelTransform::transform(const std::function<void()>& between) {
    FFT2InPlaceSteps(kSize, kSize, re_, im_, kSteps, between);
}

void RDSChannelTransform::addMagnitudes(int32_t* sum) const {
    for (int r = 0; r < kSize; ++r) {
        // Columns 0..127 go to 128..255 and back; two plain loops vectorise.
        for (int half = 0; half < 2; ++half) {
            const std::size_t from = std::size_t(r) * kSize + half * (kSize / 2);
            int32_t* to = sum + std::size_t(r) * kSize + (1 - half) * (kSize / 2);
            for (int n = 0; n < kSize / 2; ++n) {
                const double x = re_[from + n], y = im_[from + n];
                // The limit first: a NaN (from data transformed over and over
                // until it overflowed) gives the limit, never an undefined cast.
                const double quotient = std::min(kMaxSample, std::sqrt(x * x + y * y) / 8.0);
                // The cast truncates: x = 3000, y = 4000 gives 5000 / 8 = 625, and anything from
                // 262144 up is capped at 32767.
                to[n] += static_cast<int32_t>(quotient);
            }
        }
    }
}

}  // namespace ot
