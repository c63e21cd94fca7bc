/*
 * Reconstructs images on a fixed set of worker threads that share one deque of jobs, guarded by
 * mutex_. submit appends a job, first dropping the oldest one no worker has started when
 * maxWaiting_ such jobs wait. Workers claim one channel at a time, transform it without holding
 * the lock, and add its magnitudes into the job's sum under sumMutex. The worker that adds the
 * last channel turns the sum into a 16-bit image and marks the job finished. takeFinished pops
 * only from the front, so results come out in submission order; stop empties the deque and joins
 * the workers.
 */
#include "RDSReconPool.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "RDSChannelTransform.h"
#include "ot/OSUtils.h"
#include "ot/RunControl.h"

namespace ot {

namespace {

constexpr int kSize = RDSChannelTransform::kSize;
constexpr std::size_t kPixels = std::size_t(kSize) * kSize;
// The largest int16 value: a pixel sum of 40000 is written as 32767.
constexpr int32_t kMaxSample = 32767;

}  // namespace

// next also tells submit whether a job waits: 0 means no worker has claimed a channel of it.
// summed counts the channels whose magnitudes are in sum.
struct RDSReconPool::Work {
    explicit Work(Job j) : job(std::move(j)) {}
    Job job;
    // Guarded by the pool's mutex.
    int next = 0;  // next channel for a worker to take
    bool finished = false;
    Result result;
    // Guarded by sumMutex: the channels' contributions and how many are in.
    std::mutex sumMutex;
    std::vector<int32_t> sum;
    int summed = 0;
};

// A maxWaiting of 0 is raised to 1 and threads below 1 give one worker. Workers start at the end
// of the body, after every member they read is initialised.
RDSReconPool::RDSReconPool(int channels, bool outIn, int threads, std::size_t maxWaiting)
    : channels_(channels), outIn_(outIn), maxWaiting_(std::max<std::size_t>(maxWaiting, 1)) {
    // Thrown before any thread starts, so nothing needs joining.
    if (channels < 1) throw std::invalid_argument("a reconstruction needs at least one channel");
    const int count = std::max(threads, 1);
    workers_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) workers_.emplace_back(&RDSReconPool::workerMain, this);
}

RDSReconPool::~RDSReconPool() { stop(); }

int RDSReconPool::submit(Job job) {
    // Checked before locking: a wrong count throws and queues nothing.
    if (static_cast<int>(job.channels.size()) != channels_)
        throw std::invalid_argument("image of " + std::to_string(job.channels.size()) +
                                    " channels for a reconstruction of " +
                                    std::to_string(channels_));
    auto work = std::make_shared<Work>(std::move(job));
    std::shared_ptr<Work> droppedWork;  // released after the lock: it frees the raw data
    int dropped = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // After stop the job is discarded; 0 because nothing waiting was dropped.
        if (stopping_) return 0;
        std::size_t waiting = 0;
        // Only unstarted jobs count and only they can be dropped. With maxWaiting 2 and two
        // unstarted jobs queued, a third submission drops the earlier of the two.
        for (const auto& w : work_) waiting += w->next == 0;
        if (waiting >= maxWaiting_) {
            // Cannot return end: waiting >= maxWaiting_ >= 1 means at least one unstarted job is
            // present.
            auto oldest = std::find_if(work_.begin(), work_.end(),
                                       [](const std::shared_ptr<Work>& w) { return w->next == 0; });
            droppedWork = std::move(*oldest);
            work_.erase(oldest);
            ++dropped_;
            dropped = 1;
        }
        work_.push_back(std::move(work));
    }
    // One wake suffices: the worker that takes a channel wakes another while channels remain
    // unclaimed.
    workAvailable_.notify_one();
    return dropped;
}

std::vector<RDSReconPool::Result> RDSReconPool::takeFinished() {
    std::vector<Result> results;
    std::lock_guard<std::mutex> guard(mutex_);
    // Stops at the first unfinished job, so a finished later image waits behind an earlier one
    // still being reconstructed.
    while (!work_.empty() && work_.front()->finished) {
        results.push_back(std::move(work_.front()->result));
        work_.pop_front();
    }
    return results;
}

