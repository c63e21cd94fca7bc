/*
 * Splits a client's byte stream into messages by alternating between gathering a fixed-size header
 * and consuming the body size that header announces. feed copies bytes into headerBytes_ until a
 * header is whole, parses it into message_ and decides whether the body is kept, then appends or
 * skips body bytes. finishBody checks a kept body's CRC, strips a version 2 extended header and
 * metadata, and passes message_ to the callback. This state persists between calls, so a header or
 * body may arrive split over any number of reads.
 */
#include "IgtlReader.h"

#include <igtl_util.h>

#include <algorithm>
#include <cstring>

namespace ot {

namespace {

// A version 2 body: extended header (its own size u16, metadata header size
// u16, metadata size u32, message id u32), content, metadata header, metadata.
constexpr std::size_t kMinExtendedHeader = 12;

}  // namespace

IgtlReader::IgtlReader(std::set<std::string> keptTypes) : keptTypes_(std::move(keptTypes)) {}

std::string IgtlReader::feed(const unsigned char* data, std::size_t size,
                             const std::function<void(const Message&)>& onMessage) {
    // A header that failed to parse leaves the body length unknown, so no later byte can be placed
    // and the first reason is returned again on every call.
    if (!broken_.empty()) return broken_;
    while (size > 0) {
        if (!inBody_) {
            // Only the bytes still missing from the header are copied; the rest of this chunk goes
            // on to the body.
            const std::size_t n = std::min(size, IgtlHeader::kSize - headerHave_);
            std::memcpy(headerBytes_ + headerHave_, data, n);
            headerHave_ += n;
            data += n;
            size -= n;
            if (headerHave_ < IgtlHeader::kSize) break;
            headerHave_ = 0;
            message_ = Message();
            const std::string why = IgtlHeader::read(headerBytes_, message_.header);
            if (!why.empty()) {
                broken_ = why;
                return broken_;
            }
            inBody_ = true;
            bodyLeft_ = message_.header.bodySize;
            keepBody_ = keptTypes_.count(message_.header.type) > 0;
            // A name that is not printable ASCII skips the body whatever the type, so even a kept
            // request is discarded.
            if (!message_.header.asciiName) {
                keepBody_ = false;
                message_.problem = "device name is not printable ASCII";
            } else if (keepBody_ && bodyLeft_ > IgtlHeader::kMaxBodySize) {
                keepBody_ = false;
                message_.problem = "body of " + std::to_string(bodyLeft_) + " bytes (at most " +
                                   std::to_string(IgtlHeader::kMaxBodySize) + " accepted)";
            }
            // Reserved only after the size check, so an oversized announced body allocates
            // nothing.
            if (keepBody_) message_.content.reserve(static_cast<std::size_t>(bodyLeft_));
        }
        // With a body size of 0, n is 0 and the message completes right after its header.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bodyLeft_));
        if (keepBody_) message_.content.insert(message_.content.end(), data, data + n);
        data += n;
        size -= n;
        bodyLeft_ -= n;
        if (bodyLeft_ == 0) finishBody(onMessage);
    }
    return {};
}

void IgtlReader::finishBody(const std::function<void(const Message&)>& onMessage) {
    inBody_ = false;
    if (keepBody_ && message_.problem.empty()) {
        std::vector<unsigned char>& body = message_.content;
        // An empty body is given CRC 0 without calling crc64, so its header must also carry 0.
        const std::uint64_t crc =
            body.empty() ? 0 : crc64(body.data(), static_cast<igtl_uint64>(body.size()), 0);
        if (crc != message_.header.crc) {
            message_.problem = "CRC mismatch";
            body.clear();
        } else if (message_.header.version >= 2) {
            // Only version 2 defines the extended header; later versions are
            // assumed to keep it.
            if (body.size() < kMinExtendedHeader) {
                message_.problem = "version 2 body shorter than its extended header";
                body.clear();
            } else {
                const std::uint64_t extended = IgtlHeader::bigEndian(body.data(), 2);
                const std::uint64_t metaHeader = IgtlHeader::bigEndian(body.data() + 2, 2);
                const std::uint64_t meta = IgtlHeader::bigEndian(body.data() + 4, 4);
                // Example: extended 12, metadata header 2 and metadata 10 in a 50-byte body pass,
                // and the content kept is bytes 12 to 37.
                if (extended < kMinExtendedHeader || extended + metaHeader + meta > body.size()) {
                    message_.problem = "version 2 sizes exceed the body";
                    body.clear();
                } else {
                    // The tail goes first, while the offset is still measured from the start of
                    // the full body.
                    body.erase(
                        body.begin() + static_cast<std::ptrdiff_t>(body.size() - metaHeader - meta),
                        body.end());
                    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(extended));
                }
            }
        }
    }
    // Skipped messages reach the callback too, with their problem set, so the caller can report
    // them.
    onMessage(message_);
    message_ = Message();
}

}  // namespace ot
