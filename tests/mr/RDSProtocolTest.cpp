/*
 * Exercises the RDS wire helpers and the socket receiver: building the start command, checking and
 * byte-swapping a raw-ready block, bounding the block size, splitting a line into imaginary and
 * real samples, and reading whole messages off a stream. The helpers below build the server's
 * bytes big-endian in the order header words, encoded packet, data block. A socket pair lets each
 * receiver test write those bytes on one end while RDSReceiver reads them from the other. The
 * receiver cases cover ordinary messages, messages split across reads, end of stream, time-outs,
 * read errors and a stop flag raised during the wait.
 */
#include <ace/SOCK_Stream.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "RDSProtocol.h"
#include "RDSReceiver.h"

using namespace ot;

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes each 32-bit value most significant byte first, the byte order these tests give every
// server word; words({0x14}) yields 00 00 00 14.
Bytes words(std::initializer_list<uint32_t> list) {
    Bytes out;
    for (uint32_t w : list) {
        out.push_back(static_cast<unsigned char>(w >> 24));
        out.push_back(static_cast<unsigned char>(w >> 16));
        out.push_back(static_cast<unsigned char>(w >> 8));
        out.push_back(static_cast<unsigned char>(w));
    }
    return out;
}

// Reads the two bytes at `at` as one 16-bit unit in host byte order, through memcpy so any offset
// works; the tests use it to see whether validation swapped a unit or left it as received.
uint16_t unit(const Bytes& b, std::size_t at) {
    uint16_t u;
    std::memcpy(&u, &b[at], 2);
    return u;
}

// Builds one raw-ready message: two header words, the packet encoded into kRDSPacketBytes right
// after them, then the block. The size word is 44 plus the block length. msgSize is whatever of
// the block follows the raw part, so a 1024-byte block with rawSize 1000 gives 24. The checksums
// are stored as passed, never computed from the block.
Bytes message(uint32_t flags, const Bytes& block, uint32_t rawSize, uint32_t rawSum = 0,
              uint32_t msgSum = 0) {
    Bytes out = words({RDS_MSG_RAW_READY, static_cast<uint32_t>(44 + block.size())});
    RDSRawReadyPacket p;
    p.rawSize = rawSize;
    p.msgSize = static_cast<uint32_t>(block.size()) - rawSize;
    p.rawChecksum = rawSum;
    p.msgChecksum = msgSum;
    p.flags = flags;
    // Grows the buffer first so encodeRDSPacket writes into owned bytes starting at offset 8.
    out.resize(out.size() + kRDSPacketBytes);
    encodeRDSPacket(p, &out[8]);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// A connected socket pair: the test writes the server's bytes into `peer`,
// the receiver reads them from `stream`.
struct Pair {
    ACE_SOCK_Stream stream;
    int peer = -1;
    // Opens an AF_UNIX stream socket pair and throws if that fails; the receiver's stream takes
    // fds[0], and the test writes into fds[1].
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        stream.set_handle(fds[0]);
        peer = fds[1];
    }
    ~Pair() {
        stream.close();
        // peer is -1 after closePeer, so the destructor never closes that descriptor a second
        // time.
        if (peer >= 0) ::close(peer);
    }
    void send(const Bytes& b) const {
        // A short write fails through ASSERT_EQ, which returns from this void method only; the
        // calling test carries on and fails on its own checks.
        ASSERT_EQ(::write(peer, b.data(), b.size()), ssize_t(b.size()));
    }
    // Closing the server end is what makes the receiver see end of stream.
    void closePeer() {
        ::close(peer);
        peer = -1;
    }
};

}  // namespace

