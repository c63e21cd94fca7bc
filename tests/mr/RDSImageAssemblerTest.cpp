#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RDSImageAssembler.h"

using namespace ot;

namespace {

constexpr int kSize = RDSImageAssembler::kSize;

// Raw part of line packet `packet`: sample k has imaginary part packet + 1 and
// real part k + 1 (host order, as after a successful validation), so a slot
// shows which packet filled it and whether its samples kept their order.
std::vector<unsigned char> rawLine(int packet, std::size_t bytes = 4 * kSize) {
    std::vector<unsigned char> raw(bytes);
    for (std::size_t k = 0; 4 * k < bytes; ++k) {
        const int16_t imag = static_cast<int16_t>(packet + 1);
        const int16_t real = static_cast<int16_t>(k + 1);
        std::memcpy(&raw[4 * k], &imag, std::min<std::size_t>(2, bytes - 4 * k));
        if (4 * k + 2 < bytes)
            std::memcpy(&raw[4 * k + 2], &real, std::min<std::size_t>(2, bytes - 4 * k - 2));
    }
    return raw;
}

// The image the module publishes, and every one before it: a block handed
// over must never change afterwards.
struct Published {
    std::vector<int16_t> real, imag;
    std::vector<std::pair<RDSImageAssembler::Block, std::vector<int16_t>>> history;
    explicit Published(const RDSImageAssembler& a) : real(a.samples(), 0), imag(a.samples(), 0) {}
    void imageEnd(RDSImageAssembler& a) {
        RDSImageAssembler::Block block = a.completeImage();
        const std::size_t n = a.samples();
        real.assign(block.get(), block.get() + n);
        imag.assign(block.get() + n, block.get() + 2 * n);
        for (const auto& [earlier, copy] : history)
            ASSERT_TRUE(std::equal(copy.begin(), copy.end(), earlier.get()))
                << "an image handed over changed afterwards";
        ASSERT_TRUE(history.empty() || history.back().first.get() != block.get())
            << "each image has a block of its own";
        history.emplace_back(block, std::vector<int16_t>(block.get(), block.get() + 2 * n));
    }
    std::size_t at(int channel, int line, int sample) const {
        return (static_cast<std::size_t>(channel) * kSize + line) * kSize + sample;
    }
    // -1: the line was never filled (all 0); the packet number when the line
    // is exactly that packet's; -2 for anything else.
    int packetIn(int channel, int line) const {
        const std::size_t base = at(channel, line, 0);
        bool zero = true, whole = true;
        for (int s = 0; s < kSize; ++s) {
            zero = zero && real[base + s] == 0 && imag[base + s] == 0;
            whole = whole && real[base + s] == s + 1 && imag[base + s] == imag[base];
        }
        return zero ? -1 : whole ? imag[base] - 1 : -2;
    }
};

constexpr int kEnd = -1;      // image end
constexpr int kRestart = -2;  // a new connection

TEST(RDSImageAssembler, LinePacketsFillTheSlotsInChannelOrder) {
    // Lines firstLine .. firstLine + lines - 1 of a channel hold the packets
    // firstPacket, firstPacket + step, ...
    struct Run {
        int channel, firstLine, lines, firstPacket, step;
    };
    struct Case {
        const char* what;
        int channels;
        std::vector<int> steps;   // n > 0: n line packets (numbered on from 0), or kEnd, kRestart
        std::vector<Run> filled;  // every other line of the published image stays 0
        int stored, dropped, channelIndex, lineIndex;
    } cases[] = {
        {"two channels, 513 packets: the dropped one still moves the channel on",
         2,
         {513, kEnd, 1, kEnd},
         {{0, 0, 256, 0, 2}, {1, 0, 1, 513, 0}, {1, 1, 255, 3, 2}},
         513,
         1,
         0,
         0},
        {"one channel, 300 packets: 44 dropped, the next image starts at line 0",
         1,
         {300, kEnd, 1, kEnd},
         {{0, 0, 1, 300, 0}, {0, 1, 255, 1, 1}},
         257,
         44,
         0,
         0},
        {"three channels: a new connection starts at channel 0 again",
         3,
         {4, kEnd, kRestart, 1, kEnd},
         {{0, 0, 1, 4, 0}, {1, 0, 1, 1, 0}, {2, 0, 1, 2, 0}, {0, 1, 1, 3, 0}},
         5,
         0,
         1,
         0},
        {"two channels, a new connection in the middle of an image keeps its lines",
         2,
         {3, kRestart, 1, kEnd},
         {{0, 0, 1, 3, 0}, {1, 0, 1, 1, 0}, {0, 1, 1, 2, 0}},
         4,
         0,
         1,
         0},
        {"no channels: nothing is stored", 0, {3, kEnd}, {}, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RDSImageAssembler assembler(c.channels);
        Published published(assembler);
        int packet = 0, stored = 0, dropped = 0;
        for (int step : c.steps) {
            if (step == kEnd) {
                published.imageEnd(assembler);
            } else if (step == kRestart) {
                assembler.restart();
            } else {
                for (int i = 0; i < step; ++i) {
                    const std::vector<unsigned char> raw = rawLine(packet++);
                    (assembler.storeLine(raw.data(), raw.size()) ? stored : dropped) += 1;
                    ASSERT_LT(assembler.channelIndex(), std::max(c.channels, 1));
                    ASSERT_LE(assembler.lineIndex(), kSize);
                }
            }
        }
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(assembler.channelIndex(), c.channelIndex);
        EXPECT_EQ(assembler.lineIndex(), c.lineIndex);
        ASSERT_EQ(published.real.size(), static_cast<std::size_t>(c.channels) * kSize * kSize);
        std::vector<int> expected(published.real.size() / kSize, -1);
        for (const Run& r : c.filled)
            for (int i = 0; i < r.lines; ++i)
                expected[r.channel * kSize + r.firstLine + i] = r.firstPacket + i * r.step;
        int wrong = 0;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int l = 0; l < kSize; ++l) {
                const int got = published.packetIn(ch, l);
                if (got != expected[ch * kSize + l] && ++wrong <= 5)
                    ADD_FAILURE() << "channel " << ch << " line " << l << ": packet " << got
                                  << ", expected " << expected[ch * kSize + l];
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(RDSImageAssembler, UndeliveredLinesKeepEarlierValuesAndShortLinesAreZeroFilled) {
    RDSImageAssembler assembler(1);
    Published published(assembler);
    auto store = [&](int packet, std::size_t bytes) {
        const std::vector<unsigned char> raw = rawLine(packet, bytes);
        EXPECT_TRUE(assembler.storeLine(raw.data(), raw.size()));
    };
    // Image 1: whole lines 0 and 1, and a line longer than 1024 bytes whose
    // surplus is ignored.
    store(0, 4 * kSize);
    store(1, 4 * kSize);
    store(2, 4 * kSize + 100);
    published.imageEnd(assembler);
    ASSERT_EQ(published.packetIn(0, 2), 2);

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(published.imag[0], 4);
        EXPECT_EQ(published.real[0], 1);
        EXPECT_EQ(published.imag[1], 4);
        EXPECT_EQ(published.real[1], 0) << "sample 1 has no real part in a 6-byte raw part";
        int stale = 0;
        for (int s = 2; s < kSize; ++s) stale += published.real[s] != 0 || published.imag[s] != 0;
        EXPECT_EQ(stale, 0) << "samples a short raw part does not cover are 0";
        EXPECT_EQ(published.packetIn(0, 1), 1) << "line 1 from image 1";
        EXPECT_EQ(published.packetIn(0, 2), 2) << "line 2 from image 1";
        EXPECT_EQ(published.packetIn(0, 3), -1) << "never delivered";
    };
    // Image 2: line 0 again, but only 6 bytes: sample 0, and the imaginary
    // part of sample 1. The rest of the line must not keep image 1's values.
    store(3, 6);
    published.imageEnd(assembler);
    check("after image 2");
    // Image 3 delivers nothing: every line comes from image 2.
    published.imageEnd(assembler);
    check("after image 3");
}

}  // namespace

TEST(RDSImageAssembler, BlocksLetGoOnAnyThreadAreReusedForLaterImages) {
    RDSImageAssembler assembler(2);
    std::set<const int16_t*> distinct;
    for (int image = 0; image < 20; ++image) {
        const std::vector<unsigned char> raw = rawLine(image);
        ASSERT_TRUE(assembler.storeLine(raw.data(), raw.size()));
        RDSImageAssembler::Block block = assembler.completeImage();
        distinct.insert(block.get());
        // The last holder is another thread, as when the main loop or a
        // reconstruction worker lets go of an image.
        int16_t seen = 0;
        std::thread holder([b = std::move(block), &seen]() mutable {
            seen = b[0];  // real part of sample 0 of channel 0, line 0
            b.reset();
        });
        holder.join();
        EXPECT_EQ(seen, 1) << "image " << image;
    }
    EXPECT_LE(distinct.size(), RDSImageAssembler::kSpareBlocks + 2)
        << "blocks are recycled, not allocated per image";
}
