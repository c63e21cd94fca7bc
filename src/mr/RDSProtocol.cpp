/*
 * Converts between the raw data server's big-endian wire layouts and host values: headers and the
 * eleven-word packet are read and written a word at a time. A received data block is checked
 * against the packet's two sums before its raw part is swapped to host order in place.
 * decodeRDSLine expects that swapped raw part and splits each four-byte sample into its 16-bit
 * imaginary and real halves.
 */
#include "RDSProtocol.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

namespace ot {

namespace {

// Assembles the bytes most significant first, whatever the host order: bytes 00 00 01 02 give 258.
uint32_t getWord(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void putWord(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The common full line, written so that the compiler can vectorise it: each
// 32-bit unit holds the imaginary part in its first two bytes.
void splitLine(const unsigned char* __restrict raw, int16_t* __restrict real,
               int16_t* __restrict imag) {
    // This runs after validatePacket has swapped each unit to host order. On a little-endian host,
    // the bytes i0 i1 r0 r1 of a sample load as a word whose low half is the imaginary unit. On a
    // big-endian host the two halves trade places.
    for (int k = 0; k < kRDSLineSamples; ++k) {
        uint32_t w;
        std::memcpy(&w, raw + 4 * k, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        imag[k] = static_cast<int16_t>(w & 0xffff);
        real[k] = static_cast<int16_t>(w >> 16);
#else
        imag[k] = static_cast<int16_t>(w >> 16);
        real[k] = static_cast<int16_t>(w & 0xffff);
#endif
    }
}

// The checksum and byte-order loops run over every byte received; at -O2 GCC
// leaves them scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define RDS_VECTORISE __attribute__((optimize("O3")))
#else
#define RDS_VECTORISE
#endif

// Swaps the two bytes of every 16-bit unit, so 01 02 becomes 02 01.
RDS_VECTORISE void swapUnits16(unsigned char* bytes, std::size_t units) {
    for (std::size_t i = 0; i < units; ++i) {
        const unsigned char high = bytes[2 * i];
        bytes[2 * i] = bytes[2 * i + 1];
        bytes[2 * i + 1] = high;
    }
}

// Shifting distributes over addition modulo 2^32, so a wrap in any position sum leaves the result
// unchanged. For example, words 00 00 00 FF and 00 00 00 01 give s3 = 256, which is 0x100, the
// same as 0xFF + 0x01.
RDS_VECTORISE uint32_t bytePositionSums(const unsigned char* bytes, std::size_t words) {
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t i = 0; i < words; ++i) {
        s0 += bytes[4 * i];
        s1 += bytes[4 * i + 1];
        s2 += bytes[4 * i + 2];
        s3 += bytes[4 * i + 3];
    }
    return (s0 << 24) + (s1 << 16) + (s2 << 8) + s3;
}

}  // namespace

// The value-initialised array leaves the trailing words zero. The header length 20 counts the body
// after the 8-byte header: 8 + 20 = 28 bytes.
std::array<unsigned char, kRDSStartCommandBytes> rdsStartCommand() {
    std::array<unsigned char, kRDSStartCommandBytes> bytes{};
    encodeRDSHeader({RDS_MSG_COMMAND, 20}, bytes.data());
    putWord(bytes.data() + 8, 1);
    return bytes;
}

RDSHeader decodeRDSHeader(const unsigned char* bytes) {
    return {getWord(bytes), getWord(bytes + 4)};
}

void encodeRDSHeader(const RDSHeader& header, unsigned char* bytes) {
    putWord(bytes, header.type);
    putWord(bytes + 4, header.length);
}

RDSRawReadyPacket decodeRDSPacket(const unsigned char* b) {
    RDSRawReadyPacket p;
    uint32_t* fields[11] = {&p.word0,       &p.word1,   &p.word2,   &p.rawChecksum,
                            &p.msgChecksum, &p.rawSize, &p.msgSize, &p.word7,
                            &p.word8,       &p.word9,   &p.flags};
    for (int i = 0; i < 11; ++i) *fields[i] = getWord(b + 4 * i);
    return p;
}

void encodeRDSPacket(const RDSRawReadyPacket& p, unsigned char* b) {
    const uint32_t fields[11] = {p.word0,       p.word1,   p.word2,   p.rawChecksum,
                                 p.msgChecksum, p.rawSize, p.msgSize, p.word7,
                                 p.word8,       p.word9,   p.flags};
    for (int i = 0; i < 11; ++i) putWord(b + 4 * i, fields[i]);
}

// Adding in 64 bits keeps a sum such as 0xFFFFFFFF + 1 from wrapping to 0 and slipping under the
// limit.
long long rdsBlockSize(const RDSRawReadyPacket& packet) {
    long long n = static_cast<long long>(packet.rawSize) + packet.msgSize;
    return n > kRDSMaxBlockBytes ? -1 : n;
}

uint32_t rdsWordSum(const unsigned char* bytes, std::size_t words) {
    // Summing each byte position apart and shifting at the end gives the same
    // wrapping sum of big-endian words, in a loop the compiler vectorises.
    return bytePositionSums(bytes, words);
}

int validatePacket(const RDSRawReadyPacket* packet, unsigned char* block, std::size_t blockBytes,
                   std::ostream& out) {
    if (!packet) {
        out << "RDS_RAW_READY_PKT pointer was NULL.\n";
        return 1;
    }
    // Word counts round down, so a rawSize of 10 makes the raw sum cover only the first 8 bytes.
    const std::size_t rawWords = packet->rawSize / 4;
    const std::size_t msgWords = packet->msgSize / 4;
    // The message sum starts at word rawWords, i.e. rawSize % 4 bytes before
    // the message part, as the server computes it.
    if (static_cast<unsigned long long>(packet->rawSize) + packet->msgSize > blockBytes) {
        out << "Data block shorter than RDS_RAW_READY_PKT sizes.\n";
        return 1;
    }
    if (rdsWordSum(block, rawWords) != packet->rawChecksum) {
        out << "Raw Computed != rdsRawReadyPkt checksum.\n";
        return 1;
    }
    if (rdsWordSum(block ? block + 4 * rawWords : block, msgWords) != packet->msgChecksum) {
        out << "Msg Computed != rdsRawReadyPkt checksum.\n";
        return 1;
    }
    // htons(1) differs from 1 only on a little-endian host, so only there are the rawSize / 2
    // units swapped. The message part stays big-endian.
    if (htons(1) != 1) swapUnits16(block, packet->rawSize / 2);
    return 0;
}

// A shorter raw part fills only the halves that lie wholly inside it. With 6 bytes, sample 0 gets
// both parts, sample 1 only its imaginary part, and the rest stay 0.
void decodeRDSLine(const unsigned char* raw, std::size_t rawBytes, int16_t* real, int16_t* imag) {
    if (rawBytes >= kRDSLineBytes) {
        splitLine(raw, real, imag);
        return;
    }
    for (int k = 0; k < kRDSLineSamples; ++k) {
        const std::size_t at = 4 * static_cast<std::size_t>(k);
        imag[k] = 0;
        real[k] = 0;
        if (at + 2 <= rawBytes) std::memcpy(&imag[k], raw + at, 2);
        if (at + 4 <= rawBytes) std::memcpy(&real[k], raw + at + 2, 2);
    }
}

}  // namespace ot