TEST(RDSProtocol, StartCommandIsTheTwentyEightBytesAndNothingElse) {
    // Seven big-endian words, 28 bytes: type 2, then 0x14 = 20, which is the 28 bytes less the two
    // header words, then 1 and four zeros.
    const Bytes expected = words({2, 0x14, 1, 0, 0, 0, 0});
    const auto command = rdsStartCommand();
    EXPECT_EQ(Bytes(command.begin(), command.end()), expected);

    Pair pair;
    ASSERT_EQ(sendStartCommand(pair.stream), 0);
    // Shutting the writing side gives the peer end of stream, so the MSG_WAITALL recv returns with
    // the bytes actually sent instead of waiting for all 64; any extra byte written would make
    // `got` longer than expected.
    pair.stream.close_writer();
    Bytes got(64);
    ssize_t n = ::recv(pair.peer, got.data(), got.size(), MSG_WAITALL);
    // A failed recv returns -1, which becomes an empty vector here instead of a huge resize.
    got.resize(n > 0 ? n : 0);
    EXPECT_EQ(got, expected);
}

TEST(RDSProtocol, ValidationCases) {
    struct Case {
        const char* what;
        Bytes block;
        uint32_t rawSize, rawSum, msgSum;
        int result;
        std::string printed;
        std::vector<uint16_t> unitsAfter;  // host-order 16-bit units expected after the call
    };
    // Two big-endian words, 1 and 2, whose sum 3 is the raw checksum of the first case. After a
    // passing validation each 16-bit unit is in host order, giving the units 0, 1, 0, 2.
    const Bytes worked = {0, 0, 0, 1, 0, 0, 0, 2};
    // Ten bytes, so rawSize 6 leaves msgSize 4. The raw sum covers 6 / 4 = 1 word, and the message
    // sum covers the 1 word that starts at byte 4.
    const Bytes sixFour = {0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB};
    // In every failing case the block keeps its received bytes. The message-sum case shows that
    // even the raw units stay unswapped when only the message sum is wrong, and the both-wrong
    // case shows that the raw check is reported first.
    const Case cases[] = {
        {"worked example", worked, 8, 3, 0, 0, "", {0, 1, 0, 2}},
        {"raw sum wrong: nothing converted",
         worked,
         8,
         4,
         0,
         1,
         "Raw Computed != rdsRawReadyPkt checksum.\n",
         {unit(worked, 0), unit(worked, 2), unit(worked, 4), unit(worked, 6)}},
        {"both sums wrong: only the raw one is reported",
         worked,
         4,
         5,
         9,
         1,
         "Raw Computed != rdsRawReadyPkt checksum.\n",
         {unit(worked, 0), unit(worked, 2)}},
        {"message sum wrong",
         worked,
         4,
         1,
         9,
         1,
         "Msg Computed != rdsRawReadyPkt checksum.\n",
         {unit(worked, 0), unit(worked, 2)}},
        // rawSize 6, msgSize 4: raw sum over bytes 0-3, message sum over bytes 4-7.
        {"rawSize 6 with msgSize 4",
         sixFour,
         6,
         1,
         2,
         0,
         "",
         {0, 1, 0, unit(sixFour, 6), unit(sixFour, 8)}},
        {"empty block, zero sums", {}, 0, 0, 0, 0, "", {}},
        {"empty block, non-zero raw sum",
         {},
         0,
         1,
         0,
         1,
         "Raw Computed != rdsRawReadyPkt checksum.\n",
         {}},
    };
    for (const Case& c : cases) {
        RDSRawReadyPacket p;
        p.rawSize = c.rawSize;
        // msgSize is the block size less rawSize, so the two parts always span the block; for the
        // empty block both are 0.
        p.msgSize = static_cast<uint32_t>(c.block.size()) - c.rawSize;
        p.rawChecksum = c.rawSum;
        p.msgChecksum = c.msgSum;
        // Validation swaps units in place, so each case works on its own copy of the block.
        Bytes block = c.block;
        std::ostringstream out;
        EXPECT_EQ(validatePacket(&p, block.data(), block.size(), out), c.result) << c.what;
        EXPECT_EQ(out.str(), c.printed) << c.what;
        for (std::size_t i = 0; i < c.unitsAfter.size(); ++i)
            EXPECT_EQ(unit(block, 2 * i), c.unitsAfter[i]) << c.what << ", unit " << i;
    }
    std::ostringstream out;
    // A null packet is refused with its own message, and no block is given.
    EXPECT_EQ(validatePacket(nullptr, nullptr, 0, out), 1);
    EXPECT_EQ(out.str(), "RDS_RAW_READY_PKT pointer was NULL.\n");
}

