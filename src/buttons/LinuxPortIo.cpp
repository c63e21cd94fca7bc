/*
 * Gives direct port access to a UART's eight registers at a base address. obtainAccess checks the
 * range and asks ioperm, and readByte and writeByte then use inb and outb. Processors without port
 * instructions refuse access with a message.
 */
#include "LinuxPortIo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// ioperm, inb and outb come from <sys/io.h>, which exists on x86 only.
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define OT_HAVE_PORT_IO 1
#endif

namespace ot {

namespace {

constexpr int kRegisters = 8;
constexpr int kLastPort = 0xFFFF;

}  // namespace

#ifdef OT_HAVE_PORT_IO

bool LinuxPortIo::obtainAccess(int base) {
    // All eight ports must fit below 0x10000, so the highest accepted base is 0xFFFF - 7 = 0xFFF8.
    if (base < 0 || base > kLastPort - (kRegisters - 1)) {
        std::fprintf(stderr, "ot:SerButtonModule: %d is not an I/O port base address\n", base);
        return false;
    }
    if (ioperm(static_cast<unsigned long>(base), kRegisters, 1) == 0) return true;
    // errno is saved before fprintf, which may change it.
    const int err = errno;
    std::fprintf(stderr, "ot:SerButtonModule: no access to I/O ports 0x%x-0x%x: %s\n", base,
                 base + kRegisters - 1, std::strerror(err));
    return false;
}

unsigned char LinuxPortIo::readByte(int port) { return inb(static_cast<unsigned short>(port)); }

void LinuxPortIo::writeByte(int port, unsigned char value) {
    // outb takes the value first and the port second.
    outb(value, static_cast<unsigned short>(port));
}

#else

bool LinuxPortIo::obtainAccess(int) {
    std::fprintf(stderr, "ot:SerButtonModule: this processor has no I/O port instructions\n");
    return false;
}

// Unreachable: access is always refused here.
unsigned char LinuxPortIo::readByte(int) { return 0xFF; }
void LinuxPortIo::writeByte(int, unsigned char) {}

#endif

}  // namespace ot
