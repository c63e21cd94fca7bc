#pragma once

#include <newmat/newmat.h>

#include <map>
#include <string>
#include <vector>

#include "ot/Node.h"

namespace ot {

// Reconstructs magnitude images from the raw k-space data of an MR scanner.
// Observes an RDS source: one event per receiver channel, each with "channel",
// "xsize", "ysize" and the 16-bit "real_data" and "imag_data" images. The event
// of the last channel completes an image: every channel is transformed (FFT2),
// the magnitudes divided by 8 are summed over the channels (saturating at
// 32767), the two halves of every row change places, and a new event with the
// 256 x 256 16-bit "image", the input's pose and the current time goes to the
// observers.
//
// Events that cannot be used (sizes other than 256 x 256, a channel outside
// 0 .. channels-1, raw images with too few samples) are refused with one log
// line and leave every matrix as it was; so is a reconstruction while some
// channel has never had an event. A missing "real_data" or "imag_data" throws
// std::invalid_argument, as the framework does for absent attributes.
class RDSRecon : public Node {
public:
    static constexpr int kSize = 256;  // lines per image and samples per line

    // `lineorder` "out_in": acquired lines come alternately from the two edges
    // of k-space toward its centre (line 0 to row 0, line 1 to row 255, line 2
    // to row 1, ...). Any other order is not known and leaves the raw data unused.
    RDSRecon(int channels, std::string lineorder);

    int isEventSource() override { return 1; }
    void onEventGenerated(Event& event, Node& generator) override;

    int channels() const { return channels_; }
    const std::string& lineorder() const { return lineorder_; }
    // The matrices of `channel` (rows: lines, columns: samples); after a
    // reconstruction they hold the channel's transform. Throws std::out_of_range
    // for a channel the node does not have.
    const NEWMAT::Matrix& realMatrix(int channel) const { return realMatrices_.at(channel); }
    const NEWMAT::Matrix& imagMatrix(int channel) const { return imagMatrices_.at(channel); }

private:
    void reconstruct(const Event& completing);

    const int channels_;
    const std::string lineorder_;
    std::map<int, NEWMAT::Matrix> realMatrices_;
    std::map<int, NEWMAT::Matrix> imagMatrices_;
    std::vector<bool> received_;  // channel has had an event since the node was built
};

}  // namespace ot
