#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ot/Event.h"

namespace ot {

// Records events, while it is started, to a file in EventLogSink's line format
// (so that ReplayConfig plays it back), on a writer thread of its own: the main
// loop only copies each event into a queue. Started and stopped from any
// thread (a network command, a web page); one recording at a time.
class SessionRecorder {
public:
    // Events queued beyond this while the disk lags are dropped and counted:
    // the main loop never waits for the file.
    static constexpr std::size_t kMaxQueued = 20000;
    // How long stop() waits for the queued events to reach the file.
    static constexpr int kStopWaitMs = 5000;

    SessionRecorder() = default;
    // Stops a recording still running and waits for its writer.
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    // The recorder the server's commands and status pages share; lives until
    // the process ends.
    static SessionRecorder& instance();

    // Opens `file` for appending (an earlier recording there is kept) and
    // records from now on. Returns an empty text, or why not: already
    // recording (naming the file), or the system's reason the file cannot be
    // opened. Any thread.
    std::string start(const std::string& file);
    // Ends the recording: waits up to `waitMs` for the queued events to be
    // written and the file closed. Returns an empty text, or why the recording
    // was incomplete (not recording, a write error, events dropped, still
    // writing: then the writer finishes on its own and isWriting() says so).
    // Any thread.
    std::string stop(int waitMs = kStopWaitMs);
    bool isActive() const;
    // True while a stopped recording's last events are still being written.
    bool isWriting() const;
    // The file of the current or last recording, and the bytes written to it
    // by that recording.
    std::string fileName() const;
    std::uint64_t bytesWritten() const;

    // Queues `event` under the node name `node` when recording; a copy of the
    // event and no I/O. On the main loop (any thread is safe).
    void record(const Event& event, const std::string& node);

private:
    void writerMain(std::FILE* file);

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // events queued, or stop requested
    std::condition_variable done_;  // the writer closed the file
    bool active_ = false;
    bool starting_ = false;  // start() is opening startingFile_, without the lock
    std::string startingFile_;
    bool stopping_ = false;
    bool writerDone_ = true;
    std::deque<std::pair<Event, std::string>> queue_;
    std::string file_;
    std::uint64_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::string writeError_;
    std::thread writer_;
};

}  // namespace ot
