#pragma once

#include <map>
#include <string>

#include "PortIo.h"
#include "SerButtonSource.h"
#include "ot/Module.h"
#include "ot/NodeFactory.h"

namespace ot {

// Prepares serial ports for push buttons: for every "SerButtonSource" element
// ("serial_port", the UART's base I/O address) it obtains access to the port and
// switches on DTR and RTS, which power the buttons. All of it happens while the
// configuration is read; the module has no thread and publishes nothing.
class SerButtonModule : public Module, public NodeFactory {
public:
    // `ports` must outlive the module.
    explicit SerButtonModule(PortIo& ports) : ports_(ports) {}
    ~SerButtonModule() override = default;

    // Builds "SerButtonSource" nodes; none for other names, an address already
    // configured with the same text, or a text that is no port address. Ends the
    // process with exit(-1) when port access is refused.
    Node* buildNode(const std::string& name, StringTable& attributes) override;
    void publishEvents() override {}
    void close() override {}

    // The nodes built, by their "serial_port" text. The context owns the nodes.
    const std::map<std::string, SerButtonSource*>& getSources() const { return sourcesByPort; }

private:
    PortIo& ports_;
    std::map<std::string, SerButtonSource*> sourcesByPort;
};

}  // namespace ot
