#pragma once

#include <cstddef>
#include <cstdint>

namespace ot {

// A recording of what a raw data server sent: a 16-byte file head, then
// records of a 16-byte head and its bytes. All numbers little-endian.
//   file head:   "OTRDSREC", u32 version (1), u32 0
//   record head: i64 arrival time (microseconds since the epoch),
//                u32 kind, u32 length of the bytes that follow
constexpr char kRDSRecordingMagic[8] = {'O', 'T', 'R', 'D', 'S', 'R', 'E', 'C'};
constexpr uint32_t kRDSRecordingVersion = 1;
constexpr std::size_t kRDSRecordingHeadBytes = 16;
constexpr std::size_t kRDSRecordHeadBytes = 16;
// No receive brings more than this; a longer record is a damaged file.
constexpr uint32_t kRDSRecordMaxBytes = 64u << 20;

enum class RDSRecordKind : uint32_t {
    Bytes = 1,      // bytes as they arrived from the server
    Connected = 2,  // a connection was made and the start command sent; no bytes
};

struct RDSRecordHead {
    int64_t timeUs = 0;
    RDSRecordKind kind = RDSRecordKind::Bytes;
    uint32_t length = 0;
};

void encodeRDSRecordingHead(unsigned char* out);
// True when `in` is the head of a recording this code can read.
bool decodeRDSRecordingHead(const unsigned char* in);
void encodeRDSRecordHead(const RDSRecordHead& head, unsigned char* out);
// False for an unknown kind or a length above kRDSRecordMaxBytes (or a
// Connected record with bytes).
bool decodeRDSRecordHead(const unsigned char* in, RDSRecordHead& head);

}  // namespace ot
