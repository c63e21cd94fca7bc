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
    // Bodies above this size come from a broken or hostile client: the
    // messages a server needs to read are tiny.
    static constexpr std::uint64_t kMaxBodySize = 1024 * 1024;

    std::uint16_t version = 0;
    std::string type;             // without the NUL padding
    std::string deviceName;       // without the NUL padding
    std::uint64_t timeStamp = 0;  // seconds in the upper 32 bits, 2^-32 s fractions below
    std::uint64_t bodySize = 0;
    std::uint64_t crc = 0;

    // Reads a header from kSize bytes. Returns an empty text on success, else
    // why the bytes cannot be a header: version 0, a type or name with
    // characters outside printable ASCII or not NUL-padded after its end, an
    // empty type, or a body over kMaxBodySize. Any version above 0 is read, so
    // that a newer client's messages can be skipped by their body size.
    static std::string read(const unsigned char* bytes, IgtlHeader& header);
};

}  // namespace ot
