/*
 * Adapts SerialPort to NDITransport: each call forwards to the port, turning its 0 status or full
 * byte count into true.
 */
#include "NDISerialTransport.h"

namespace ot {

bool NDISerialTransport::open(const SerialPortSettings& settings) {
    return port.open(settings) == 0;
}

bool NDISerialTransport::write(const std::string& bytes) {
    const auto count = static_cast<int32_t>(bytes.size());
    // A write cut short by the port's 500 ms bound returns fewer bytes, so it counts as failed.
    return port.write(bytes.data(), count) == count;
}

int32_t NDISerialTransport::readLine(char* buffer, int32_t maxBytes) {
    return port.read(buffer, maxBytes);
}

bool NDISerialTransport::readBytes(char* buffer, int32_t count) {
    return port.readExact(buffer, count) == count;
}

bool NDISerialTransport::sendBreak() {
    // A unit always comes back from a break at 9600 baud.
    return port.setBaudRate(9600) == 0 && port.sendBreak() == 0;
}

bool NDISerialTransport::setLineSpeed(int32_t baud) { return port.setBaudRate(baud) == 0; }

}  // namespace ot
