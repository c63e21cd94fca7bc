#include "EndoScoutRecord.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace ot {

bool EndoScoutRecord::isHeader(const char* block, std::size_t size) {
    return size > 0 && block[0] == '#';
}

bool EndoScoutRecord::parse(const char* block, std::size_t size, EndoScoutRecord& out) {
    // sscanf needs a terminated text; the block need not hold a zero byte.
    std::string text(block, strnlen(block, size));
    int n = std::sscanf(text.c_str(), "DATA%d %f %f %f %f %f %f %f %d 0000", &out.sensor,
                        &out.position[0], &out.position[1], &out.position[2], &out.orientation[0],
                        &out.orientation[1], &out.orientation[2], &out.orientation[3], &out.trailer);
    return n == 9;
}

}  // namespace ot
