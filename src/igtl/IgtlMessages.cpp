/*
 * Builds OpenIGTLink messages with the OpenIGTLink library. Each builder fills a library message
 * and stamps it with a time split by splitTime. finish then packs it and wraps it, with its type,
 * device name and reply flag, in an IgtlPacked for a client's send queue. raw wraps bytes that are
 * already packed, without the library. transformFromContent goes the other way, turning a received
 * TRANSFORM body into a 4 by 4 matrix.
 */
#include "IgtlMessages.h"

#include <igtlImageMessage.h>
#include <igtlImageMetaMessage.h>
#include <igtlStatusMessage.h>
#include <igtlStringMessage.h>
#include <igtlTimeStamp.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ot {
namespace IgtlMessages {

namespace {

void stamp(igtl::MessageBase& message, double timeMs) {
    unsigned int seconds, nanoseconds;
    splitTime(timeMs, seconds, nanoseconds);
    igtl::TimeStamp::Pointer ts = igtl::TimeStamp::New();
    ts->SetTime(seconds, nanoseconds);
    message.SetTimeStamp(ts);
}

// Pack serialises the header and body; the IgtlPacked keeps the library message alive. Its type
// comes from the library, such as "TRANSFORM", which IgtlClient::queue matches to pick a slot.
IgtlPackedPtr finish(igtl::MessageBase::Pointer message, const std::string& name, bool reply) {
    message->Pack();
    auto packed = std::make_shared<IgtlPacked>();
    packed->type = message->GetDeviceType();
    packed->name = name;
    packed->reply = reply;
    packed->message = message;
    return packed;
}

// A 1 stored in two bytes has 1 in its first byte only on a little-endian host.
bool hostIsLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

void splitTime(double timeMs, unsigned int& seconds, unsigned int& nanoseconds) {
    // Written as !(timeMs > 0) so that NaN, zero and negative times all give 0 s 0 ns.
    if (!(timeMs > 0)) {
        seconds = nanoseconds = 0;
        return;
    }
    // 1500.25 ms gives 1 s and round(500.25 * 1e6) = 500250000 ns. Seconds saturate at 4294967295,
    // and the clamp catches rounding up to a full second, as 999.9999999 ms would.
    const double s = std::floor(timeMs / 1000.0);
    seconds = s >= 4294967295.0 ? 4294967295u : static_cast<unsigned int>(s);
    const double ns = std::round((timeMs - s * 1000.0) * 1e6);
    nanoseconds = static_cast<unsigned int>(std::clamp(ns, 0.0, 999999999.0));
}

IgtlPackedPtr pack(const IgtlItem& item, std::string& why) {
    switch (item.kind) {
        case IgtlItem::Kind::Transform: {
            igtl::TransformMessage::Pointer m = igtl::TransformMessage::New();
            m->SetDeviceName(item.name.c_str());
            igtl::Matrix4x4 matrix;
            // Both matrices are float[4][4] in row-major order, so a plain byte copy keeps each
            // element in place.
            std::memcpy(matrix, item.matrix, sizeof matrix);
            m->SetMatrix(matrix);
            stamp(*m, item.timeMs);
            return finish(igtl::MessageBase::Pointer(m.GetPointer()), item.name, false);
        }
        case IgtlItem::Kind::Status:
            return status(item.name,
                          item.visible ? igtl::StatusMessage::STATUS_OK
                                       : igtl::StatusMessage::STATUS_NOT_PRESENT,
                          item.visible ? "visible" : "not visible", item.timeMs, false);
        case IgtlItem::Kind::Image: {
            const Image& image = item.image;
            // Refused items set `why` and return null, so no message is queued for them.
            if (image.bytesPerSample != 2 || !image.hasCompleteData()) {
                why = "image of " + std::to_string(image.xsize) + " x " +
                      std::to_string(image.ysize) + " samples of " +
                      std::to_string(image.bytesPerSample) + " bytes" +
                      (image.hasCompleteData() ? "" : " without all its data") +
                      "; only complete 16-bit images are sent";
                return nullptr;
            }
            igtl::ImageMessage::Pointer m = igtl::ImageMessage::New();
            m->SetDeviceName(item.name.c_str());
            // i runs along a row (ysize samples), j over the rows.
            m->SetDimensions(image.ysize, image.xsize, 1);
            float spacing[3] = {item.spacing[0], item.spacing[1], item.spacing[2]};
            m->SetSpacing(spacing);
            m->SetScalarType(igtl::ImageMessage::TYPE_INT16);
            // The scalars are declared little-endian, so on a big-endian host each sample's two
            // bytes are swapped while copying.
            m->SetEndian(igtl::ImageMessage::ENDIAN_LITTLE);
            igtl::Matrix4x4 matrix;
            std::memcpy(matrix, item.matrix, sizeof matrix);
            m->SetMatrix(matrix);
            m->AllocateScalars();
            auto* out = static_cast<unsigned char*>(m->GetScalarPointer());
            const std::size_t bytes = static_cast<std::size_t>(image.byteCount());
            if (hostIsLittleEndian()) {
                std::memcpy(out, image.data(), bytes);
            } else {
                for (std::size_t i = 0; i + 1 < bytes; i += 2) {
                    out[i] = image.data()[i + 1];
                    out[i + 1] = image.data()[i];
                }
            }
            stamp(*m, item.timeMs);
            return finish(igtl::MessageBase::Pointer(m.GetPointer()), item.name, false);
        }
    }
    // Reached only with a kind outside the enum.
    why = "unknown item";
    return nullptr;
}

bool transformFromContent(const std::vector<unsigned char>& content, float matrix[4][4],
                          std::string& why) {
    if (content.size() != 48) {
        why = "TRANSFORM content of " + std::to_string(content.size()) + " bytes, not 48";
        return false;
    }
    float values[12];
    // Twelve big-endian floats, column after column: three rotation columns, then the translation.
    // A NaN or infinity anywhere rejects the whole message.
    for (int n = 0; n < 12; ++n) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b)
            bits = (bits << 8) | content[static_cast<std::size_t>(4 * n + b)];
        std::memcpy(&values[n], &bits, 4);
        if (!std::isfinite(values[n])) {
            why = "TRANSFORM number " + std::to_string(n + 1) + " is not finite";
            return false;
        }
    }
    for (int c = 0; c < 4; ++c) {
        // values[9] to values[11] land in matrix[0..2][3], the translation; the last row is always
        // set to 0 0 0 1.
        for (int r = 0; r < 3; ++r) matrix[r][c] = values[3 * c + r];
        matrix[3][c] = c == 3 ? 1.0f : 0.0f;
    }
    return true;
}

