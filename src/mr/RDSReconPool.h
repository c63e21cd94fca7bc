#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Image.h"

namespace ot {

// Worker threads that reconstruct MR images off the main loop. The channels of
// one image are transformed in parallel; an idle worker starts on the next
// image's channels while the last ones of an image are still being worked on.
// Finished images are taken in the order they were submitted.
//
// Submission and taking belong to one thread (the main loop); at most
// `maxWaiting` images wait for a worker: submitting one more drops the oldest
// image that no worker has started. A worker that finishes an image wakes the
// main loop (RunControl::wake). Workers are background threads
// (OSUtils::setBackgroundScheduling) and give way between steps of about a
// twentieth of a millisecond, so a tracking thread that wakes on their
// processor runs at once.
class RDSReconPool {
public:
    struct Channel {
        Image real, imag;  // 256 x 256 int16 samples each, shared, never written
        // How often the sorted samples are transformed: 1 for new data; a
        // channel that had no new data since the last image is transformed
        // once more for every image since (the reconstruction keeps the last
        // transform of every channel and transforms it again).
        int transforms = 1;
    };
    struct Job {
        std::vector<Channel> channels;  // exactly the pool's channel count
        std::vector<float> position, orientation;
        double submitted = 0;  // ms since the epoch, carried into the result
        std::optional<float> poseValid;  // the "poseValid" of the completing event, if any
    };
    struct Result {
        Image image;  // 256 x 256 int16
        std::vector<float> position, orientation;
        double submitted = 0;
        std::optional<float> poseValid;
    };

    // Starts `threads` workers, which make the transform plan (about 0.2 s
    // once per process) before they take any image. `outIn`: sort the lines from out-in order;
    // otherwise the raw data are not used and images are all 0.
    RDSReconPool(int channels, bool outIn, int threads, std::size_t maxWaiting);
    // Stops: see stop().
    ~RDSReconPool();
    RDSReconPool(const RDSReconPool&) = delete;
    RDSReconPool& operator=(const RDSReconPool&) = delete;

    // Queues `job` (its channel count must be the pool's). Returns the number
    // of images dropped to make room (0 or 1). Does nothing after stop().
    int submit(Job job);
    // The finished images in submission order, up to the first one that is not
    // finished; each is returned once.
    std::vector<Result> takeFinished();
    // Waits until no image waits or is being reconstructed; false when
    // `timeout` passed first.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Discards the waiting and finished images; a worker in the middle of a
    // transform finishes it (a millisecond or so), then every worker ends.
    // Joins the workers; idempotent.
    void stop();

    int threads() const { return static_cast<int>(workers_.size()); }
    long long dropped() const;

private:
    struct Work;
    void workerMain();

    const int channels_;
    const bool outIn_;
    const std::size_t maxWaiting_;

    mutable std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Work>> work_;  // submission order: started, waiting, finished
    bool stopping_ = false;
    long long dropped_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace ot
