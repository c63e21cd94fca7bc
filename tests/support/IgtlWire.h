#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hand-made OpenIGTLink messages for tests of what clients send: header
// versions and contents the 1.11 library cannot make.
namespace IgtlWire {

// A 58-byte header: version, type, device name, time stamp, body size, CRC.
std::vector<unsigned char> header(std::uint16_t version, const std::string& type,
                                  const std::string& name, std::uint64_t bodySize,
                                  std::uint64_t crc);
// A whole version 2 message: extended header (12 bytes), `content`, and one
// metadata entry `key` = `value`, with the right CRC.
std::vector<unsigned char> version2(const std::string& type, const std::string& name,
                                    const std::vector<unsigned char>& content,
                                    const std::string& key, const std::string& value);
// A version 2 STATUS body content as 3D Slicer sends it on connecting.
std::vector<unsigned char> statusContent(int code, const std::string& text);

}  // namespace IgtlWire
