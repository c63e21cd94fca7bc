#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NDICommands.h"
#include "NDISource.h"
#include "ot/NodeFactory.h"
#include "ot/ThreadModule.h"

namespace ot {

class NDITcpTransport;

// An NDI Aurora or Polaris tracker on a serial line or reached over TCP (a
// network unit such as a Polaris Vega) ("NDIConfig"), with one
// source node per tool ("AuroraSource", "PolarisSource", keyed by "toolID").
// A device thread fetches tracking data and stores each tool's pose in its
// node; tools plugged in or pulled out are taken up without a restart.
// Failures are thrown as text beginning "NDICommands: " or "NDIModule", with
// a suffix naming the step that failed.
class NDIModule : public ThreadModule, public NodeFactory {
public:
    NDIModule();
    ~NDIModule() override;

    // Stops the device thread, takes the tracker out of tracking mode and frees its ports.
    void close() override;
    // Opens the line named by "device" (or connects to "host" and "port"),
    // initialises the tracker and switches a serial line to "baudrate".
    void init(StringTable& attributes, ConfigNode* localTree) override;
    void publishEvents() override;
    // Sets up the ports, enters tracking mode and starts the device thread.
    void start() override;
    Node* buildNode(const std::string& name, StringTable& attributes) override;

protected:
    void threadRun() override;

private:
    // A new tracker on the device: reset, INIT, COMM, status and version.
    void openTracker();
    // The link to the unit, open: the serial line, or a connection to host:port.
    std::unique_ptr<NDICommands> openLink();
    void initializePorts();
    void haltTracking();
    // One tracking-data request; true when the ports must be set up again.
    bool pollTracker();
    // The line failed or the unit went quiet: says so, drops the unit and
    // looks for it again a period later.
    void loseUnit(const char* reason);
    // The unit failed (an error reply, a reply that makes no sense): says so,
    // drops it and sets it up again at once.
    void restartUnit();
    // Publishes every source with confidence 0 and closes the line.
    void dropUnit();
    // Publishes with confidence 0 every source whose newest pose is not at 0
    // already.
    void markPosesUnsure();
    // One attempt to reach the unit again and resume tracking; true when it did.
    bool reconnectUnit();
    // New poses per second (all tools) for the status page, once a second (device thread).
    void postRate();

    // Set under the module lock; the device thread polls it without.
    std::atomic<bool> stopRequested{false};
    // Replaced only under the module lock (the device thread reconnects while
    // close may shorten its wait); none while the unit is lost.
    std::unique_ptr<NDICommands> tracker;
    std::string version;
    // The serial device, or empty for a network unit at host:port.
    std::string device;
    std::string host;
    int port = 8765;
    // The unit in messages: the device path, or host:port.
    std::string unitName;
    // The connection inside `tracker` of a network unit (none on a serial
    // line), and whether a new one reports its failure (not while a lost unit
    // is sought: one line per attempt would flood the console). Device thread
    // only, after start.
    NDITcpTransport* connection = nullptr;
    bool quietConnection = false;
    int32_t replyTimeoutMs = 5000;
    int32_t baudRate = 115200;
    // The speed the line runs at: baudRate, or 9600 when the unit refused it.
    int32_t lineBaud = 9600;
    // Reach a lost unit again instead of ending the run.
    bool reconnect = true;
    // When the next attempt to reach a lost unit is due, and when the unit was
    // last set up again after a failure, in ms on the steady clock.
    double nextAttempt = 0;
    double lastRestart = -1e12;
    int polaris = 0;
    bool tracking = false;
    std::map<std::string, NDISource*> sourcesByTool;
    std::map<std::string, std::string> toolByHandle;
    // Nodes displaced by a later node with the same tool identifier.
    std::vector<NDISource*> replacedSources;
    int timeoutCount = 0;
    // New frames stored in nodes, for the rate reported at the end.
    uint64_t newPoses = 0;
    double rateStart = 0;
    uint64_t rateCount = 0;
    // Wireless tools' images by tool identifier, loaded again after a reset.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> sromImages;
    // CRC failures since the last sound reply.
    int crcErrors = 0;
    // Tracking replies in a row that gave no poses (a CRC error, or the unit
    // reporting interference); device thread only.
    int unusableReplies = 0;
    // Steady-clock ms of the last sound tracking exchange (0 before the first),
    // written by the device thread; the main loop marks poses unsure when it
    // is a second old (`staleMarkedFor`: the exchange it did so for).
    std::atomic<double> lastExchangeMs{0};
    double staleMarkedFor = 0;
    // Set when a failure ended the device thread: close then reports its own
    // failures instead of hiding the one that ended the run.
    bool threadFailed = false;
};

}  // namespace ot
