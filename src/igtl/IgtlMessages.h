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
    igtl::MessageBase::Pointer message;  // owns the bytes, or null when `raw` does
    std::vector<unsigned char> raw;      // bytes packed without the library (version 2)

    const unsigned char* bytes() const {
        return message ? static_cast<const unsigned char*>(message->GetPackPointer()) : raw.data();
    }
    std::size_t size() const {
        return message ? static_cast<std::size_t>(message->GetPackSize()) : raw.size();
    }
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

// IMGMETA listing images: per element its device name, size (i, j, k),
// scalar type (igtl::ImageMessage codes) and time.
struct ImageMeta {
    std::string name;
    unsigned short size[3];
    int scalarType;
    double timeMs;
};
IgtlPackedPtr imageMeta(const std::string& name, const std::vector<ImageMeta>& images,
                        double timeMs);

// STRING with `text` (US-ASCII), as a reply.
IgtlPackedPtr string(const std::string& name, const std::string& text, double timeMs);

// Bytes packed elsewhere (a version 2 message), as a reply.
IgtlPackedPtr raw(const std::string& type, const std::string& name,
                  std::vector<unsigned char> bytes);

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
