#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FakeUart.h"
#include "LinuxPortIo.h"
#include "SerButtonModule.h"
#include "Subprocess.h"

using namespace ot;

namespace {

struct Built {
    std::unique_ptr<Node> node;  // the context would own it
    std::string out;
};

Built build(SerButtonModule& module, const std::string& name, const char* serialPort) {
    StringTable attributes;
    if (serialPort) attributes.put("serial_port", serialPort);
    testing::internal::CaptureStdout();
    Built b;
    b.node.reset(module.buildNode(name, attributes));
    b.out = testing::internal::GetCapturedStdout();
    return b;
}

// Drops CAP_SYS_RAWIO from the calling process's effective set, so that ioperm
// must fail; ends the process with 77 when the capability is still there, which
// keeps the real ports untouched whatever happens.
void dropRawIoCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    const unsigned bit = 1u << (CAP_SYS_RAWIO % 32);
    if (syscall(SYS_capget, &header, data) != 0) _exit(77);
    data[CAP_SYS_RAWIO / 32].effective &= ~bit;
    syscall(SYS_capset, &header, data);
    if (syscall(SYS_capget, &header, data) != 0 || (data[CAP_SYS_RAWIO / 32].effective & bit))
        _exit(77);
}

SerButtonSource* source(const Built& b) { return dynamic_cast<SerButtonSource*>(b.node.get()); }

TEST(SerButtonModule, ReadsTheAddressWithScanfIntegerRules) {
    struct Case {
        const char* what;
        const char* text;
        int address;
    } cases[] = {
        {"upper-case hexadecimal", "0x3F8", 1016},
        {"lower-case hexadecimal", "0x2f8", 760},
        {"octal", "01770", 1016},
        {"blank, decimal and a trailing word", " 1016 COM1", 1016},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": '" + c.text + "'");
        FakeUart uart;
        SerButtonModule module(uart);
        Built b = build(module, "SerButtonSource", c.text);
        ASSERT_NE(source(b), nullptr) << b.out;
        EXPECT_EQ(source(b)->address, c.address);
        EXPECT_EQ(uart.requests, std::vector<int>{c.address});
        EXPECT_NE(b.out.find("ot:Build SerButtonSource on " + std::to_string(c.address) + "\n"),
                  std::string::npos)
            << b.out;
        EXPECT_EQ(module.getSources().count(c.text), 1u) << "keyed by the text as written";
    }
}

TEST(SerButtonModule, RefusesTextsThatAreNoPortAddress) {
    struct Case {
        const char* what;
        const char* text;  // nullptr: attribute absent
    } cases[] = {
        {"a device name", "COM1"},
        {"absent attribute", nullptr},
        {"negative", "-8"},
        {"eight registers beyond the port space", "0xFFFA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUart uart;
        SerButtonModule module(uart);
        Built b = build(module, "SerButtonSource", c.text);
        EXPECT_EQ(b.node, nullptr);
        EXPECT_EQ(b.out, std::string("ot:SerButtonModule not an address ") + (c.text ? c.text : ""))
            << "no line end";
        EXPECT_TRUE(uart.requests.empty());
        EXPECT_TRUE(uart.accesses.empty());
        EXPECT_TRUE(module.getSources().empty());
    }
}

TEST(SerButtonModule, DuplicateTextIsRefusedButAnotherSpellingBuildsASecondNode) {
    FakeUart uart;
    SerButtonModule module(uart);
    Built first = build(module, "SerButtonSource", "0x3F8");
    ASSERT_NE(source(first), nullptr);

    Built again = build(module, "SerButtonSource", "0x3F8");
    EXPECT_EQ(again.node, nullptr);
    EXPECT_EQ(again.out, "ot:SerButtonSource on port 0x3F8 already defined!\n");
    EXPECT_EQ(uart.requests.size(), 1u) << "the port is not touched again";

    Built decimal = build(module, "SerButtonSource", "1016");
    ASSERT_NE(source(decimal), nullptr);
    EXPECT_EQ(source(decimal)->address, 1016);
    EXPECT_EQ(module.getSources().size(), 2u);
    EXPECT_EQ(module.getSources().at("0x3F8"), first.node.get());
    EXPECT_EQ(module.getSources().at("1016"), decimal.node.get());
}

TEST(SerButtonModule, SwitchesOnDtrAndRtsKeepingTheOtherModemControlBits) {
    struct Case {
        const char* what;
        unsigned char before;
        unsigned char after;
    } cases[] = {
        {"all off", 0x00, 0x03},
        {"OUT2 on", 0x08, 0x0B},
        {"DTR already on, loopback on", 0x11, 0x13},
    };
    const int mcr = 0x2F8 + 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUart uart;
        uart.registers[mcr] = c.before;
        SerButtonModule module(uart);
        Built b = build(module, "SerButtonSource", "0x2f8");
        ASSERT_NE(source(b), nullptr);
        EXPECT_EQ(source(b)->modemControl, c.after);
        EXPECT_EQ(uart.registers[mcr], c.after);
        const std::vector<FakeUart::Access> expected{
            {'r', mcr, c.before}, {'w', mcr, c.after}, {'r', mcr, c.after}};
        EXPECT_EQ(uart.accesses, expected) << "only the modem control register is touched";
        EXPECT_EQ(b.out, "*** signal=B? *** an: 760 *** " + std::to_string(c.after) +
                             " *\not:Build SerButtonSource on 760\n");
        EXPECT_EQ(b.node->isEventSource(), 1);
    }
}

TEST(SerButtonModule, BuildsOnlyItsOwnElementName) {
    FakeUart uart;
    SerButtonModule module(uart);
    for (const char* name :
         {"serbuttonsource", "SERBUTTONSOURCE", "SerButtonSourc", "EndoScoutSource"}) {
        Built b = build(module, name, "0x3F8");
        EXPECT_EQ(b.node, nullptr) << name;
        EXPECT_EQ(b.out, "") << name;
    }
    EXPECT_TRUE(uart.requests.empty());
}

TEST(SerButtonModuleDeathTest, RefusedPortAccessPrintsWhyAndExitsWith255) {
    TempDir dir;
    const std::string outFile = dir.file("stdout");
    FakeUart uart;
    uart.refuse = true;
    SerButtonModule module(uart);
    StringTable attributes;
    attributes.put("serial_port", "0x3F8");
    EXPECT_EXIT(
        {
            if (!std::freopen(outFile.c_str(), "w", stdout)) std::abort();
            module.buildNode("SerButtonSource", attributes);
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EQ(readFile(outFile),
              "\tPrivileged instruction exception has occured!\r\n\r\n"
              "To use this program under Windows NT or Windows 2000\r\n"
              "you need to install the driver 'UserPort.SYS' and grant\r\n"
              "access to the ports used by this program.");
}

TEST(SerButtonModuleDeathTest, RealPortsWithoutTheCapabilityAreRefused) {
    LinuxPortIo ports;
    SerButtonModule module(ports);
    StringTable attributes;
    attributes.put("serial_port", "0x3F8");
    EXPECT_EXIT(
        {
            if (!std::freopen("/dev/null", "w", stdout)) std::abort();
            dropRawIoCapability();
            module.buildNode("SerButtonSource", attributes);
        },
        testing::ExitedWithCode(255),
        // The reason is the system's: EPERM, or ENOSYS where a sandbox lacks ioperm.
        "ot:SerButtonModule: (no access to I/O ports 0x3f8-0x3ff: .|this processor has no I/O port "
        "instructions)");
}

}  // namespace
