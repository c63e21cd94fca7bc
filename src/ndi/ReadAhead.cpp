/*
 * Takes bytes out of the read-ahead window data[start, end) for the transports. read copies
 * replies or blocks and calls the transport's fill only when the window is empty; drain throws
 * buffered and incoming bytes away. fill refills the window and reports 0 on a quiet wait and -1
 * on failure, while these loops only advance start or clear the window. All deadlines use the
 * steady clock.
 */
#include "ReadAhead.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ot {

namespace {

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int32_t ReadAhead::read(char* buffer, int32_t maxBytes, bool line, bool swapLineEnds,
                        const std::atomic<int32_t>& boundMs, const Fill& fill) {
    int32_t stored = 0;
    const int64_t begin = nowMs();
    const int32_t startBound = boundMs.load();
    int64_t lastInput = begin;
    while (!(line && stored > 0 && buffer[stored - 1] == '\n') && stored < maxBytes) {
        if (start == end) {
            // The starting bound counts from the call, the current one from the last byte that
            // came. With 5000 at the start, shortened to 200 and input last at 1000 ms, the read
            // ends at 1200 ms unless more arrives.
            const int64_t deadline = std::min(begin + startBound, lastInput + boundMs.load());
            const int64_t remaining = deadline - nowMs();
            if (remaining <= 0) return -1;  // time-out: the caller decides what it means
            const int avail = fill(static_cast<int>(remaining));
            if (avail < 0) return -1;
            if (avail > 0) lastInput = nowMs();
            continue;
        }
        if (!line) {
            // Blocks copy in bulk, while line reads go byte by byte so that they stop at the line
            // end.
            const int32_t take = std::min(maxBytes - stored, end - start);
            std::memcpy(buffer + stored, data + start, take);
            start += take;
            stored += take;
            continue;
        }
        char c = data[start++];
        if (swapLineEnds) {
            if (c == '\n')
                c = '\r';
            else if (c == '\r')
                c = '\n';
        }
        buffer[stored++] = c;
    }
    return stored;
}

int32_t ReadAhead::drain(int quietMs, int maxMs, const Fill& fill) {
    int32_t dropped = end - start;
    clear();
    const int64_t begin = nowMs();
    int64_t lastInput = begin;
    for (;;) {
        const int64_t deadline = std::min(lastInput + quietMs, begin + maxMs);
        const int64_t remaining = deadline - nowMs();
        if (remaining <= 0) return dropped;
        const int avail = fill(static_cast<int>(remaining));
        if (avail < 0) return -1;
        if (avail > 0) {
            dropped += avail;
            clear();
            lastInput = nowMs();
        }
    }
}

}  // namespace ot
