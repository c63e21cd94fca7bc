#pragma once

#include <cstddef>

namespace ot {

// One pose record of the EndoScout tracker. On the wire (TCP, text): the client
// polls with one carriage return; the server answers with a block of 16 bytes
// until it has sent one beginning with '#', then blocks of 89 bytes holding
// "DATA<sensor> x y z q0 q1 q2 q3 <n> 0000".
struct EndoScoutRecord {
    static constexpr std::size_t kHeaderBlockSize = 16;
    static constexpr std::size_t kDataBlockSize = 89;

    int sensor = 0;
    float position[3] = {0, 0, 0};
    float orientation[4] = {0, 0, 0, 0};  // as sent, not normalised
    int trailer = 0;

    // True when the block starts with '#', the header the tracker sends first.
    static bool isHeader(const char* block, std::size_t size);
    // Parses a block, read as text up to its first zero byte or its end. False
    // (and `out` unspecified) unless all nine fields are there.
    static bool parse(const char* block, std::size_t size, EndoScoutRecord& out);
};

}  // namespace ot
