#pragma once

#include "PortIo.h"

namespace ot {

// Port access through ioperm, inb and outb. ioperm needs root or CAP_SYS_RAWIO;
// on processors without port instructions every access is refused. A refusal
// is explained on standard error with the system's reason.
class LinuxPortIo : public PortIo {
public:
    bool obtainAccess(int base) override;
    unsigned char readByte(int port) override;
    void writeByte(int port, unsigned char value) override;
};

}  // namespace ot