TEST(RDSProtocol, SizesThatDoNotFitTheBlockAreNeverRead) {
    struct Case {
        const char* what;
        uint32_t rawSize, msgSize;
        long long blockSize;  // rdsBlockSize
    };
    // rdsBlockSize gives rawSize + msgSize without 32-bit wraparound, or -1 above 64 MiB. For
    // example 0xFFFFFFF0 + 0x20 is 0x100000010, not 16, and 32 MiB + 32 MiB + 1 is one byte over
    // the limit.
    const Case cases[] = {
        {"sum wraps to 16 in 32 bits", 0xFFFFFFF0u, 0x20u, -1},
        {"both at the maximum", 0xFFFFFFFFu, 0xFFFFFFFFu, -1},
        {"exactly 64 MiB", 32u << 20, 32u << 20, 64LL << 20},
        {"one byte over 64 MiB", 32u << 20, (32u << 20) + 1, -1},
        {"ordinary line", 1024, 0, 1024},
    };
    for (const Case& c : cases) {
        RDSRawReadyPacket p;
        p.rawSize = c.rawSize;
        p.msgSize = c.msgSize;
        EXPECT_EQ(rdsBlockSize(p), c.blockSize) << c.what;
        // A 16-byte block claimed by the sizes: validation must fail, not read on.
        Bytes block(16, 0);
        std::ostringstream out;
        // The sum is widened to 64 bits before the comparison. Every case here exceeds 16 bytes,
        // including the wrapping one, whose 32-bit sum would equal the block size exactly.
        if (c.rawSize + 0ULL + c.msgSize > block.size()) {
            EXPECT_EQ(validatePacket(&p, block.data(), block.size(), out), 1) << c.what;
        }
    }
}

TEST(RDSProtocol, LineSamplesAreImaginaryThenRealAndShortPartsZeroFilled) {
    Bytes raw(1024);
    // Sample k takes four bytes, imaginary first then real, each in host order. Imaginary -k and
    // real 3k make a misplaced or swapped part visible at every sample.
    for (int k = 0; k < 256; ++k) {
        int16_t im = static_cast<int16_t>(-k), re = static_cast<int16_t>(k * 3);
        std::memcpy(&raw[4 * k], &im, 2);
        std::memcpy(&raw[4 * k + 2], &re, 2);
    }
    const struct {
        const char* what;
        std::size_t rawBytes;
        int fullSamples;   // samples with both parts present
        bool lastHasImag;  // the following sample has only its imaginary part
    } cases[] = {
        {"full line", 1024, 256, false},
        {"extra bytes ignored", 1024, 256, false},
        {"ten bytes", 10, 2, true},
        {"nothing", 0, 0, false},
    };
    for (const auto& c : cases) {
        int16_t real[256], imag[256];
        std::fill(real, real + 256, 77);  // stale values must not survive
        std::fill(imag, imag + 256, 77);
        // Ten bytes hold two whole samples plus the imaginary half of sample 2. Every part with no
        // bytes behind it must come back 0, replacing the 77s.
        decodeRDSLine(raw.data(), c.rawBytes, real, imag);
        for (int k = 0; k < 256; ++k) {
            const bool full = k < c.fullSamples;
            EXPECT_EQ(real[k], full ? k * 3 : 0) << c.what << ", sample " << k;
            EXPECT_EQ(imag[k], full || (c.lastHasImag && k == c.fullSamples) ? -k : 0)
                << c.what << ", sample " << k;
        }
    }
}

