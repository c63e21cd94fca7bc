#pragma once

#include <memory>
#include <string>

#include "IgtlServer.h"
#include "IgtlSinkState.h"
#include "ot/Node.h"
#include "ot/SessionRecorder.h"

namespace ot {

// Streams the events it receives to the OpenIGTLink clients under one device
// name: a pose with confidence above 0 as TRANSFORM (position times `scale`,
// in mm), a change of visibility (confidence 0 or back above it) as STATUS,
// an event with an "image" attribute as IMAGE with `spacing` (mm per pixel).
// Runs on the main loop: it only hands items to the network thread, counts
// the event in `state` and hands it to `recorder` (which ignores it unless a
// recording runs).
class OpenIGTLinkSink : public Node {
public:
    OpenIGTLinkSink(IgtlServer& server, std::string name, double scale, const float spacing[3],
                    std::shared_ptr<IgtlSinkState> state, SessionRecorder& recorder);
    void onEventGenerated(Event& event, Node& generator) override;

    const std::string& deviceName() const { return name_; }

private:
    IgtlServer& server_;
    std::shared_ptr<IgtlSinkState> state_;
    SessionRecorder& recorder_;
    std::string name_;
    double scale_;
    float spacing_[3];
    bool visible_ = true;  // until an event says otherwise
};

}  // namespace ot
