#pragma once

#include <cstdint>
#include <string>

namespace ot {

// One tool's entry in a tracking-data reply. Exactly one of valid, disabled and
// missing is set; the numeric fields mean something only when valid is.
struct NDIToolData {
    std::string handle;  // two-character port handle
    bool valid = false;
    bool disabled = false;
    bool missing = false;
    float q0 = 0, qx = 0, qy = 0, qz = 0;  // rotation, scalar part first
    float tx = 0, ty = 0, tz = 0;          // translation, scaled by the position divisor
    float error = 0;
    bool portStatusBit6 = false;  // out of volume
    bool portStatusBit7 = false;  // partially out of volume
    bool portStatusBit9 = false;
    int32_t frameNumber = 0;
};

}  // namespace ot
