#include "FakeUart.h"

#include <gtest/gtest.h>

bool FakeUart::obtainAccess(int base) {
    requests.push_back(base);
    if (refuse) return false;
    granted_.push_back(base);
    return true;
}

unsigned char FakeUart::readByte(int port) {
    checkGranted(port);
    const unsigned char value = registers[port];
    accesses.push_back({'r', port, value});
    return value;
}

void FakeUart::writeByte(int port, unsigned char value) {
    checkGranted(port);
    registers[port] = value;
    accesses.push_back({'w', port, value});
}

void FakeUart::checkGranted(int port) const {
    for (int base : granted_)
        if (port >= base && port < base + 8) return;
    // A real process would die with SIGSEGV here.
    ADD_FAILURE() << "port " << port << " touched without access";
}

void PrintTo(const FakeUart::Access& access, std::ostream* os) {
    *os << access.op << ' ' << access.port << ' ' << int(access.value);
}
