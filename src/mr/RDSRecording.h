#pragma once

#include <cstddef>
#include <cstdint>

namespace ot {

// A recording of what a raw data server sent: a 16-byte file head, then
// records of a 16-byte head and its bytes. All numbers little-endian.
//   file head:   "OTRDSREC", u32 version (2; 1 had no Session records), u32 0
//   record head: i64 arrival time (microseconds since the epoch),
//                u32 kind, u32 length of the bytes that follow
constexpr char kRDSRecordingMagic[8] = {'O', 'T', 'R', 'D', 'S', 'R', 'E', 'C'};
constexpr uint32_t kRDSRecordingVersion = 2;
constexpr std::size_t kRDSRecordingHeadBytes = 16;
constexpr std::size_t kRDSRecordHeadBytes = 16;
// No receive brings more than this; a longer record is a damaged file.
constexpr uint32_t kRDSRecordMaxBytes = 64u << 20;

enum class RDSRecordKind : uint32_t {
    Bytes = 1,      // bytes as they arrived from the server
    Connected = 2,  // a connection was made and the start command sent; no bytes
    Session = 3,    // a server run began recording (appending) here; no bytes
};

struct RDSRecordHead {
    int64_t timeUs = 0;
    RDSRecordKind kind = RDSRecordKind::Bytes;
    uint32_t length = 0;
};

// Writes the head of the current version.
void encodeRDSRecordingHead(unsigned char* out);
// The version when `in` is the head of a recording this code can read (1 or
// 2), else 0.
uint32_t decodeRDSRecordingHead(const unsigned char* in);
// Byte offset of the version within the file head.
constexpr std::size_t kRDSRecordingVersionOffset = 8;
void encodeRDSRecordHead(const RDSRecordHead& head, unsigned char* out);
// False for an unknown kind or a length above kRDSRecordMaxBytes (or a
// Connected or Session record with bytes).
bool decodeRDSRecordHead(const unsigned char* in, RDSRecordHead& head);

}  // namespace ot
