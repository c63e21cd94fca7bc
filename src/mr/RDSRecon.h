#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Image.h"
#include "ot/DropCounter.h"
#include "ot/Node.h"

namespace ot {

class RDSReconPool;

// Reconstructs magnitude images from the raw k-space data of an MR scanner.
// Observes an RDS source: one event per receiver channel, each with "channel",
// "xsize", "ysize" and the 16-bit "real_data" and "imag_data" images. The event
// of the last channel completes an image: every channel is transformed (2-D
// DFT), the magnitudes divided by 8 are summed over the channels (saturating
// at 32767), the two halves of every row change places, and a new event with
// the 256 x 256 16-bit "image" and the pose of the completing event (and its
// float "poseValid", when it has one) goes to the observers, stamped when it
// is handed on.
//
// The transforms run on worker threads, the channels of an image in parallel;
// onEventGenerated only hands the image's shared sample buffers over, and
// publishFinished, called on the main-loop thread on every pass, hands the
// finished images to the observers in acquisition order. When images come
// faster than the workers reconstruct them, the oldest image still waiting is
// dropped (at most kMaxWaiting wait), and the drops are logged at most once a
// second.
//
// Events that cannot be used (sizes other than 256 x 256, a channel outside
// 0 .. channels-1, raw images with too few samples) are refused with one log
// line and change nothing; so is an image while some channel has never had an
// event. A missing "real_data" or "imag_data" throws std::invalid_argument, as
// the framework does for absent attributes.
class RDSRecon : public Node {
public:
    static constexpr int kSize = 256;  // lines per image and samples per line
    // Images that may wait for a worker: a second one covers the time to start
    // on the next image; more would only add latency.
    static constexpr std::size_t kMaxWaiting = 2;

    // `lineorder` "out_in": acquired lines come alternately from the two edges
    // of k-space toward its centre (line 0 to row 0, line 1 to row 255, line 2
    // to row 1, ...). Any other order is not known and leaves the raw data
    // unused. `threads` (at least 1) workers transform the channels.
    RDSRecon(int channels, std::string lineorder, int threads = defaultThreads());
    ~RDSRecon() override;

    // The number of processor cores, at least 1.
    static int defaultThreads();

    // Starts the workers (main-loop thread, at start); they make the
    // transform plan at once, on their own threads (about 0.2 s once per
    // process), so the main loop never waits for it. An image that arrives
    // before start() starts them. Does nothing once started or closed.
    void start();
    int isEventSource() override { return 1; }
    void onEventGenerated(Event& event, Node& generator) override;
    // Hands the finished images, in order, to the observers (main-loop
    // thread). Returns how many.
    int publishFinished();
    // Ends the workers promptly, discarding what waits or is not yet handed
    // on; afterwards the node publishes nothing. Idempotent.
    void close();

    // Waits until no image waits or is being reconstructed (for tests and
    // measurements); false when `timeoutMs` passed first.
    bool waitIdle(int timeoutMs);
    long long dropped() const;

    int channels() const { return channels_; }
    const std::string& lineorder() const { return lineorder_; }
    int threads() const { return threads_; }

private:
    struct ChannelData {
        Image real, imag;
        int transforms = 0;  // images reconstructed since this data arrived
    };
    void reconstruct(const Event& completing);
    void reportDrops(long long drops);  // logs them, when not 0

    const int channels_;
    const std::string lineorder_;
    const int threads_;
    std::vector<ChannelData> latest_;  // the last data of every channel
    std::vector<bool> received_;       // channel has had an event since the node was built
    std::unique_ptr<RDSReconPool> pool_;
    bool closed_ = false;
    DropCounter drops_;
};

}  // namespace ot
