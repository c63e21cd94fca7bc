#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ModemLines.h"
#include "PortIo.h"
#include "SerButtonSource.h"
#include "ot/NodeFactory.h"
#include "ot/ThreadModule.h"

namespace ot {

// Push buttons on serial ports. A "SerButtonSource" element's "serial_port" is
// either the UART's base I/O address, reached by direct port access, or the
// path of a serial device (/dev/ttyS0, /dev/ttyUSB0), reached through its
// modem line ioctls. While the configuration is read the module switches on
// DTR and RTS, which power the buttons. Once started, one device thread reads
// the four modem status inputs of every port (polling registers, waiting for
// changes of devices) and publishes each debounced change as an event.
class SerButtonModule : public ThreadModule, public NodeFactory {
public:
    // `ports` must outlive the module; devices are opened with `openDevice`.
    explicit SerButtonModule(PortIo& ports, ModemLinesOpener openDevice = defaultOpener());
    ~SerButtonModule() override;

    // Builds "SerButtonSource" nodes; none for other names, a port already
    // configured with the same text, a text that is no port address or
    // device path, a bad "interval" or "debounce", or a device that cannot be
    // opened or has no modem lines (the reason on standard output). Ends the
    // process with exit(-1) when port access is refused.
    Node* buildNode(const std::string& name, StringTable& attributes) override;
    // Starts the device thread when at least one source was built.
    void start() override;
    // Ends the device thread and its helpers; returns within a few
    // milliseconds. Devices stay open, with DTR and RTS on, until destruction.
    void close() override;
    // Hands every state stored since the last call to the observers, in order.
    void publishEvents() override;

    // The nodes built, by their "serial_port" text. The context owns the nodes.
    const std::map<std::string, SerButtonSource*>& getSources() const { return sourcesByPort; }

protected:
    void threadRun() override;

private:
    struct Input;
    static ModemLinesOpener defaultOpener();
    Node* buildDeviceNode(const std::string& path, int intervalMs, int debounceMs);
    // Reads the input if it is due; returns when it wants to be served next
    // (milliseconds on the steady clock).
    double serve(Input& input, double now);
    double serveDevice(Input& input, double now);
    bool reopen(Input& input, double now);
    void fail(Input& input, const char* what, int error, double now);
    void startWaiter(Input& input);
    void stopWaiter(Input& input);
    void waitForChanges(Input& input);  // runs on the input's waiter thread
    // Stores a new state of `input` for publishEvents.
    void store(Input& input, int buttons, float confidence, double since, double now);

    PortIo& ports_;
    std::map<std::string, SerButtonSource*> sourcesByPort;
    std::vector<std::unique_ptr<Input>> inputs_;  // in build order; read by the device thread

    ModemLinesOpener openDevice_;

    // Wakes the device thread early: a stop request, or a device's waiter
    // seeing a change or a failure.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by wakeMutex_
};

}  // namespace ot
