#include "SerButtonModule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ButtonDebouncer.h"
#include "ot/OSUtils.h"

namespace ot {

namespace {

constexpr int kModemControl = 4;  // register offset; bit 0 DTR, bit 1 RTS
constexpr int kModemStatus = 6;   // register offset; bits 4..7 CTS, DSR, RI, DCD
constexpr unsigned char kDtrRts = 0x03;
// The eight registers must lie within the 16-bit I/O port space.
constexpr int kHighestBase = 0xFFFF - 7;

constexpr int kDefaultIntervalMs = 5;
constexpr int kDefaultDebounceMs = 20;
// Bounds that keep a typing mistake from making a busy loop or a dead button.
constexpr int kMaxMs = 10000;

// States kept for a main loop that has not come round yet. Changes are at
// least a debounce time apart, so only a stalled main loop fills this; the
// oldest states are dropped then, the newest one always kept.
constexpr std::size_t kMaxPending = 64;

// The device thread sleeps at most this long when nothing is due.
constexpr double kIdleMs = 1000.0;

[[noreturn]] void refuseAccess() {
    std::printf(
        "\tPrivileged instruction exception has occured!\r\n\r\n"
        "To use this program under Windows NT or Windows 2000\r\n"
        "you need to install the driver 'UserPort.SYS' and grant\r\n"
        "access to the ports used by this program.");
    std::exit(-1);
}

double steadyMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point steadyPoint(double ms) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(ms)));
}

// Reads a millisecond attribute; false (after saying why) when it is present
// but no number in min..kMaxMs.
bool readMs(const StringTable& attributes, const std::string& portText, const char* name, int min,
            int& value) {
    const std::string& text = attributes.get(name);
    if (!attributes.containsKey(name)) return true;
    int ms = 0;
    if (scanInt(text, ms) && ms >= min && ms <= kMaxMs) {
        value = ms;
        return true;
    }
    std::cout << "ot:SerButtonSource on port " << portText << ": " << name << " '" << text
              << "' is not a number of milliseconds from " << min << " to " << kMaxMs << std::endl;
    return false;
}

// CTS, DSR, RI and DCD are bits 4 to 7 of the modem status register; a set
// bit is an input driven on, here by DTR or RTS through a closed switch.
int buttonsFromModemStatus(unsigned char msr) { return msr >> 4; }

}  // namespace

struct SerButtonModule::Input {
    explicit Input(SerButtonSource& n) : node(&n), debouncer(n.debounceMs) {}
    SerButtonSource* node;
    ButtonDebouncer debouncer;
    double nextRead = 0;  // steady-clock ms
};

SerButtonModule::SerButtonModule(PortIo& ports) : ports_(ports) {}

SerButtonModule::~SerButtonModule() { close(); }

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
    int intervalMs = kDefaultIntervalMs;
    int debounceMs = kDefaultDebounceMs;
    if (!readMs(attributes, portText, "interval", 1, intervalMs) ||
        !readMs(attributes, portText, "debounce", 0, debounceMs))
        return nullptr;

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
    node->intervalMs = intervalMs;
    node->debounceMs = debounceMs;
    sourcesByPort[portText] = node;
    inputs_.push_back(std::make_unique<Input>(*node));
    std::cout << "ot:Build SerButtonSource on " << address << std::endl;
    return node;
}

void SerButtonModule::start() {
    if (!inputs_.empty()) ThreadModule::start();
}

void SerButtonModule::close() {
    {
        std::lock_guard<std::mutex> guard(wakeMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    ThreadModule::close();
}

void SerButtonModule::publishEvents() {
    std::vector<Event> events;
    for (auto& [text, source] : sourcesByPort) {
        lock();
        events.swap(source->pending);
        unlock();
        for (Event& e : events) source->updateObservers(e);
        events.clear();
    }
}

void SerButtonModule::threadRun() {
    // The I/O port grant of buildNode belongs to the main thread; threads
    // created after it inherit it, so this one may read the ports.
    std::unique_lock<std::mutex> guard(wakeMutex_);
    while (!stop_) {
        guard.unlock();
        const double now = steadyMs();
        double next = now + kIdleMs;
        for (auto& input : inputs_) next = std::min(next, serve(*input, now));
        guard.lock();
        wake_.wait_until(guard, steadyPoint(next), [this] { return stop_; });
    }
}

double SerButtonModule::serve(Input& input, double now) {
    SerButtonSource& node = *input.node;
    if (now < input.nextRead) return input.nextRead;
    const int buttons = buttonsFromModemStatus(ports_.readByte(node.address + kModemStatus));
    if (input.debouncer.sample(buttons, now))
        store(input, buttons, 1.0f, input.debouncer.stableSince(), now);
    // Keep the period, but after a stall start afresh instead of catching up.
    input.nextRead += node.intervalMs;
    if (input.nextRead <= now) input.nextRead = now + node.intervalMs;
    return input.nextRead;
}

void SerButtonModule::store(Input& input, int buttons, float confidence, double since, double now) {
    SerButtonSource& node = *input.node;
    lock();
    node.event.setAttribute<int>("buttons", buttons);
    node.event.getConfidence() = confidence;
    // The event's time is when the state was first read, not when the debounce
    // time confirmed it.
    node.event.time() = OSUtils::currentTime() - (now - since);
    if (node.pending.size() == kMaxPending) node.pending.erase(node.pending.begin());
    node.pending.push_back(node.event);
    unlock();
}

}  // namespace ot
