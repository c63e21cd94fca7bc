#include "EndoScoutRecord.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ot {

namespace {

// The conversions of "DATA%d %f %f %f %f %f %f %f %d 0000", one field at a
// time, with strtol/strtof so that out-of-range numbers saturate instead of
// being undefined as they are for sscanf.
bool readInt(const char*& p, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (end == p) return false;
    out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    p = end;
    return true;
}

bool readFloat(const char*& p, float& out) {
    char* end = nullptr;
    out = std::strtof(p, &end);
    if (end == p) return false;
    p = end;
    return true;
}

}  // namespace

bool EndoScoutRecord::isHeader(const char* block, std::size_t size) {
    return size > 0 && block[0] == '#';
}

bool EndoScoutRecord::parse(const char* block, std::size_t size, EndoScoutRecord& out) {
    // The block is text up to its first zero byte; it need not hold one.
    const std::string text(block, strnlen(block, size));
    if (text.compare(0, 4, "DATA") != 0) return false;
    const char* p = text.c_str() + 4;
    float* floats[7] = {&out.position[0],    &out.position[1],    &out.position[2],
                        &out.orientation[0], &out.orientation[1], &out.orientation[2],
                        &out.orientation[3]};
    if (!readInt(p, out.sensor)) return false;
    for (float* f : floats)
        if (!readFloat(p, *f)) return false;
    return readInt(p, out.trailer);
}

}  // namespace ot
