/*
 * Reads an event log from a named pipe on a background thread. Lines are split across reads, the z
 * coordinate of each "position" line is pulled out, and a frame key is stored with the arrival
 * time. samples() copies the results under the mutex at any time.
 */
#include "EventLogPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <sstream>

#include "IgtlTestClient.h"

EventLogPipe::EventLogPipe(std::string path)
    : path_(std::move(path)), thread_(&EventLogPipe::run, this) {}

EventLogPipe::~EventLogPipe() { thread_.join(); }

std::vector<FrameSample> EventLogPipe::samples() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return samples_;
}

void EventLogPipe::run() {
    // Opening a FIFO for reading blocks until a writer opens it, so the thread can wait here
    // indefinitely.
    const int fd = ::open(path_.c_str(), O_RDONLY);  // until the server opens it
    if (fd < 0) return;
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        // One timestamp per read chunk: every line completed by that chunk shares it.
        const double now = wallMs();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::size_t p = line.find("\"position\": [");
            if (p == std::string::npos) continue;
            double x, y, z;
            char comma;
            // 13 is the length of "position": [, so parsing starts at x.
            std::istringstream in(line.substr(p + 13));
            if (!(in >> x >> comma >> y >> comma >> z)) continue;
            std::lock_guard<std::mutex> guard(mutex_);
            // Rounds z × 100000 to an integer frame key, so float noise cannot split one frame
            // into two.
            samples_.push_back({std::lround(z * 100000.0), now});
        }
    }
    ::close(fd);
}
