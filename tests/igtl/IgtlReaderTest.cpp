/*
 * Tests the header check and the stream reader. IgtlHeader::read either accepts 58 bytes or
 * returns a reason naming the fault. IgtlReader takes bytes in any pieces and calls back once per
 * complete message with its header, its content and a problem text. readAll feeds one stream in
 * pieces of several sizes, all against the same expected messages. The reader keeps content only
 * for the types given to its constructor and passes over other bodies by their declared size;
 * after a refused header, later feeds return that same reason.
 */
#include <gtest/gtest.h>
#include <igtlStatusMessage.h>
#include <igtlTrackingDataMessage.h>

#include "IgtlHeader.h"
#include "IgtlReader.h"
#include "IgtlTestClient.h"
#include "IgtlWire.h"

using ot::IgtlHeader;
using ot::IgtlReader;

// Each case is exactly kSize bytes: a valid one must give an empty reason, an invalid one a reason
// containing the problem text. Body sizes up to 2^64 − 1 pass the header check, since unkept
// bodies are skipped rather than refused.
TEST(IgtlHeader, ReadsOrRefusesHeaders) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        const char* problem;  // part of the reason, or empty when valid
    } cases[] = {
        {"version 1", IgtlWire::header(1, "GET_STATUS", "Slicer", 0, 0), ""},
        {"version 2", IgtlWire::header(2, "STATUS", "Slicer", 40, 1), ""},
        {"a later version", IgtlWire::header(3, "STATUS", "x", 4, 1), ""},
        {"full-width type and name",
         IgtlWire::header(1, "ABCDEFGHIJKL", "ABCDEFGHIJKLMNOPQRST", 0, 0), ""},
        {"body of exactly 1 MiB", IgtlWire::header(1, "IMAGE", "x", 1 << 20, 0), ""},
        {"body of 2^64 - 1 bytes: skipped, not refused",
         IgtlWire::header(1, "IMAGE", "x", ~std::uint64_t(0), 0), ""},
        {"UTF-8 name (3D Slicer's node names)",
         IgtlWire::header(1, "TRANSFORM", "Nadel\xc3\xa4", 48, 0), ""},
        {"version 0", IgtlWire::header(0, "STATUS", "x", 0, 0), "version 0"},
        {"empty type", IgtlWire::header(1, "", "x", 0, 0), "empty message type"},
        {"control character in type", IgtlWire::header(1, "STA\nTUS", "x", 0, 0), "type"},
        {"control character in name", IgtlWire::header(1, "STATUS", "a\rb", 0, 0), "device name"},
        {"byte above 0x7E in type", IgtlWire::header(1, "ST\xc3\x84TUS", "x", 0, 0), "type"},
        {"bytes after the name's end",
         IgtlWire::header(1, "STATUS", std::string("ab\0cd", 5), 0, 0), "device name"},
        {"a web browser", std::vector<unsigned char>(58, 'x'), ""},
    };
    // A browser's request is printable throughout, but its lines break the name.
    const std::string http = "GET / HTTP/1.1\r\nHost: localhost:18944\r\nUser-Agent: curl/7.88\r\n";
    // Index 13 is the browser case and must stay at that place. Its 58 bytes split into the
    // version "GE", then the type "T / HTTP/1.1", both printable, then a name that starts with CR
    // LF, hence the device-name reason.
    cases[13].bytes.assign(http.begin(), http.begin() + 58);
    cases[13].problem = "device name";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.bytes.size(), IgtlHeader::kSize);
        IgtlHeader h;
        const std::string why = IgtlHeader::read(c.bytes.data(), h);
        if (*c.problem == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.problem), std::string::npos) << why;
        }
    }
    // The 64-bit CRC comes back whole. asciiName is true here but false for the UTF-8 name below,
    // which read still accepts.
    IgtlHeader h;
    ASSERT_EQ(
        IgtlHeader::read(IgtlWire::header(2, "STATUS", "Slicer", 40, 0x1122334455667788).data(), h),
        "");
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.type, "STATUS");
    EXPECT_EQ(h.deviceName, "Slicer");
    EXPECT_EQ(h.bodySize, 40u);
    EXPECT_EQ(h.crc, 0x1122334455667788u);
    EXPECT_TRUE(h.asciiName);
    ASSERT_EQ(IgtlHeader::read(IgtlWire::header(1, "STATUS", "\xc3\xa4", 0, 0).data(), h), "");
    EXPECT_FALSE(h.asciiName);
}

