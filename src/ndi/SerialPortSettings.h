#pragma once

#include <cstdint>

namespace ot {

// Line settings for SerialPort::open; a fresh record holds the defaults.
struct SerialPortSettings {
    // Zero-terminated; a name that fills all 256 characters is refused by open.
    char deviceName[256] = {};
    int32_t baudRate = 1200;
    int32_t parity = 0;  // 0 none, 1 odd, 2 even
    int32_t dataBits = 8;
    int32_t stopBits = 1;
    int32_t hardwareHandshake = 1;  // RTS/CTS
    int32_t softwareHandshake = 0;  // XON/XOFF both ways
    // Line reads exchange carriage return and line feed.
    int32_t swapLineEnds = 0;
    // read returns one line at a time instead of what is pending.
    int32_t lineMode = 0;
};

}  // namespace ot
