/*
 * Compares version 2 packing with byte strings assembled by hand, checks 64-bit time stamps, reads
 * command contents back, and parses XML command texts. hex, field and cat build expected bytes
 * independently of the code under test. withHeader prefixes the 58-byte header, taking its CRC
 * from the library's crc64. Read tests pack or serialise what they read and expect the same
 * result.
 */
#include <gtest/gtest.h>
#include <igtl_util.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IgtlCommand.h"
#include "IgtlVersion2.h"

using ot::IgtlCommand;
namespace V2 = ot::IgtlVersion2;

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes from a text of hexadecimal pairs and 'quoted' ASCII runs, spaces ignored.
Bytes hex(const std::string& text) {
    // Hex digits come in adjacent pairs, each parsed base 16, so "00 2A" gives 0x00 and 0x2A; a
    // quoted run is copied byte for byte.
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       text.begin() + static_cast<std::ptrdiff_t>(end));
            i = end + 1;
        } else {
            out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A text NUL-padded to its field.
Bytes field(const std::string& text, std::size_t size) {
    Bytes out(text.begin(), text.end());
    out.resize(size, 0);
    return out;
}

// The 58-byte header in front of `body`, its CRC from the library's own function.
Bytes withHeader(int version, const std::string& type, const std::string& name,
                 std::uint64_t timeStamp, const Bytes& body) {
    // The header is 2 bytes of version, 12 of type and 20 of name, then time stamp, body size and
    // CRC as big-endian 8-byte values: 2 + 12 + 20 + 24 = 58.
    Bytes out = cat({hex(version == 2 ? "00 02" : "00 01"), field(type, 12), field(name, 20)});
    // An empty body gets CRC 0; crc64 takes a non-const pointer, hence the cast.
    const std::uint64_t crc =
        body.empty() ? 0 : crc64(const_cast<unsigned char*>(body.data()), body.size(), 0);
    for (std::uint64_t v : {timeStamp, std::uint64_t(body.size()), crc})
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return cat({out, body});
}

}  // namespace