TEST(RDSProtocol, ReceivesMessagesAndSkipsOtherTypes) {
    Pair pair;
    RDSReceiver receiver(pair.stream);
    const Bytes line(1024, 0x11);
    // Type 2 with size 20, but only its 8 header bytes are sent. The receiver must return it with
    // no data and read nothing past the header, because the next bytes already belong to the
    // raw-ready message.
    Bytes stream = words({2, 20});  // a command echoed back, header only
    Bytes msg = message(RDS_DATA_LINE | RDS_DATA_IMAGE_END, line, 1024, 7, 0);
    stream.insert(stream.end(), msg.begin(), msg.end());
    // An empty block after a 1024-byte one checks that size is reset rather than kept from the
    // previous message.
    Bytes empty = message(RDS_DATA_IMAGE_END, {}, 0);
    stream.insert(stream.end(), empty.begin(), empty.end());
    pair.send(stream);

    RDSMessage m;
    ASSERT_EQ(receiver.receiveMessage(m), RDSReceiveStatus::Message);
    EXPECT_EQ(m.header.type, 2u);
    EXPECT_EQ(m.size, 0u);
    ASSERT_EQ(receiver.receiveMessage(m), RDSReceiveStatus::Message);
    EXPECT_EQ(m.header.type, 1u);
    EXPECT_EQ(m.packet.rawSize, 1024u);
    EXPECT_EQ(m.packet.rawChecksum, 7u);
    EXPECT_EQ(m.packet.flags, RDS_DATA_LINE | RDS_DATA_IMAGE_END);
    EXPECT_EQ(Bytes(m.data, m.data + m.size), line);
    ASSERT_EQ(receiver.receiveMessage(m), RDSReceiveStatus::Message);
    EXPECT_EQ(m.packet.flags, RDS_DATA_IMAGE_END);
    EXPECT_EQ(m.size, 0u) << "no stale data block";

    // A message arriving in pieces is assembled across reads.
    Bytes pattern(1024);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<unsigned char>(i * 13);
    // The first 300 bytes end inside the block, and the rest arrive 50 ms later from another
    // thread. receiveMessage must keep reading until all 1024 block bytes are in.
    const Bytes split = message(RDS_DATA_LINE, pattern, 1000);
    pair.send(Bytes(split.begin(), split.begin() + 300));
    auto rest = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.send(Bytes(split.begin() + 300, split.end()));
    });
    ASSERT_EQ(receiver.receiveMessage(m), RDSReceiveStatus::Message);
    // Joins the writer thread before the checks, so its send has finished and any failure inside
    // it is reported.
    rest.get();
    EXPECT_EQ(m.packet.rawSize, 1000u);
    EXPECT_EQ(m.packet.msgSize, 24u);
    EXPECT_EQ(Bytes(m.data, m.data + m.size), pattern);
}

TEST(RDSProtocol, IncompleteOrOversizedMessagesCloseTheConnection) {
    const Bytes full = message(RDS_DATA_LINE, Bytes(1024, 1), 1024);
    RDSRawReadyPacket huge;
    huge.rawSize = 0xFFFFFFF0u;
    huge.msgSize = 0x20u;
    // A raw-ready header with size word 0 and a packet whose sizes wrap to 16 in 32 bits, followed
    // by 64 zero bytes. Enough bytes follow to satisfy the wrapped total, so only a size check can
    // reject the message.
    Bytes wrap = words({1, 0});
    wrap.resize(8 + 44);
    encodeRDSPacket(huge, &wrap[8]);
    wrap.resize(wrap.size() + 64, 0);

    struct Case {
        const char* what;
        Bytes bytes;
        bool closePeer;
        RDSReceiveStatus status;
    };
    const Case cases[] = {
        {"end of stream before a header", {}, true, RDSReceiveStatus::Closed},
        {"end of stream within the header", Bytes(full.begin(), full.begin() + 5), true,
         RDSReceiveStatus::Closed},
        {"end of stream within the packet", Bytes(full.begin(), full.begin() + 30), true,
         RDSReceiveStatus::Closed},
        {"end of stream within the block", Bytes(full.begin(), full.end() - 1), true,
         RDSReceiveStatus::Closed},
        {"time-out within the block", Bytes(full.begin(), full.end() - 1), false,
         RDSReceiveStatus::Closed},
        {"time-out within the header", Bytes(full.begin(), full.begin() + 3), false,
         RDSReceiveStatus::Closed},
        {"sizes wrapping in 32 bits", wrap, false, RDSReceiveStatus::Closed},
        {"silence: the server is between scans", {}, false, RDSReceiveStatus::Idle},
    };
    for (const Case& c : cases) {
        Pair pair;
        // A 300 ms wait per read. With no bytes at all the receiver reports Idle. Silence after
        // part of a message, end of stream at any point, or impossible sizes all report Closed.
        RDSReceiver receiver(pair.stream, nullptr, ACE_Time_Value(0, 300000));
        if (!c.bytes.empty()) pair.send(c.bytes);
        if (c.closePeer) pair.closePeer();
        RDSMessage m;
        EXPECT_EQ(receiver.receiveMessage(m), c.status) << c.what;
    }
}

