/*
 * Keeps the latest raw images of every channel. When the last channel's event arrives, it submits
 * one job to a worker pool; the job holds every channel's shared buffers and the pose of the
 * completing event. publishFinished drains the pool's results on the main-loop thread, turns each
 * into an event and updates the status-board entries. The pool is built lazily, by start or by the
 * first complete image, and close stops it for good.
 */
#include "RDSRecon.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "RDSReconPool.h"
#include "ot/OSUtils.h"
#include "ot/StatusBoard.h"

namespace ot {

namespace {

constexpr int kSize = RDSRecon::kSize;
// 256 x 256 samples of 2 bytes: 131072 bytes per image.
constexpr std::size_t kRawBytes = std::size_t(kSize) * kSize * 2;  // one channel of int16 samples

// The raw images are only read as 256 x 256 int16 samples, whatever sizes they
// carry; what matters is that the buffer holds that many.
bool holdsOneChannel(const Image& image) { return image.data() && image.bufferSize() >= kRawBytes; }

}  // namespace

// Negative channel counts give empty vectors, and threads below 1 become 1. An unknown line order
// is only logged here; the pool is told whether the order is "out_in".
RDSRecon::RDSRecon(int channels, std::string lineorder, int threads)
    : channels_(channels),
      lineorder_(std::move(lineorder)),
      threads_(std::max(threads, 1)),
      latest_(static_cast<std::size_t>(std::max(channels, 0))),
      received_(static_cast<std::size_t>(std::max(channels, 0)), false) {
    if (lineorder_ != "out_in")
        ACE_ERROR((
            LM_ERROR,
            ACE_TEXT("%N:%l: ot:RDSRecon: line order '%C' is not known (only \"out_in\"): raw data "
                     "will not be sorted into the images\n"),
            lineorder_.c_str()));
}

RDSRecon::~RDSRecon() {
    if (pool_) pool_->stop();
}

int RDSRecon::defaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

void RDSRecon::start() {
    // With channels_ below 1 no pool is ever built. Every event is then refused by the channel
    // check, so reconstruct never dereferences a null pool_.
    if (pool_ || closed_ || channels_ < 1) return;
    pool_ =
        std::make_unique<RDSReconPool>(channels_, lineorder_ == "out_in", threads_, kMaxWaiting);
}

void RDSRecon::onEventGenerated(Event& event, Node&) {
    const int c = event.getAttribute<int>("channel", 0);
    const int xsize = event.getAttribute<int>("xsize", 0);
    const int ysize = event.getAttribute<int>("ysize", 0);
    const Image& real = event.getAttribute<Image>("real_data");
    const Image& imag = event.getAttribute<Image>("imag_data");

    // Bad events return before latest_ or received_ change, so a refused event leaves the previous
    // data of its channel in use.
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

    // The images share their sample buffers with the event: no copy. Their
    // sources never write a buffer again once it is published.
    ChannelData& latest = latest_[static_cast<std::size_t>(c)];
    // The Image copies share the event's buffers. A channel updated again before the last
    // channel's event simply replaces its earlier data.
    latest.real = real;
    latest.imag = imag;
    latest.transforms = 0;
    received_[static_cast<std::size_t>(c)] = true;

    // Only the highest channel's event triggers a job, so the image is complete when the channels
    // arrive in order 0 to channels-1.
    if (c == channels_ - 1) reconstruct(event);
}

void RDSRecon::reconstruct(const Event& completing) {
    // The first channel never heard from is named in the log. The check runs before the closed
    // test, so it also logs after close.
    const auto missing = std::find(received_.begin(), received_.end(), false);
    if (missing != received_.end()) {
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("%N:%l: ot:RDSRecon: no image: channel %d has had no data yet\n"),
                   static_cast<int>(missing - received_.begin())));
        return;
    }
    if (closed_) return;
    // start() creates the pool when no earlier start() did; once closed_ is set, the return above
    // keeps pool_ from being used.
    start();

    RDSReconPool::Job job;
    job.channels.reserve(latest_.size());
    for (ChannelData& channel : latest_) {
        // A channel without new data is transformed again, once more for
        // every image since its data came.
        ++channel.transforms;
        job.channels.push_back({channel.real, channel.imag, channel.transforms});
    }
    job.position = completing.getPosition();
    job.orientation = completing.getOrientation();
    job.submitted = OSUtils::currentTime();
    // poseValid is copied only when present, so the result event carries it only if the completing
    // event did.
    if (completing.hasAttribute("poseValid"))
        job.poseValid = completing.getAttribute<float>("poseValid");
    // submit's drops pass through drops_ first; reportDrops logs only a nonzero result from it.
    reportDrops(drops_.add(pool_->submit(std::move(job))));
}

int RDSRecon::publishFinished() {
    if (!pool_) return 0;
    // Adding 0 on every pass gives drops_ the chance to release drops held back since the last
    // log, even when no new image arrives.
    reportDrops(drops_.add(0));
    std::vector<RDSReconPool::Result> results = pool_->takeFinished();
    for (RDSReconPool::Result& result : results) {
        Event newevent;
        newevent.setAttribute<Image>("image", result.image);
        newevent.setPosition(result.position);
        newevent.setOrientation(result.orientation);
        if (result.poseValid) newevent.setAttribute("poseValid", *result.poseValid);
        newevent.timeStamp();
        StatusBoard& board = StatusBoard::global();
        // The gauge measures from submission to hand-over, both taken from the same clock.
        board.setGauge("MR reconstruction", "reconstruction_ms",
                       newevent.time() - result.submitted);
        board.addCounter("MR reconstruction", "images_reconstructed");
        board.setCounter("MR reconstruction", "images_dropped", static_cast<double>(dropped()));
        updateObservers(newevent);
    }
    return static_cast<int>(results.size());
}

void RDSRecon::close() {
    if (closed_) return;
    closed_ = true;
    if (!pool_) return;
    pool_->stop();
    // takeAll hands over drops still held back, so none go unlogged when the node closes.
    reportDrops(drops_.takeAll());
}

bool RDSRecon::waitIdle(int timeoutMs) {
    return !pool_ || pool_->waitIdle(std::chrono::milliseconds(timeoutMs));
}

long long RDSRecon::dropped() const { return pool_ ? pool_->dropped() : 0; }

void RDSRecon::reportDrops(long long drops) {
    if (drops == 0) return;
    StatusBoard::global().setCounter("MR reconstruction", "images_dropped",
                                     static_cast<double>(dropped()));
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("%N:%l: ot:RDSRecon: reconstruction cannot keep up: %Q image(s) dropped, "
                        "%Q in all\n"),
               static_cast<ACE_UINT64>(drops), static_cast<ACE_UINT64>(dropped())));
}

}  // namespace ot
