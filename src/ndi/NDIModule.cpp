#include "NDIModule.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <vector>

#include "NDITcpTransport.h"
#include "ot/Context.h"
#include "ot/OSUtils.h"
#include "ot/StatusBoard.h"

namespace ot {

namespace {

// Consecutive reply time-outs the device thread rides out before it gives up.
const int kMaxTimeouts = 3;
// Reply bound once the run is ending, in milliseconds: a unit that still
// answers starts its reply well within it (a long tracking reply still arriving
// is read whole), a silent one does not hold up the shutdown.
const int32_t kClosingReplyTimeoutMs = 500;
// A lost unit is looked for this often, in milliseconds.
const double kReconnectPeriodMs = 1000;
// A network unit that has not accepted the connection within this long counts
// as unreachable: short, so that SIGINT still ends a run that is reconnecting.
const int kConnectTimeoutMs = 500;
// Size of a wireless tool's SROM image.
const size_t kSromSize = 1024;
// The module's card on the status page.
const char kCard[] = "NDI";
// A unit that has given no sound tracking reply for this long (while a longer
// reply time-out runs, say) leaves poses nobody should hold as current.
constexpr double kSilentPoseMs = 1000.0;

// Failures that the unit's replies gave (an error reply, a reply that makes no
// sense, a status it reports); set-up and configuration failures are not.
bool isUnitFailure(const std::string& failure) { return failure.rfind("NDICommands: ", 0) == 0; }

// Line speeds a unit can be switched to with COMM.
bool isUnitBaudRate(int rate) {
    for (int r : {9600, 19200, 38400, 57600, 115200, 921600, 1228739})
        if (r == rate) return true;
    return false;
}

}  // namespace

NDIModule::NDIModule() = default;

NDIModule::~NDIModule() {
    // Normally close has ended the thread already; never delete nodes under it.
    lock();
    stopRequested = true;
    if (tracker) tracker->limitReplyWait(kClosingReplyTimeoutMs);
    unlock();
    ThreadModule::close();
    if (tracker && tracking) {
        try {
            haltTracking();
        } catch (const std::string&) {
        }
    }
    for (auto& entry : sourcesByTool) delete entry.second;
    sourcesByTool.clear();
    for (NDISource* node : replacedSources) delete node;
    replacedSources.clear();
    tracker.reset();
}

void NDIModule::init(StringTable& attributes, ConfigNode* localTree) {
    const std::string where =
        (localTree ? localTree->file() + ":" + std::to_string(localTree->line()) + ": " : "") +
        "NDIConfig: ";
    // A serial line or a network unit, never both.
    if (attributes.containsKey("device") == attributes.containsKey("host"))
        throw ConfigError(where +
                          "give exactly one of device (a serial line, e.g. /dev/ttyUSB0) and "
                          "host (a network unit, with port)");
    device = attributes.get("device");
    host = attributes.get("host");
    if (attributes.containsKey("host")) {
        if (host.empty()) throw ConfigError(where + "host is empty");
        if (attributes.containsKey("baudrate"))
            throw ConfigError(where + "baudrate applies to a serial line only, not to host '" +
                              host + "'");
        if (attributes.containsKey("port") &&
            (!scanInt(attributes.get("port"), port) || port < 1 || port > 65535))
            throw ConfigError(where + "port '" + attributes.get("port") +
                              "' is not a port number (1 to 65535)");
        unitName = host + ":" + std::to_string(port);
    } else {
        if (attributes.containsKey("port"))
            throw ConfigError(where + "port applies to a network unit (host) only");
        unitName = device;
    }
    // Bound on one reply, in milliseconds; not a device setting.
    int timeout = 5000;
    if (attributes.containsKey("timeout") &&
        (!scanInt(attributes.get("timeout"), timeout) || timeout <= 0))
        throw std::string("NDIModule: NDIConfig attribute timeout='" + attributes.get("timeout") +
                          "' is not a positive number of milliseconds.");
    replyTimeoutMs = timeout;
    // Every unit supports 115200 baud; a faster line carries more frames.
    int rate = 115200;
    if (attributes.containsKey("baudrate") &&
        (!scanInt(attributes.get("baudrate"), rate) || !isUnitBaudRate(rate)))
        throw std::string("NDIModule: NDIConfig attribute baudrate='" + attributes.get("baudrate") +
                          "' is not one of 9600, 19200, 38400, 57600, 115200, 921600, 1228739.");
    baudRate = rate;
    const std::string again =
        attributes.containsKey("reconnect") ? attributes.get("reconnect") : "true";
    if (again != "true" && again != "false")
        throw std::string("NDIModule: NDIConfig attribute reconnect='" + again +
                          "' is neither true nor false.");
    reconnect = again == "true";
    try {
        openTracker();
    } catch (std::string& failure) {
        failure += "Failed to intialized communication interface.";
        std::cout << " error: " << failure << std::endl;
        throw;
    }
    Module::init(attributes, localTree);
}

std::unique_ptr<NDICommands> NDIModule::openLink() {
    connection = nullptr;
    if (host.empty()) return std::make_unique<NDICommands>(device, 9600, 8, 0, 1, false);
    auto link = std::make_unique<NDITcpTransport>();
    link->setQuiet(quietConnection);
    std::string why;
    if (!link->connect(host, port, kConnectTimeoutMs, why))
        throw "NDIModule: Unable to reach the Aurora/Polaris at " + unitName + " (" + why + ").";
    connection = link.get();
    return std::make_unique<NDICommands>(std::move(link));
}

void NDIModule::openTracker() {
    auto fresh = openLink();
    fresh->setReplyTimeout(replyTimeoutMs);
    lock();
    tracker = std::move(fresh);
    // A run ending while the unit is reached again: no long waits.
    if (stopRequested.load()) tracker->limitReplyWait(kClosingReplyTimeoutMs);
    unlock();
    tracker->setCrcCheck(true);
    // Whatever speed the unit was left at, the reset brings it to 9600; a
    // network unit is reset with RESET, as it has no line to break.
    tracker->resetUnit();
    tracker->initialize();
    if (host.empty()) {
        lineBaud = 9600;
        if (baudRate != 9600 && tracker->changeLineSpeed(baudRate)) lineBaud = baudRate;
    }
    // A connection has no line speed: no COMM.
    if (host.empty() && lineBaud != baudRate)
        std::cout << "\rNDIModule The unit refused " << baudRate
                  << " baud; the line stays at 9600 baud." << std::endl;
    // Binary replies are about half as long as text ones: more frames per second.
    tracker->setBinaryReplies(true);
    tracker->checkSystemStatus();
    version = tracker->getVersion();
    StatusBoard& board = StatusBoard::global();
    board.setText(kCard, "state", "connected");
    board.setText(
        kCard, "link",
        host.empty() ? device + " at " + std::to_string(lineBaud) + " baud" : "TCP " + unitName);
}

Node* NDIModule::buildNode(const std::string& name, StringTable& attributes) {
    if (name != "AuroraSource" && name != "PolarisSource") return nullptr;
    const bool dynamicTool = attributes.get("mode") != "static";
    std::string toolId;
    if (name == "AuroraSource") {
        toolId = attributes.get("toolID");
        polaris = 0;
    } else {
        polaris = 1;
        // A Polaris reports positions in 0.01 mm; this applies to every node.
        NDICommands::setScaling(10000, 100);
        toolId = attributes.get("toolID");
        if (attributes.get("type") == "wireless") {
            std::string romFile = attributes.get("sROMFile");
            std::cout << "Using SROM file: " << romFile << std::endl;
            if (!tracker)
                throw std::string("NDIModule: wireless PolarisSource '" + toolId +
                                  "' needs the tracker to load its SROM file '" + romFile +
                                  "', but no NDIConfig element opened one.");
            std::ifstream file(romFile, std::ios::binary);
            if (!file) throw "SROM file not found";
            unsigned char image[kSromSize] = {};
            file.read(reinterpret_cast<char*>(image), kSromSize);
            file.close();
            std::string handle = tracker->requestPortHandle();
            tracker->writeSromImage(handle, image);
            sromImages.emplace_back(toolId, std::vector<unsigned char>(image, image + kSromSize));
        }
    }
    auto* node = new NDISource(dynamicTool);
    // A second node for the same tool replaces the first, which gets no poses
    // but stays in the graph, so it lives until the module goes.
    auto it = sourcesByTool.find(toolId);
    if (it != sourcesByTool.end()) replacedSources.push_back(it->second);
    sourcesByTool[toolId] = node;
    std::cout << "\rBuilt " << name << " for " << toolId << std::endl;
    return node;
}

void NDIModule::initializePorts() {
    std::cout << "\rNDIModule Initialize Ports" << std::endl;
    std::vector<std::string> handles;
    tracker->portHandlesToInitialize(handles);
    std::set<std::string> seen;
    for (const std::string& h : handles) {
        tracker->initializePortHandle(h);
        std::string toolId = tracker->getToolId(h);
        toolByHandle[h] = toolId;
        std::cout << "\rThe ToolID is: " << toolId << " for " << h << std::endl;
        auto it = sourcesByTool.find(toolId);
        if (it != sourcesByTool.end()) {
            tracker->enablePortHandle(h, it->second->dynamic);
            if (polaris == 0) tracker->setPortOutputStates(h);
            if (!seen.insert(toolId).second)
                throw std::string("NDIModule") + "Multiple nodes with the same identifier, '" +
                    toolId + "', were found connected to the tracker.";
        } else {
            std::cout << "\rNode nameID: " << toolId << " was NOT found" << std::endl;
        }
    }
}

void NDIModule::start() {
    if (!isInitialized()) return;
    initializePorts();
    std::cout << "\rNDIModule Start Tracking" << std::endl;
    try {
        if (tracking) haltTracking();
        std::cout << " ready to enter tracking mode" << std::endl;
        tracker->startTracking();
    } catch (std::string& failure) {
        failure += "Start tracking failed.";
        throw;
    }
    tracking = true;
    ThreadModule::start();
}

void NDIModule::threadRun() {
    uint32_t passes = 0;
    const double startTime = OSUtils::steadyTime();
    std::cout << " ready to go " << std::endl;
    for (;;) {
        // While the unit is lost there is nothing to poll: look at the stop
        // flag and the clock a few times a second only.
        OSUtils::sleep(tracker ? 1.0 : 50.0);
        ++passes;
        postRate();
        // Read without the lock: releasing it from this thread would wake the
        // main loop on every pass for nothing.
        if (stopRequested.load()) break;
        if (!tracker) {
            if (OSUtils::steadyTime() >= nextAttempt) {
                nextAttempt = OSUtils::steadyTime() + kReconnectPeriodMs;
                reconnectUnit();
            }
            continue;
        }
        try {
            // Not tracking here means the last port set-up failed part-way
            // (a time-out, say): try it again rather than idle for ever.
            if (!tracking || pollTracker()) {
                initializePorts();
                tracker->startTracking();
                tracking = true;
            }
            timeoutCount = 0;
            unusableReplies = 0;
            lastExchangeMs.store(OSUtils::steadyTime());
            if (crcErrors > 0) {
                std::cout << "\rNDIModule Replies sound again after " << crcErrors << " CRC errors."
                          << std::endl;
                crcErrors = 0;
            }
        } catch (std::string& failure) {
            if (failure == NDICommands::kTimedOut) {
                // close cut the wait short: the run is ending, not the device failing.
                if (stopRequested.load()) break;
                // A line that failed will not come back by itself; with
                // reconnection it is lost at once, else it counts as a time-out.
                const bool lineFailed = tracker->linkFailed();
                if (!(reconnect && lineFailed) && ++timeoutCount <= kMaxTimeouts) {
                    // The poses observers hold are as old as the silence: say
                    // so at once rather than after the last time-out.
                    if (timeoutCount == 1) markPosesUnsure();
                    continue;
                }
                if (reconnect) {
                    loseUnit(!lineFailed    ? "no reply"
                             : host.empty() ? "the line failed"
                                            : "the connection failed");
                    continue;
                }
                failure += "Failure during tracking.";
                std::cout << failure << " time out " << timeoutCount << std::endl;
                threadFailed = true;
                throw;
            }
            if (failure == NDICommands::kCrcError || failure == NDICommands::kInterference) {
                // One reply lost to noise leaves the poses a frame old; from
                // the second in a row on, nobody knows where the tools are.
                if (++unusableReplies == 2) markPosesUnsure();
                if (failure == NDICommands::kInterference) continue;
                // Said once per stretch: a noisy line would otherwise flood the console.
                StatusBoard::global().addCounter(kCard, "crc_errors");
                if (crcErrors++ == 0)
                    std::cout << "\rNDIModule " << failure
                              << " Tracking data is skipped until replies are sound again."
                              << std::endl;
                continue;
            }
            failure += "Failure during tracking.";
            std::cout << failure << " unknown reason" << std::endl;
            // The unit said something wrong (an error reply, a reply that
            // makes no sense): in an unknown state, it is set up afresh.
            if (reconnect && isUnitFailure(failure)) {
                restartUnit();
                continue;
            }
            threadFailed = true;
            throw;
        } catch (...) {
            threadFailed = true;
            throw;
        }
    }
    const double elapsedMs = OSUtils::steadyTime() - startTime;
    std::cout << "\rNDIModule Framerate " << passes * 1000.0 / elapsedMs << std::endl;
    // Passes count requests; what users get is the unit's frames that reached a node.
    size_t tools = 0;
    for (const auto& entry : sourcesByTool) tools += entry.second->frame >= 0 ? 1 : 0;
    if (tools > 0)
        std::cout << "\rNDIModule Poses per second per tool "
                  << newPoses * 1000.0 / elapsedMs / tools << " (" << tools << " tool(s), "
                  << (host.empty() ? std::to_string(lineBaud) + " baud" : std::string("TCP")) << ")"
                  << std::endl;
}

void NDIModule::loseUnit(const char* reason) {
    std::cout << "\rNDIModule Lost the Aurora/Polaris on " << unitName << " (" << reason
              << "); trying to reach it again once a second." << std::endl;
    dropUnit();
    StatusBoard::global().setText(kCard, "last_error", std::string("lost the unit: ") + reason);
    nextAttempt = OSUtils::steadyTime() + kReconnectPeriodMs;
}

void NDIModule::restartUnit() {
    std::cout << "\rNDIModule Setting up the Aurora/Polaris on " << unitName << " again."
              << std::endl;
    dropUnit();
    StatusBoard::global().setText(kCard, "last_error", "a faulty reply: setting the unit up again");
    // At once, but a unit that fails again each time it is back is not set
    // up more than once a period.
    const double now = OSUtils::steadyTime();
    nextAttempt = std::max(now, lastRestart + kReconnectPeriodMs);
    lastRestart = now;
}

void NDIModule::dropUnit() {
    tracking = false;
    timeoutCount = 0;
    crcErrors = 0;
    toolByHandle.clear();
    StatusBoard& board = StatusBoard::global();
    board.setText(kCard, "state", "lost");
    board.setTime(kCard, "lost_since", OSUtils::currentTime());
    board.addCounter(kCard, "units_lost");
    // Observers learn at once that the poses they hold are no longer sure.
    markPosesUnsure();
    lock();
    // Closes the line; close may be limiting its wait right now.
    tracker.reset();
    connection = nullptr;
    unlock();
}

void NDIModule::markPosesUnsure() {
    lock();
    // The next frame the unit sends is published whatever its number.
    for (auto& entry : sourcesByTool) {
        NDISource& n = *entry.second;
        n.frame = -1;
        if (n.event.getConfidence() == 0.0f) continue;
        n.event.getConfidence() = 0.0f;
        n.changed = true;
    }
    unlock();
}

bool NDIModule::reconnectUnit() {
    // Until udev has made the node again (the symlink may point nowhere yet)
    // there is nothing to try, and nothing to say.
    struct stat node;
    if (host.empty() && ::stat(device.c_str(), &node) != 0) return false;
    quietConnection = true;
    StatusBoard::global().addCounter(kCard, "reconnect_attempts");
    try {
        openTracker();
        for (const auto& rom : sromImages)
            tracker->writeSromImage(tracker->requestPortHandle(), rom.second.data());
        initializePorts();
        tracker->startTracking();
        tracking = true;
    } catch (const std::string&) {
        // Not back yet (still starting, or busy with another client, say);
        // the next attempt starts afresh.
        lock();
        tracker.reset();
        connection = nullptr;
        unlock();
        return false;
    }
    StatusBoard::global().addCounter(kCard, "reconnections");
    // Back: a later loss is reported with its reason again.
    if (connection) connection->setQuiet(false);
    quietConnection = false;
    std::cout << "\rNDIModule The Aurora/Polaris on " << unitName << " is back; tracking again."
              << std::endl;
    return true;
}

bool NDIModule::pollTracker() {
    std::vector<NDIToolData> records;
    int status = 2;
    tracker->getTrackingData(records, status);
    if (status == 2 || status == 3) {
        // One lock for the whole reply: the main loop wakes once and publishes
        // the poses of one instant together.
        lock();
        for (const NDIToolData& r : records) {
            auto tool = toolByHandle.find(r.handle);
            if (tool == toolByHandle.end()) continue;
            auto source = sourcesByTool.find(tool->second);
            if (source == sourcesByTool.end()) continue;
            NDISource& n = *source->second;
            if (!r.valid && !r.disabled && !r.missing) {
                n.changed = true;
                unlock();
                std::cout << " throwing expection, since we are in trouble " << std::endl;
                throw std::string("NDIModule") + "Failure during tracking.";
            }
            Event& e = n.event;
            if (r.valid) {
                const bool unsure =
                    r.portStatusBit9 || r.portStatusBit7 || r.portStatusBit6 || status == 3;
                const float confidence = unsure ? 0.0f : 1.0f;
                // The same measurement again: nothing new to publish.
                if (r.frameNumber == n.frame && confidence == e.getConfidence()) continue;
                n.frame = r.frameNumber;
                ++newPoses;
                e.getConfidence() = confidence;
                e.timeStamp();
                e.getPosition() = {r.tx, r.ty, r.tz};
                // The event keeps the scalar part last.
                e.getOrientation() = {r.qx, r.qy, r.qz, r.q0};
            } else {
                // A missing tool's entry in a binary reply still carries the
                // unit's frame: said once a frame, not once a request.
                if (r.missing && r.frameNumber != 0 && r.frameNumber == n.frame &&
                    e.getConfidence() == 0.0f)
                    continue;
                if (r.missing) n.frame = r.frameNumber;
                e.getConfidence() = 0.0f;
            }
            n.changed = true;
        }
        unlock();
        return false;
    }
    try {
        haltTracking();
    } catch (const std::string&) {
        // The ports are set up afresh in any case.
    }
    return true;
}

void NDIModule::postRate() {
    const double now = OSUtils::currentTime();
    if (now - rateStart < 1000) return;
    if (rateStart > 0)
        StatusBoard::global().setGauge(kCard, "poses_per_second",
                                       (newPoses - rateCount) * 1000.0 / (now - rateStart));
    rateStart = now;
    rateCount = newPoses;
}

void NDIModule::haltTracking() {
    try {
        if (!tracking) return;
        const bool answered = tracker->stopTracking();
        tracking = false;
        // At shutdown a unit that does not answer TSTOP will not answer PHSR
        // either: report it instead of waiting out a second time-out.
        if (!answered && stopRequested.load()) throw std::string(NDICommands::kTimedOut);
        std::vector<std::string> handles;
        tracker->portHandlesToFree(handles);
        for (const std::string& h : handles) tracker->freePortHandle(h);
    } catch (std::string& failure) {
        failure += "Stop tracking failed.";
        throw;
    }
}

void NDIModule::publishEvents() {
    if (!isInitialized()) return;
    const double lastExchange = lastExchangeMs.load();
    if (lastExchange > 0 && lastExchange != staleMarkedFor &&
        OSUtils::steadyTime() - lastExchange > kSilentPoseMs) {
        staleMarkedFor = lastExchange;
        markPosesUnsure();
    }
    for (auto& entry : sourcesByTool) {
        NDISource& n = *entry.second;
        lock();
        if (!n.changed) {
            unlock();
            continue;
        }
        n.changed = false;
        // Observers work on a copy, so the device thread may store the next pose meanwhile.
        Event event = n.event;
        unlock();
        n.updateObservers(event);
    }
}

void NDIModule::close() {
    lock();
    stopRequested = true;
    // The device thread is usually waiting for a reply: a unit that answers
    // completes that exchange, so the replies to TSTOP and PHSR below stay in
    // step; a silent one costs at most the short bound there and here. The
    // device thread replaces the tracker under the lock while it reconnects.
    if (isInitialized() && tracker) tracker->limitReplyWait(kClosingReplyTimeoutMs);
    unlock();
    if (!isInitialized()) return;
    ThreadModule::close();
    // The main loop stops at once on a failure or a signal; poses the thread
    // stored after its last pass are handed on still.
    publishEvents();
    try {
        haltTracking();
    } catch (std::string& failure) {
        failure += "Stop tracking failed.";
        // After the device thread failed, its failure is the one that ends the
        // run; leaving tracking mode is then done as far as the device allows.
        if (threadFailed) {
            std::cout << failure << std::endl;
            return;
        }
        throw;
    }
}

}  // namespace ot
