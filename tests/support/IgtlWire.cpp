/*
 * Builds OpenIGTLink messages byte by byte, big-endian, without the library. header() lays out the
 * fixed 58-byte header. version2() wraps content in a version 2 body with its extended header and
 * one metadata entry, then puts in front the header carrying that body's CRC. statusContent()
 * makes content meant for version2().
 */
#include "IgtlWire.h"

#include <igtl_util.h>

namespace IgtlWire {

namespace {

void put(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
    // Writes the low `bytes` bytes of v, most significant first: put(out, 0x1234, 2) appends 0x12
    // then 0x34.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void putText(std::vector<unsigned char>& out, const std::string& text, std::size_t size) {
    // Pads with zeros or cuts to exactly size bytes, so a text that fills the field has no
    // terminating zero.
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
}

}  // namespace

std::vector<unsigned char> header(std::uint16_t version, const std::string& type,
                                  const std::string& name, std::uint64_t bodySize,
                                  std::uint64_t crc) {
    std::vector<unsigned char> out;
    put(out, version, 2);
    putText(out, type, 12);
    putText(out, name, 20);
    // The time stamp is left zero.
    put(out, 0, 8);
    put(out, bodySize, 8);
    put(out, crc, 8);
    return out;
}

std::vector<unsigned char> version2(const std::string& type, const std::string& name,
                                    const std::vector<unsigned char>& content,
                                    const std::string& key, const std::string& value) {
    std::vector<unsigned char> body;
    put(body, 12, 2);                         // extended header size
    put(body, 2 + 8, 2);                      // metadata header: count, one entry
    put(body, key.size() + value.size(), 4);  // metadata size
    put(body, 7, 4);                          // message id
    body.insert(body.end(), content.begin(), content.end());
    put(body, 1, 2);
    put(body, key.size(), 2);
    put(body, 3, 2);  // value encoding: US-ASCII
    put(body, value.size(), 4);
    body.insert(body.end(), key.begin(), key.end());
    body.insert(body.end(), value.begin(), value.end());
    std::vector<unsigned char> out =
        header(2, type, name, body.size(), crc64(body.data(), body.size(), 0));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<unsigned char> statusContent(int code, const std::string& text) {
    std::vector<unsigned char> out;
    put(out, static_cast<std::uint64_t>(code), 2);
    // The STATUS sub-code (8 bytes) and error name (20 bytes) are left zero; the message text
    // follows with its terminating zero.
    put(out, 0, 8);
    putText(out, "", 20);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

}  // namespace IgtlWire
