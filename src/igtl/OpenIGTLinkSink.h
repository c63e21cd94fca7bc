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
// an event with an "image" attribute as IMAGE placed by the event's pose (its
// position times `scale` is the image centre, its rotation's x axis runs along
// a row, y down the rows, z along the normal) with `spacing` (mm per pixel).
// With `lps` the poses are in LPS (the scanner's frame) and go to the wire in
// RAS, diag(-1, -1, 1) · pose; otherwise they go as they are.
// An image whose "poseValid" is 0 has no place: it is not sent, and the
// device's STATUS says "not visible" until a placed image comes again (the
// client keeps the last placed image rather than showing a new one at a
// wrong place).
// Runs on the main loop: it only hands items to the network thread, counts
// the event in `state` and hands it to `recorder` (which ignores it unless a
// recording runs).
class OpenIGTLinkSink : public Node {
public:
    OpenIGTLinkSink(IgtlServer& server, std::string name, double scale, const float spacing[3],
                    std::shared_ptr<IgtlSinkState> state, SessionRecorder& recorder,
                    bool lps = true);
    void onEventGenerated(Event& event, Node& generator) override;

    const std::string& deviceName() const { return name_; }

private:
    // Posts a STATUS when the visibility changes.
    void setVisible(bool visible, const IgtlItem& item);
    // The event's pose as it goes on the wire (RAS, mm).
    void wireMatrix(const Event& event, float matrix[4][4]) const;

    IgtlServer& server_;
    std::shared_ptr<IgtlSinkState> state_;
    SessionRecorder& recorder_;
    std::string name_;
    double scale_;
    float spacing_[3];
    bool lps_;
    bool visible_ = true;  // until an event says otherwise
};

}  // namespace ot
