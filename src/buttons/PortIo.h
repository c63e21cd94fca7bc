#pragma once

namespace ot {

// Direct access to the eight registers of an 8250/16550 UART at a base I/O
// address. The real implementation uses the processor's port instructions;
// tests use a fake register file.
class PortIo {
public:
    virtual ~PortIo() = default;
    // True when this process may read and write the eight ports base..base+7.
    // Nothing may be read or written before it has answered true.
    virtual bool obtainAccess(int base) = 0;
    virtual unsigned char readByte(int port) = 0;
    virtual void writeByte(int port, unsigned char value) = 0;
};

}  // namespace ot
