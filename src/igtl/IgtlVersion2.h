#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ot {

// Version 2 (protocol 3) messages, which the 1.11 library cannot make: the
// header with version 2, the extended header and metadata around the content,
// and the COMMAND / RTS_COMMAND content. Plain functions of bytes, no I/O.
//
// Body layout, big-endian: extended header (u16 its size, 12; u16 metadata
// header size; u32 metadata size; u32 message id), content, metadata header
// (u16 entry count; per entry u16 key size, u16 value encoding, u32 value
// size), then each key and value in order. The header's CRC-64 covers the
// whole body.
namespace IgtlVersion2 {

constexpr std::size_t kExtendedHeaderSize = 12;
// IANA MIBenum of the text encodings.
constexpr std::uint16_t kUsAscii = 3;
constexpr std::uint16_t kUtf8 = 106;

// The 64-bit time stamp of the header: seconds since the epoch in the upper
// 32 bits, 2^-32 s fractions below; 0 for a time of 0 or less.
std::uint64_t timeStamp(double timeMs);

// A whole message: header, extended header, `content` and `metadata`
// (key, value; values sent as US-ASCII). Type and device name are cut to
// their fields (12 and 20 bytes).
std::vector<unsigned char> pack(const std::string& type, const std::string& deviceName,
                                double timeMs, std::uint32_t messageId,
                                const std::vector<unsigned char>& content,
                                const std::vector<std::pair<std::string, std::string>>& metadata);

// The same content with a version 1 header and no extended header, for a
// client that sent version 1.
std::vector<unsigned char> packVersion1(const std::string& type, const std::string& deviceName,
                                        double timeMs, const std::vector<unsigned char>& content);

// COMMAND and RTS_COMMAND content: u32 command id, char[20] command name
// (NUL-padded), u16 encoding, u32 text length, the text (XML).
struct Command {
    std::uint32_t id = 0;
    std::string name;
    std::uint16_t encoding = kUsAscii;
    std::string text;
};
std::vector<unsigned char> commandContent(const Command& command);
// Reads COMMAND content. Returns an empty text, or why the bytes are not a
// command (too short, a text longer than the bytes left).
std::string readCommand(const std::vector<unsigned char>& content, Command& command);

}  // namespace IgtlVersion2

}  // namespace ot
