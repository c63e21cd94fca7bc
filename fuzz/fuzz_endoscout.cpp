// EndoScout blocks through the record parser, whole and cut the way the module
// reads them: header blocks until one starts with '#', then data blocks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "EndoScoutRecord.h"

namespace {

void parseBlock(const char* bytes, std::size_t size) {
    // A copy of exactly the block's size, so a read past its end is caught.
    std::unique_ptr<char[]> block(new char[size]);
    std::copy(bytes, bytes + size, block.get());
    ot::EndoScoutRecord record;
    ot::EndoScoutRecord::isHeader(block.get(), size);
    ot::EndoScoutRecord::parse(block.get(), size, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    parseBlock(bytes, size);
    bool headerSeen = false;
    for (std::size_t at = 0; at < size;) {
        std::size_t n = headerSeen ? ot::EndoScoutRecord::kDataBlockSize
                                   : ot::EndoScoutRecord::kHeaderBlockSize;
        n = std::min(n, size - at);
        parseBlock(bytes + at, n);
        if (!headerSeen && ot::EndoScoutRecord::isHeader(bytes + at, n)) headerSeen = true;
        at += n;
    }
    return 0;
}
