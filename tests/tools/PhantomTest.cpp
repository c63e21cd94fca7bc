/*
 * Checks the phantom generator against a reconstruction written here. K-space for 1, 2, 8 and 32
 * channels must fill a fair part of the int16 range without clipping, and channels must differ
 * from one another. Reconstructed, the k-space must match image() within error bounds that grow
 * with the channel count. A second test pins the out-in acquisition order at both ends and in the
 * middle.
 */
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "Phantom.h"

using namespace ot;

namespace {

// What the reconstruction node computes: per channel the forward 2-D transform,
// |.| / 8 truncated, summed over channels in 16 bits, row halves exchanged.
std::vector<int16_t> reconstruct(const std::vector<phantom::KSpace>& channels) {
    std::vector<int16_t> out(256 * 256, 0);
    std::vector<std::complex<double>> in(256 * 256), f(256 * 256);
    fftw_plan plan =
        fftw_plan_dft_2d(256, 256, reinterpret_cast<fftw_complex*>(in.data()),
                         reinterpret_cast<fftw_complex*>(f.data()), FFTW_FORWARD, FFTW_ESTIMATE);
    for (const phantom::KSpace& k : channels) {
        for (int i = 0; i < 256 * 256; ++i) in[i] = {double(k.real[i]), double(k.imag[i])};
        fftw_execute(plan);
        for (int r = 0; r < 256; ++r)
            for (int n = 0; n < 256; ++n) {
                // The magnitude is divided by 8 and the cast truncates it: 95.9 gives 11.
                const int q = static_cast<int>(std::abs(f[r * 256 + n]) / 8.0);
                // Column n lands at (n + 128) % 256, so column 0 goes to 128 and column 200 goes
                // to 72.
                int16_t& px = out[r * 256 + (n + 128) % 256];
                // Adding through uint16 makes an overflowing sum wrap modulo 65536, as a 16-bit
                // accumulator does, instead of overflowing a signed int16.
                px = static_cast<int16_t>(static_cast<uint16_t>(px) + static_cast<uint16_t>(q));
            }
    }
    fftw_destroy_plan(plan);
    return out;
}

}  // namespace

TEST(Phantom, KSpaceReconstructsToThePictureForAnyChannelCount) {
    const std::vector<double> picture = phantom::image();
    double top = 0;
    for (double v : picture) top = std::max(top, v);
    EXPECT_EQ(top, phantom::kDefaultPeak);
    // Row 128, column 0 is the left edge at mid-height.
    EXPECT_EQ(picture[128 * 256 + 0], 0.0) << "corners and edges are background";

    const struct {
        int channels;
        // Rounding k-space to int16 leaves a noise floor of ~11 per channel
        // (pixel values, of a picture peaking at 24000).
        double meanError, maxError;
    } cases[] = {{1, 15, 100}, {2, 30, 200}, {8, 100, 500}, {32, 350, 1500}};
    for (const auto& c : cases) {
        std::vector<phantom::KSpace> k;
        for (int ch = 0; ch < c.channels; ++ch) k.push_back(phantom::kspace(ch, c.channels));
        int largest = 0;
        for (const auto& ch : k)
            for (int i = 0; i < 256 * 256; ++i)
                largest = std::max({largest, std::abs(int(ch.real[i])), std::abs(int(ch.imag[i]))});
        EXPECT_LT(largest, 32767) << c.channels << " channels: k-space clipped";
        // Each channel carries 8 / channels of the picture, so its peak shrinks as the count
        // grows. For 8 channels the largest sample must still exceed 32767 / 16 = 2047.
        EXPECT_GT(largest, 32767 / (2 * c.channels))
            << c.channels << " channels: int16 range wasted";
        if (c.channels > 1) {
            EXPECT_NE(k[0].real, k[1].real) << "channels differ on the wire";
        }
        const std::vector<int16_t> image = reconstruct(k);
        double sum = 0, worst = 0;
        for (int i = 0; i < 256 * 256; ++i) {
            const double d = std::abs(image[i] - picture[i]);
            sum += d;
            worst = std::max(worst, d);
        }
        EXPECT_LT(sum / (256 * 256), c.meanError) << c.channels << " channels";
        EXPECT_LT(worst, c.maxError) << c.channels << " channels";
    }
}

TEST(Phantom, OutInOrderAlternatesFromTheEdges) {
    // Even positions count up from row 0 and odd ones count down from 255: position 254 gives 127,
    // and 255 gives 255 - 127 = 128.
    const int expected[][2] = {{0, 0}, {1, 255}, {2, 1}, {3, 254}, {254, 127}, {255, 128}};
    for (auto [acquired, row] : expected)
        EXPECT_EQ(phantom::outInRow(acquired), row) << "line " << acquired;
}
