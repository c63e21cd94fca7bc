#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Subprocess.h"

// How the server reaches the simulated unit.
enum class NdiLink { Serial, Tcp };
// "serial" or "tcp", for test names.
std::string linkName(NdiLink link);

// The NDI simulator on a pseudo-terminal or a loopback TCP port, logging the
// commands it receives.
class NdiSim {
public:
    // `args`: simulator options such as {"--tool", "0A:TOOL-A"}.
    explicit NdiSim(const std::vector<std::string>& args = {}, NdiLink link = NdiLink::Serial);
    // The device path to open (the --link path when one was given); empty over TCP.
    const std::string& device() const { return device_; }
    // The TCP port; 0 on a pseudo-terminal.
    int port() const { return port_; }
    NdiLink link() const { return link_; }
    // NDIConfig attributes that reach the unit: device="..." or host="..." port="...".
    std::string unitAttributes() const;
    // The commands received so far, one per entry, without their carriage return.
    std::vector<std::string> commands() const;
    // Waits until the log holds `count` commands; false after `timeoutMs`.
    bool waitForCommands(size_t count, int timeoutMs = 10000) const;
    Subprocess& process() { return *process_; }
    const std::string& logFile() const { return log_; }

private:
    TempDir dir_;
    std::string log_;
    std::unique_ptr<Subprocess> process_;
    NdiLink link_;
    std::string device_;
    int port_ = 0;
};

// A pseudo-terminal pair for tests of the serial port: the test plays the device on `master`.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    int master() const { return master_; }
    const std::string& slave() const { return slave_; }
    void send(const std::string& bytes) const;
    // Bytes the port wrote, waiting up to `timeoutMs` for `count` of them.
    std::string receive(size_t count, int timeoutMs = 2000) const;
    // Closes the device side, as when the device disappears.
    void hangUp();

private:
    int master_ = -1;
    std::string slave_;
};

// One line of an EventLogSink file.
struct LoggedEvent {
    std::string node;  // the sink's comment
    double time = 0;
    double position[3] = {};
    double orientation[4] = {};
    double confidence = 0;
};
std::vector<LoggedEvent> readEventLog(const std::string& file);
