#include "SerButtonModule.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "ButtonDebouncer.h"
#include "LinuxModemLines.h"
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
// A device whose driver reports changes is still read this often, in case a
// change went unreported (see serveDevice).
constexpr double kCheckMs = 1000.0;
constexpr double kReopenMs = 1000.0;

constexpr int kInputLines =
    ModemLines::kCts | ModemLines::kDsr | ModemLines::kRi | ModemLines::kDcd;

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

int buttonsFromModemLines(int lines) {
    return (lines & ModemLines::kCts ? 1 : 0) | (lines & ModemLines::kDsr ? 2 : 0) |
           (lines & ModemLines::kRi ? 4 : 0) | (lines & ModemLines::kDcd ? 8 : 0);
}

}  // namespace

struct SerButtonModule::Input {
    explicit Input(SerButtonSource& n) : node(&n), debouncer(n.debounceMs) {}
    SerButtonSource* node;
    ButtonDebouncer debouncer;
    double nextRead = 0;  // steady-clock ms

    // Device files only: the open device (null after a failure until it has
    // been reopened) and the helper thread that waits for its changes.
    std::unique_ptr<ModemLines> lines;
    std::thread waiter;
    bool polled = false;  // the driver cannot wait for changes
    double nextOpen = 0;
    // Set by the waiter; guarded by wakeMutex_.
    bool changed = false;
    int waitError = 0;
};

SerButtonModule::SerButtonModule(PortIo& ports, ModemLinesOpener openDevice)
    : ports_(ports), openDevice_(std::move(openDevice)) {}

ModemLinesOpener SerButtonModule::defaultOpener() { return LinuxModemLines::open; }

SerButtonModule::~SerButtonModule() { close(); }