bool RDSReconPool::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Also true for an empty deque; woken by finishing workers and by stop.
    return idle_.wait_for(lock, timeout, [this] {
        return stopping_ || std::all_of(work_.begin(), work_.end(),
                                        [](const std::shared_ptr<Work>& w) { return w->finished; });
    });
}

void RDSReconPool::stop() {
    std::deque<std::shared_ptr<Work>> discarded;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        // Swapped out under the lock and freed when the function returns, outside it. A worker
        // still holding a job keeps it alive until its transform ends.
        discarded.swap(work_);
    }
    workAvailable_.notify_all();
    idle_.notify_all();
    // After a join a thread is no longer joinable, so a second stop, such as the destructor's
    // after an explicit one, joins nothing.
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
}

long long RDSReconPool::dropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

void RDSReconPool::workerMain() {
    try {
        // Tracking events must not wait for images.
        OSUtils::setBackgroundScheduling();
        // The plan first, on this thread: the main loop never waits for it, and
        // images that arrive meanwhile wait in the backlog. The workspaces all
        // have one layout, so the first worker plans and the others reuse it.
        RDSChannelTransform::prepare();
        RDSChannelTransform workspace;
        // Held between jobs; released only while waiting and while transforming.
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            std::shared_ptr<Work> work;
            // Takes the first job in submission order with an unclaimed channel, so an older
            // image's channels go out before a newer image's.
            workAvailable_.wait(lock, [&] {
                if (stopping_) return true;
                for (const auto& w : work_)
                    if (w->next < channels_) {
                        work = w;
                        return true;
                    }
                return false;
            });
            if (stopping_) return;
            // Claimed under the lock, so each channel index goes to exactly one worker.
            const int channel = work->next++;
            if (work->next < channels_) workAvailable_.notify_one();  // more to share out
            lock.unlock();

            // The job's channels are written only before submission; reading
            // them needs no lock.
            const Channel& input = work->job.channels[static_cast<std::size_t>(channel)];
            workspace.load(input.real.data(), input.imag.data(), outIn_);
            OSUtils::yieldProcessor();
            bool stopped = false;
            // stopping_ is checked between transforms, so stop waits for at most one transform per
            // worker; a stopped channel adds nothing.
            for (int t = 0; t < input.transforms && !stopped; ++t) {
                workspace.transform(OSUtils::yieldProcessor);
                OSUtils::yieldProcessor();
                lock.lock();
                stopped = stopping_;
                lock.unlock();
            }
            bool complete = false;
            if (!stopped) {
                std::lock_guard<std::mutex> guard(work->sumMutex);
                // Allocated by the first channel to finish, so waiting jobs hold no sum buffer.
                if (work->sum.empty()) work->sum.assign(kPixels, 0);
                workspace.addMagnitudes(work->sum.data());
                // Exactly one worker sees summed reach channels_: the last one to add.
                complete = ++work->summed == channels_;
            }
            OSUtils::yieldProcessor();
            if (complete) {
                // Every channel is in: the sum is this thread's alone now.
                Image image(kSize, kSize, 2, nullptr);
                for (std::size_t i = 0; i < kPixels; ++i) {
                    const int16_t s = static_cast<int16_t>(std::min(work->sum[i], kMaxSample));
                    // Two bytes per pixel, copied in host byte order without assuming the image
                    // data is aligned for int16.
                    std::memcpy(image.data() + 2 * i, &s, 2);
                }
                work->result.image = std::move(image);
                work->result.position = work->job.position;
                work->result.orientation = work->job.orientation;
                work->result.submitted = work->job.submitted;
                work->result.poseValid = work->job.poseValid;
                // The raw data and the sum are released before the job is marked finished.
                work->job.channels.clear();  // the raw data are no longer needed
                work->sum = std::vector<int32_t>();
            }
            // finished is set under mutex_ because takeFinished and waitIdle read it under that
            // lock; the lock stays held into the next wait.
            lock.lock();
            if (complete) {
                work->finished = true;
                idle_.notify_all();
                RunControl::wake();
            }
        }
    } catch (const std::exception& e) {
        // unique_lock releases mutex_ on the way out; only this worker's thread ends, the others
        // go on.
        RunControl::reportFailure(std::string("ot:RDSRecon: reconstruction failed: ") + e.what());
    }
}

}  // namespace ot
