#include "IgtlHeader.h"

#include <string>

namespace ot {

namespace {

// A fixed-size text field: text, then only NULs. Returns false when the field
// breaks that rule; `ascii` says whether the text is printable ASCII. Other
// bytes (UTF-8 names, control characters) are allowed only with `anyByte`.
bool readField(const unsigned char* p, std::size_t size, bool anyByte, std::string& text,
               bool& ascii) {
    std::size_t length = 0;
    ascii = true;
    while (length < size && p[length] != 0) {
        if (p[length] < 0x20 || p[length] > 0x7e) {
            if (!anyByte) return false;
            ascii = false;
        }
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
    // Versions 1 to 3 exist; a version in the thousands is text (a web
    // browser's "GET /"), not a message.
    if (header.version == 0 || header.version > kMaxVersion)
        return "header version " + std::to_string(header.version);
    bool ascii;
    if (!readField(bytes + 2, 12, false, header.type, ascii))
        return "message type is not printable text";
    if (header.type.empty()) return "empty message type";
    if (!readField(bytes + 14, 20, true, header.deviceName, header.asciiName))
        return "device name is not text";
    header.timeStamp = bigEndian(bytes + 34, 8);
    header.bodySize = bigEndian(bytes + 42, 8);
    header.crc = bigEndian(bytes + 50, 8);
    return {};
}

std::uint64_t IgtlHeader::bigEndian(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace ot
