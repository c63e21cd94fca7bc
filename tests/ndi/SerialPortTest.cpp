/*
 * Tests SerialPort against a pseudo-terminal pair. Each test opens the port on the pty's slave
 * side, then sends or receives bytes through the pty. It checks what open, read, write,
 * waitForInput and close return and what they print to stdout. Settings come from two helpers: a
 * raw one with hardware handshake off, and a line-mode one that also swaps line ends. The
 * line-read tests run the read on a second thread so the main thread can shorten its bound and
 * wake it while it waits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "NdiSim.h"
#include "SerialPort.h"

using ot::SerialPort;
using ot::SerialPortSettings;

namespace {

// Copies at most one byte less than the field holds, so a longer path is cut short and the last
// byte keeps what the default settings put there. Every field except the device name and handshake
// keeps its default.
SerialPortSettings settingsFor(const std::string& device) {
    SerialPortSettings s;
    std::strncpy(s.deviceName, device.c_str(), sizeof s.deviceName - 1);
    s.hardwareHandshake = 0;
    return s;
}

// Line mode with the swap on: the tests below show a received CR arriving as LF and LF as CR, with
// a read ending at the resulting LF.
SerialPortSettings lineSettings(const std::string& device) {
    SerialPortSettings s = settingsFor(device);
    s.lineMode = 1;
    s.swapLineEnds = 1;
    return s;
}

}  // namespace

// Every accepted case must return 0 and print nothing. Every refused case must return -1 and print
// exactly its message plus a newline. The last case has all four values wrong and still gets only
// the rate message, which shows the checks run in a fixed order.
TEST(SerialPortTest, OpenChecksSettingsInOrder) {
    struct Case {
        const char* what;
        int baud, dataBits, parity, stopBits;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {"NDI settings", 9600, 8, 0, 1, nullptr},
        {"fastest rate", 115200, 8, 0, 1, nullptr},
        {"slowest rate, odd parity, 2 stop bits", 300, 7, 1, 2, nullptr},
        {"5 data bits, even parity", 1200, 5, 2, 1, nullptr},
        {"14400 is no termios rate", 14400, 8, 0, 1, "Error: no such bitrate"},
        {"4 data bits", 9600, 4, 0, 1, "Error: only 5-8 databits"},
        {"9 data bits", 9600, 9, 0, 1, "Error: only 5-8 databits"},
        {"parity 3", 9600, 8, 3, 1, "Error: parity 0 for none 1 for odd or 2 for even"},
        {"0 stop bits", 9600, 8, 0, 0, "Error: 1 or 2 stop bits"},
        {"several bad: the rate is reported first", 14400, 9, 3, 0, "Error: no such bitrate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh pty per case, so a port left open by an earlier case cannot hold the device.
        PtyPair pty;
        SerialPortSettings s = settingsFor(pty.slave());
        s.baudRate = c.baud;
        s.dataBits = c.dataBits;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        SerialPort port;
        // Capture starts before open because its error messages go to stdout.
        testing::internal::CaptureStdout();
        int result = port.open(s);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.message) {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(std::string(c.message) + "\n", out);
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ("", out);
        }
    }
}

TEST(SerialPortTest, OpenRefusesMissingBusyAndOverlongDevices) {
    SerialPort port;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, port.open(settingsFor("/dev/no-such-serial-device")));
    std::string out = testing::internal::GetCapturedStdout();
    // find returning 0 means the message starts the output; the device name must appear somewhere
    // after it.
    EXPECT_EQ(0u, out.find("Error: CreateFile failed\n")) << out;
    EXPECT_NE(std::string::npos, out.find("/dev/no-such-serial-device")) << out;

    PtyPair pty;
    SerialPort first, second;
    ASSERT_EQ(0, first.open(settingsFor(pty.slave())));
    // A second open of an exclusively held tty fails for an ordinary user, but root is let
    // through. As root the test instead reads the TIOCEXCL flag back through TIOCGEXCL on a
    // separate descriptor.
    if (geteuid() != 0) {  // root passes the exclusive lock
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, second.open(settingsFor(pty.slave())));
        EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("Error: CreateFile failed"));
    } else {
        int fd = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        int exclusive = 0;
        EXPECT_EQ(0, ::ioctl(fd, TIOCGEXCL, &exclusive));
        EXPECT_EQ(1, exclusive);
        ::close(fd);
    }

    SerialPortSettings s;
    // Fills the whole field with no terminator, so open must refuse the name as too long instead
    // of reading past the array.
    std::memset(s.deviceName, 'x', sizeof s.deviceName);  // no room left for the terminator
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, port.open(s));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("too long"));
}

TEST(SerialPortTest, LineModeExchangesLineEndsAndKeepsTheRestPending) {
    PtyPair pty;
    SerialPort port;
    ASSERT_EQ(0, port.open(lineSettings(pty.slave())));
    pty.send("AB\nC\rD");
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    // Trace of "AB\nC\rD": the LF becomes CR, then the CR after C becomes LF and ends the line.
    // That gives 5 bytes, with a terminator written at buffer[5] over the '#' fill.
    ASSERT_EQ(5, port.read(buffer, 60));
    EXPECT_EQ(0, std::memcmp(buffer, "AB\rC\n\0", 6));
    // The D stays pending and completes with the next line.
    pty.send("E\r");
    // The pending D joins "E\r", which gives "DE\n", 3 bytes.
    ASSERT_EQ(3, port.read(buffer, 60));
    EXPECT_STREQ("DE\n", buffer);
}

TEST(SerialPortTest, LineModeStopsAtTheLimit) {
    PtyPair pty;
    SerialPort port;
    ASSERT_EQ(0, port.open(lineSettings(pty.slave())));
    pty.send("ABCDEF");
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // With the limit at 3 and no line end, the read stops after 3 bytes and still writes a
    // terminator at index 3, so the buffer needs limit + 1 bytes.
    ASSERT_EQ(3, port.read(buffer, 3));
    EXPECT_EQ(0, std::memcmp(buffer, "ABC\0", 4));
    ASSERT_EQ(3, port.read(buffer, 3));
    EXPECT_STREQ("DEF", buffer);
}

TEST(SerialPortTest, LineModeWithoutExchangeEndsAtLineFeed) {
    PtyPair pty;
    SerialPort port;
    SerialPortSettings s = settingsFor(pty.slave());
    s.lineMode = 1;
    ASSERT_EQ(0, port.open(s));
    pty.send("ok\r\nnext");
    char buffer[16];
    // Without the swap the line ends at LF and the CR stays in place; "next" remains pending.
    ASSERT_EQ(4, port.read(buffer, 15));
    EXPECT_STREQ("ok\r\n", buffer);
}

TEST(SerialPortTest, LineReadGivesUpAfterItsBoundOrWhenTheDeviceHangsUp) {
    PtyPair pty;
    SerialPort port;
    ASSERT_EQ(0, port.open(lineSettings(pty.slave())));
    // A 100 ms bound on a line that never ends gives -1 and prints nothing.
    port.setLineTimeout(100);
    pty.send("partial");
    char buffer[64];
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, port.read(buffer, 60));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    // The bound is raised to 10 s so that the -1 below comes from the hang-up, not from the bound,
    // and prints a message naming the device.
    port.setLineTimeout(10000);
    pty.hangUp();
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, port.read(buffer, 60));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("error reading from file\n  device '" + pty.slave() + "': ")) << out;
}

// Another thread shortens the bound of a waiting line read and wakes it: a
// device silent for longer ends the read at once, a line within the new bound
// still arrives whole, and a wake-up with no read waiting costs the next read nothing.
TEST(SerialPortTest, AWokenLineReadKeepsToAShortenedBound) {
    using namespace std::chrono;
    PtyPair pty;
    SerialPort port;
    ASSERT_EQ(0, port.open(lineSettings(pty.slave())));
    char buffer[64];
    // Runs one read on another thread; every read shares the same buffer, so each future is
    // collected before the next read starts.
    auto readLine = [&] {
        return std::async(std::launch::async, [&] { return port.read(buffer, 60); });
    };

    port.setLineTimeout(60000);
    auto silent = readLine();
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(std::future_status::timeout, silent.wait_for(milliseconds(0)));
    // The read has already waited 300 ms, longer than the new 200 ms bound, so once woken it must
    // give up.
    port.setLineTimeout(200);
    port.wakeLineRead();
    // Already waited 300 ms: it ends now rather than after 60 s (a loose bound).
    ASSERT_EQ(std::future_status::ready, silent.wait_for(seconds(5)));
    EXPECT_EQ(-1, silent.get());

    port.setLineTimeout(60000);
    auto answered = readLine();
    // Shortened to 5 s while waiting; the line sent 100 ms later falls within that bound and is
    // returned whole, 5 bytes with CR turned into LF.
    port.setLineTimeout(5000);
    port.wakeLineRead();
    std::this_thread::sleep_for(milliseconds(100));
    pty.send("OKAY\r");
    ASSERT_EQ(std::future_status::ready, answered.wait_for(seconds(5)));
    EXPECT_EQ(5, answered.get());
    EXPECT_STREQ("OKAY\n", buffer);

    // A line still arriving when the bound is shortened is read whole.
    port.setLineTimeout(60000);
    auto arriving = readLine();
    pty.send("0");
    std::this_thread::sleep_for(milliseconds(100));
    // The new 400 ms bound applies to silence between bytes: bytes keep arriving every 80 ms, so
    // the read continues past 0.4 s in total.
    port.setLineTimeout(400);
    port.wakeLineRead();
    // 0.8 s in all, longer than the new bound, but never 0.4 s without a byte.
    for (char c : std::string("123456789")) {
        std::this_thread::sleep_for(milliseconds(80));
        pty.send(std::string(1, c));
    }
    pty.send("\r");
    ASSERT_EQ(std::future_status::ready, arriving.wait_for(seconds(5)));
    EXPECT_EQ(11, arriving.get());
    EXPECT_STREQ("0123456789\n", buffer);

    port.setLineTimeout(60000);
    // A wake-up with no read waiting: the next read must still wait for "NEXT\r" and not end
    // early.
    port.wakeLineRead();
    auto afterStaleWakeUp = readLine();
    std::this_thread::sleep_for(milliseconds(100));
    pty.send("NEXT\r");
    ASSERT_EQ(std::future_status::ready, afterStaleWakeUp.wait_for(seconds(10)));
    EXPECT_EQ(5, afterStaleWakeUp.get());
}

TEST(SerialPortTest, RawReadsReturnWhatIsPending) {
    PtyPair pty;
    SerialPort port;
    ASSERT_EQ(0, port.open(settingsFor(pty.slave())));
    char buffer[16];
    // A raw read with nothing pending returns 0 at once instead of blocking.
    EXPECT_EQ(0, port.read(buffer, 16));
    // Raw mode: a carriage return arrives as it was sent, nothing is echoed.
    pty.send("x\ry\n");
    ASSERT_EQ(0, port.waitForInput(1000));
    int got = 0;
    // Raw reads may hand over fewer bytes than sent, so this keeps reading until all 4 have
    // arrived or 2 s pass.
    waitUntil(2000, [&] {
        int n = port.read(buffer + got, 16 - got);
        if (n > 0) got += n;
        return got >= 4;
    });
    ASSERT_EQ(4, got);
    EXPECT_EQ(0, std::memcmp(buffer, "x\ry\n", 4));
    // Nothing comes back on the master side within 50 ms, so the port does not echo.
    EXPECT_EQ("", pty.receive(1, 50));
}

TEST(SerialPortTest, WritesReachTheDeviceUnchanged) {
    PtyPair pty;
    SerialPort port;
    ASSERT_EQ(0, port.open(lineSettings(pty.slave())));
    // Even with line mode and the swap on, written bytes go out unchanged and write returns their
    // count.
    EXPECT_EQ(9, port.write("TSTART \r\n", 9));
    EXPECT_EQ("TSTART \r\n", pty.receive(9));
}

TEST(SerialPortTest, WaitForInput) {
    PtyPair pty;
    SerialPort port;
    ASSERT_EQ(0, port.open(settingsFor(pty.slave())));
    // waitForInput polls in 10 ms steps: 5 ms is under one step and returns -1 without waiting,
    // and 30 ms returns -1 after waiting.
    EXPECT_EQ(-1, port.waitForInput(5));  // under one 10 ms step: no wait at all
    EXPECT_EQ(-1, port.waitForInput(30));
    pty.send("z");
    EXPECT_EQ(0, port.waitForInput(2000));
    char c;
    EXPECT_EQ(1, port.read(&c, 1));
}

TEST(SerialPortTest, CloseReleasesTheDevice) {
    PtyPair pty;
    SerialPort port, again;
    ASSERT_EQ(0, port.open(settingsFor(pty.slave())));
    EXPECT_EQ(0, port.close());
    // After a successful close another port can open the same device, so the exclusive hold is
    // gone.
    EXPECT_EQ(0, again.open(settingsFor(pty.slave())));
    testing::internal::CaptureStdout();
    // Closing an already closed port fails and prints the message.
    EXPECT_EQ(-1, port.close());
    EXPECT_EQ("Error: CloseHandle failed\n", testing::internal::GetCapturedStdout());
}
