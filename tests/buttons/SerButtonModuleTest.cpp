/*
 * Exercises SerButtonModule, which builds SerButtonSource nodes from a serial_port attribute. That
 * attribute is either an I/O port address, served through FakeUart or LinuxPortIo, or a device
 * path, served through FakeSerialDevice's opener or the real device calls. Each test follows the
 * same order: build nodes, add observers, start the module's reading thread, hand queued events to
 * observers with publishEvents, then close. After close, a last publishEvents flushes states the
 * thread queued before stopping. Events carry a four-bit "buttons" mask of CTS, DSR, RI and DCD,
 * and a confidence that drops to 0 while a device is gone.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Collector.h"
#include "FakeSerialDevice.h"
#include "FakeUart.h"
#include "LinuxPortIo.h"
#include "ModemLines.h"
#include "SerButtonModule.h"
#include "Subprocess.h"

using namespace ot;

namespace {

// Keeps the built node together with everything buildNode printed to standard output, because most
// cases compare that text exactly.
struct Built {
    std::unique_ptr<Node> node;  // the context would own it
    // Standard output captured during buildNode alone, so text from earlier builds on the same
    // module never shows up here.
    std::string out;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Leaves serial_port out when serialPort is null, which is how the absent-attribute case is made,
// and adds any extra attributes after it.
Built build(SerButtonModule& module, const std::string& name, const char* serialPort,
            const Attributes& more = {}) {
    StringTable attributes;
    if (serialPort) attributes.put("serial_port", serialPort);
    for (const auto& [key, value] : more) attributes.put(key, value);
    // Capture must bracket only the buildNode call; GetCapturedStdout below ends the capture
    // before control returns to the test.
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
    // Version 3 headers use two 32-bit words per set, and pid 0 names the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // CAP_SYS_RAWIO is picked by its word (number / 32) and its bit within that word (number %
    // 32).
    const unsigned bit = 1u << (CAP_SYS_RAWIO % 32);
    if (syscall(SYS_capget, &header, data) != 0) _exit(77);
    data[CAP_SYS_RAWIO / 32].effective &= ~bit;
    // The result of capset is not read here; the second capget below decides whether the bit
    // really went away.
    syscall(SYS_capset, &header, data);
    // This runs inside an EXPECT_EXIT child, so exiting with 77 ends only that child, before any
    // real port is touched.
    if (syscall(SYS_capget, &header, data) != 0 || (data[CAP_SYS_RAWIO / 32].effective & bit))
        _exit(77);
}

// Null both when building failed and when the node is not a SerButtonSource, so one ASSERT_NE
// covers both cases.
SerButtonSource* source(const Built& b) { return dynamic_cast<SerButtonSource*>(b.node.get()); }

// Hands the module's events to the observers on this thread, as the main loop
// does, until `seen` holds `count` of them; false after 20 s.
bool publishUntil(SerButtonModule& module, const Collector& seen, std::size_t count) {
    // Events reach `seen` only through publishEvents, so it is called on every poll; without it
    // the count would never grow.
    return waitUntil(20000, [&] {
        module.publishEvents();
        return seen.events.size() >= count;
    });
}

std::vector<int> buttonsOf(const Collector& seen) {
    std::vector<int> masks;
    // Reads only the "buttons" attribute, giving the masks in arrival order, e.g. {0, 2, 0}.
    for (const Event& e : seen.events) masks.push_back(e.getAttribute<int>("buttons"));
    return masks;
}

// Closes the module; a close that hangs ends the test program instead of the
// suite waiting for ever.
void closeWithin(SerButtonModule& module, int timeoutMs) {
    // close runs on its own thread so that this thread can time it; the promise is set only once
    // close has returned.
    std::promise<void> closed;
    std::thread closer([&] {
        module.close();
        closed.set_value();
    });
    if (closed.get_future().wait_for(std::chrono::milliseconds(timeoutMs)) !=
        std::future_status::ready) {
        std::fprintf(stderr, "SerButtonModule::close did not return within %d ms\n", timeoutMs);
        // Aborting instead of returning matters because the closer thread still holds references
        // to `module` and `closed`, and joining it would hang.
        std::abort();
    }
    // Reached only once close has returned, so this join cannot block.
    closer.join();
}

// Worked values: 0x3F8 and octal 01770 are both 1016, and 0x2f8 is 760; a leading blank is skipped
// and text after the number is ignored.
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
        // Exactly one request, for the parsed base address; no request for the text or any other
        // port.
        EXPECT_EQ(uart.requests, std::vector<int>{c.address});
        EXPECT_NE(b.out.find("ot:Build SerButtonSource on " + std::to_string(c.address) + "\n"),
                  std::string::npos)
            << b.out;
        // The map key is the attribute text itself, so " 1016 COM1" is stored under that whole
        // string, not under 1016.
        EXPECT_EQ(module.getSources().count(c.text), 1u) << "keyed by the text as written";
    }
}

// Each case is refused before any port request or register access. The message ends with the raw
// text, or with nothing when the attribute is absent.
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

// Duplicates are found by comparing the text: a second "0x3F8" is refused without touching the
// port, while "1016" names the same address but builds a second node.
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

// Each case ORs DTR and RTS (0x03) into what the modem control register held. For example, 0x08
// becomes 0x0B and 0x11 becomes 0x13.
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
    // 0x2F8 + 4 = 764, the register the test treats as modem control.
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
        // One read of the old value, one write of the new one, and one read-back; the write keeps
        // the other bits.
        const std::vector<FakeUart::Access> expected{
            {'r', mcr, c.before}, {'w', mcr, c.after}, {'r', mcr, c.after}};
        EXPECT_EQ(uart.accesses, expected) << "only the modem control register is touched";
        // The first line prints the address in decimal and the new register value in decimal, e.g.
        // 0x0B appears as 11.
        EXPECT_EQ(b.out, "*** signal=B? *** an: 760 *** " + std::to_string(c.after) +
                             " *\not:Build SerButtonSource on 760\n");
        EXPECT_EQ(b.node->isEventSource(), 1);
    }
}

// Element names are matched exactly and case-sensitively; any other name gives no node, no output
// and no port request.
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

// Interval must lie in 1..10000 ms and debounce in 0..10000 ms, with defaults of 5 and 20. Values
// are read with the same integer rules as the address, so "0x10" gives 16.
TEST(SerButtonModule, ReadsIntervalAndDebounceOrRefusesTheNode) {
    struct Case {
        const char* what;
        Attributes attributes;
        // An interval of 0 marks a case that must be refused, since 0 can never be an accepted
        // interval.
        int interval;  // 0: refused
        int debounce;
        const char* message;
    } cases[] = {
        {"defaults", {}, 5, 20, ""},
        {"hexadecimal interval, no debounce", {{"interval", "0x10"}, {"debounce", "0"}}, 16, 0, ""},
        {"the largest values", {{"interval", "10000"}, {"debounce", "10000"}}, 10000, 10000, ""},
        {"interval 0 would spin",
         {{"interval", "0"}},
         0,
         0,
         "ot:SerButtonSource on port 0x3F8: interval '0' is not a number of milliseconds from 1 "
         "to 10000\n"},
        {"interval no number",
         {{"interval", "fast"}},
         0,
         0,
         "ot:SerButtonSource on port 0x3F8: interval 'fast' is not a number of milliseconds from "
         "1 to 10000\n"},
        {"empty interval",
         {{"interval", ""}},
         0,
         0,
         "ot:SerButtonSource on port 0x3F8: interval '' is not a number of milliseconds from 1 to "
         "10000\n"},
        {"negative debounce",
         {{"debounce", "-1"}},
         0,
         0,
         "ot:SerButtonSource on port 0x3F8: debounce '-1' is not a number of milliseconds from 0 "
         "to 10000\n"},
        {"debounce too long",
         {{"debounce", "10001"}},
         0,
         0,
         "ot:SerButtonSource on port 0x3F8: debounce '10001' is not a number of milliseconds from "
         "0 to 10000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUart uart;
        SerButtonModule module(uart);
        Built b = build(module, "SerButtonSource", "0x3F8", c.attributes);
        if (c.interval == 0) {
            EXPECT_EQ(b.node, nullptr);
            EXPECT_EQ(b.out, c.message);
            // Validation happens before the port is requested, so a bad interval or debounce
            // leaves the hardware alone.
            EXPECT_TRUE(uart.requests.empty()) << "the port is not touched";
            continue;
        }
        ASSERT_NE(source(b), nullptr) << b.out;
        EXPECT_EQ(source(b)->intervalMs, c.interval);
        EXPECT_EQ(source(b)->debounceMs, c.debounce);
    }
}

// In these steps the mask is the status register's upper four bits shifted down. For example, 0x90
// gives 9 and 0xF0 gives 15, while 0x11 gives 1 because the low change-flag bits are ignored.
TEST(SerButtonModule, PressesAndReleasesOnEachInputGiveTheirMasks) {
    const int msr = 0x3F8 + 6, mcr = 0x3F8 + 4;
    const int otherMsr = 0x2F8 + 6, otherMcr = 0x2F8 + 4;
    FakeUart uart;
    // The second port uses the default 5 ms interval and shows DSR throughout, so it must report
    // mask 2 exactly once.
    uart.registers[otherMsr] = 0x20;  // DSR held on the second port throughout
    SerButtonModule module(uart);
    Built port = build(module, "SerButtonSource", "0x3F8", {{"interval", "1"}});
    Built other = build(module, "SerButtonSource", "0x2F8");
    ASSERT_NE(source(port), nullptr);
    ASSERT_NE(source(other), nullptr);
    Collector seen, otherSeen;
    port.node->addObserver(&seen);
    other.node->addObserver(&otherSeen);
    // Build-time accesses, including the modem control writes, are excluded from the running-phase
    // check below.
    const std::size_t accessesAtBuild = uart.accesses.size();

    struct Step {
        const char* what;
        unsigned char msr;  // bits 0..3 are the UART's change flags, not inputs
        int buttons;
    } steps[] = {
        {"idle at start", 0x00, 0}, {"CTS pressed", 0x11, 1},
        {"released", 0x01, 0},      {"DSR pressed", 0x20, 2},
        {"released", 0x02, 0},      {"RI pressed", 0x40, 4},
        {"released", 0x04, 0},      {"DCD pressed", 0x80, 8},
        {"released", 0x08, 0},      {"CTS and DCD together", 0x90, 9},
        {"DCD let go", 0x10, 1},    {"all four", 0xF0, 15},
        {"all released", 0x00, 0},
    };
    module.start();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        // A new reading is queued only after the previous event has arrived, so each step's state
        // can pass the default 20 ms debounce.
        uart.queueReadings(msr, {steps[i].msr});
        // Events accumulate in `seen`, so step i is complete once i + 1 events exist.
        ASSERT_TRUE(publishUntil(module, seen, i + 1))
            << "got " << testing::PrintToString(buttonsOf(seen));
        const Event& e = seen.events[i];
        EXPECT_EQ(e.getAttribute<int>("buttons"), steps[i].buttons);
        EXPECT_EQ(e.getConfidence(), 1.0f);
        EXPECT_EQ(e.getPosition(), std::vector<float>(3, 0.0f)) << "the pose is left alone";
        if (i > 0) {
            // Event times must never decrease across steps.
            EXPECT_GE(e.time(), seen.events[i - 1].time());
        }
    }
    ASSERT_TRUE(publishUntil(module, otherSeen, 1));
    closeWithin(module, 10000);
    // Publishes whatever the thread queued just before stopping, so the counts below are complete.
    module.publishEvents();
    EXPECT_EQ(buttonsOf(seen).size(), std::size(steps)) << "one event per change";
    EXPECT_EQ(buttonsOf(otherSeen), std::vector<int>{2}) << "the other port's state, once";

    EXPECT_EQ(uart.registers[mcr], 0x03) << "DTR and RTS stay on";
    EXPECT_EQ(uart.registers[otherMcr], 0x03) << "DTR and RTS stay on";
    // While running, only the status registers of the two ports may be read; any write or other
    // register fails the test.
    for (std::size_t i = accessesAtBuild; i < uart.accesses.size(); ++i) {
        const FakeUart::Access& a = uart.accesses[i];
        ASSERT_TRUE(a.op == 'r' && (a.port == msr || a.port == otherMsr))
            << "only the modem status registers are read while running: "
            << testing::PrintToString(a);
    }
}

// With a 1 ms interval and the default 20 ms debounce, no state seen for a single reading may
// produce an event. Only 0 at the start, DSR (2), and the final release (0) remain.
TEST(SerButtonModule, BouncesShorterThanTheDebounceTimeGiveNothing) {
    const int msr = 0x3F8 + 6;
    FakeUart uart;
    SerButtonModule module(uart);
    Built port = build(module, "SerButtonSource", "0x3F8", {{"interval", "1"}});
    ASSERT_NE(source(port), nullptr);
    Collector seen;
    port.node->addObserver(&seen);
    // Readings seen once only cannot hold for 20 ms, however slow the machine:
    // a bouncing CTS contact, then DSR pressed for good.
    uart.queueReadings(msr, {0x00, 0x10, 0x00, 0x10, 0x00, 0x20});
    module.start();
    ASSERT_TRUE(publishUntil(module, seen, 2));
    // Released with a bounce back to pressed, and a bounce of another input.
    uart.queueReadings(msr, {0x00, 0x20, 0x00, 0x80, 0x00});
    ASSERT_TRUE(publishUntil(module, seen, 3));
    closeWithin(module, 10000);
    module.publishEvents();
    EXPECT_EQ(buttonsOf(seen), (std::vector<int>{0, 2, 0}));
}

TEST(SerButtonModule, KeepsEveryStateUntilTheMainLoopComes) {
    const int msr = 0x3F8 + 6;
    FakeUart uart;
    SerButtonModule module(uart);
    // Debounce 0 turns every differing reading into its own event, so five readings give five
    // pending states.
    Built port = build(module, "SerButtonSource", "0x3F8", {{"interval", "1"}, {"debounce", "0"}});
    ASSERT_NE(source(port), nullptr);
    Collector seen;
    port.node->addObserver(&seen);
    uart.queueReadings(msr, {0x00, 0x10, 0x00, 0x10, 0x00});
    module.start();
    // No main loop meanwhile: the five states wait in the node.
    ASSERT_TRUE(waitUntil(20000, [&] {
        // pending is filled by the reading thread, so it is only read while holding the module's
        // lock.
        module.lock();
        const std::size_t n = source(port)->pending.size();
        module.unlock();
        return n == 5;
    }));
    closeWithin(module, 10000);
    module.publishEvents();
    EXPECT_EQ(buttonsOf(seen), (std::vector<int>{0, 1, 0, 1, 0}));
}

// With a 10 s interval, a close that returns within 5 s shows that the thread's sleep is cut short
// rather than waited out.
TEST(SerButtonModule, CloseDoesNotWaitOutTheInterval) {
    FakeUart uart;
    SerButtonModule module(uart);
    Built port = build(module, "SerButtonSource", "0x3F8", {{"interval", "10000"}});
    ASSERT_NE(source(port), nullptr);
    Collector seen;
    port.node->addObserver(&seen);
    module.start();
    ASSERT_TRUE(publishUntil(module, seen, 1)) << "the first reading";
    // The thread now sleeps until its next reading, 10 s away.
    closeWithin(module, 5000);
    EXPECT_FALSE(module.threadRunning());
}

// Line masks from ModemLines; DTR and RTS together are what building must switch on.
constexpr int kCts = ModemLines::kCts, kDsr = ModemLines::kDsr, kRi = ModemLines::kRi,
              kDcd = ModemLines::kDcd, kDtrRts = ModemLines::kDtr | ModemLines::kRts;
const char* const kDevice = "/dev/ttyFAKE0";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the same presses twice: once with a device that can wait for line changes, and once where
// it cannot, so the module has to poll at the interval.
TEST(SerButtonModule, DeviceFilePressesAndReleasesGiveTheirMasks) {
    struct Mode {
        const char* what;
        bool canWait;
    } modes[] = {{"driver waits for changes", true}, {"driver cannot wait: polled", false}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.what);
        FakeUart uart;
        FakeSerialDevice device(kDevice);
        if (!mode.canWait) device.cannotWait();
        // The opener hands the module only this device, so any other path fails to open.
        SerButtonModule module(uart, FakeSerialDevice::opener({&device}));
        Built b = build(module, "SerButtonSource", kDevice, {{"interval", "1"}});
        ASSERT_NE(source(b), nullptr) << b.out;
        EXPECT_EQ(b.out, "ot:Build SerButtonSource on /dev/ttyFAKE0\n");
        EXPECT_EQ(source(b)->device, kDevice);
        EXPECT_EQ(device.outputs(), kDtrRts) << "DTR and RTS switched on while building";
        EXPECT_TRUE(uart.requests.empty()) << "no I/O port access for a device";
        Collector seen;
        b.node->addObserver(&seen);

        struct Step {
            const char* what;
            int lines;
            int buttons;
        } steps[] = {
            {"idle at start", 0, 0},
            {"CTS pressed", kCts, 1},
            {"released", 0, 0},
            {"DSR pressed", kDsr, 2},
            {"released", 0, 0},
            {"RI pressed", kRi, 4},
            {"released", 0, 0},
            {"DCD pressed", kDcd, 8},
            {"released", 0, 0},
            {"DSR and RI", kDsr | kRi, 6},
            {"all four", kCts | kDsr | kRi | kDcd, 15},
            {"all released", 0, 0},
        };
        const auto began = std::chrono::steady_clock::now();
        module.start();
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(steps[i].what);
            if (i > 0) {
                // Like TIOCMIWAIT, the fake reports only changes made while it waits.
                if (mode.canWait) {
                    // A change made before the module waits would not be reported, so in waiting
                    // mode the test first waits for the module to start waiting.
                    ASSERT_TRUE(device.waitUntilWaiting(20000));
                }
                device.setInputs({steps[i].lines});
            }
            ASSERT_TRUE(publishUntil(module, seen, i + 1))
                << "got " << testing::PrintToString(buttonsOf(seen));
            EXPECT_EQ(seen.events[i].getAttribute<int>("buttons"), steps[i].buttons);
            EXPECT_EQ(seen.events[i].getConfidence(), 1.0f);
        }
        closeWithin(module, 10000);
        module.publishEvents();
        EXPECT_EQ(seen.events.size(), std::size(steps)) << "one event per change";
        EXPECT_EQ(device.outputs(), kDtrRts) << "DTR and RTS stay on";
        if (mode.canWait) {
            // About two reads per change (on the report, and when the debounce
            // time is over) and one a second: no polling.
            EXPECT_LE(device.reads(), 3 * std::size(steps) + 2 * (secondsSince(began) + 1));
        }
    }
}

// Under the default 20 ms debounce, a CTS reading that is answered once and then reads 0 never
// holds long enough. Only the idle 0 and the lasting DSR (2) are published.
TEST(SerButtonModule, DeviceFileBouncesShorterThanTheDebounceTimeGiveNothing) {
    FakeUart uart;
    FakeSerialDevice device(kDevice);
    SerButtonModule module(uart, FakeSerialDevice::opener({&device}));
    Built b = build(module, "SerButtonSource", kDevice);
    ASSERT_NE(source(b), nullptr) << b.out;
    Collector seen;
    b.node->addObserver(&seen);
    module.start();
    ASSERT_TRUE(publishUntil(module, seen, 1));
    // Each reading is answered once only, so it cannot hold for 20 ms.
    ASSERT_TRUE(device.waitUntilWaiting(20000));
    const int readsBefore = device.reads();
    // CTS for one read, then 0 from then on.
    device.setInputs({kCts, 0});
    // Read on the report and once more after the debounce time.
    ASSERT_TRUE(waitUntil(20000, [&] { return device.reads() >= readsBefore + 2; }));
    ASSERT_TRUE(device.waitUntilWaiting(20000));
    device.setInputs({kDsr});
    ASSERT_TRUE(publishUntil(module, seen, 2));
    closeWithin(module, 10000);
    module.publishEvents();
    EXPECT_EQ(buttonsOf(seen), (std::vector<int>{0, 2}));
}

// Unplugging yields one event that keeps the last mask with confidence 0. Reopening is tried about
// once a second, and after plugging in, a fresh reading arrives with confidence 1.
TEST(SerButtonModule, PulledDeviceIsReportedOnceAndReopenedOnceASecond) {
    FakeUart uart;
    FakeSerialDevice device(kDevice);
    device.setInputs({kCts});
    SerButtonModule module(uart, FakeSerialDevice::opener({&device}));
    Built b = build(module, "SerButtonSource", kDevice);
    ASSERT_NE(source(b), nullptr) << b.out;
    Collector seen;
    b.node->addObserver(&seen);
    module.start();
    ASSERT_TRUE(publishUntil(module, seen, 1));

    // Both streams are captured before unplugging so that the failure and reopen messages are
    // caught; they are read only after close, once the thread can print no more.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto pulled = std::chrono::steady_clock::now();
    device.unplug();
    ASSERT_TRUE(publishUntil(module, seen, 2));
    EXPECT_EQ(seen.events[1].getAttribute<int>("buttons"), 1) << "the last state";
    EXPECT_EQ(seen.events[1].getConfidence(), 0.0f);
    // The first open while building, then two failed reopens.
    EXPECT_TRUE(waitUntil(20000, [&] { return device.openAttempts() >= 3; }));
    const double failedFor = secondsSince(pulled);
    const int attempts = device.openAttempts();

    device.setInputs({kDsr});
    device.plugIn();
    ASSERT_TRUE(publishUntil(module, seen, 3));
    closeWithin(module, 10000);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(seen.events[2].getAttribute<int>("buttons"), 2)
        << "the first reading after reopening";
    EXPECT_EQ(seen.events[2].getConfidence(), 1.0f);
    EXPECT_EQ(device.outputs(), kDtrRts) << "DTR and RTS on again";
    EXPECT_EQ(device.openHandles(), 1) << "the failed handle was closed";
    // The attempt count may exceed the seconds of failure by at most 3, which rules out retrying
    // in a tight loop.
    EXPECT_LE(attempts, failedFor + 3) << "about one attempt a second";
    EXPECT_EQ(out, "ot:SerButtonModule: /dev/ttyFAKE0 reopened\n");
    // Either the waiter or a read meets the failure first.
    EXPECT_THAT(err,
                testing::MatchesRegex("ot:SerButtonModule: /dev/ttyFAKE0 failed \\((waiting for a "
                                      "change|reading the modem lines): Input/output error\\); "
                                      "reopening it once a second\n"))
        << "reported once";
}

// One thread serves both a device that waits for changes with no time-out and a port read every 10
// s, and close must still end it within 5 s.
TEST(SerButtonModule, CloseEndsAWaitForChangesPromptly) {
    FakeUart uart;
    uart.registers[0x3F8 + 6] = 0x80;
    FakeSerialDevice device(kDevice);
    device.setInputs({kRi});
    {
        SerButtonModule module(uart, FakeSerialDevice::opener({&device}));
        Built b = build(module, "SerButtonSource", kDevice);
        ASSERT_NE(source(b), nullptr) << b.out;
        // An I/O port served by the same thread, read every 10 s.
        Built port = build(module, "SerButtonSource", "0x3F8", {{"interval", "10000"}});
        ASSERT_NE(source(port), nullptr) << port.out;
        Collector seen, portSeen;
        b.node->addObserver(&seen);
        port.node->addObserver(&portSeen);
        module.start();
        ASSERT_TRUE(publishUntil(module, seen, 1));
        ASSERT_TRUE(publishUntil(module, portSeen, 1));
        EXPECT_EQ(buttonsOf(seen), std::vector<int>{4});
        EXPECT_EQ(buttonsOf(portSeen), std::vector<int>{8});
        ASSERT_TRUE(device.waitUntilWaiting(20000));
        // The wait has no time-out: close must end it.
        closeWithin(module, 5000);
        EXPECT_FALSE(module.threadRunning());
        EXPECT_EQ(device.openHandles(), 1) << "open, with DTR and RTS on, until the module goes";
        EXPECT_EQ(device.outputs(), kDtrRts);
    }
    EXPECT_EQ(device.openHandles(), 0);
}

// Each failure must leave no node, no open handle and no entry in the sources. The first case
// fails because its path is not one the opener knows.
TEST(SerButtonModule, RefusesDevicesThatCannotServe) {
    struct Case {
        const char* what;
        const char* path;
        int openError;
        int raiseError;
        std::string message;
    } cases[] = {
        {"no such device", "/dev/ttyFAKE9", 0, 0,
         "ot:SerButtonModule: cannot open /dev/ttyFAKE9: No such file or directory\n"},
        {"no permission", kDevice, EACCES, 0,
         "ot:SerButtonModule: cannot open /dev/ttyFAKE0: Permission denied\n"},
        {"no modem lines", kDevice, 0, ENOTTY,
         "ot:SerButtonModule: /dev/ttyFAKE0 has no modem lines (not a serial port): "
         "Inappropriate ioctl for device\n"},
        {"DTR and RTS refused", kDevice, 0, EIO,
         "ot:SerButtonModule: cannot switch on DTR and RTS of /dev/ttyFAKE0: Input/output "
         "error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUart uart;
        FakeSerialDevice device(kDevice);
        device.failOpens(c.openError);
        device.failRaise(c.raiseError);
        SerButtonModule module(uart, FakeSerialDevice::opener({&device}));
        Built b = build(module, "SerButtonSource", c.path);
        EXPECT_EQ(b.node, nullptr);
        EXPECT_EQ(b.out, c.message);
        EXPECT_EQ(device.openHandles(), 0);
        EXPECT_TRUE(module.getSources().empty());
    }
}

TEST(SerButtonModule, RealDeviceCallsRefuseAPseudoTerminalAndAMissingDevice) {
    // A pseudo-terminal opens like a serial device but has no modem lines, so the real calls must
    // refuse it with ENOTTY.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string pty = ptsname(master);
    FakeUart uart;
    SerButtonModule module(uart);  // the real device calls
    Built b = build(module, "SerButtonSource", pty.c_str());
    EXPECT_EQ(b.node, nullptr);
    EXPECT_EQ(b.out,
              "ot:SerButtonModule: " + pty +
                  " has no modem lines (not a serial port): Inappropriate ioctl for device\n");
    Built absent = build(module, "SerButtonSource", "/dev/no-such-serial-port");
    EXPECT_EQ(absent.node, nullptr);
    EXPECT_EQ(
        absent.out,
        "ot:SerButtonModule: cannot open /dev/no-such-serial-port: No such file or directory\n");
    ::close(master);
}

// When FakeUart refuses access, the module prints the fixed text below and exits with 255. That
// text uses CRLF line ends and has no final line end.
TEST(SerButtonModuleDeathTest, RefusedPortAccessPrintsWhyAndExitsWith255) {
    TempDir dir;
    const std::string outFile = dir.file("stdout");
    FakeUart uart;
    uart.refuse = true;
    SerButtonModule module(uart);
    StringTable attributes;
    attributes.put("serial_port", "0x3F8");
    // stdout is redirected inside the child, so the parent's output stays as it was; the empty
    // pattern accepts any standard error.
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

// Uses the real LinuxPortIo in a child that has lost CAP_SYS_RAWIO, so ioperm fails and the build
// must exit with 255.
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
