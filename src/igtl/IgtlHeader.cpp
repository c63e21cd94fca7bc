#include "IgtlHeader.h"

namespace ot {

namespace {

std::uint64_t bigEndian(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// A fixed-size text field: printable ASCII, then only NULs. Returns false when
// the field breaks that rule.
bool readField(const unsigned char* p, std::size_t size, std::string& text) {
    std::size_t length = 0;
    while (length < size && p[length] != 0) {
        if (p[length] < 0x20 || p[length] > 0x7e) return false;
        ++length;
    }
    for (std::size_t i = length; i < size; ++i)
        if (p[i] != 0) return false;
    text.assign(reinterpret_cast<const char*>(p), length);
    return true;
}

}  // namespace

std::string IgtlHeader::read(const unsigned char* bytes, IgtlHeader& header) {
    header.version = static_cast<std::uint16_t>(bigEndian(bytes, 2));
    if (header.version == 0) return "header version 0";
    if (!readField(bytes + 2, 12, header.type)) return "message type is not printable text";
    if (header.type.empty()) return "empty message type";
    if (!readField(bytes + 14, 20, header.deviceName)) return "device name is not printable text";
    header.timeStamp = bigEndian(bytes + 34, 8);
    header.bodySize = bigEndian(bytes + 42, 8);
    header.crc = bigEndian(bytes + 50, 8);
    if (header.bodySize > kMaxBodySize)
        return "body of " + std::to_string(header.bodySize) + " bytes (at most " +
               std::to_string(kMaxBodySize) + " accepted)";
    return {};
}

}  // namespace ot
