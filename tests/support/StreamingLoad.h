#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EventLogPipe.h"
#include "FrameLatency.h"
#include "NdiSim.h"
#include "Subprocess.h"

// The load the streaming benchmarks measure under: the server binary with 4
// Aurora tools at 40 Hz (ndi-sim with frame numbers in z and reply times
// logged) and 10 MR images a second (rds-sim, one channel). The tools' poses
// go to an EventLogSink on a FIFO that an EventLogPipe reads, and to the
// OpenIGTLink sinks Tool1 to Tool4 (scale 100000: a TRANSFORM's z is the
// frame); the reconstructed images to the sink MR.
class StreamingLoad {
public:
    // `modules`: more module elements for <configuration>, e.g. a StatusPageConfig.
    explicit StreamingLoad(const std::string& modules = "");

    // Empty once the server listens for OpenIGTLink; else what went wrong.
    const std::string& error() const { return error_; }
    Subprocess& server() { return *server_; }
    int igtlPort() const { return igtlPort_; }
    // Each frame's first tracking reply from the simulator (ms since the epoch).
    std::map<long, double> replyTimes() const { return FrameLatency::replyTimes(times_); }
    // The poses the EventLogSink wrote, stamped on arrival.
    std::vector<FrameSample> logged() const { return pipe_->samples(); }

private:
    TempDir dir_;
    std::string times_;
    NdiSim sim_;
    Subprocess rds_;
    std::string error_;
    int igtlPort_ = 0;
    // Declared last: the server is gone (the FIFO closed) before the pipe's thread is joined.
    std::unique_ptr<EventLogPipe> pipe_;
    std::unique_ptr<Subprocess> server_;
};