namespace {

struct Seen {
    std::string type, name, problem;
    std::vector<unsigned char> content;
};

// Feeding stops at the first non-empty reason, which is left in why; min shortens the last piece
// to what remains.
std::vector<Seen> readAll(const std::vector<unsigned char>& stream, std::size_t chunk,
                          std::string& why) {
    IgtlReader reader({"GET_STATUS", "STT_TDATA", "STATUS", "STRING"});
    std::vector<Seen> seen;
    for (std::size_t at = 0; at < stream.size() && why.empty(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        why = reader.feed(stream.data() + at, n, [&](const IgtlReader::Message& m) {
            seen.push_back({m.header.type, m.header.deviceName, m.problem, m.content});
        });
    }
    return seen;
}

}  // namespace

// Messages of both header versions, kept and skipped, read the same whatever
// the pieces the network cuts them into.
TEST(IgtlReader, SplitsTheStreamByBodySizes) {
    // Five messages in a row: a version 2 STATUS with metadata, a version 1 GET_STATUS, a version
    // 2 TRANSFORM that is not kept, a STT_TDATA, and a STATUS whose CRC no longer matches.
    std::vector<unsigned char> stream;
    auto append = [&](const std::vector<unsigned char>& m) {
        stream.insert(stream.end(), m.begin(), m.end());
    };
    append(IgtlWire::version2("STATUS", "Slicer", IgtlWire::statusContent(1, "connected"), "Key",
                              "Value"));
    igtl::GetStatusMessage::Pointer get = igtl::GetStatusMessage::New();
    get->SetDeviceName("Query");
    append(packedBytes(*get));
    append(
        IgtlWire::version2("TRANSFORM", "Skipped", std::vector<unsigned char>(48, 0xEE), "", ""));
    igtl::StartTrackingDataMessage::Pointer start = igtl::StartTrackingDataMessage::New();
    start->SetDeviceName("Tracker");
    start->SetResolution(250);
    start->SetCoordinateName("RAS");
    append(packedBytes(*start));
    std::vector<unsigned char> badCrc =
        IgtlWire::version2("STATUS", "Bad", IgtlWire::statusContent(1, "x"), "", "");
    // Flipping the low bit of the last body byte leaves the header's CRC stale, so the message is
    // reported with a problem while the stream goes on.
    badCrc.back() ^= 1;
    append(badCrc);

    // The whole stream at once, single bytes, 7-byte pieces that cut headers at odd places, and
    // pieces the size of a header.
    for (std::size_t chunk : {stream.size(), std::size_t(1), std::size_t(7), std::size_t(58)}) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk) + " bytes");
        std::string why;
        const std::vector<Seen> seen = readAll(stream, chunk, why);
        EXPECT_EQ(why, "");
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[0].type, "STATUS");
        EXPECT_EQ(seen[0].content,
                  IgtlWire::statusContent(1, "connected"));  // without extended header and metadata
        EXPECT_EQ(seen[1].type, "GET_STATUS");
        EXPECT_EQ(seen[1].name, "Query");
        EXPECT_EQ(seen[2].type, "TRANSFORM");
        EXPECT_TRUE(seen[2].content.empty());  // not a kept type: skipped
        EXPECT_EQ(seen[3].type, "STT_TDATA");
        ASSERT_GE(seen[3].content.size(), 4u);
        // Bytes 2 and 3 of the content, read big-endian, carry the resolution 250 set above.
        EXPECT_EQ(seen[3].content[2] * 256 + seen[3].content[3], 250);
        EXPECT_EQ(seen[4].problem, "CRC mismatch");
    }
}

TEST(IgtlReader, StaysBrokenAfterAnInvalidHeader) {
    IgtlReader reader({});
    const std::vector<unsigned char> bad = IgtlWire::header(0, "STATUS", "x", 0, 0);
    int messages = 0;
    auto count = [&](const IgtlReader::Message&) { ++messages; };
    EXPECT_EQ(reader.feed(bad.data(), bad.size(), count), "header version 0");
    // A valid header after the refused one still gets the old reason and no callback.
    const std::vector<unsigned char> good = IgtlWire::header(1, "GET_STATUS", "x", 0, 0);
    EXPECT_EQ(reader.feed(good.data(), good.size(), count), "header version 0");
    EXPECT_EQ(messages, 0);
}

// What the server does not keep is skipped by its size, however large, and a
// message with a name that is not ASCII is skipped whole; the stream goes on.
TEST(IgtlReader, SkipsLargeBodiesAndForeignNamesAndRefusesLargeRequests) {
    igtl::GetStatusMessage::Pointer get = igtl::GetStatusMessage::New();
    get->SetDeviceName("After");
    const std::vector<unsigned char> after = packedBytes(*get);
    struct Case {
        const char* what;
        std::vector<unsigned char> first;
        std::uint64_t bodySize;  // bytes of body following `first`
        const char* problem;
    } cases[] = {
        {"IMAGE of 16 MiB", IgtlWire::header(1, "IMAGE", "Volume", 16 << 20, 0), 16 << 20, ""},
        {"version 2 POLYDATA of 2 MiB", IgtlWire::header(2, "POLYDATA", "Model", 2 << 20, 0),
         2 << 20, ""},
        {"UTF-8 name on a kept type", IgtlWire::header(1, "GET_STATUS", "Kn\xc3\xb6pfchen", 0, 0),
         0, "device name is not printable ASCII"},
        {"STRING over 1 MiB", IgtlWire::header(1, "STRING", "CMD_1", (1 << 20) + 1, 0),
         (1 << 20) + 1, "body of 1048577 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh reader per case keeps GET_STATUS and STRING. The body follows in 1 MiB pieces,
        // so the 16 MiB case takes 16 feeds and the bodySize 0 case none.
        IgtlReader reader({"GET_STATUS", "STRING"});
        std::vector<Seen> seen;
        auto keep = [&](const IgtlReader::Message& m) {
            seen.push_back({m.header.type, m.header.deviceName, m.problem, m.content});
        };
        ASSERT_EQ(reader.feed(c.first.data(), c.first.size(), keep), "");
        const std::vector<unsigned char> chunk(1 << 20, 0x5A);
        for (std::uint64_t left = c.bodySize; left > 0;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            ASSERT_EQ(reader.feed(chunk.data(), n, keep), "");
            left -= n;
        }
        ASSERT_EQ(reader.feed(after.data(), after.size(), keep), "");
        // Two callbacks: first the message with no content and its problem text, then the
        // GET_STATUS named After, which shows the reader stayed in step with the stream.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[0].problem.find(c.problem), std::string::npos) << seen[0].problem;
        EXPECT_TRUE(seen[0].content.empty());
        EXPECT_EQ(seen[1].name, "After");
        EXPECT_EQ(seen[1].problem, "");
    }
}
