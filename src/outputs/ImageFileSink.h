#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Image.h"
#include "ot/DropCounter.h"
#include "ot/Node.h"

namespace ot {

// Writes the "image" of every event it receives as a 16-bit greyscale PNG
// <directory>/<prefix>-<NNNNNN>.png, numbered on from the highest number
// already in the directory for that prefix (from 000001 in an empty one); a
// pixel is its sample, negative samples written as 0. Each file appears
// complete at once (written under a temporary name, then moved into place),
// so a viewer watching the directory never opens half a file; an existing
// file is never replaced (its number is skipped). Events without an "image" attribute are
// ignored; images that are not 16-bit or lack data are logged and skipped.
//
// Encoding and writing (milliseconds per image) run on a writer thread of the
// sink's own: onEventGenerated only hands the image's shared samples over (the
// image's producer must not change them afterwards). At most kMaxWaiting
// images wait; one more drops the oldest waiting image, and drops are logged
// at most once a second. Write failures are logged on the thread that hands
// images in, with the next image or by flush() and the destructor. An image
// that cannot be written uses no number.
class ImageFileSink : public Node {
public:
    // Enough for a burst of images while one PNG is written; more would only
    // hold memory for pictures already out of date.
    static constexpr std::size_t kMaxWaiting = 4;

    // Creates `directory` and its parents when absent; throws
    // std::runtime_error naming the directory and the reason when it cannot.
    ImageFileSink(std::string directory, std::string prefix);
    // Writes every image handed over that still waits, then ends the writer.
    ~ImageFileSink() override;

    void onEventGenerated(Event& event, Node& generator) override;

    // The file that image number `number` (from 1) goes to.
    std::string fileName(int number) const;
    // Waits until every image handed over is written or has failed, and logs
    // the failures; false when `timeoutMs` passed first.
    bool flush(int timeoutMs);
    // The number of the first image of this run.
    int firstNumber() const;
    // Files written so far.
    int written() const;
    // Images dropped because kMaxWaiting were already waiting.
    long long dropped() const;

private:
    void writerMain();
    void reportFailures();
    void reportDrops(long long drops);  // logs them, when not 0

    const std::string directory_;
    const std::string prefix_;

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Image> waiting_;
    bool writing_ = false;
    bool stopping_ = false;
    int written_ = 0;
    int first_ = 1;
    int next_ = 1;  // the number of the next image; the writer's own once it runs
    long long dropped_ = 0;
    std::vector<std::string> failures_;  // "<path>: <reason>", not yet logged
    std::thread writer_;

    // The handing-in thread's own.
    DropCounter drops_;
};

}  // namespace ot
