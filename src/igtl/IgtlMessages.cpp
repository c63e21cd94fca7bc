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

IgtlPackedPtr finish(igtl::MessageBase::Pointer message, const std::string& name, bool reply) {
    message->Pack();
    auto packed = std::make_shared<IgtlPacked>();
    packed->type = message->GetDeviceType();
    packed->name = name;
    packed->reply = reply;
    packed->message = message;
    return packed;
}

bool hostIsLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

void splitTime(double timeMs, unsigned int& seconds, unsigned int& nanoseconds) {
    if (!(timeMs > 0)) {
        seconds = nanoseconds = 0;
        return;
    }
    const double s = std::floor(timeMs / 1000.0);
    seconds = s >= 4294967295.0 ? 4294967295u : static_cast<unsigned int>(s);
    const double ns = std::round((timeMs - s * 1000.0) * 1e6);
    nanoseconds = static_cast<unsigned int>(std::clamp(ns, 0.0, 999999999.0));
}

void poseMatrix(const float position[3], const float orientation[4], double scale,
                float matrix[4][4]) {
    double x = orientation[0], y = orientation[1], z = orientation[2], w = orientation[3];
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    if (norm > 0 && std::isfinite(norm)) {
        x /= norm, y /= norm, z /= norm, w /= norm;
    } else {
        x = y = z = 0, w = 1;
    }
    const double r[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
        {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
        {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)},
    };
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) matrix[i][j] = static_cast<float>(r[i][j]);
        matrix[i][3] = static_cast<float>(position[i] * scale);
        matrix[3][i] = 0;
    }
    matrix[3][3] = 1;
}

IgtlPackedPtr pack(const IgtlItem& item, std::string& why) {
    switch (item.kind) {
        case IgtlItem::Kind::Transform: {
            igtl::TransformMessage::Pointer m = igtl::TransformMessage::New();
            m->SetDeviceName(item.name.c_str());
            igtl::Matrix4x4 matrix;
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
            m->SetEndian(igtl::ImageMessage::ENDIAN_LITTLE);
            igtl::Matrix4x4 matrix;
            igtl::IdentityMatrix(matrix);  // the translation is the image centre: the origin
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
    why = "unknown item";
    return nullptr;
}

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
