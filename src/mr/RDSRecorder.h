#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ot {

// Appends what the raw data server sends to a recording (RDSRecording.h),
// each receive with its arrival time. Writes go into a large stdio buffer on
// the receive thread, so recording costs a copy, not a system call, per
// receive. A write error is logged once and ends the recording; reception
// goes on. Not thread-safe: one thread at a time (init, then the receive thread).
class RDSRecorder {
public:
    RDSRecorder() = default;
    ~RDSRecorder();
    RDSRecorder(const RDSRecorder&) = delete;
    RDSRecorder& operator=(const RDSRecorder&) = delete;

    // Opens `path` for appending (writing the file head when it is empty) and
    // begins a session. A last record cut short (a run that ended while
    // writing it) is cut off first, logged with its size. False with the
    // reason in `error` when it cannot be opened, is a file of another kind or
    // is damaged before its end.
    bool open(const std::string& path, std::string& error);
    // A connection was made and the start command sent.
    void connected();
    // `count` bytes just arrived.
    void received(const unsigned char* data, std::size_t count);
    // Writes out what has waited in the buffer for a while; called when the
    // stream is quiet, so that a recording is on disk soon after a scan.
    void flushIfDue();
    // Flushes and closes; later calls record nothing.
    void close();

    bool recording() const { return file_ != nullptr; }
    unsigned long long bytesRecorded() const { return bytes_; }

private:
    static bool prepareToAppend(int fd, long long size, const std::string& path,
                                std::string& error);
    void append(int kind, const unsigned char* data, std::size_t count);
    void fail(int error);

    std::FILE* file_ = nullptr;
    std::string path_;
    int64_t startUs_ = 0;  // wall clock when the session began, microseconds since the epoch
    std::chrono::steady_clock::time_point start_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point dirtySince_;
    unsigned long long bytes_ = 0;
};

}  // namespace ot
