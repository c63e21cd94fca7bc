/*
 * Encodes and decodes the fixed 16-byte heads of a recording and of each record byte by byte,
 * least significant byte first, so the layout does not depend on the host's byte order. The
 * decoders also check what they read: a wrong magic or an unknown version gives 0, and an unknown
 * kind or a bad length gives false.
 */
#include "RDSRecording.h"

#include <cerrno>
#include <cstring>

namespace ot {

namespace {

void put32(unsigned char* out, uint32_t v) {
    // Low byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char* in) {
    uint32_t v = 0;
    // Rebuilds from the highest byte down, the inverse of put32.
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

void encodeRDSRecordingHead(unsigned char* out) {
    std::memcpy(out, kRDSRecordingMagic, sizeof kRDSRecordingMagic);
    put32(out + kRDSRecordingVersionOffset, kRDSRecordingVersion);
    // The head's last four bytes are zero.
    put32(out + 12, 0);
}

uint32_t decodeRDSRecordingHead(const unsigned char* in) {
    if (std::memcmp(in, kRDSRecordingMagic, sizeof kRDSRecordingMagic) != 0) return 0;
    const uint32_t version = get32(in + kRDSRecordingVersionOffset);
    // Version 0 and versions newer than this code give 0, which callers take as not a recording.
    return version >= 1 && version <= kRDSRecordingVersion ? version : 0;
}

void encodeRDSRecordHead(const RDSRecordHead& head, unsigned char* out) {
    const auto t = static_cast<uint64_t>(head.timeUs);
    put32(out, static_cast<uint32_t>(t));
    // The time is split into its low and high 32 bits; a negative time round-trips through
    // uint64_t.
    put32(out + 4, static_cast<uint32_t>(t >> 32));
    put32(out + 8, static_cast<uint32_t>(head.kind));
    put32(out + 12, head.length);
}

bool decodeRDSRecordHead(const unsigned char* in, RDSRecordHead& head) {
    head.timeUs = static_cast<int64_t>(static_cast<uint64_t>(get32(in)) |
                                       (static_cast<uint64_t>(get32(in + 4)) << 32));
    const uint32_t kind = get32(in + 8);
    head.length = get32(in + 12);
    if (kind == static_cast<uint32_t>(RDSRecordKind::Bytes)) {
        head.kind = RDSRecordKind::Bytes;
        // A Bytes record may be empty but no longer than kRDSRecordMaxBytes.
        return head.length <= kRDSRecordMaxBytes;
    }
    if (kind == static_cast<uint32_t>(RDSRecordKind::Connected) ||
        kind == static_cast<uint32_t>(RDSRecordKind::Session)) {
        head.kind = static_cast<RDSRecordKind>(kind);
        // Connected and Session records must carry no bytes.
        return head.length == 0;
    }
    return false;
}

}  // namespace ot
