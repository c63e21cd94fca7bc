#pragma once

#include <cstdint>
#include <vector>

namespace ot {

// A test object for the raw data chain: the modified Shepp-Logan head phantom
// (ten ellipses) and the k-space a scanner would stream for it.
namespace phantom {

constexpr int kSize = 256;
constexpr double kDefaultPeak =
    24000.0;  // brightest pixel of the reconstructed image; k-space centre ~23700 for one channel

// The picture, kSize x kSize row-major, values 0 .. peak (row 0 at the top).
std::vector<double> image(double peak = kDefaultPeak);

// One receiver channel's k-space, [row * kSize + column], rows in k-space
// order (not acquisition order), the centre of k-space at (128, 128).
struct KSpace {
    std::vector<int16_t> real;
    std::vector<int16_t> imag;
};

// K-space of channel `channel` of `channels`, built so that summing over all
// channels |FFT2(k-space)| / 8 (forward, unnormalised) and exchanging the left
// and right halves of every row gives image(peak), up to rounding to int16.
// Each channel has its own constant phase, so channels differ on the wire.
// Plans FFTW transforms: call from one thread at a time.
KSpace kspace(int channel, int channels, double peak = kDefaultPeak);

// The k-space row of the line acquired at position `acquired` (0..255) in the
// "out_in" order: lines alternate from the edges toward the centre.
int outInRow(int acquired);

}  // namespace phantom
}  // namespace ot