Node* SerButtonModule::buildNode(const std::string& name, StringTable& attributes) {
    if (name != "SerButtonSource") return nullptr;
    const std::string portText = attributes.get("serial_port");
    if (sourcesByPort.count(portText)) {
        std::cout << "ot:SerButtonSource on port " << portText << " already defined!" << std::endl;
        return nullptr;
    }
    const bool isDevice = !portText.empty() && portText[0] == '/';
    int address = 0;
    // An address outside the port space would reach some other port after
    // truncation, so it is refused like a text that is no number.
    if (!isDevice && (!scanInt(portText, address) || address < 0 || address > kHighestBase)) {
        std::cout << "ot:SerButtonModule not an address " << portText << std::flush;
        return nullptr;
    }
    int intervalMs = kDefaultIntervalMs;
    int debounceMs = kDefaultDebounceMs;
    if (!readMs(attributes, portText, "interval", 1, intervalMs) ||
        !readMs(attributes, portText, "debounce", 0, debounceMs))
        return nullptr;
    if (isDevice) return buildDeviceNode(portText, intervalMs, debounceMs);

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

Node* SerButtonModule::buildDeviceNode(const std::string& path, int intervalMs, int debounceMs) {
    int error = 0;
    std::unique_ptr<ModemLines> lines = openDevice_(path, error);
    if (!lines) {
        std::cout << "ot:SerButtonModule: cannot open " << path << ": " << std::strerror(error)
                  << std::endl;
        return nullptr;
    }
    error = lines->raise(ModemLines::kDtr | ModemLines::kRts);
    if (error == ENOTTY) {
        std::cout << "ot:SerButtonModule: " << path
                  << " has no modem lines (not a serial port): " << std::strerror(error)
                  << std::endl;
        return nullptr;
    }
    int state = 0;
    if (error || (error = lines->read(state)) != 0) {
        std::cout << "ot:SerButtonModule: cannot switch on DTR and RTS of " << path << ": "
                  << std::strerror(error) << std::endl;
        return nullptr;
    }

    auto* node = new SerButtonSource(kDtrRts, -1);
    node->device = path;
    node->intervalMs = intervalMs;
    node->debounceMs = debounceMs;
    sourcesByPort[path] = node;
    inputs_.push_back(std::make_unique<Input>(*node));
    inputs_.back()->lines = std::move(lines);
    std::cout << "ot:Build SerButtonSource on " << path << std::endl;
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
    for (auto& input : inputs_)
        if (input->lines) startWaiter(*input);
    auto signalled = [this] {
        if (stop_) return true;
        for (auto& input : inputs_)
            if (input->changed || input->waitError) return true;
        return false;
    };
    std::unique_lock<std::mutex> guard(wakeMutex_);
    while (!stop_) {
        guard.unlock();
        const double now = steadyMs();
        double next = now + kIdleMs;
        for (auto& input : inputs_) next = std::min(next, serve(*input, now));
        guard.lock();
        wake_.wait_until(guard, steadyPoint(next), signalled);
    }
    guard.unlock();
    for (auto& input : inputs_) stopWaiter(*input);
}

double SerButtonModule::serve(Input& input, double now) {
    SerButtonSource& node = *input.node;
    if (!node.device.empty()) return serveDevice(input, now);
    if (now < input.nextRead) return input.nextRead;
    const int buttons = buttonsFromModemStatus(ports_.readByte(node.address + kModemStatus));
    if (input.debouncer.sample(buttons, now))
        store(input, buttons, 1.0f, input.debouncer.stableSince(), now);
    // Keep the period, but after a stall start afresh instead of catching up.
    input.nextRead += node.intervalMs;
    if (input.nextRead <= now) input.nextRead = now + node.intervalMs;
    return input.nextRead;
}

double SerButtonModule::serveDevice(Input& input, double now) {
    SerButtonSource& node = *input.node;
    if (!input.lines && (now < input.nextOpen || !reopen(input, now))) return input.nextOpen;
    bool changed = false;
    int waitError = 0;
    {
        std::lock_guard<std::mutex> guard(wakeMutex_);
        std::swap(changed, input.changed);
        std::swap(waitError, input.waitError);
    }
    if (waitError == ENOTTY || waitError == EINVAL) {
        // A driver without TIOCMIWAIT: its waiter has ended, the lines are
        // polled every interval instead.
        input.polled = true;
        input.nextRead = std::min(input.nextRead, now + node.intervalMs);
        waitError = 0;
    }
    if (waitError) {
        fail(input, "waiting for a change", waitError, now);
        return input.nextOpen;
    }
    if (!changed && now < input.nextRead) return input.nextRead;

    int lines = 0;
    if (const int error = input.lines->read(lines)) {
        fail(input, "reading the modem lines", error, now);
        return input.nextOpen;
    }
    const int buttons = buttonsFromModemLines(lines);
    if (input.debouncer.sample(buttons, now))
        store(input, buttons, 1.0f, input.debouncer.stableSince(), now);

    // TIOCMIWAIT only reports changes after it has been called again, so a
    // change between its return and the next call goes unreported: after a
    // reported change the lines are read once more at the debounce time, and
    // once a second in any case. (On 8250-type UARTs, RI also reports only its
    // release.)
    double next = now + (input.polled ? node.intervalMs : kCheckMs);
    if (changed) next = std::min(next, now + node.debounceMs);
    if (input.debouncer.pending()) next = std::min(next, input.debouncer.confirmAt());
    input.nextRead = next;
    return next;
}

bool SerButtonModule::reopen(Input& input, double now) {
    const std::string& path = input.node->device;
    int error = 0;
    std::unique_ptr<ModemLines> lines = openDevice_(path, error);
    if (!lines || lines->raise(ModemLines::kDtr | ModemLines::kRts) != 0) {
        input.nextOpen = now + kReopenMs;
        return false;
    }
    input.lines = std::move(lines);
    input.polled = false;
    input.nextRead = now;
    std::cout << "ot:SerButtonModule: " << path << " reopened" << std::endl;
    startWaiter(input);
    return true;
}

void SerButtonModule::fail(Input& input, const char* what, int error, double now) {
    std::fprintf(stderr, "ot:SerButtonModule: %s failed (%s: %s); reopening it once a second\n",
                 input.node->device.c_str(), what, std::strerror(error));
    stopWaiter(input);
    {
        // The waiter may have seen the failure too before it ended.
        std::lock_guard<std::mutex> guard(wakeMutex_);
        input.changed = false;
        input.waitError = 0;
    }
    input.lines.reset();
    store(input, input.debouncer.stable(), 0.0f, now, now);
    input.debouncer.reset();
    input.nextOpen = now + kReopenMs;
}

void SerButtonModule::startWaiter(Input& input) {
    {
        std::lock_guard<std::mutex> guard(wakeMutex_);
        input.changed = false;
        input.waitError = 0;
    }
    input.waiter = std::thread(&SerButtonModule::waitForChanges, this, std::ref(input));
}

void SerButtonModule::stopWaiter(Input& input) {
    if (!input.waiter.joinable()) return;
    input.lines->interruptWait();
    input.waiter.join();
}

// TIOCMIWAIT has no time-out, so it runs here and not on the device thread,
// which must also poll I/O ports, time debounces and reopen devices.
// stopWaiter ends it through ModemLines::interruptWait.
void SerButtonModule::waitForChanges(Input& input) {
    ModemLines& lines = *input.lines;  // not replaced before this thread is joined
    for (;;) {
        const int error = lines.waitForChange(kInputLines);
        if (error == ECANCELED) return;
        {
            std::lock_guard<std::mutex> guard(wakeMutex_);
            if (error)
                input.waitError = error;
            else
                input.changed = true;
        }
        wake_.notify_all();
        if (error) return;
    }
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
