#pragma once

#include <string>
#include <vector>

#include "ot/Node.h"

namespace ot {

// The push buttons on one serial port (an I/O address or a device file), read
// by SerButtonModule. Each event carries the int attribute "buttons" (bit 0
// CTS, 1 DSR, 2 RI, 3 DCD; a set bit is a pressed button) with confidence 1,
// or the last state with confidence 0 when the device failed.
class SerButtonSource : public Node {
public:
    SerButtonSource(int modemControlValue, int baseAddress)
        : modemControl(modemControlValue), address(baseAddress) {}
    int isEventSource() override { return 1; }

    Event event;          // the newest state; guarded by the module's lock
    int modemControl;     // value written to the modem control register, 0..255
    int address;          // base I/O address of the UART; -1 for a device file
    std::string device;   // path of the serial device; empty for an I/O port
    int intervalMs = 5;   // polling period of the modem status register
    int debounceMs = 20;  // how long a change must hold before it is published

    // States not yet handed on by publishEvents, oldest first; guarded by the
    // module's lock.
    std::vector<Event> pending;
};

}  // namespace ot
