#include "ot/SessionRecorder.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "ot/EventLogSink.h"

namespace ot {

namespace {

// Lines written per wake-up of the writer before it looks at the queue again.
constexpr std::size_t kBatch = 256;

}  // namespace

SessionRecorder::~SessionRecorder() {
    stop();
    if (writer_.joinable()) writer_.join();
}

SessionRecorder& SessionRecorder::instance() {
    // Never destroyed: device and network threads may still record while
    // static objects are destroyed at exit.
    static SessionRecorder* recorder = new SessionRecorder;
    return *recorder;
}

std::string SessionRecorder::start(const std::string& file) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (active_ || starting_)
        return "already recording to '" + (starting_ ? startingFile_ : file_) + "'";
    if (!writerDone_) return "the previous recording to '" + file_ + "' is still being written";
    if (writer_.joinable()) writer_.join();
    if (file.empty()) return "no file name given";
    // Opened without the lock: record() takes it on the main loop, and a
    // slow or stalled disk (a network share) must not hold tracking.
    starting_ = true;
    startingFile_ = file;
    lock.unlock();
    std::FILE* f = std::fopen(file.c_str(), "a");
    const int error = errno;
    lock.lock();
    starting_ = false;
    if (!f) return "cannot open '" + file + "' for writing: " + std::strerror(error);
    active_ = true;
    stopping_ = false;
    writerDone_ = false;
    queue_.clear();
    file_ = file;
    bytes_ = 0;
    dropped_ = 0;
    writeError_.clear();
    writer_ = std::thread(&SessionRecorder::writerMain, this, f);
    return {};
}

std::string SessionRecorder::stop(int waitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!active_) {
        // A write error ended the recording by itself: say so once.
        if (!writerDone_ || !writer_.joinable()) return "not recording";
        std::thread finished = std::move(writer_);
        lock.unlock();
        finished.join();
        lock.lock();
        return writeError_.empty() ? "not recording" : writeError_;
    }
    active_ = false;
    stopping_ = true;
    wake_.notify_one();
    const bool done = done_.wait_for(lock, std::chrono::milliseconds(waitMs),
                                     [this] { return writerDone_; });
    if (!done)
        return "'" + file_ + "' is still being written after " + std::to_string(waitMs) + " ms";
    std::thread finished = std::move(writer_);
    lock.unlock();
    finished.join();
    lock.lock();
    if (!writeError_.empty()) return writeError_;
    if (dropped_ > 0)
        return std::to_string(dropped_) + " events not recorded: the file took them too slowly";
    return {};
}

bool SessionRecorder::isActive() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return active_;
}

bool SessionRecorder::isWriting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !active_ && !writerDone_;
}

std::string SessionRecorder::fileName() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return file_;
}

std::uint64_t SessionRecorder::bytesWritten() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}

void SessionRecorder::record(const Event& event, const std::string& node) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!active_) return;
    if (queue_.size() >= kMaxQueued) {
        ++dropped_;
        return;
    }
    queue_.emplace_back(event, node);
    if (queue_.size() == 1) wake_.notify_one();
}

void SessionRecorder::writerMain(std::FILE* file) {
    std::vector<std::pair<Event, std::string>> batch;
    std::string lines;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || !writeError_.empty(); });
        if (queue_.empty() || !writeError_.empty()) break;  // stopping and all written, or failed
        while (!queue_.empty() && batch.size() < kBatch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        lines.clear();
        for (const auto& [event, node] : batch) {
            lines += EventLogSink::toJson(event, node);
            lines += '\n';
        }
        batch.clear();
        // Flushed per batch, like EventLogSink per line: a reader of the file
        // sees the events as they happen.
        const bool ok = std::fwrite(lines.data(), 1, lines.size(), file) == lines.size() &&
                        std::fflush(file) == 0;
        const int error = errno;
        lock.lock();
        if (ok) {
            bytes_ += lines.size();
        } else if (writeError_.empty()) {
            writeError_ = "writing '" + file_ + "' failed: " + std::strerror(error);
            active_ = false;
            queue_.clear();
        }
    }
    lock.unlock();
    const bool closed = std::fclose(file) == 0;
    const int error = errno;
    lock.lock();
    if (!closed && writeError_.empty())
        writeError_ = "closing '" + file_ + "' failed: " + std::strerror(error);
    writerDone_ = true;
    done_.notify_all();
}

}  // namespace ot
