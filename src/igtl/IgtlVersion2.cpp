/*
 * Builds OpenIGTLink version 2 messages byte by byte. put and putText write big-endian integers
 * and fixed-width NUL-padded text, and withHeader puts the 58-byte header with its CRC in front of
 * a body. pack wraps content in the extended header and metadata, and the command functions write
 * and read COMMAND content. Nothing here does I/O; callers hand the returned bytes on.
 */
#include "IgtlVersion2.h"

#include <igtl_util.h>

#include <cmath>

namespace ot {
namespace IgtlVersion2 {

namespace {

constexpr std::size_t kNameSize = 20;
constexpr std::size_t kCommandHeaderSize = 4 + kNameSize + 2 + 4;

// Writes the low `bytes` bytes of v, most significant first.
void put(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Text longer than `size` is cut and shorter text is padded with zeros, so a field filled to its
// full width carries no terminator.
void putText(std::vector<unsigned char>& out, const std::string& text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
}

// Reads `bytes` big-endian bytes; the caller must have checked that they exist.
std::uint64_t get(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::uint64_t timeStamp(double timeMs) {
    // Also catches NaN, since every comparison with it is false.
    if (!(timeMs > 0)) return 0;
    const double seconds = std::floor(timeMs / 1000.0);
    // Seconds that do not fit in 32 bits saturate to all ones above a zero fraction.
    if (seconds >= 4294967295.0) return ~std::uint64_t(0) << 32;
    // Rounded to the nearest fraction; a fraction that rounds up to a whole
    // second stays just below it rather than carrying.
    double fraction = std::round((timeMs / 1000.0 - seconds) * 4294967296.0);
    // For example, 1500.25 ms gives seconds 1 and fraction round(0.50025 * 2^32). Only a remainder
    // within half a fraction unit of the next second reaches 2^32 and is clamped here.
    if (fraction > 4294967295.0) fraction = 4294967295.0;
    return (static_cast<std::uint64_t>(seconds) << 32) | static_cast<std::uint64_t>(fraction);
}

namespace {

std::vector<unsigned char> withHeader(std::uint16_t version, const std::string& type,
                                      const std::string& deviceName, double timeMs,
                                      const std::vector<unsigned char>& body) {
    std::vector<unsigned char> out;
    // 58 is the header: 2 bytes version, 12 type, 20 name, 8 time stamp, 8 body size and 8 CRC,
    // written in that order below.
    out.reserve(58 + body.size());
    put(out, version, 2);
    putText(out, type, 12);
    putText(out, deviceName, kNameSize);
    put(out, timeStamp(timeMs), 8);
    put(out, body.size(), 8);
    // The library's CRC-64 (ECMA-182); an empty body has CRC 0.
    put(out,
        body.empty() ? 0
                     : crc64(const_cast<unsigned char*>(body.data()),
                             static_cast<igtl_uint64>(body.size()), 0),
        8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

std::vector<unsigned char> pack(const std::string& type, const std::string& deviceName,
                                double timeMs, std::uint32_t messageId,
                                const std::vector<unsigned char>& content,
                                const std::vector<std::pair<std::string, std::string>>& metadata) {
    std::size_t metaSize = 0;
    for (const auto& [key, value] : metadata) metaSize += key.size() + value.size();
    // A u16 entry count, then 2 + 2 + 4 bytes per entry. One key "A" with value "bc" gives a
    // 10-byte metadata header and a metadata size of 3.
    const std::size_t metaHeaderSize = 2 + 8 * metadata.size();
    std::vector<unsigned char> body;
    body.reserve(kExtendedHeaderSize + content.size() + metaHeaderSize + metaSize);
    put(body, kExtendedHeaderSize, 2);
    put(body, metaHeaderSize, 2);
    put(body, metaSize, 4);
    put(body, messageId, 4);
    body.insert(body.end(), content.begin(), content.end());
    put(body, metadata.size(), 2);
    for (const auto& [key, value] : metadata) {
        put(body, key.size(), 2);
        // Every value is declared US-ASCII, whatever its bytes are.
        put(body, kUsAscii, 2);
        put(body, value.size(), 4);
    }
    for (const auto& [key, value] : metadata) {
        body.insert(body.end(), key.begin(), key.end());
        body.insert(body.end(), value.begin(), value.end());
    }

    return withHeader(2, type, deviceName, timeMs, body);
}

std::vector<unsigned char> packVersion1(const std::string& type, const std::string& deviceName,
                                        double timeMs, const std::vector<unsigned char>& content) {
    return withHeader(1, type, deviceName, timeMs, content);
}

std::vector<unsigned char> commandContent(const Command& command) {
    std::vector<unsigned char> out;
    out.reserve(kCommandHeaderSize + command.text.size());
    put(out, command.id, 4);
    putText(out, command.name, kNameSize);
    put(out, command.encoding, 2);
    put(out, command.text.size(), 4);
    out.insert(out.end(), command.text.begin(), command.text.end());
    return out;
}

std::string readCommand(const std::vector<unsigned char>& content, Command& command) {
    if (content.size() < kCommandHeaderSize)
        return "command of " + std::to_string(content.size()) + " bytes, shorter than its " +
               std::to_string(kCommandHeaderSize) + "-byte header";
    const unsigned char* p = content.data();
    command.id = static_cast<std::uint32_t>(get(p, 4));
    // The name ends at its first NUL or after all 20 bytes. Offsets 24 and 26 follow the u32 id
    // and the 20-byte name, and the text starts at byte 30.
    std::size_t nameLength = 0;
    while (nameLength < kNameSize && p[4 + nameLength] != 0) ++nameLength;
    command.name.assign(reinterpret_cast<const char*>(p + 4), nameLength);
    command.encoding = static_cast<std::uint16_t>(get(p + 24, 2));
    const std::uint64_t length = get(p + 26, 4);
    // The subtraction cannot wrap because the size was checked against the 30-byte header above;
    // bytes after the stated text are ignored.
    if (length > content.size() - kCommandHeaderSize)
        return "command text of " + std::to_string(length) + " bytes, only " +
               std::to_string(content.size() - kCommandHeaderSize) + " in the message";
    command.text.assign(reinterpret_cast<const char*>(p + kCommandHeaderSize),
                        static_cast<std::size_t>(length));
    return {};
}

}  // namespace IgtlVersion2
}  // namespace ot
