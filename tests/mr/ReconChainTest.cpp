// The whole MR chain in the server: raw data simulator -> RDSModule ->
// RDSRecon -> ImageFileSink, the PNG checked against a reconstruction made
// here from the simulator's k-space without FFTW or the node's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "Phantom.h"
#include "PngRead.h"
#include "ReferenceDft.h"
#include "Subprocess.h"

namespace {

constexpr int N = 256;
const std::string kSim = std::string(BUILD_DIR) + "/rds-sim";

// Sum over channels of |2-D DFT| / 8 (each truncated, the sum stopping at
// 32767), the two halves of every row exchanged.
std::vector<int> referenceImage(int channels) {
    std::vector<int> sum(N * N, 0);
    for (int c = 0; c < channels; ++c) {
        const ot::phantom::KSpace k = ot::phantom::kspace(c, channels);
        NEWMAT::Matrix re(N, N), im(N, N), x, y;
        for (int r = 0; r < N; ++r)
            for (int s = 0; s < N; ++s) {
                re.element(r, s) = k.real[r * N + s];
                im.element(r, s) = k.imag[r * N + s];
            }
        newmatRowColumnFft2(re, im, x, y);
        for (int r = 0; r < N; ++r)
            for (int n = 0; n < N; ++n) {
                int& p = sum[r * N + (n + N / 2) % N];
                p = std::min(p + static_cast<int>(std::min(
                                     std::hypot(x.element(r, n), y.element(r, n)) / 8.0, 32767.0)),
                             32767);
            }
    }
    return sum;
}

TEST(ReconChain, ServerWritesThePhantomAsPngImages) {
    const int channels = 4;
    Subprocess sim({kSim, "--channels", std::to_string(channels), "--rate", "10", "--images", "2"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0) << sim.err();
    TempDir dir;
    const std::string images = dir.file("images");
    dir.write(
        "chain.xml",
        "<TrackingServer><configuration>"
        "<RDSConfig host=\"127.0.0.1\" port=\"" +
            std::to_string(port) +
            "\" channels=\"4\"/>"
            "</configuration>"
            "<ImageFileSink directory=\"" +
            images +
            "\" prefix=\"phantom\">"
            "<RDSRecon channels=\"4\" lineorder=\"out_in\"><RDSSource number=\"1\"/></RDSRecon>"
            "</ImageFileSink>"
            "</TrackingServer>");
    Subprocess server({SERVER_BIN, dir.file("chain.xml")});
    const std::string second = images + "/phantom-000002.png";
    ASSERT_TRUE(waitUntil(30000, [&] { return readFile(second).size() > 0; }))
        << "server:\n"
        << server.out() << server.err() << "\nsimulator:\n"
        << sim.out();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(10000), 0) << server.err();

    const std::vector<int> expected = referenceImage(channels);
    const std::vector<double> picture = ot::phantom::image();
    for (const char* name : {"phantom-000001.png", "phantom-000002.png"}) {
        SCOPED_TRACE(name);
        PngPicture png;
        std::string error;
        ASSERT_TRUE(readPng(images + "/" + name, png, error)) << error;
        ASSERT_EQ(png.width, N);
        ASSERT_EQ(png.height, N);
        ASSERT_EQ(png.bitDepth, 16);
        int off = 0, far = 0;
        double worstPhantom = 0;
        for (int i = 0; i < N * N; ++i) {
            const int d = std::abs(static_cast<int>(png.samples[i]) - expected[i]);
            off += d != 0;
            far += d > channels;  // each channel's truncation may fall either side
            worstPhantom = std::max(worstPhantom, std::abs(png.samples[i] - picture[i]));
        }
        EXPECT_EQ(far, 0);
        EXPECT_LT(off, N * N / 1000) << off << " pixels off by a rounding step";
        // And it is the phantom: within a few grey levels of the drawn picture
        // (24000 at its brightest).
        EXPECT_LT(worstPhantom, 0.02 * ot::phantom::kDefaultPeak);
    }
}

}  // namespace
