#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace ot {

// Bytes read ahead from a unit (serial line or network), and the read loop
// that takes replies and binary blocks out of them; shared by the transports.
class ReadAhead {
public:
    // Refills an empty buffer, waiting up to `waitMs`: the bytes held (> 0),
    // 0 when none came (or a wake-up), -1 on failure.
    using Fill = std::function<int(int waitMs)>;

    // Takes up to `maxBytes` into `buffer`; with `line`, up to and including
    // the first '\n', after exchanging '\r' and '\n' when `swapLineEnds`. The
    // bound is read afresh at each wait: another thread may have shortened it
    // and woken the read. A shortened bound ends the read once the unit has
    // been quiet that long, so a reply still arriving is read whole; the bound
    // the read began with holds in any case. Returns the bytes stored, or -1
    // on time-out or failure.
    int32_t read(char* buffer, int32_t maxBytes, bool line, bool swapLineEnds,
                 const std::atomic<int32_t>& boundMs, const Fill& fill);

    // Drops what is buffered and whatever else comes until nothing has come
    // for quietMs, or maxMs have passed: the bytes dropped, or -1 when the
    // link failed.
    int32_t drain(int quietMs, int maxMs, const Fill& fill);

    bool pending() const { return start < end; }
    void clear() { start = end = 0; }

    char data[4096];
    int start = 0;
    int end = 0;
};

}  // namespace ot