// Subcode 0 and an empty error name. The caller says whether it is a reply, which decides its
// queue slot.
IgtlPackedPtr status(const std::string& name, int code, const std::string& text, double timeMs,
                     bool reply) {
    igtl::StatusMessage::Pointer m = igtl::StatusMessage::New();
    m->SetDeviceName(name.c_str());
    m->SetCode(code);
    m->SetSubCode(0);
    m->SetErrorName("");
    m->SetStatusString(text.c_str());
    stamp(*m, timeMs);
    return finish(igtl::MessageBase::Pointer(m.GetPointer()), name, reply);
}

// Answers a start or stop request for tracking data, so it is always a reply.
IgtlPackedPtr trackingDataReply(const std::string& name, bool success, double timeMs) {
    igtl::RTSTrackingDataMessage::Pointer m = igtl::RTSTrackingDataMessage::New();
    m->SetDeviceName(name.c_str());
    m->SetStatus(success ? igtl::RTSTrackingDataMessage::STATUS_SUCCESS
                         : igtl::RTSTrackingDataMessage::STATUS_ERROR);
    stamp(*m, timeMs);
    return finish(igtl::MessageBase::Pointer(m.GetPointer()), name, true);
}

IgtlPackedPtr trackingData(const std::string& name, const std::map<std::string, NamedPose>& poses) {
    igtl::TrackingDataMessage::Pointer m = igtl::TrackingDataMessage::New();
    m->SetDeviceName(name.c_str());
    double newest = 0;
    // One 6D element per pose, in the map's name order. The message carries the newest pose's
    // time, or 0 when the map is empty.
    for (const auto& [device, pose] : poses) {
        igtl::TrackingDataElement::Pointer e = igtl::TrackingDataElement::New();
        e->SetName(device.c_str());
        e->SetType(igtl::TrackingDataElement::TYPE_6D);
        igtl::Matrix4x4 matrix;
        std::memcpy(matrix, pose.matrix, sizeof matrix);
        e->SetMatrix(matrix);
        m->AddTrackingDataElement(e);
        newest = std::max(newest, pose.timeMs);
    }
    stamp(*m, newest);
    return finish(igtl::MessageBase::Pointer(m.GetPointer()), name, false);
}

IgtlPackedPtr imageMeta(const std::string& name, const std::vector<ImageMeta>& images,
                        double timeMs) {
    // Each element uses the image name as both name and device name, with modality MR and empty
    // patient fields.
    igtl::ImageMetaMessage::Pointer m = igtl::ImageMetaMessage::New();
    m->SetDeviceName(name.c_str());
    for (const ImageMeta& image : images) {
        igtl::ImageMetaElement::Pointer e = igtl::ImageMetaElement::New();
        e->SetName(image.name.c_str());
        e->SetDeviceName(image.name.c_str());
        e->SetModality("MR");
        e->SetPatientName("");
        e->SetPatientID("");
        igtl::TimeStamp::Pointer ts = igtl::TimeStamp::New();
        unsigned int seconds, nanoseconds;
        splitTime(image.timeMs, seconds, nanoseconds);
        ts->SetTime(seconds, nanoseconds);
        e->SetTimeStamp(ts);
        e->SetSize(image.size[0], image.size[1], image.size[2]);
        e->SetScalarType(static_cast<igtlUint8>(image.scalarType));
        m->AddImageMetaElement(e);
    }
    stamp(*m, timeMs);
    return finish(igtl::MessageBase::Pointer(m.GetPointer()), name, true);
}

IgtlPackedPtr string(const std::string& name, const std::string& text, double timeMs) {
    igtl::StringMessage::Pointer m = igtl::StringMessage::New();
    m->SetDeviceName(name.c_str());
    m->SetEncoding(3);  // US-ASCII
    m->SetString(text.c_str());
    stamp(*m, timeMs);
    return finish(igtl::MessageBase::Pointer(m.GetPointer()), name, true);
}

// Packed bytes go in unchanged and Pack is never called. The message is marked as a reply, and its
// type and name serve only to choose the queue slot.
IgtlPackedPtr raw(const std::string& type, const std::string& name,
                  std::vector<unsigned char> bytes) {
    auto packed = std::make_shared<IgtlPacked>();
    packed->type = type;
    packed->name = name;
    packed->reply = true;
    packed->raw = std::move(bytes);
    return packed;
}

}  // namespace IgtlMessages
}  // namespace ot
