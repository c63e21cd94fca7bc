#pragma once

#include <string>
#include <vector>

namespace ot {

// One event as an EventLogSink wrote it: a JSON object on one line.
struct ReplayRecord {
    enum class Type { Int, Float, Double, Text };
    struct Attribute {
        std::string name;
        Type type = Type::Int;
        long long intValue = 0;  // Int
        double number = 0;       // Float, Double
        std::string text;        // Text
    };

    std::string node;
    double time = 0;  // milliseconds since the epoch
    float position[3] = {0, 0, 0};
    float orientation[4] = {0, 0, 0, 1};  // x, y, z, w
    float confidence = 1;
    // Attributes that can be replayed, in the order of the line, each name once
    // (the last value of a name given twice); objects (images and other types
    // the log shows only by their sizes) are left out.
    std::vector<Attribute> attributes;
};

// Reads one log line into `record`. "node" (text), "time" (number),
// "position" (3 numbers), "orientation" (4) and "confidence" are required,
// "attributes" is optional; null stands for a number that was not finite.
// Attribute types follow the text: an integer literal is Int, a number with a
// fraction or exponent is Float when it has at most nine significant digits
// (the log writes floats so) and Double otherwise. Returns false with the
// reason in `error` when the line is no such record.
bool parseReplayRecord(const std::string& line, ReplayRecord& record, std::string& error);

}  // namespace ot
