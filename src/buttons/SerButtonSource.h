#pragma once

#include "ot/Node.h"

namespace ot {

// A serial port prepared for push buttons by SerButtonModule. It never publishes
// an event; it records what was done to the port.
class SerButtonSource : public Node {
public:
    SerButtonSource(int modemControlValue, int baseAddress)
        : modemControl(modemControlValue), address(baseAddress) {}
    int isEventSource() override { return 1; }

    Event event;
    int modemControl;  // value written to the modem control register, 0..255
    int address;       // base I/O address of the UART
};

}  // namespace ot
