#include "SerButtonModule.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ot {

namespace {

constexpr int kModemControl = 4;  // register offset; bit 0 DTR, bit 1 RTS
constexpr unsigned char kDtrRts = 0x03;
// The eight registers must lie within the 16-bit I/O port space.
constexpr int kHighestBase = 0xFFFF - 7;

[[noreturn]] void refuseAccess() {
    std::printf(
        "\tPrivileged instruction exception has occured!\r\n\r\n"
        "To use this program under Windows NT or Windows 2000\r\n"
        "you need to install the driver 'UserPort.SYS' and grant\r\n"
        "access to the ports used by this program.");
    std::exit(-1);
}

}  // namespace

Node* SerButtonModule::buildNode(const std::string& name, StringTable& attributes) {
    if (name != "SerButtonSource") return nullptr;
    const std::string portText = attributes.get("serial_port");
    if (sourcesByPort.count(portText)) {
        std::cout << "ot:SerButtonSource on port " << portText << " already defined!" << std::endl;
        return nullptr;
    }
    int address = 0;
    // An address outside the port space would reach some other port after
    // truncation, so it is refused like a text that is no number.
    if (!scanInt(portText, address) || address < 0 || address > kHighestBase) {
        std::cout << "ot:SerButtonModule not an address " << portText << std::flush;
        return nullptr;
    }

    if (!ports_.obtainAccess(address)) {
        std::cout << std::flush;
        refuseAccess();
    }

    // DTR and RTS on, the other modem control bits as they were.
    const unsigned char modemControl = ports_.readByte(address + kModemControl) | kDtrRts;
    ports_.writeByte(address + kModemControl, modemControl);
    const unsigned readBack = ports_.readByte(address + kModemControl);
    std::cout << "*** signal=B? *** an: " << address << " *** " << readBack << " *" << std::endl;

    auto* node = new SerButtonSource(modemControl, address);
    sourcesByPort[portText] = node;
    std::cout << "ot:Build SerButtonSource on " << address << std::endl;
    return node;
}

}  // namespace ot
