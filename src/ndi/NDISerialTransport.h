#pragma once

#include "NDITransport.h"
#include "SerialPort.h"

namespace ot {

// An NDI unit on a serial line: the port opened in line mode with line ends
// exchanged.
class NDISerialTransport : public NDITransport {
public:
    // Opens the device; false (with the port's message) when it cannot.
    bool open(const SerialPortSettings& settings);

    bool write(const std::string& bytes) override;
    int32_t readLine(char* buffer, int32_t maxBytes) override;
    bool readBytes(char* buffer, int32_t count) override;
    bool discardInput(int32_t quietMs, int32_t maxMs) override {
        return port.discardInput(quietMs, maxMs) >= 0;
    }
    bool failed() const override { return port.failed(); }
    // Back to 9600 baud on our side, then a break.
    bool sendBreak() override;
    bool hasLineSpeed() const override { return true; }
    bool setLineSpeed(int32_t baud) override;
    void setReplyTimeout(int32_t ms) override { port.setLineTimeout(ms); }
    int32_t replyTimeout() const override { return port.lineTimeout(); }
    void wake() override { port.wakeLineRead(); }

private:
    SerialPort port;
};

}  // namespace ot
