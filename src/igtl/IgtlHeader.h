#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ot {

// The 58-byte header in front of every OpenIGTLink message, big-endian on the
// wire: version u16, type char[12], device name char[20], time stamp u64, body
// size u64, CRC-64 of the body u64. Version 1 and 2 headers have the same
// layout; a version 2 body starts with an extended header.
struct IgtlHeader {
    static constexpr std::size_t kSize = 58;
    // Requests whose bodies the server keeps are refused above this size:
    // they are tiny. Other bodies are skipped whatever their size.
    static constexpr std::uint64_t kMaxBodySize = 1024 * 1024;
    // Headers above this version are taken as a stream that is not OpenIGTLink.
    static constexpr std::uint16_t kMaxVersion = 255;

    std::uint16_t version = 0;
    std::string type;        // without the NUL padding
    std::string deviceName;  // without the NUL padding
    // False when the name has bytes outside printable ASCII (3D Slicer sends
    // its node names in UTF-8): the message is readable but its name is not ours.
    bool asciiName = true;
    std::uint64_t timeStamp = 0;  // seconds in the upper 32 bits, 2^-32 s fractions below
    std::uint64_t bodySize = 0;
    std::uint64_t crc = 0;

    // Reads a header from kSize bytes. Returns an empty text on success, else
    // why the bytes cannot be a header: version 0 or above kMaxVersion, a type
    // with characters outside printable ASCII, a type or name not NUL-padded
    // after its end, or an empty type. Those mean the stream has lost its
    // framing (or is not OpenIGTLink). Any body size is read, so that every
    // message can be skipped by its size.
    static std::string read(const unsigned char* bytes, IgtlHeader& header);
    // An unsigned big-endian number of `bytes` bytes (1 to 8), as every
    // OpenIGTLink field is sent.
    static std::uint64_t bigEndian(const unsigned char* p, int bytes);
};

}  // namespace ot
