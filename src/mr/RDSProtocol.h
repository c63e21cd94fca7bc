#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>

// Byte layouts of the MR scanner's raw data server protocol. Everything on the
// wire is big-endian: 32-bit header and packet words, 16-bit samples.
namespace ot {

constexpr uint32_t RDS_MSG_RAW_READY = 1;  // server to client: a packet and a data block follow
constexpr uint32_t RDS_MSG_COMMAND = 2;    // client to server

// Bits of RDSRawReadyPacket::flags.
constexpr uint32_t RDS_DATA_SPLIT = 0x01;
constexpr uint32_t RDS_DATA_LINE = 0x02;       // the raw part is the next line of the image
constexpr uint32_t RDS_DATA_IMAGE_END = 0x04;  // the image being assembled is complete
constexpr uint32_t RDS_DATA_SEND_EOS = 0x08;
constexpr uint32_t RDS_DATA_SEND_NEWPATH = 0x10;

constexpr std::size_t kRDSHeaderBytes = 8;
constexpr std::size_t kRDSPacketBytes = 44;
constexpr std::size_t kRDSStartCommandBytes = 28;
constexpr int kRDSLineSamples = 256;                        // complex samples of one line
constexpr std::size_t kRDSLineBytes = 4 * kRDSLineSamples;  // imag, real: int16 each
// A data block larger than this is a protocol error, not a reason to allocate.
constexpr long long kRDSMaxBlockBytes = 64LL * 1024 * 1024;

struct RDSHeader {
    uint32_t type = 0;
    uint32_t length = 0;  // body bytes after the header; not used on receipt
};

// RDS_RAW_READY_PKT, eleven words, in host byte order once decoded.
struct RDSRawReadyPacket {
    uint32_t word0 = 0, word1 = 0, word2 = 0;
    uint32_t rawChecksum = 0;  // 32-bit sum of the raw part's big-endian words
    uint32_t msgChecksum = 0;  // same for the message part
    uint32_t rawSize = 0;      // bytes of raw part
    uint32_t msgSize = 0;      // bytes of message part, after the raw part
    uint32_t word7 = 0, word8 = 0, word9 = 0;
    uint32_t flags = 0;
};

// The 28-byte start command: header (2, 20), command word 1, four zero words.
std::array<unsigned char, kRDSStartCommandBytes> rdsStartCommand();

RDSHeader decodeRDSHeader(const unsigned char* bytes);  // 8 bytes
void encodeRDSHeader(const RDSHeader& header, unsigned char* bytes);
RDSRawReadyPacket decodeRDSPacket(const unsigned char* bytes);  // 44 bytes
void encodeRDSPacket(const RDSRawReadyPacket& packet, unsigned char* bytes);

// rawSize + msgSize without 32-bit wrap-around; -1 when above kRDSMaxBlockBytes.
long long rdsBlockSize(const RDSRawReadyPacket& packet);

// Wrapping 32-bit sum of `words` big-endian words.
uint32_t rdsWordSum(const unsigned char* bytes, std::size_t words);

// Checks both sums of a data block of `blockBytes` bytes. On success (0) the
// raw part is converted to host byte order in place; otherwise (1) the block
// is left as received and the reason is written to `out`. A block shorter than
// the packet's sizes fails without being read past its end.
int validatePacket(const RDSRawReadyPacket* packet, unsigned char* block, std::size_t blockBytes,
                   std::ostream& out = std::cout);

// The 256 complex samples of a line packet's raw part (imag then real per
// sample, 16-bit units taken in host order). Samples the raw part does not
// cover are 0.
void decodeRDSLine(const unsigned char* raw, std::size_t rawBytes, int16_t* real, int16_t* imag);

}  // namespace ot
