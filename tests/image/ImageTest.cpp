/*
 * Tests Image, a block of samples with sizes and shared ownership, and its text form: an opening
 * bracket, the x size, y size and bytes per sample separated by colons, the raw payload, then a
 * closing bracket. Each test first registers the attribute type, then drives writeImageText and
 * readImageText directly or through EventAttribute<Image> and Event. Writing must put 2- and
 * 4-byte samples in network order without touching the image. Failed reads must leave the buffer
 * in place. Copies share one buffer that the last owner frees.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "Image.h"
#include "ot/Event.h"

using ot::Image;

namespace {

class ImageTest : public ::testing::Test {
protected:
    // Registration has to run before each test, because creating an attribute by its generic name
    // relies on it.
    void SetUp() override { ot::registerImageAttribute(); }
};

// Takes the samples in host order, two bytes each.
Image image16(int x, int y, const std::vector<int16_t>& samples) {
    return Image(x, y, 2, samples.data());
}

std::string text(const Image& image) {
    std::ostringstream out;
    ot::writeImageText(out, image);
    return out.str();
}

// Reads sample i in host order through memcpy, so the data pointer needs no int16_t alignment.
int16_t sample16(const Image& image, int i) {
    int16_t v;
    std::memcpy(&v, image.data() + 2 * i, 2);
    return v;
}

}  // namespace

// A default attribute holds a 256 by 256 image of 2-byte samples but no buffer yet.
TEST_F(ImageTest, AttributeAfterRegistrationIsNamedAndEmpty) {
    ot::EventAttribute<Image> attr;
    EXPECT_EQ(attr.genericName(), "ZarUdidImage");
    EXPECT_EQ(attr.value.xsize, 256);
    EXPECT_EQ(attr.value.ysize, 256);
    EXPECT_EQ(attr.value.bytesPerSample, 2);
    EXPECT_EQ(attr.value.data(), nullptr);
    auto created = ot::EventAttributeBase::create("ZarUdidImage");
    EXPECT_EQ(created->valueType(), typeid(Image));
    auto described = created->describe();
    ASSERT_EQ(described.size(), 3u);
    EXPECT_EQ(described[0], (std::pair<std::string, long long>("xsize", 256)));
    EXPECT_EQ(described[2], (std::pair<std::string, long long>("bytesPerSample", 2)));
}

// The samples 1 and 258 come out as 00 01 and 01 02, since 258 is 0x0102 in network order.
TEST_F(ImageTest, WritesTheTwoByOneExampleInNetworkOrder) {
    Image image = image16(2, 1, {1, 258});
    const std::string expected = std::string("[2:1:2:") + std::string("\x00\x01\x01\x02", 4) + "]";
    EXPECT_EQ(text(image), expected);
    EXPECT_EQ(text(image), expected) << "writing must not swap the image itself";
    EXPECT_EQ(sample16(image, 0), 1);
    EXPECT_EQ(sample16(image, 1), 258);
}

// The payload is in network order, so the host's byte order doesn't change what is read.
TEST_F(ImageTest, ReadsTheExampleAfterBlanksOnAnyHost) {
    std::istringstream in(std::string("  [2:1:2:") + std::string("\x00\x01\x01\x02", 4) + "]");
    Image image;
    ASSERT_TRUE(readImageText(in, image));
    EXPECT_EQ(image.xsize, 2);
    EXPECT_EQ(image.ysize, 1);
    EXPECT_EQ(sample16(image, 0), 1);
    EXPECT_EQ(sample16(image, 1), 258);
}

TEST_F(ImageTest, RoundTripOfAFullImageThroughTheAttribute) {
    std::vector<int16_t> samples(256 * 256);
    // Multiplying by 7919 spreads the values across the int16_t range, so a swapped or shifted
    // byte shows up in the memcmp.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7919 - 30000);
    ot::EventAttribute<Image> out(Image(256, 256, 2, samples.data()));
    std::stringstream stream;
    out.writeText(stream);
    const std::string written = stream.str();
    // The header "[256:256:2:" is 11 characters, followed by 256 × 256 × 2 = 131072 payload bytes
    // and one closing bracket.
    ASSERT_EQ(written.size(), std::string("[256:256:2:").size() + 256 * 256 * 2 + 1);
    EXPECT_EQ(written.rfind("[256:256:2:", 0), 0u);
    EXPECT_EQ(written.back(), ']');

    ot::EventAttribute<Image> in;
    ASSERT_TRUE(in.readText(stream));
    ASSERT_EQ(in.value.byteCount(), 256 * 256 * 2);
    EXPECT_EQ(std::memcmp(in.value.data(), samples.data(), 256 * 256 * 2), 0);
}

// 3-byte samples are copied byte for byte, but a 4-byte sample is swapped like a word, so
// 0x01020304 is written as 01 02 03 04 on any host and reads back equal.
TEST_F(ImageTest, ThirtyTwoBitAndOddWidthSamples) {
    const unsigned char raw[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(text(Image(1, 1, 3, raw)), std::string("[1:1:3:\x11\x22\x33]"))
        << "3-byte samples are carried as they are";
    std::istringstream in3("[1:1:3:\x11\x22\x33]");
    Image three;
    ASSERT_TRUE(readImageText(in3, three));
    EXPECT_EQ(std::memcmp(three.data(), raw, 3), 0);

    const uint32_t word = 0x01020304;
    EXPECT_EQ(text(Image(1, 1, 4, &word)), std::string("[1:1:4:\x01\x02\x03\x04]"));
    std::istringstream in4("[1:1:4:\x01\x02\x03\x04]");
    Image four;
    ASSERT_TRUE(readImageText(in4, four));
    uint32_t back;
    std::memcpy(&back, four.data(), 4);
    EXPECT_EQ(back, word);
}

TEST_F(ImageTest, MalformedTextFailsAndLeavesDataAlone) {
    struct Case {
        const char* what;
        std::string input;
        int xsize, ysize, bytesPerSample;  // what the image holds afterwards
    };
    const std::string payload("\x00\x01\x01\x02", 4);
    // The sizes that follow show which fields are read before the fault is found. With a semicolon
    // after the first number, xsize is already 2 while ysize stays 7. The data pointer is
    // unchanged in every case.
    const Case cases[] = {
        {"opening bracket missing", "2:1:2:" + payload + "]", 7, 7, 2},
        {"semicolon for the first colon", "[2;1:2:" + payload + "]", 2, 7, 2},
        {"semicolon for the third colon", "[2:1:2;" + payload + "]", 2, 1, 2},
        {"no number", "[x:1:2:" + payload + "]", 7, 7, 2},
        {"zero rows", "[0:1:2:]", 7, 7, 2},
        {"negative sizes multiplying to a positive count", "[-2:-1:2:" + payload + "]", 7, 7, 2},
        {"negative sample width", "[2:1:-2:" + payload + "]", 7, 7, 2},
        {"count overflowing 32 bits", "[65536:65536:2:", 7, 7, 2},
        {"count above 64 MiB", "[8193:4096:2:", 7, 7, 2},
        {"count overflowing 64 bits", "[2147483647:2147483647:2147483647:", 7, 7, 2},
        {"empty text", "", 7, 7, 2},
    };
    for (const Case& c : cases) {
        const std::vector<int16_t> old(49, 5);
        Image image = image16(7, 7, old);
        const unsigned char* before = image.data();
        std::istringstream in(c.input);
        readImageText(in, image);
        EXPECT_TRUE(in.fail()) << c.what << ": " << c.input;
        EXPECT_EQ(image.data(), before) << c.what;
        EXPECT_EQ(image.xsize, c.xsize) << c.what;
        EXPECT_EQ(image.ysize, c.ysize) << c.what;
        EXPECT_EQ(image.bytesPerSample, c.bytesPerSample) << c.what;
    }
}

// Each input stops before the payload plus closing bracket is complete: one byte short, cut off
// before the bracket, or ending in the wrong character.
TEST_F(ImageTest, ShortPayloadOrMissingBracketFails) {
    const struct {
        const char* what;
        std::string input;
    } cases[] = {
        {"payload one byte short", std::string("[2:1:2:\x00\x01\x01", 7)},
        {"closing bracket missing", std::string("[2:1:2:\x00\x01\x01\x02", 11)},
        {"wrong closing character", std::string("[2:1:2:\x00\x01\x01\x02)", 12)},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        Image image;
        readImageText(in, image);
        EXPECT_TRUE(in.fail()) << c.what;
    }
}

// If the buffer is missing or smaller than xsize × ysize × bytesPerSample, writing fails and
// outputs nothing, even a partial header.
TEST_F(ImageTest, WritingNeverReadsOutsideTheBuffer) {
    Image noData(2, 1, 2);
    std::ostringstream out1;
    EXPECT_TRUE(writeImageText(out1, noData).fail());
    EXPECT_EQ(out1.str(), "");

    Image grown = image16(2, 1, {1, 2});
    grown.xsize = 256;  // sizes changed after allocation: the buffer is still 4 bytes
    std::ostringstream out2;
    EXPECT_TRUE(writeImageText(out2, grown).fail());
    EXPECT_EQ(out2.str(), "");

    // The constructor refuses negative sizes, and products as large as 2^32 samples, before any
    // buffer is used.
    EXPECT_THROW(Image(-1, 2, 2, nullptr), std::length_error);
    EXPECT_THROW(Image(65536, 65536, 2, nullptr), std::length_error);
}

TEST_F(ImageTest, CopiesShareOneBufferWhichTheLastOwnerFrees) {
    std::vector<int16_t> samples(16, 3);
    Image original(4, 4, 2, samples.data());
    {
        ot::Event event;
        event.setAttribute("real_data", original);
        ot::Event copy(event);  // deep copy of the attributes, shared samples
        EXPECT_EQ(copy.getAttribute<Image>("real_data").data(), original.data());
        // The three owners are original, the attribute in event, and the one in copy.
        EXPECT_EQ(original.useCount(), 3);

        ot::EventAttribute<Image> attr;
        attr.assignFrom(event.getAttributeBase("real_data"));
        EXPECT_EQ(attr.value.data(), original.data());
        EXPECT_EQ(original.useCount(), 4);

        // Reading text gives the attribute a new buffer; the others keep theirs.
        std::istringstream in(std::string("[1:1:2:\x00\x09]", 10));
        ASSERT_TRUE(attr.readText(in));
        EXPECT_NE(attr.value.data(), original.data());
        EXPECT_EQ(sample16(original, 0), 3);
    }
    // Once the scope ends, the events and the attribute have released their shares, so only
    // original still holds the buffer.
    EXPECT_EQ(original.useCount(), 1) << "events and attributes must release their share";
}

TEST_F(ImageTest, AssignFromAnotherTypeLeavesTheValue) {
    Image image = image16(2, 1, {1, 258});
    ot::EventAttribute<Image> attr(image);
    ot::EventAttribute<int> other(42);
    // The source holds an int, not an Image, so assignFrom leaves the value and the shared buffer
    // as they were.
    attr.assignFrom(other);
    EXPECT_EQ(attr.value.data(), image.data());
    EXPECT_EQ(attr.value.xsize, 2);
    EXPECT_EQ(attr.value.ysize, 1);
}

TEST_F(ImageTest, ASharedBlockIsCarriedWithoutACopyAndLivesAsLongAsAnImage) {
    // Two images of 2 x 2 samples sharing one block, as the raw data channels do.
    std::shared_ptr<int16_t[]> block(new int16_t[8]{1, 2, 3, 4, 5, 6, 7, 8});
    std::weak_ptr<int16_t[]> watch = block;
    auto part = [&](int offset) {
        // Each pointer shares ownership of the whole block but points offset int16_t samples into
        // it; part(4) starts at byte 8.
        return std::shared_ptr<unsigned char[]>(
            block, reinterpret_cast<unsigned char*>(block.get() + offset));
    };
    // 8 bytes is exactly 2 × 2 samples of 2 bytes each.
    Image second(2, 2, 2, part(4), 8);
    {
        Image first(2, 2, 2, part(0), 8);
        EXPECT_EQ(first.data(), reinterpret_cast<unsigned char*>(block.get()));
        EXPECT_EQ(sample16(second, 0), 5);
        EXPECT_EQ(sample16(second, 3), 8);
        EXPECT_TRUE(second.hasCompleteData());
        std::ostringstream out;
        ASSERT_TRUE(writeImageText(out, second));
        // Only second's four samples, 5 to 8, are written, each as two bytes in network order.
        EXPECT_EQ(out.str(), std::string("[2:2:2:\x00\x05\x00\x06\x00\x07\x00\x08]", 16));
    }
    block.reset();
    EXPECT_FALSE(watch.expired()) << "an image keeps the whole block";
    EXPECT_EQ(sample16(second, 1), 6);
    // Assigning an empty Image releases the last share of the block.
    second = Image();
    EXPECT_TRUE(watch.expired()) << "the last image frees it";

    struct Case {
        const char* what;
        int x, y, b;
        std::size_t size;
        bool null;
    } refused[] = {
        {"buffer smaller than the sizes", 2, 2, 2, 7, false},
        {"no buffer", 1, 1, 2, 2, true},
        {"negative size", -2, 2, 2, 8, false},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // The buffer is 8 bytes, so the first case fails only because it claims 7 bytes where 2 ×
        // 2 × 2 = 8 are needed.
        std::shared_ptr<unsigned char[]> buffer(c.null ? nullptr : new unsigned char[8]());
        EXPECT_THROW(Image(c.x, c.y, c.b, buffer, c.size), std::length_error);
    }
}
