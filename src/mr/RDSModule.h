#pragma once

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "RDSImageAssembler.h"
#include "RDSRecorder.h"
#include "RDSSink.h"
#include "RDSSource.h"
#include "ot/NodeFactory.h"
#include "ot/ThreadModule.h"

namespace ot {

struct RDSMessage;

// Client of an MR scanner's raw data server ("RDSConfig": "host", "port",
// "channels", "validate"). The device thread assembles line packets into one
// 256 x 256 complex int16 image per receiver channel; at each image end every
// "RDSSource" publishes one event per channel with "real_data" and "imag_data"
// images, "channel", "xsize" and "ysize". The images share the block the
// device thread handed over at the image end (no copy); it is never written
// again. With an "RDSSink" observing a tracker node, each image carries the
// pose of the first valid tracker event after the image end before it, and a
// float "poseValid": 1, or 0 with the default pose when no valid event came
// while the image was acquired.
class RDSModule : public ThreadModule, public NodeFactory {
public:
    static constexpr int kSize = 256;          // lines per image, samples per line
    static constexpr int kMaxChannels = 1024;  // 512 MiB of line buffers at most

    RDSModule() = default;
    ~RDSModule() override;

    // Reads the attributes, connects and sends the start command. A "channels"
    // value outside 1..kMaxChannels is refused: logged, and the module stays
    // uninitialised.
    void init(StringTable& attributes, ConfigNode* localTree) override;
    Node* buildNode(const std::string& name, StringTable& attributes) override;
    // Starts the device thread when initialised and at least one source exists.
    void start() override;
    // Requests the stop and joins the device thread (within ~0.1 s).
    void close() override;
    void publishEvents() override;

    // Connects with a 1 s time-out and sends the start command: 0 when
    // connected and sent, -1 when not (logged; the device thread tries again).
    int connect();

    // Takes the pose of `event` for the image being acquired when its
    // confidence is above 0 and no pose was taken since the last image end
    // (main-loop thread, from the RDSSink nodes).
    void storeReference(const Event& event);

    int getChannels() const { return channels; }
    bool getValidate() const { return validate; }
    const ACE_INET_Addr& getAddress() const { return address; }
    const std::vector<RDSSource*>& getSources() const { return sources; }
    // Counters of the device thread, for monitoring and tests.
    long long imagesReceived() const { return imagesReceived_.load(); }
    long long linesStored() const { return linesStored_.load(); }
    long long linesDropped() const { return linesDropped_.load(); }
    long long connections() const { return connections_.load(); }
    unsigned long long bytesReceived() const { return bytesReceived_.load(); }

protected:
    void threadRun() override;

private:
    void process(RDSMessage& message, RDSImageAssembler& assembler);
    bool waitBeforeReconnect();

    std::atomic<int> stopRequested{0};
    ACE_INET_Addr address;
    ACE_SOCK_Stream stream;
    ACE_SOCK_Connector connector;
    std::vector<RDSSource*> sources;
    std::vector<RDSSink*> sinks;
    RDSImageAssembler::Block published;  // the newest complete image, or none
    int channels = 1;
    bool validate = true;
    bool referenceLatched = false;
    Event referenceEvent;
    // Steady-clock ms when referenceEvent was latched: a latched pose older
    // than a second (the scanner paused between series) gives way to the next.
    double referenceLatchedMs = 0;
    // The reference of the newest complete image, taken at its end.
    Event publishedReference;
    bool publishedReferenceValid = false;
    std::unique_ptr<RDSRecorder> recorder;  // "record": what the server sends, kept in a file

    std::atomic<long long> imagesReceived_{0};
    std::atomic<long long> linesStored_{0};
    std::atomic<long long> linesDropped_{0};
    std::atomic<long long> connections_{0};
    std::atomic<unsigned long long> bytesReceived_{0};
};

}  // namespace ot
