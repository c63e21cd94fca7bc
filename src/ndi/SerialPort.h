#pragma once

#include <atomic>
#include <cstdint>

#include "ReadAhead.h"
#include "SerialPortSettings.h"

namespace ot {

// A serial device opened exclusively in raw mode. Every operation returns -1
// on failure (printing a message where noted) and throws nothing.
class SerialPort {
public:
    SerialPort();
    // Closes the device when it is still open, so its exclusive lock goes with it.
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // 0 when the device is open and configured; -1 with a message otherwise.
    // A failure after the device was opened leaves it open.
    int32_t open(const SerialPortSettings& settings);
    // 0, or -1 with "Error: CloseHandle failed".
    int32_t close();
    // Switches the RTS line; 0, or -1 when the modem lines cannot be read or written.
    int32_t setRts(int32_t on);
    // 0 as soon as input is pending, -1 when none came within timeoutMs
    // (rounded down to 10 ms steps).
    int32_t waitForInput(int32_t timeoutMs);
    // Without line mode: the bytes pending now, up to maxBytes (0 when none).
    // In line mode: bytes up to and including the line end (a received carriage
    // return when line ends are exchanged) or maxBytes of them, then a zero byte,
    // so the buffer needs maxBytes + 1 bytes. Bytes after the line end stay
    // pending. A line read gives -1 when the device fails ("error reading from
    // file") or when no line end came within the line time-out; the bytes stored
    // so far are then left without a terminator.
    int32_t read(char* buffer, int32_t maxBytes);
    // Exactly `count` bytes as they came (binary replies), waiting as a line
    // read does; `count`, or -1 on time-out or failure.
    int32_t readExact(char* buffer, int32_t count);
    // Drops what has arrived and whatever else comes until the device has
    // been quiet for quietMs, or maxMs have passed; the bytes dropped, or -1
    // when the device fails ("error reading from file").
    int32_t discardInput(int32_t quietMs, int32_t maxMs);
    // Writes all bytes, giving up after 500 ms; the count written, or -1.
    int32_t write(const char* buffer, int32_t count);
    // Changes the speed of the open line once what was written has left;
    // 0, or -1 with a message ("Error: no such bitrate" for an unknown rate).
    int32_t setBaudRate(int32_t baudRate);
    // Holds the line in break for about a quarter of a second (an NDI unit
    // then resets itself to 9600 baud), then discards what either direction
    // still holds; 0, or -1 when the device refuses.
    int32_t sendBreak();
    // True once a read or write failed because the device did (hung up, I/O
    // error, gone), as opposed to a time-out; cleared by open.
    bool failed() const { return deviceFailed; }

    // Bound on the wait for one line in line mode, in milliseconds (default 5000),
    // counted from the start of the read.
    void setLineTimeout(int32_t ms) { lineTimeoutMs.store(ms); }
    int32_t lineTimeout() const { return lineTimeoutMs.load(); }
    // Wakes a line read that waits for input, so that it looks at the line
    // time-out again. A bound shortened during a read ends it with -1, as a
    // time-out, once the device has been quiet that long (since the read began
    // or its last byte came): at once for a device silent for longer, while a
    // line still arriving is read whole; never later than the bound the read
    // began with. A wake-up while no line read waits applies to the next one.
    // setLineTimeout and wakeLineRead are the only operations that may be
    // called while another thread uses the port; a line read waits on the
    // device and on an eventfd that this writes to.
    void wakeLineRead();

private:
    // Fills the input buffer when it is empty, waiting up to waitMs for bytes.
    // Returns the bytes available, 0 on time-out or wake-up, -1 on a read error.
    int fill(int waitMs);
    // fill, reporting a failing device with its reason.
    int fillOrReport(int waitMs);
    // Bytes up to `maxBytes`, or in line mode through the line end, within the
    // line time-out; the count, or -1.
    int32_t readBlock(char* buffer, int32_t maxBytes, bool line);

    char deviceName[256];
    int handle;
    SerialPortSettings settings;
    bool deviceFailed = false;
    std::atomic<int32_t> lineTimeoutMs{5000};
    // Written by wakeLineRead; -1 when it could not be made (reads then wait
    // out their bound).
    int wakeFd;
    // Bytes read from the device but not yet handed out: the line reader takes
    // what is waiting with one system call instead of one call per byte.
    ReadAhead input;
};

}  // namespace ot