TEST(IgtlVersion2, PacksMessagesAsTheHandBuiltBytes) {
    // Id 42 (0x2A), the 20-byte name, the 2-byte value 3, the text length 7, then the text,
    // matching the commandContent call below.
    const Bytes command =
        cat({hex("00 00 00 2A"), field("StartRecording", 20), hex("00 03 00 00 00 07 '<a b=1>'")});
    // In the metadata case, the extended header gives size 12 and index size 0x12 = 18, which is 2
    // for the count plus 8 per entry. Metadata size is 12, the length of "KeyValStatus", and the
    // message id is 1. Time 1500 ms is 1 s in the upper 32 bits and 0.5 as 0x80000000.
    struct Case {
        const char* what;
        Bytes packed;
        Bytes expected;
    } cases[] = {
        {"RTS_COMMAND, no metadata, time 1.5 s",
         V2::pack("RTS_COMMAND", "Slicer", 1500, 9,
                  V2::commandContent({42, "StartRecording", 3, "<a b=1>"}), {}),
         withHeader(2, "RTS_COMMAND", "Slicer", (1ull << 32) | 0x80000000ull,
                    cat({hex("00 0C 00 02 00 00 00 00 00 00 00 09"), command, hex("00 00")}))},
        {"two metadata entries: the index, then keys and values",
         V2::pack("STATUS", "", 0, 1, hex("AA BB"), {{"Key", "Val"}, {"Status", ""}}),
         withHeader(2, "STATUS", "", 0,
                    hex("00 0C 00 12 00 00 00 0C 00 00 00 01 AA BB"
                        " 00 02 00 03 00 03 00 00 00 03 00 06 00 03 00 00 00 00 'KeyValStatus'"))},
        {"version 1: the content alone, a long name cut to its field",
         V2::packVersion1("RTS_COMMAND", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, hex("01")),
         withHeader(1, "RTS_COMMAND", "ABCDEFGHIJKLMNOPQRST", 0, hex("01"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sizes first, then byte by byte, so a failure names the first differing byte.
        ASSERT_EQ(c.packed.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            ASSERT_EQ(int(c.packed[i]), int(c.expected[i])) << "byte " << i;
    }
}

// Upper 32 bits are whole seconds, lower 32 the fraction in units of 2^−32 s, so 250 ms is
// 0x40000000. Negative times give 0. A fraction that would round up to 2^32 is held at 2^32 − 1
// instead of carrying into the seconds.
TEST(IgtlVersion2, TimeStampsAreSecondsAndBinaryFractions) {
    struct Case {
        double ms;
        std::uint64_t stamp;
    } cases[] = {
        {0, 0},
        {-5, 0},
        {1000, 1ull << 32},
        {1500, (1ull << 32) | 0x80000000ull},
        {1765546200250.0, (1765546200ull << 32) | 0x40000000ull},
        {999.9999999999, (1ull << 32) - 1},  // a fraction rounding to a second stays below it
    };
    for (const Case& c : cases) EXPECT_EQ(V2::timeStamp(c.ms), c.stamp) << c.ms << " ms";
}

// Content is a 4-byte id, a 20-byte name, a 2-byte value, a 4-byte length and the text; 00 00 01
// 00 is id 256. A name filling all 20 bytes has no NUL and is still read whole.
TEST(IgtlVersion2, ReadsCommandsOrSaysWhyNot) {
    const Bytes name20 = hex("'ABCDEFGHIJKLMNOPQRST'");
    struct Case {
        const char* what;
        Bytes content;
        const char* problem;  // part of the reason, empty when readable
        std::uint32_t id;
        const char* name;
        const char* text;
    } cases[] = {
        {"a command",
         cat({hex("00 00 01 00"), field("GetStatus", 20), hex("00 6A 00 00 00 02 '<x'")}), "", 256,
         "GetStatus", "<x"},
        {"a name filling its field", cat({hex("FF FF FF FF"), name20, hex("00 03 00 00 00 00")}),
         "", 0xFFFFFFFF, "ABCDEFGHIJKLMNOPQRST", ""},
        {"text length beyond the bytes",
         cat({hex("00 00 00 01"), field("", 20), hex("00 03 00 00 00 05 'abc'")}),
         "only 3 in the message", 0, "", ""},
        {"shorter than the command header", hex("00 00 00 01 'Get'"), "shorter", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V2::Command command;
        const std::string why = V2::readCommand(c.content, command);
        if (*c.problem) {
            EXPECT_NE(why.find(c.problem), std::string::npos) << why;
            continue;
        }
        ASSERT_EQ(why, "");
        EXPECT_EQ(command.id, c.id);
        EXPECT_EQ(command.name, c.name);
        EXPECT_EQ(command.text, c.text);
        // Packing what was read gives the bytes back.
        EXPECT_EQ(V2::commandContent(command), c.content);
    }
}

// A non-empty name field wins over the Name attribute, Name is not kept among the attributes, and
// entity escapes are decoded. Each command is written back with toXml and parsed again to the same
// result.
TEST(IgtlCommand, ParsesTheCommandFormsSlicerSends) {
    struct Case {
        const char* what;
        std::string text;
        std::string nameField;
        const char* problem;
        const char* name;
        std::map<std::string, std::string> attributes;
    } cases[] = {
        {"STRING form",
         "<Command Name=\"StartRecording\" OutputFilename=\"a.jsonl\"/>",
         "",
         "",
         "StartRecording",
         {{"OutputFilename", "a.jsonl"}}},
        {"COMMAND: the name field wins",
         "<Command Name=\"Other\" A=\"1\" />",
         "GetStatus",
         "",
         "GetStatus",
         {{"A", "1"}}},
        {"COMMAND without text", "", "RequestDeviceIds", "", "RequestDeviceIds", {}},
        {"escaped value",
         "<Command Name=\"X\" V=\"&lt;&amp;&quot;\"/>",
         "",
         "",
         "X",
         {{"V", "<&\""}}},
        {"no name anywhere", "<Command OutputFilename=\"a\"/>", "", "without a name", "", {}},
        {"not XML", "StartRecording OutputFilename=a", "", "not XML", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IgtlCommand command;
        const std::string why = IgtlCommand::parse(c.text, c.nameField, command);
        if (*c.problem) {
            EXPECT_NE(why.find(c.problem), std::string::npos) << why;
            continue;
        }
        ASSERT_EQ(why, "");
        EXPECT_EQ(command.name, c.name);
        EXPECT_EQ(command.attributes, c.attributes);
        IgtlCommand again;
        ASSERT_EQ(IgtlCommand::parse(command.toXml(), "", again), "") << command.toXml();
        EXPECT_EQ(again.name, command.name);
        EXPECT_EQ(again.attributes, command.attributes);
    }
    // reply escapes its message, so "<" comes out as &lt;.
    EXPECT_EQ(IgtlCommand::reply(false, "a < b"),
              "<Command><Result>false</Result><Message>a &lt; b</Message></Command>");
}
