#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PortIo.h"
#include "SerButtonSource.h"
#include "ot/NodeFactory.h"
#include "ot/ThreadModule.h"

namespace ot {

// Push buttons on serial ports. For every "SerButtonSource" element
// ("serial_port", the UART's base I/O address) it obtains access to the port
// and switches on DTR and RTS, which power the buttons, while the configuration
// is read. Once started, one device thread reads the four modem status inputs
// of every port and publishes each debounced change as an event.
class SerButtonModule : public ThreadModule, public NodeFactory {
public:
    // `ports` must outlive the module.
    explicit SerButtonModule(PortIo& ports);
    ~SerButtonModule() override;

    // Builds "SerButtonSource" nodes; none for other names, an address already
    // configured with the same text, a text that is no port address, or a bad
    // "interval" or "debounce". Ends the process with exit(-1) when port access
    // is refused.
    Node* buildNode(const std::string& name, StringTable& attributes) override;
    // Starts the device thread when at least one source was built.
    void start() override;
    // Ends the device thread; returns within a few milliseconds.
    void close() override;
    // Hands every state stored since the last call to the observers, in order.
    void publishEvents() override;

    // The nodes built, by their "serial_port" text. The context owns the nodes.
    const std::map<std::string, SerButtonSource*>& getSources() const { return sourcesByPort; }

protected:
    void threadRun() override;

private:
    struct Input;
    // Reads the input if it is due; returns when it wants to be served next
    // (milliseconds on the steady clock).
    double serve(Input& input, double now);
    // Stores a new state of `input` for publishEvents.
    void store(Input& input, int buttons, float confidence, double since, double now);

    PortIo& ports_;
    std::map<std::string, SerButtonSource*> sourcesByPort;
    std::vector<std::unique_ptr<Input>> inputs_;  // in build order; read by the device thread

    // Wakes the device thread early: a stop request.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by wakeMutex_
};

}  // namespace ot
