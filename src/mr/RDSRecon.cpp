#include "RDSRecon.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "FFT2.h"
#include "Image.h"

namespace ot {

namespace {

constexpr int kSize = RDSRecon::kSize;
constexpr std::size_t kRawBytes = std::size_t(kSize) * kSize * 2;  // one channel of int16 samples
constexpr int kMaxSample = 32767;

int16_t sampleAt(const unsigned char* data, std::size_t index) {
    int16_t s;
    std::memcpy(&s, data + 2 * index, 2);
    return s;
}

// The raw images are only read as 256 x 256 int16 samples, whatever sizes they
// carry; what matters is that the buffer holds that many.
bool holdsOneChannel(const Image& image) { return image.data() && image.bufferSize() >= kRawBytes; }

// Out-in order: acquired line 2i goes to row i, line 2i+1 to row 255-i.
void sortOutIn(const unsigned char* raw, NEWMAT::Matrix& m) {
    double* store = m.Store();
    for (int i = 0; i < kSize / 2; ++i) {
        double* top = store + std::size_t(i) * kSize;
        double* bottom = store + std::size_t(kSize - 1 - i) * kSize;
        const std::size_t even = std::size_t(2 * i) * kSize, odd = std::size_t(2 * i + 1) * kSize;
        for (int j = 0; j < kSize; ++j) {
            top[j] = sampleAt(raw, even + j);
            bottom[j] = sampleAt(raw, odd + j);
        }
    }
}

void ensureSize(NEWMAT::Matrix& m) {
    if (m.Nrows() == kSize && m.Ncols() == kSize) return;
    m.ReSize(kSize, kSize);
    m = 0.0;  // newmat leaves new storage undefined
}

}  // namespace

RDSRecon::RDSRecon(int channels, std::string lineorder)
    : channels_(channels),
      lineorder_(std::move(lineorder)),
      received_(std::max(channels, 0), false) {
    for (int c = 0; c < channels_; ++c) {
        realMatrices_.emplace(c, NEWMAT::Matrix());
        imagMatrices_.emplace(c, NEWMAT::Matrix());
    }
    if (lineorder_ != "out_in")
        ACE_ERROR((
            LM_ERROR,
            ACE_TEXT("%N:%l: ot:RDSRecon: line order '%C' is not known (only \"out_in\"): raw data "
                     "will not be sorted into the images\n"),
            lineorder_.c_str()));
}

void RDSRecon::onEventGenerated(Event& event, Node&) {
    const int c = event.getAttribute<int>("channel", 0);
    const int xsize = event.getAttribute<int>("xsize", 0);
    const int ysize = event.getAttribute<int>("ysize", 0);
    const Image& real = event.getAttribute<Image>("real_data");
    const Image& imag = event.getAttribute<Image>("imag_data");

    if (c < 0 || c >= channels_) {
        ACE_ERROR(
            (LM_ERROR,
             ACE_TEXT("%N:%l: ot:RDSRecon: refused event of channel %d: channels are 0 to %d\n"), c,
             channels_ - 1));
        return;
    }
    if (xsize != kSize || ysize != kSize) {
        ACE_ERROR(
            (LM_ERROR,
             ACE_TEXT(
                 "%N:%l: ot:RDSRecon: refused event of channel %d: %d x %d samples, only 256 x 256 "
                 "are reconstructed\n"),
             c, xsize, ysize));
        return;
    }
    if (!holdsOneChannel(real) || !holdsOneChannel(imag)) {
        const Image& shortImage = holdsOneChannel(real) ? imag : real;
        ACE_ERROR((
            LM_ERROR,
            ACE_TEXT(
                "%N:%l: ot:RDSRecon: refused event of channel %d: \"%C\" holds %Q bytes, 256 x 256 "
                "16-bit samples need %Q\n"),
            c, &shortImage == &real ? "real_data" : "imag_data",
            static_cast<ACE_UINT64>(shortImage.data() ? shortImage.bufferSize() : 0),
            static_cast<ACE_UINT64>(kRawBytes)));
        return;
    }

    NEWMAT::Matrix& re = realMatrices_[c];
    NEWMAT::Matrix& im = imagMatrices_[c];
    ensureSize(re);
    ensureSize(im);
    if (lineorder_ == "out_in") {
        sortOutIn(real.data(), re);
        sortOutIn(imag.data(), im);
    }
    received_[c] = true;

    if (c == channels_ - 1) reconstruct(event);
}

void RDSRecon::reconstruct(const Event& completing) {
    const auto missing = std::find(received_.begin(), received_.end(), false);
    if (missing != received_.end()) {
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("%N:%l: ot:RDSRecon: no image: channel %d has had no data yet\n"),
                   static_cast<int>(missing - received_.begin())));
        return;
    }

    // Sum of the channels' magnitudes / 8, each quotient and the sum saturating
    // at the largest 16-bit sample (a bright pixel must not wrap to dark). Each
    // channel is summed right after its transform, while it is still in cache.
    std::vector<int32_t> sum(std::size_t(kSize) * kSize, 0);
    for (int k = 0; k < channels_; ++k) {
        FFT2(realMatrices_[k], imagMatrices_[k], realMatrices_[k], imagMatrices_[k]);
        const double* re = realMatrices_[k].Store();
        const double* im = imagMatrices_[k].Store();
        for (int r = 0; r < kSize; ++r) {
            // The two halves of every row change places: columns 0..127 go to
            // 128..255 and back. Kept as two plain loops so that they vectorise.
            for (int half = 0; half < 2; ++half) {
                const std::size_t from = std::size_t(r) * kSize + half * (kSize / 2);
                int32_t* to = sum.data() + std::size_t(r) * kSize + (1 - half) * (kSize / 2);
                for (int n = 0; n < kSize / 2; ++n) {
                    const double x = re[from + n], y = im[from + n];
                    const double quotient =
                        std::min(std::sqrt(x * x + y * y) / 8.0, double(kMaxSample));
                    const int32_t pixel = to[n] + static_cast<int32_t>(quotient);
                    to[n] = pixel < kMaxSample ? pixel : kMaxSample;
                }
            }
        }
    }

    Image image(kSize, kSize, 2, nullptr);
    for (std::size_t i = 0; i < sum.size(); ++i) {
        const int16_t s = static_cast<int16_t>(sum[i]);
        std::memcpy(image.data() + 2 * i, &s, 2);
    }
    Event newevent;
    newevent.setAttribute<Image>("image", image);
    newevent.setPosition(completing.getPosition());
    newevent.setOrientation(completing.getOrientation());
    newevent.timeStamp();
    updateObservers(newevent);
}

}  // namespace ot
