/*
 * Builds the test phantom and its k-space. image evaluates the ellipse table at every pixel
 * centre. kspace shifts each row by half a width, scales it by the channel's share and phase,
 * inverse-transforms it with FFTW, normalises it and moves the k-space centre to (128, 128). The
 * reconstruction's forward transform, magnitude divided by 8, channel sum and half exchange then
 * bring the picture back.
 */
#include "Phantom.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace ot {
namespace phantom {

namespace {

struct Ellipse {
    double intensity, a, b, x0, y0, degrees;
};

// Modified Shepp-Logan (Toft): better contrast than the original.
const Ellipse kEllipses[] = {
    {1.0, 0.69, 0.92, 0.0, 0.0, 0},      {-0.8, 0.6624, 0.8740, 0.0, -0.0184, 0},
    {-0.2, 0.11, 0.31, 0.22, 0.0, -18},  {-0.2, 0.16, 0.41, -0.22, 0.0, 18},
    {0.1, 0.21, 0.25, 0.0, 0.35, 0},     {0.1, 0.046, 0.046, 0.0, 0.1, 0},
    {0.1, 0.046, 0.046, 0.0, -0.1, 0},   {0.1, 0.046, 0.023, -0.08, -0.605, 0},
    {0.1, 0.023, 0.023, 0.0, -0.606, 0}, {0.1, 0.023, 0.046, 0.06, -0.605, 0},
};

constexpr double kPi = 3.14159265358979323846;

int16_t toSample(double v) {
    // Out-of-range values saturate instead of wrapping, and halves round away from zero: 40000
    // gives 32767, and -2.5 gives -3.
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

}  // namespace

std::vector<double> image(double peak) {
    std::vector<double> out(kSize * kSize, 0.0);
    for (int r = 0; r < kSize; ++r) {
        // Pixel centres lie in [-1, 1] with y growing upward: row 0 gives y = 1 - 1/256, the top.
        const double y = 1.0 - (2.0 * r + 1.0) / kSize;
        for (int c = 0; c < kSize; ++c) {
            const double x = (2.0 * c + 1.0) / kSize - 1.0;
            double v = 0.0;
            for (const Ellipse& e : kEllipses) {
                const double t = e.degrees * kPi / 180.0;
                const double dx = x - e.x0, dy = y - e.y0;
                const double u = dx * std::cos(t) + dy * std::sin(t);
                const double w = -dx * std::sin(t) + dy * std::cos(t);
                // Points on the boundary count as inside, and overlapping ellipses add.
                if ((u * u) / (e.a * e.a) + (w * w) / (e.b * e.b) <= 1.0) v += e.intensity;
            }
            out[r * kSize + c] = std::max(0.0, v) * peak;
        }
    }
    return out;
}

KSpace kspace(int channel, int channels, double peak) {
    if (channels < 1 || channel < 0 || channel >= channels)
        throw std::invalid_argument("phantom: bad channel");
    const std::vector<double> picture = image(peak);
    // A unit phase leaves the magnitudes, and so the reconstruction, unchanged; channel 0 gets
    // phase 1.
    const std::complex<double> phase = std::polar(1.0, 2.0 * kPi * channel / channels);
    // With 2 channels the share is 4: a pixel of 24000 becomes 96000 here, 12000 after the
    // division by 8, and 24000 after the sum.
    const double share = 8.0 / channels;  // the reconstruction divides by 8 and sums the channels

    std::vector<std::complex<double>> f(kSize * kSize), k(kSize * kSize);
    // The reconstruction exchanges the row halves after its transform, so the
    // transform must hold each row with its halves exchanged.
    for (int r = 0; r < kSize; ++r)
        for (int n = 0; n < kSize; ++n)
            f[r * kSize + n] = share * picture[r * kSize + (n + kSize / 2) % kSize] * phase;

    fftw_plan plan =
        fftw_plan_dft_2d(kSize, kSize, reinterpret_cast<fftw_complex*>(f.data()),
                         reinterpret_cast<fftw_complex*>(k.data()), FFTW_BACKWARD, FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);

    // Moving the centre of k-space to (128, 128), as a scanner acquires it,
    // only multiplies the transform by (-1)^(p+q): magnitudes stay.
    KSpace out;
    out.real.resize(kSize * kSize);
    out.imag.resize(kSize * kSize);
    // FFTW's backward transform is unnormalised, so dividing by 256 * 256 makes it the inverse of
    // the node's unnormalised forward transform.
    const double norm = 1.0 / (kSize * kSize);
    for (int r = 0; r < kSize; ++r) {
        for (int c = 0; c < kSize; ++c) {
            // Row 128 reads k row 0, so the DC term lands at (128, 128).
            const std::complex<double> v =
                k[((r + kSize / 2) % kSize) * kSize + (c + kSize / 2) % kSize] * norm;
            out.real[r * kSize + c] = toSample(v.real());
            out.imag[r * kSize + c] = toSample(v.imag());
        }
    }
    return out;
}

// Even positions take rows 0, 1, 2 and so on from the top, and odd ones take 255, 254 and so on
// from the bottom; position 3 gives 254.
int outInRow(int acquired) { return acquired % 2 == 0 ? acquired / 2 : kSize - 1 - acquired / 2; }

}  // namespace phantom
}  // namespace ot
