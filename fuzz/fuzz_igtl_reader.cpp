// What OpenIGTLink clients send, through the server's message reader: the
// input is cut into pieces (sizes from its first byte) as the network might
// cut it, and every message read must be consistent with its header: kept
// bodies within the size limit, skipped messages without content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "IgtlHeader.h"
#include "IgtlReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    ot::IgtlReader reader(
        {"GET_STATUS", "STT_TDATA", "STP_TDATA", "GET_IMGMETA", "COMMAND", "STRING"});
    std::size_t messages = 0, bytesInMessages = 0;
    std::string why;
    std::size_t at = 0;
    for (; at < size && why.empty(); at += piece) {
        const std::size_t n = size - at < piece ? size - at : piece;
        why = reader.feed(data + at, n, [&](const ot::IgtlReader::Message& m) {
            ++messages;
            bytesInMessages += ot::IgtlHeader::kSize + m.header.bodySize;
            if (m.content.size() > ot::IgtlHeader::kMaxBodySize) std::abort();
            if (m.content.size() > m.header.bodySize) std::abort();
            if (!m.problem.empty() && !m.content.empty()) std::abort();
            if (!m.header.asciiName && m.problem.empty()) std::abort();
        });
    }
    // Messages never claim more bytes than were fed.
    if (bytesInMessages > size) std::abort();
    // Once broken, the reader stays broken.
    if (!why.empty() &&
        reader.feed(data, size, [](const ot::IgtlReader::Message&) { std::abort(); }) != why)
        std::abort();
    return 0;
}