TEST(RDSProtocol, ReceiveErrorsFailAndStopIsSeenWithinTheWait) {
    {
        ACE_SOCK_Stream closed;  // no connection at all: EBADF
        closed.set_handle(ACE_INVALID_HANDLE);
        RDSReceiver receiver(closed);
        RDSMessage m;
        EXPECT_EQ(receiver.receiveMessage(m), RDSReceiveStatus::Failed);
        // The failure text names the step that failed, here the header read.
        EXPECT_NE(receiver.failure().find("receiving header data"), std::string::npos)
            << receiver.failure();
    }
    Pair pair;
    std::atomic<int> stop{0};
    RDSReceiver receiver(pair.stream, &stop);  // 100 s of inactivity allowed
    auto result = std::async(std::launch::async, [&] {
        RDSMessage m;
        return receiver.receiveMessage(m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Raised while the receiver waits for a header. Stopped must come back within 5 s, far inside
    // the 100 s allowed, so the flag has to be checked during the wait itself.
    stop = 1;
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "stop not seen";
    EXPECT_EQ(result.get(), RDSReceiveStatus::Stopped);
}

TEST(RDSProtocol, WordSumAndConversionMatchAPlainComputationOnLongBlocks) {
    std::vector<unsigned char> block(70001);
    uint32_t seed = 12345;
    for (auto& b : block) {
        // A fixed seed and the top byte of each step give the same pseudo-random bytes on every
        // run.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    // Word counts from 0 to 17500, the last being 70000 bytes, just inside the 70001-byte block.
    // The expected sum reads each word most significant byte first and wraps modulo 2^32, like the
    // unsigned addition.
    for (std::size_t words : {0u, 1u, 3u, 17u, 1000u, 17500u}) {
        uint32_t expected = 0;
        for (std::size_t i = 0; i < words; ++i)
            expected += (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
                        (uint32_t(block[4 * i + 2]) << 8) | block[4 * i + 3];
        EXPECT_EQ(rdsWordSum(block.data(), words), expected) << words << " words";
    }
    RDSRawReadyPacket p;
    p.rawSize = 70001 - 34;  // odd: the last byte of the raw part is no whole unit
    p.msgSize = 34;
    // rawSize is 69967, so the raw sum covers 17491 whole words; the message sum then starts at
    // byte 69964 and covers 34 / 4 = 8 words.
    p.rawChecksum = rdsWordSum(block.data(), p.rawSize / 4);
    p.msgChecksum = rdsWordSum(block.data() + 4 * (p.rawSize / 4), p.msgSize / 4);
    Bytes converted = block;
    std::ostringstream out;
    ASSERT_EQ(validatePacket(&p, converted.data(), converted.size(), out), 0) << out.str();
    // Every whole unit of the raw part, bytes 0 to 69965, must now equal its two received bytes
    // read most significant first.
    for (std::size_t i = 0; i + 1 < p.rawSize; i += 2)
        ASSERT_EQ(unit(converted, i), uint16_t((block[i] << 8) | block[i + 1]))
            << "unit at byte " << i;
    // Swapping stops at byte 69966, the raw part's unpaired byte, and leaves the message part
    // alone too.
    EXPECT_TRUE(
        std::equal(block.begin() + p.rawSize - 1, block.end(), converted.begin() + p.rawSize - 1))
        << "bytes after the raw part's last unit stay as received";
}
