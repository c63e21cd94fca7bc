#pragma once

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include <atomic>
#include <vector>

#include "EndoScoutSource.h"
#include "ot/NodeFactory.h"
#include "ot/ThreadModule.h"

namespace ot {

// Polls an EndoScout tracker over TCP ("EndoScoutConfig": "host", "port") and
// publishes its pose from the "EndoScoutSource" node whose "number" is 1.
class EndoScoutModule : public ThreadModule, public NodeFactory {
public:
    EndoScoutModule() = default;
    ~EndoScoutModule() override = default;

    // Sets the address and connects (a failed connection is logged; the
    // device thread keeps trying once a second).
    void init(StringTable& attributes, ConfigNode* localTree) override;
    Node* buildNode(const std::string& name, StringTable& attributes) override;
    // Starts the device thread when initialised and at least one source exists.
    void start() override;
    // Stops the device thread; returns within about a second.
    void close() override;
    // Hands the newest pose of each changed source to its observers.
    void publishEvents() override;

    // Connects `stream` to `address` with a 1 s time-out: 0 when connected or
    // timed out, -1 on another failure (logged).
    int connect();

    const std::vector<EndoScoutSource*>& getSources() const { return sources; }

protected:
    void threadRun() override;

private:
    enum class Receive { Block, Silent, Partial, Closed, Failed, Stopped };

    bool reconnect();
    // Receives one block of `size` bytes within the receive time-out.
    Receive receiveBlock(char* block, size_t size);
    // A data block that does not start a record but holds the start of one
    // (the stream shifted by a lost tail) is completed from that start.
    Receive realign(char* block, size_t size);
    // Drops what arrives until the line has been quiet for 100 ms.
    void discardInput();
    // True when the stream has data (or an error) within the 1 s receive time-out.
    bool waitReadable();
    void storePose(const struct EndoScoutRecord& record);
    // A tracker that stops answering or is gone leaves its last pose behind:
    // it is published once more with confidence 0, so that no observer holds
    // it as current. The next record makes it sure again.
    void markPosesUnsure();

    std::atomic<int> stopRequested{0};
    ACE_INET_Addr address;
    ACE_SOCK_Stream stream;
    ACE_SOCK_Connector connector;
    std::vector<EndoScoutSource*> sources;
};

}  // namespace ot
