// An event log line through the replay's record parser; a line it accepts is
// written back as EventLogSink writes events and must read back the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ReplayRecord.h"
#include "ot/Event.h"
#include "ot/EventLogSink.h"

namespace {

// The log writes a value that is not finite (a float overflowed by the text) as null.
bool same(float a, float b) { return std::isfinite(a) ? a == b : !std::isfinite(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    ot::ReplayRecord record;
    std::string error;
    if (!ot::parseReplayRecord(line, record, error)) {
        if (error.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    if (!std::isfinite(record.time)) std::abort();

    ot::Event event;
    event.setPosition({record.position[0], record.position[1], record.position[2]});
    event.setOrientation({record.orientation[0], record.orientation[1], record.orientation[2],
                          record.orientation[3]});
    event.getConfidence() = record.confidence;
    event.time() = record.time;
    for (const auto& a : record.attributes) {
        if (a.type == ot::ReplayRecord::Type::Int)
            event.setAttribute<int>(a.name, static_cast<int>(a.intValue));
        if (a.type == ot::ReplayRecord::Type::Text) event.setAttribute<std::string>(a.name, a.text);
    }
    ot::ReplayRecord again;
    if (!ot::parseReplayRecord(ot::EventLogSink::toJson(event, record.node), again, error))
        std::abort();
    if (again.node != record.node) std::abort();
    for (int i = 0; i < 3; ++i)
        if (!same(again.position[i], record.position[i])) std::abort();
    for (int i = 0; i < 4; ++i)
        if (!same(again.orientation[i], record.orientation[i])) std::abort();
    if (!same(again.confidence, record.confidence)) std::abort();
    return 0;
}
