/*
 * Exercises NDICommands, the command and reply layer for an Aurora/Polaris tracker. Its static
 * helpers (CRC, reply checking, error mapping, parsing of text and binary tracking replies, handle
 * lists, tool IDs and system status) are fed hand-built strings. Command sequences, retries,
 * timeouts and faults run against an NdiSim process that records each command it receives and
 * injects faults chosen per command. Failures arrive as thrown std::string texts, which thrown()
 * turns into values. Scaling is static state shared by every test, so tests that change it restore
 * it through ScalingGuard.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "NDICommands.h"
#include "NdiSim.h"

using ot::NDICommands;
using ot::NDIToolData;

namespace {

// Message texts the layer throws; kCrc and kF1 appear both bare and behind kPrefix, depending on
// whether the host or the device detected the fault.
const std::string kPrefix = "NDICommands: ";
const std::string kCrc = "CRC error while communicating with the Aurora/Polaris.";
const std::string kF1 = "Too much magnetic/IR interference in the vicinity.";

// A line as the port stores it: device line feeds as carriage returns, the
// terminating carriage return as a line feed.
std::string wireLine(const std::string& body) {
    std::string device = body;
    for (char& c : device)
        if (c == '\r') c = '\n';
    return body + NDICommands::computeCrc(device.data(), static_cast<int>(device.size())) + "\n";
}

// Runs `f` and returns the std::string it throws ("" when it returns).
template <typename F>
std::string thrown(F f) {
    try {
        f();
    } catch (const std::string& text) {
        return text;
    }
    return "";
}

// Expected text when a reply cannot be parsed; it quotes the command, its parameters and the whole
// reply.
std::string unexpected(const std::string& cmd, const std::string& params,
                       const std::string& reply) {
    return kPrefix + "Unexpected reply received from the Aurora/Polaris: command = '" + cmd +
           "', params = '" + params + "', reply = '" + reply + "'.";
}

// One pose entry of a tracking reply (without the handle).
std::string pose(const char* q0, const char* qx, const char* qy, const char* qz, const char* tx,
                 const char* ty, const char* tz, const char* portStatus = "00000031",
                 const char* frame = "0000001A") {
    // Field widths, with the handle counted: 2 handle, 4 × 6 quaternion, 3 × 7 translation, 6
    // error, 8 hex port status, 8 hex frame. Port status therefore starts at offset 53, which the
    // malformed-reply cases rely on.
    return std::string(q0) + qx + qy + qz + tx + ty + tz + "+00012" + portStatus + frame;
}

class ScalingGuard {
public:
    // Puts back the scaling values every other test assumes (10000, 100000), even when an
    // assertion leaves the test early.
    ~ScalingGuard() { NDICommands::setScaling(10000, 100000); }
};

std::unique_ptr<NDICommands> connect(const NdiSim& sim) {
    auto ndi = std::make_unique<NDICommands>(sim.device(), 9600, 8, 0, 1, false);
    // CRC checking is switched on before the reset so that the very first reply is already
    // verified.
    ndi->setCrcCheck(true);
    // Every open resets the unit, which says so.
    if (!ndi->resetUnit()) throw std::runtime_error("no RESET from the simulator");
    return ndi;
}

}  // namespace

// The empty input gives 0000, so a zero CRC does not mark failure.
TEST(NDICommandsTest, CrcMatchesDeviceVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc", "9738"},      {"OKAY", "A896"},  {"RESET", "BE6F"},
        {"01", "D4D5"},       {"INIT:", "E3A5"}, {"123456789", "BB3D"},
        {"", "0000"},         {"\r", "0780"},  // fed as the line feed the device sent
        {"VER\rX\r", "844A"},
    };
    for (auto& [text, crc] : cases)
        EXPECT_EQ(crc, NDICommands::computeCrc(text, static_cast<int>(strlen(text))))
            << "input '" << text << "'";
    // Line feed and carriage return give the same CRC, which lets callers pass either the stored
    // or the device form of a line.
    std::string withLf = "a\nb\nc", withCr = "a\rb\rc";
    EXPECT_EQ(NDICommands::computeCrc(withLf.data(), 5), NDICommands::computeCrc(withCr.data(), 5));
}

// A checked line must end in four upper-case hex digits matching its CRC, followed by the line
// feed. Anything shorter, a lower-case CRC or a mismatch throws kCrc without the prefix.
// Unchecked, a terminated line is only stripped, while "ABCD" with no terminator comes back whole.
TEST(NDICommandsTest, CheckReplyVerifiesStripsAndRaises) {
    struct Case {
        const char* what;
        std::string line;
        bool crcCheck;
        std::string result;  // returned text, or the exception text when `throws`
        bool throws;
    };
    const Case cases[] = {
        {"good reply", wireLine("OKAY"), true, "OKAY", false},
        {"wrong CRC", "OKAY0000\n", true, kCrc, true},
        {"lower-case CRC", "OKAYa896\n", true, kCrc, true},
        {"4 characters", "A896", true, kCrc, true},
        {"empty", "", true, kCrc, true},
        {"4 characters unchecked", "ABCD", false, "ABCD", false},
        {"wrong CRC unchecked is only stripped", "OKAY0000\n", false, "OKAY", false},
        {"device line feed inside", wireLine("VER\rX\r"), true, "VER\rX\r", false},
        {"ERR is data", wireLine("ERR12"), true, "ERR12", false},
        {"error 0D", wireLine("ERROR0D"), true,
         kPrefix + "No tool plugged into the specified port.", true},
        {"error F1 is bare", wireLine("ERRORF1"), true, kF1, true},
        {"bare ERROR: its last two letters", wireLine("ERROR"), true,
         kPrefix + "Received error code 'OR' from the Aurora/Polaris.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": line '" + c.line + "'");
        testing::internal::CaptureStderr();
        std::string result;
        std::string error = thrown([&] { result = NDICommands::checkReply(c.line, c.crcCheck); });
        // The captured stderr, which holds the device-error echo, is discarded to keep the test
        // output quiet.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.result, c.throws ? error : result);
        if (!c.throws) {
            EXPECT_EQ("", error);
        }
    }
}

// raiseDeviceError always echoes the code to stderr before throwing. The lookup is case-sensitive,
// so "0d" falls to the generic text, and F1 alone is thrown without kPrefix.
TEST(NDICommandsTest, ErrorCodesMapToMessages) {
    const std::pair<const char*, std::string> cases[] = {
        {"04", kPrefix + kCrc},
        {"08", kPrefix + "Invalid port specified."},
        {"0D", kPrefix + "No tool plugged into the specified port."},
        {"F1", kF1},
        {"24", kPrefix + "Attempt to select invalid Aurora/Polaris volume."},
        {"11", kPrefix + "Received error code '11' from the Aurora/Polaris."},
        {"0d", kPrefix + "Received error code '0d' from the Aurora/Polaris."},
    };
    for (auto& [code, message] : cases) {
        testing::internal::CaptureStderr();
        std::string error = thrown([&] { NDICommands::raiseDeviceError(code); });
        EXPECT_EQ(std::string("Aurora/Polaris error: ") + code + "\n",
                  testing::internal::GetCapturedStderr());
        EXPECT_EQ(message, error) << "code " << code;
    }
}

TEST(NDICommandsTest, TrackingReplyParsing) {
    ScalingGuard guard;
    const std::string line0A =
        "0A" + pose("+10000", "+00000", "-05000", "+00001", "-012345", "+000100", "+234567");
    std::vector<NDIToolData> records;
    // The reply is a two-digit hex count, entries ended by carriage returns, then the four-digit
    // system status; "0000" maps to 2, as in SystemStatusCodes. Translation is divided by the
    // second scaling value: -12345 / 100000 gives -0.12345.
    int status = NDICommands::parseTrackingData("02" + line0A + "\r0BMISSING\r0000", records);
    EXPECT_EQ(2, status);
    ASSERT_EQ(2u, records.size());
    const NDIToolData& a = records[0];
    EXPECT_EQ("0A", a.handle);
    EXPECT_TRUE(a.valid);
    EXPECT_FALSE(a.missing || a.disabled);
    EXPECT_FLOAT_EQ(1.0f, a.q0);
    EXPECT_FLOAT_EQ(-0.5f, a.qy);
    EXPECT_FLOAT_EQ(0.0001f, a.qz);
    EXPECT_FLOAT_EQ(-0.12345f, a.tx);
    EXPECT_FLOAT_EQ(0.001f, a.ty);
    EXPECT_FLOAT_EQ(2.34567f, a.tz);
    EXPECT_FLOAT_EQ(0.0000012f, a.error);
    EXPECT_EQ(0x1A, a.frameNumber);
    EXPECT_EQ("0B", records[1].handle);
    EXPECT_TRUE(records[1].missing);
    EXPECT_FALSE(records[1].valid);

    // With 100 as the divisor the same field reads -12345 / 100 = -123.45.
    NDICommands::setScaling(10000, 100);
    records.clear();
    NDICommands::parseTrackingData("01" + line0A + "\r0000", records);
    ASSERT_EQ(1u, records.size());
    EXPECT_FLOAT_EQ(-123.45f, records[0].tx);

    // Counts are hexadecimal: "0A" announces ten entries, "10" sixteen.
    for (int n : {10, 16}) {
        char count[3];
        // The count is written as two upper-case hex digits, so sixteen entries are announced as
        // "10"; the handles run 00..09 and then 10..15.
        std::snprintf(count, sizeof count, "%02X", n);
        std::string reply = count;
        for (int i = 0; i < n; ++i)
            reply += (i < 10 ? "0" : "1") + std::to_string(i % 10) + "DISABLED\r";
        records.clear();
        NDICommands::parseTrackingData(reply + "0000", records);
        EXPECT_EQ(static_cast<size_t>(n), records.size()) << reply;
    }

    records.clear();
    // A zero count followed by status 0040 returns 0 and appends nothing.
    EXPECT_EQ(0, NDICommands::parseTrackingData("000040", records));
    EXPECT_TRUE(records.empty());
}

// The port-status word is hexadecimal. 0x2C0 is 0x200 + 0x80 + 0x40, so bits 9, 7 and 6 are set.
// 0x31 sets bits 0, 4 and 5, none of the three that are checked.
TEST(NDICommandsTest, TrackingRecordFlags) {
    struct Case {
        const char* what;
        std::string rest;
        bool valid, disabled, missing, bit6, bit7, bit9;
    };
    const std::string q = "+10000+00000+00000+00000+000000+000000+000000+00000";
    const Case cases[] = {
        {"port status 2C0 sets all three bits", q + "000002C0" + "00000001", true, false, false,
         true, true, true},
        {"port status 31 sets none", q + "00000031" + "00000001", true, false, false, false, false,
         false},
        {"DISABLED", "DISABLED", false, true, false, false, false, false},
        {"MISSING with status and frame", "MISSING0000003100000002", false, false, true, false,
         false, false},
        {"a prefix of DISABLED counts", "DIS", false, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        std::vector<NDIToolData> records;
        NDICommands::parseTrackingData("010A" + c.rest + "\r0000", records);
        ASSERT_EQ(1u, records.size()) << c.what;
        const NDIToolData& r = records[0];
        EXPECT_EQ(c.valid, r.valid) << c.what;
        EXPECT_EQ(c.disabled, r.disabled) << c.what;
        EXPECT_EQ(c.missing, r.missing) << c.what;
        EXPECT_EQ(c.bit6, r.portStatusBit6) << c.what;
        EXPECT_EQ(c.bit7, r.portStatusBit7) << c.what;
        EXPECT_EQ(c.bit9, r.portStatusBit9) << c.what;
    }
}

// Each malformed shape throws the TX "unexpected" text with params 0001 and leaves the vector
// empty, so no partial entries are kept.
TEST(NDICommandsTest, MalformedTrackingRepliesAreUnexpected) {
    const std::string good =
        "0A" + pose("+10000", "+00000", "+00000", "+00000", "+000000", "+000000", "+000000");
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"count not hexadecimal", "0G" + good + "\r0000"},
        {"fewer lines than the count", "02" + good + "\r0000"},
        {"pose line too short", "01" + good.substr(0, 60) + "\r0000"},
        {"letters in a decimal field",
         "01" + good.substr(0, 4) + "+1x000" + good.substr(10) + "\r0000"},
        {"sign only", "01" + good.substr(0, 2) + "+     " + good.substr(8) + "\r0000"},
        {"port status not hexadecimal",
         "01" + good.substr(0, 53) + "0000003Z" + good.substr(61) + "\r0000"},
        {"status not hexadecimal", "01" + good + "\r00Z0"},
        {"status missing", "00"},
        {"handle cut short", "01A"},
    };
    for (auto& [what, reply] : cases) {
        std::vector<NDIToolData> records;
        EXPECT_EQ(unexpected("TX", "0001", reply),
                  thrown([&] { NDICommands::parseTrackingData(reply, records); }))
            << what << ": '" << reply << "'";
        EXPECT_TRUE(records.empty()) << what;
    }
}

// Results show the precedence: interference (0x0002) wins over bit 6, as 0042 gives 3, and bit 6
// wins over bit 7, as 00C0 gives 0. Bit 0 throws, leaving the preset -1.
TEST(NDICommandsTest, SystemStatusCodes) {
    const std::tuple<const char*, int, const char*> cases[] = {
        {"0000", 2, ""},
        {"0040", 0, ""},
        {"00C0", 0, ""},  // bit 6 is tested first
        {"0080", 1, ""},
        {"0002", 3, "Too much magnetic/IR interference: 0002\n"},
        {"0042", 3, "Too much magnetic/IR interference: 0042\n"},
        {"0001", -1, "Synchronization error: 0001\n"},
    };
    for (auto& [text, code, err] : cases) {
        testing::internal::CaptureStderr();
        int result = -1;
        std::string error = thrown([&] { result = NDICommands::systemStatusCode(text); });
        EXPECT_EQ(err, testing::internal::GetCapturedStderr()) << text;
        EXPECT_EQ(code, result) << text;
        if (code == -1) {
            EXPECT_EQ(kPrefix + "Internal Aurora/Polaris synchronization error. Reset required.",
                      error);
        }
    }
}

TEST(NDICommandsTest, HandleListsAndToolIds) {
    std::vector<std::string> handles;
    // Each entry is a 2-character handle plus 3 status characters after the two-digit hex count;
    // the second argument only appears in the error text.
    NDICommands::parseHandleList("030A0010B0010C001", "02", handles);
    EXPECT_EQ((std::vector<std::string>{"0A", "0B", "0C"}), handles);

    // Count "0B" is eleven in hex, giving handles 10 through 1A.
    std::string eleven = "0B";
    for (int i = 0; i < 11; ++i) eleven += "1" + std::string(1, "0123456789A"[i]) + "001";
    handles.clear();
    NDICommands::parseHandleList(eleven, "01", handles);
    EXPECT_EQ(11u, handles.size());
    EXPECT_EQ("1A", handles.back());

    // Empty, a lone digit, fewer entries than counted, a non-hex count and a truncated entry all
    // raise the PHSR "unexpected" text.
    for (const std::string& bad : {std::string(""), std::string("0"), std::string("020A001"),
                                   std::string("x10A001"), std::string("010A00")}) {
        handles.clear();
        EXPECT_EQ(unexpected("PHSR", "02", bad),
                  thrown([&] { NDICommands::parseHandleList(bad, "02", handles); }))
            << "'" << bad << "'";
    }

    // The ID is a fixed field after the first eight characters. It is cut to 23 characters (A
    // through W) and trimmed of outer blanks only; a reply of exactly eight characters yields an
    // empty ID, and a shorter one throws.
    const std::pair<std::string, std::string> ids[] = {
        {"0A000000  TOOL A 1                 01", "TOOL A 1"},  // blanks inside stay
        {"0A000000ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVW"},
        {"0A000000   short", "short"},              // shorter than the field
        {"0A000000                       01", ""},  // blanks only
        {"0A000000", ""},
    };
    for (auto& [reply, id] : ids) EXPECT_EQ(id, NDICommands::parseToolId(reply, "0A0001")) << reply;
    EXPECT_EQ(unexpected("PHINF", "0A0001", "0A00000"),
              thrown([] { NDICommands::parseToolId("0A00000", "0A0001"); }));
}

// Each digit encodes one setting in order (baud, data bits, parity, stop bits, handshake). For
// example, 38400, 7, 'o', 1, false gives "31100", and parity letters are accepted in either case.
TEST(NDICommandsTest, CommParameters) {
    NdiSim sim;
    auto ndi = connect(sim);
    EXPECT_EQ("00000", ndi->makeCommParameters(9600, 8, 'N', 1, false));
    EXPECT_EQ("51211", ndi->makeCommParameters(115200, 7, 'e', 2, true));
    EXPECT_EQ("31100", ndi->makeCommParameters(38400, 7, 'o', 1, false));
    EXPECT_EQ("10000", ndi->makeCommParameters(14400, 8, 'n', 1, false));
    EXPECT_EQ(kPrefix + "Invalid baud rate '1200'.",
              thrown([&] { ndi->makeCommParameters(1200, 8, 'N', 1, false); }));
    EXPECT_EQ(kPrefix + "Invalid data bits '6'.",
              thrown([&] { ndi->makeCommParameters(9600, 6, 'N', 1, false); }));
    EXPECT_EQ(kPrefix + "Invalid parity 'X'.",
              thrown([&] { ndi->makeCommParameters(9600, 8, 'X', 1, false); }));
    EXPECT_EQ(kPrefix + "Invalid stop bits '3'.",
              thrown([&] { ndi->makeCommParameters(9600, 8, 'N', 3, false); }));
}

TEST(NDICommandsTest, SetUpAndTrackingAgainstTheSimulator) {
    ScalingGuard guard;
    // The second tool ID is padded with blanks, and the padding must be trimmed by getToolId.
    NdiSim sim({"--tool", "0A:TOOL-A", "--tool", "0B:  TOOL B  ", "--pose",
                "0A:10000,0,0,0,-12345,100,200"});
    auto ndi = connect(sim);
    testing::internal::CaptureStdout();
    ndi->initialize();
    // initialize prints a progress line on stdout, captured here to pin down its exact text.
    EXPECT_EQ("\rNDI Initialize\n", testing::internal::GetCapturedStdout());
    ndi->checkSystemStatus();
    // The version text keeps the device's line feeds, as carriage returns.
    EXPECT_EQ("NDI-SIM System Control Unit\rFirmware 010.004\r049.006", ndi->getVersion());

    std::vector<std::string> handles;
    ndi->portHandlesToInitialize(handles);
    ASSERT_EQ((std::vector<std::string>{"0A", "0B"}), handles);
    for (auto& h : handles) ndi->initializePortHandle(h);
    EXPECT_EQ("TOOL-A", ndi->getToolId("0A"));
    EXPECT_EQ("TOOL B", ndi->getToolId("0B"));
    ndi->enablePortHandle("0A", true);
    ndi->enablePortHandle("0B", false);
    ndi->setPortOutputStates("0A");
    ndi->startTracking();
    std::vector<NDIToolData> records;
    int status = -1;
    ndi->getTrackingData(records, status);
    EXPECT_EQ(2, status);
    ASSERT_EQ(2u, records.size());
    EXPECT_TRUE(records[0].valid && records[1].valid);
    EXPECT_FLOAT_EQ(-0.12345f, records[0].tx);
    EXPECT_GT(records[0].frameNumber, 0);  // the unit counts frames from power-on
    ndi->stopTracking();
    handles.clear();
    ndi->portHandlesToFree(handles);
    EXPECT_TRUE(handles.empty());
    ndi->freePortHandle("0B");
    ndi->disablePortHandle("0A");

    // The simulator records commands in its own process, so the list is awaited before comparing.
    ASSERT_TRUE(sim.waitForCommands(18));
    // The list shows the mapping of calls to commands: enabling with true sends D and false sends
    // S, portHandlesToInitialize asks PHSR 02 and portHandlesToFree asks PHSR 01.
    EXPECT_EQ((std::vector<std::string>{"INIT ", "SSTAT 0007", "VER 0", "VER 4", "PHSR 02",
                                        "PINIT 0A", "PINIT 0B", "PHINF 0A0001", "PHINF 0B0001",
                                        "PENA 0AD", "PENA 0BS", "PSOUT 0ANNN", "TSTART ", "TX 0001",
                                        "TSTOP ", "PHSR 01", "PHF 0B", "PDIS 0A"}),
              sim.commands());
}

// INIT is resent on an interference report (F1) or a reply that fails its CRC, up to six sends in
// all; the sixth failure reaches the caller. A device-reported error 04, any other error, an
// unexpected reply, or any TX failure is sent once only.
TEST(NDICommandsTest, RetryRule) {
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        std::string command;  // INIT or TX
        std::string error;    // expected failure, "" for success
        size_t sent;          // times the command went out
    };
    const Case cases[] = {
        {"six interference reports reach the caller", {"INIT#1-6=error:F1"}, "INIT", kF1, 6},
        {"one interference report, then OKAY", {"INIT#1=error:F1"}, "INIT", "", 2},
        {"five CRC failures, then OKAY", {"INIT#1-5=crc"}, "INIT", "", 6},
        {"six CRC failures", {"INIT#1-6=crc"}, "INIT", kCrc, 6},
        {"error 04 carries the prefix and is not retried",
         {"INIT=error:04"},
         "INIT",
         kPrefix + kCrc,
         1},
        {"other errors are not retried",
         {"INIT=error:0D"},
         "INIT",
         kPrefix + "No tool plugged into the specified port.",
         1},
        {"TX is never retried on interference", {"TX=error:F1"}, "TX", kF1, 1},
        {"TX is never retried on a CRC failure", {"TX=crc"}, "TX", kCrc, 1},
        {"unexpected replies are not retried",
         {"INIT=reply:RESET"},
         "INIT",
         unexpected("INIT", "", "RESET"),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--tool", "0A:T"};
        for (auto& f : c.faults) args.insert(args.end(), {"--fault", f});
        NdiSim sim(args);
        auto ndi = connect(sim);
        testing::internal::CaptureStdout();
        // TX needs INIT and TSTART first, which is why two commands are added to the expected
        // count.
        if (c.command == "TX") {
            ndi->initialize();
            ndi->startTracking();
        }
        testing::internal::CaptureStderr();
        std::string error = thrown([&] {
            if (c.command == "INIT") {
                ndi->initialize();
            } else {
                std::vector<NDIToolData> records;
                int status;
                ndi->getTrackingData(records, status);
            }
        });
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.error, error);
        size_t expected = c.sent + (c.command == "TX" ? 2 : 0);
        ASSERT_TRUE(sim.waitForCommands(expected));
        auto commands = sim.commands();
        EXPECT_EQ(expected, commands.size());
        EXPECT_EQ(c.sent, static_cast<size_t>(std::count(commands.begin(), commands.end(),
                                                         c.command == "TX" ? "TX 0001" : "INIT ")));
    }
}

TEST(NDICommandsTest, StatusAndStartUpFailures) {
    // The faults target the fourth step: the third PVWR is refused with 08, while the others hit
    // SSTAT, TSTOP and PINIT.
    NdiSim sim({"--fault", "SSTAT=reply:000001", "--fault", "TSTOP=error:0C", "--fault",
                "PINIT=error:0D", "--fault", "PVWR#3=error:08"});
    auto ndi = connect(sim);
    EXPECT_EQ(kPrefix +
                  "One or more Aurora/Polaris processors failed the status check: code = "
                  "'000001'.",
              thrown([&] { ndi->checkSystemStatus(); }));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // A refused TSTOP or PINIT does not throw; the TSTOP refusal is printed to stdout, prefixed,
    // instead.
    EXPECT_EQ("", thrown([&] { ndi->stopTracking(); }));
    EXPECT_EQ("", thrown([&] { ndi->initializePortHandle("0A"); }));
    EXPECT_EQ(kPrefix + "Received error code '0C' from the Aurora/Polaris.\n",
              testing::internal::GetCapturedStdout());
    testing::internal::GetCapturedStderr();

    // Every chunk goes out, in lower-case hexadecimal, even when one is refused.
    std::string h = ndi->requestPortHandle();
    unsigned char image[1024] = {};
    image[0] = 10;
    image[1023] = 0xAB;
    testing::internal::CaptureStderr();
    ndi->writeSromImage(h, image);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sim.waitForCommands(20));
    auto commands = sim.commands();
    ASSERT_EQ(20u, commands.size());
    // 1024 bytes go out as 16 chunks of 64 bytes, each 128 hex characters at an address stepping
    // by 64, so the last one starts at 03c0 (960).
    for (int i = 0; i < 16; ++i) {
        const std::string& c = commands[4 + i];
        char address[5];
        std::snprintf(address, sizeof address, "%04x", i * 64);
        ASSERT_EQ(5u + 2 + 4 + 128, c.size()) << c;
        EXPECT_EQ("PVWR " + h + address, c.substr(0, 11)) << c;
    }
    // byte 0 = 10 and byte 1 = 0 give "0a00"; byte 1023 = 0xAB closes the last chunk as "00ab".
    EXPECT_EQ("0a00", commands[4].substr(11, 4));
    EXPECT_EQ("00ab", commands[19].substr(commands[19].size() - 4));
    EXPECT_EQ("PVWR " + h + "03c0", commands[19].substr(0, 11));
}

TEST(NDICommandsTest, SilenceAndAVanishedDeviceTimeOut) {
    // The first INIT gets no reply at all; the simulator exits when SSTAT arrives.
    NdiSim sim({"--fault", "INIT#1=silent", "--fault", "SSTAT=close"});
    auto ndi = connect(sim);
    ndi->setReplyTimeout(200);
    EXPECT_EQ("Command timed out.", thrown([&] { ndi->initialize(); }));
    testing::internal::CaptureStdout();
    ndi->initialize();
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_EQ("Command timed out.", thrown([&] { ndi->checkSystemStatus(); }));
    testing::internal::GetCapturedStdout();
    // The simulator must have exited cleanly before the later commands are tried.
    ASSERT_EQ(0, sim.process().wait(5000));
    // Gone for good: every later command fails at once instead of waiting out its bound.
    ndi->setReplyTimeout(60000);
    testing::internal::CaptureStdout();
    // Three calls under a 60 s bound would take minutes if each waited; each must instead fail
    // with the timeout text at once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ("Command timed out.", thrown([&] { ndi->initialize(); }));
    testing::internal::GetCapturedStdout();
}

// A unit may still send what was asked for after the reply bound: the next
// command gets its own reply, never the late one or the rest of it.
TEST(NDICommandsTest, RepliesStayPairedAfterATimeOut) {
    struct Case {
        const char* what;
        const char* fault;  // on the INIT after start-up
    } cases[] = {
        {"a reply just past the bound", "INIT#2=delay:300"},
        {"a reply stalled in the middle past the bound", "INIT#2=stall:300"},
        {"a reply that fails its CRC", "INIT#2-7=crc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.fault);
        // "INIT#2-7=crc" corrupts six sends in a row, exhausting the retry rule, so that INIT also
        // fails.
        NdiSim sim({"--fault", c.fault});
        auto ndi = connect(sim);
        testing::internal::CaptureStdout();
        ndi->initialize();
        ndi->getVersion();
        ndi->setReplyTimeout(200);
        // Any failure text will do; what matters is the pairing of the replies that follow.
        EXPECT_NE("", thrown([&] { ndi->initialize(); }));
        // A late OKAY taken for SSTAT's reply would fail the status check.
        EXPECT_EQ("", thrown([&] { ndi->checkSystemStatus(); }));
        const std::string version = ndi->getVersion();
        EXPECT_EQ("049.006", version.substr(version.size() - 7));
        testing::internal::GetCapturedStdout();
        auto commands = sim.commands();
        ASSERT_GE(commands.size(), 5u);
        // The unit is asked VER 4 once before the command after the fault.
        EXPECT_EQ((std::vector<std::string>{"INIT ", "VER 4", "SSTAT 0007", "VER 0", "VER 4"}),
                  std::vector<std::string>(commands.end() - 5, commands.end()));
    }
}

// For a prompt shutdown: another thread cuts a long reply wait short, and a
// TSTOP that gets no answer is told apart from a refused one.
TEST(NDICommandsTest, ShortenedReplyWaitAndUnansweredStop) {
    NdiSim sim(
        {"--fault", "INIT#1=silent", "--fault", "TSTOP#1=silent", "--fault", "TSTOP#2=error:0C"});
    auto ndi = connect(sim);
    ndi->setReplyTimeout(60000);
    // INIT runs on another thread under a 60 s bound, against a simulator that never answers it.
    auto waiting =
        std::async(std::launch::async, [&] { return thrown([&] { ndi->initialize(); }); });
    ASSERT_TRUE(sim.waitForCommands(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Issued 300 ms into the wait, the limit must end that wait within the 5 s allowed below.
    ndi->limitReplyWait(200);
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ("Command timed out.", waiting.get());
    // A larger limit does not raise the bound: the reply timeout stays at 200.
    ndi->limitReplyWait(1000);
    EXPECT_EQ(200, ndi->replyTimeout());

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // An unanswered TSTOP returns false and a refused one returns true; both report on stdout.
    EXPECT_FALSE(ndi->stopTracking());
    EXPECT_TRUE(ndi->stopTracking());
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        "Command timed out.\n" + kPrefix + "Received error code '0C' from the Aurora/Polaris.\n",
        out);
}

TEST(NDICommandsTest, UnopenableDeviceFailsConstruction) {
    testing::internal::CaptureStdout();
    // A device path that cannot be opened, and one of 300 characters, both make the constructor
    // throw the same text.
    EXPECT_EQ(kPrefix + "Unable to initialize the Aurora/Polaris.",
              thrown([] { NDICommands n("/dev/no-such-ndi", 9600, 8, 0, 1, false); }));
    EXPECT_EQ(kPrefix + "Unable to initialize the Aurora/Polaris.",
              thrown([] { NDICommands n(std::string(300, 'x'), 9600, 8, 0, 1, false); }));
    testing::internal::GetCapturedStdout();
}

namespace {

void putU32(std::string& out, uint32_t v) {
    // Least significant byte first, the order the binary reply uses.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putF32(std::string& out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(out, bits);
}

uint16_t crc16(const std::string& bytes) {
    // The CRC comes back as hex text and is parsed to a number so it can be stored as two bytes.
    return static_cast<uint16_t>(std::stoul(
        NDICommands::computeCrc(bytes.data(), static_cast<int>(bytes.size()), false), nullptr, 16));
}

// A whole BX reply around `body`: header, header CRC, body, body CRC, little-endian.
std::string bxReply(const std::string& body) {
    // The frame is the two start bytes and a little-endian 16-bit body length; the header CRC
    // covers those four bytes, and the body CRC follows the body. Byte 4 is the low byte of the
    // header CRC.
    std::string reply = "\xC4\xA5";
    reply += static_cast<char>(body.size() & 0xFF);
    reply += static_cast<char>(body.size() >> 8);
    uint16_t h = crc16(reply);
    reply += static_cast<char>(h & 0xFF);
    reply += static_cast<char>(h >> 8);
    uint16_t b = crc16(body);
    return reply + body + static_cast<char>(b & 0xFF) + static_cast<char>(b >> 8);
}

// Handle 0A valid, 0B missing, 0C disabled, then the system status.
std::string bxBody(uint32_t portStatus, uint16_t systemStatus) {
    // Status 1 (0x0A) carries eight floats (q0, qx, qy, qz, tx, ty, tz, error), port status and
    // frame 26. Status 2 (0x0B) carries only port status and frame 27. Status 4 (0x0C) carries
    // nothing.
    std::string body = {3, 0x0A, 1};
    for (float v : {1.0f, 0.0f, 0.5f, -0.5f, -123.45f, 1.0f, 2.0f, 0.0012f}) putF32(body, v);
    putU32(body, portStatus);
    putU32(body, 26);
    body += {0x0B, 2};
    putU32(body, 0x31);
    putU32(body, 27);
    body += {0x0C, 4};
    body += static_cast<char>(systemStatus & 0xFF);
    body += static_cast<char>(systemStatus >> 8);
    return body;
}

}  // namespace

TEST(NDICommandsTest, BinaryTrackingReplies) {
    ScalingGuard guard;
    {
        SCOPED_TRACE("records, scaled as the text replies are");
        std::vector<NDIToolData> r;
        // Status 0 maps to 2, the same code as text replies; tx is -123.45 here, since the binary
        // form carries millimetres.
        EXPECT_EQ(2, NDICommands::parseBinaryTrackingData(bxReply(bxBody(0x2C0, 0)), true, r));
        ASSERT_EQ(3u, r.size());
        EXPECT_EQ("0A", r[0].handle);
        EXPECT_TRUE(r[0].valid);
        EXPECT_FLOAT_EQ(1.0f, r[0].q0);
        EXPECT_FLOAT_EQ(-0.5f, r[0].qz);
        EXPECT_FLOAT_EQ(-0.12345f, r[0].tx);  // mm × 100 / 100000, as TX's 0.01 mm / 100000
        EXPECT_EQ(26, r[0].frameNumber);
        EXPECT_TRUE(r[0].portStatusBit6 && r[0].portStatusBit7 && r[0].portStatusBit9);
        EXPECT_TRUE(r[1].missing && !r[1].portStatusBit6);
        EXPECT_EQ(27, r[1].frameNumber);
        EXPECT_TRUE(r[2].disabled);
        EXPECT_EQ("0C", r[2].handle);
        NDICommands::setScaling(10000, 100);
        r.clear();
        NDICommands::parseBinaryTrackingData(bxReply(bxBody(0x31, 0)), true, r);
        EXPECT_FLOAT_EQ(-123.45f, r[0].tx);
    }
    struct Case {
        const char* what;
        std::string reply;
        bool crcCheck;
        std::string error;  // "" when parsed
        int status;
    };
    std::string badCrc = bxReply(bxBody(0x31, 0));
    badCrc.back() ^= 1;
    std::string badHeader = bxReply(bxBody(0x31, 0));
    badHeader[4] ^= 1;
    std::string shortBody = bxBody(0x31, 0);
    // Byte 2 is the status of the first handle; 3 is none of the statuses the body uses.
    shortBody[0] = 4;  // announces a fourth handle that is not there
    std::string oddStatus = bxBody(0x31, 0);
    oddStatus[2] = 3;
    const std::string unexpectedPrefix =
        kPrefix + "Unexpected reply received from the Aurora/Polaris: command = 'BX'";
    const Case cases[] = {
        {"interference in the system status", bxReply(bxBody(0x31, 0x0002)), true, "", 3},
        {"a tool plugged in", bxReply(bxBody(0x31, 0x0040)), true, "", 0},
        {"a wrong body CRC", badCrc, true, kCrc, 0},
        {"a wrong body CRC, unchecked", badCrc, false, "", 2},
        {"a wrong header CRC", badHeader, true, kCrc, 0},
        {"fewer records than announced", bxReply(shortBody), true, unexpectedPrefix, 0},
        {"an unknown handle status", bxReply(oddStatus), true, unexpectedPrefix, 0},
        {"no BX header", "OKAYA896\r", true, unexpectedPrefix, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<NDIToolData> r;
        int status = -1;
        testing::internal::CaptureStderr();
        std::string error =
            thrown([&] { status = NDICommands::parseBinaryTrackingData(c.reply, c.crcCheck, r); });
        testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            EXPECT_EQ("", error);
            EXPECT_EQ(c.status, status);
        } else {
            // Only the prefix is compared because the "unexpected" text quotes the raw reply
            // bytes; in every error case the vector must stay empty.
            EXPECT_EQ(c.error, error.substr(0, c.error.size()));
            EXPECT_TRUE(r.empty());
        }
    }
}
