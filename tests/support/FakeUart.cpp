/*
 * A fake port I/O backend. Each call takes the mutex, so a device thread and the test thread can
 * both use it. Access requests are logged and granted unless refused. Reads and writes must fall
 * within a granted range and are logged in order. Queued readings feed successive reads of a port.
 */
#include "FakeUart.h"

#include <gtest/gtest.h>

bool FakeUart::obtainAccess(int base) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Requests are logged even when they are refused.
    requests.push_back(base);
    if (refuse) return false;
    granted_.push_back(base);
    return true;
}

unsigned char FakeUart::readByte(int port) {
    std::lock_guard<std::mutex> guard(mutex_);
    checkGranted(port);
    auto queued = queued_.find(port);
    if (queued != queued_.end() && !queued->second.empty()) {
        // A queued value is written into the register, so the last one remains once the queue is
        // empty.
        registers[port] = queued->second.front();
        queued->second.pop_front();
    }
    // The map's operator[] adds a zero entry for a port never written, so it reads as 0.
    const unsigned char value = registers[port];
    accesses.push_back({'r', port, value});
    return value;
}

void FakeUart::writeByte(int port, unsigned char value) {
    std::lock_guard<std::mutex> guard(mutex_);
    checkGranted(port);
    registers[port] = value;
    accesses.push_back({'w', port, value});
}

void FakeUart::queueReadings(int port, const std::vector<unsigned char>& values) {
    std::lock_guard<std::mutex> guard(mutex_);
    queued_[port].insert(queued_[port].end(), values.begin(), values.end());
}

unsigned char FakeUart::registerValue(int port) {
    std::lock_guard<std::mutex> guard(mutex_);
    return registers[port];
}

std::vector<FakeUart::Access> FakeUart::accessesSoFar() {
    std::lock_guard<std::mutex> guard(mutex_);
    return accesses;
}

void FakeUart::checkGranted(int port) const {
    // A grant covers eight ports from its base, for example base 1016 allows ports 1016 to 1023.
    for (int base : granted_)
        if (port >= base && port < base + 8) return;
    // A real process would die with SIGSEGV here.
    ADD_FAILURE() << "port " << port << " touched without access";
}

void PrintTo(const FakeUart::Access& access, std::ostream* os) {
    *os << access.op << ' ' << access.port << ' ' << int(access.value);
}
