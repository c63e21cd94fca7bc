#pragma once

#include <string>

#include "Image.h"

namespace ot {

// One message a sink hands to the network thread, not yet packed: packing
// (the image copy and the CRC) happens there, off the main loop.
struct IgtlItem {
    enum class Kind { Transform, Status, Image };

    Kind kind = Kind::Transform;
    std::string name;   // device name, 1 to 20 printable characters
    double timeMs = 0;  // the event's time, milliseconds since the epoch
    // Transform: rotation and translation (mm), row-major, last row 0 0 0 1, in
    // RAS as it goes on the wire. Image: the same for the image's axes (i along
    // a row, j down the rows, k the normal) and its centre.
    float matrix[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    bool visible = true;           // Status: the tool is visible (OK) or not (not present)
    Image image;                   // Image: 16-bit samples, sharing the event's buffer
    float spacing[3] = {1, 1, 1};  // Image: mm per pixel
};

}  // namespace ot
