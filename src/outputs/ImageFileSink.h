#pragma once

#include <string>

#include "ot/Node.h"

namespace ot {

// Writes the "image" of every event it receives as a 16-bit greyscale PNG
// <directory>/<prefix>-<NNNNNN>.png, numbered from 000001; a pixel is its
// sample, negative samples written as 0. Each file appears complete at once
// (written under a temporary name, then renamed), so a viewer watching the
// directory never opens half a file. Events without an "image" attribute are
// ignored; images that cannot be written are logged and skipped.
class ImageFileSink : public Node {
public:
    // Creates `directory` and its parents when absent; throws
    // std::runtime_error naming the directory and the reason when it cannot.
    ImageFileSink(std::string directory, std::string prefix);

    void onEventGenerated(Event& event, Node& generator) override;

    // The file that image number `number` (from 1) goes to.
    std::string fileName(int number) const;
    // Files written so far.
    int written() const { return written_; }

private:
    std::string directory_;
    std::string prefix_;
    int written_ = 0;
};

}  // namespace ot
