#pragma once

#include <igtlMessageBase.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IgtlItem.h"

namespace ot {

// One packed message, shared read-only by every client that sends it.
struct IgtlPacked {
    std::string type;
    std::string name;
    // An answer to one client's request: it never replaces, and is never
    // replaced by, a streamed message of the same type and name.
    bool reply = false;
    igtl::MessageBase::Pointer message;  // owns the bytes

    const unsigned char* bytes() const {
        return static_cast<const unsigned char*>(message->GetPackPointer());
    }
    std::size_t size() const { return static_cast<std::size_t>(message->GetPackSize()); }
};

using IgtlPackedPtr = std::shared_ptr<const IgtlPacked>;

// Packing with the OpenIGTLink library; plain functions, no I/O.
namespace IgtlMessages {

// The message for a sink's item: TRANSFORM, STATUS or IMAGE. An IMAGE is
// placed by the item's matrix: its columns are the unit directions of the
// image's columns (i), rows (j) and normal (k), its translation the image
// centre; `spacing` scales them. An image that is not complete 16-bit data
// gives nullptr and the reason in `why`.
IgtlPackedPtr pack(const IgtlItem& item, std::string& why);

// STATUS with `code` (igtl::StatusMessage codes) and a short text.
IgtlPackedPtr status(const std::string& name, int code, const std::string& text, double timeMs,
                     bool reply);

// RTS_TDATA, the answer to STT_TDATA: success (0) or error (1).
IgtlPackedPtr trackingDataReply(const std::string& name, bool success, double timeMs);

// TDATA with one 6D element per pose (element name = device name).
struct NamedPose {
    float matrix[4][4];
    double timeMs;
};
IgtlPackedPtr trackingData(const std::string& name, const std::map<std::string, NamedPose>& poses);

// The matrix of a TRANSFORM's content (12 big-endian floats: the rotation's
// columns, then the translation), row-major with the last row 0 0 0 1. False
// with the reason in `why` when the content is not 48 bytes or a number is
// not finite.
bool transformFromContent(const std::vector<unsigned char>& content, float matrix[4][4],
                          std::string& why);

// Seconds and nanoseconds of an event time in milliseconds since the epoch.
void splitTime(double timeMs, unsigned int& seconds, unsigned int& nanoseconds);

}  // namespace IgtlMessages

}  // namespace ot
