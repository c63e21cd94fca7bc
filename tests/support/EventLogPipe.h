#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameLatency.h"

// Reads an EventLogSink's lines from a FIFO on its own thread and stamps each
// pose on arrival, keyed by its frame (Aurora positions in metres: raw z / 100000).
// The destructor waits until the writer has closed the FIFO.
class EventLogPipe {
public:
    explicit EventLogPipe(std::string path);
    ~EventLogPipe();
    EventLogPipe(const EventLogPipe&) = delete;
    EventLogPipe& operator=(const EventLogPipe&) = delete;

    std::vector<FrameSample> samples() const;

private:
    void run();

    std::string path_;
    mutable std::mutex mutex_;
    std::vector<FrameSample> samples_;
    std::thread thread_;
};
