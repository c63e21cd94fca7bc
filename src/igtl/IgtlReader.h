#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "IgtlHeader.h"

namespace ot {

// Splits the byte stream a client sends into messages. Bodies are skipped by
// the size in their header, whatever the header version and size (read and
// discarded piece by piece); only the bodies of the types named at
// construction are kept (they are small requests), up to
// IgtlHeader::kMaxBodySize. A message whose device name is not printable
// ASCII is skipped whole.
class IgtlReader {
public:
    struct Message {
        IgtlHeader header;
        // For a kept type: the message content, i.e. the body without the
        // extended header and metadata of a version 2 message. Empty otherwise.
        std::vector<unsigned char> content;
        // Why the message is unusable and was skipped: a device name that is
        // not printable ASCII, or for a kept type a body over kMaxBodySize, a
        // CRC mismatch, a version 2 body whose sizes do not add up. Empty when
        // it is sound.
        std::string problem;
    };

    explicit IgtlReader(std::set<std::string> keptTypes);

    // Reads the next received bytes, calling `onMessage` for every message
    // completed by them. Returns an empty text, or why the stream cannot be
    // OpenIGTLink (a header that cannot be valid); the reader then stays broken.
    std::string feed(const unsigned char* data, std::size_t size,
                     const std::function<void(const Message&)>& onMessage);

    // Bytes of the current message's body still to come (0 between messages).
    std::uint64_t bodyLeft() const { return inBody_ ? bodyLeft_ : 0; }

private:
    void finishBody(const std::function<void(const Message&)>& onMessage);

    std::set<std::string> keptTypes_;
    unsigned char headerBytes_[IgtlHeader::kSize];
    std::size_t headerHave_ = 0;
    bool inBody_ = false;
    std::uint64_t bodyLeft_ = 0;
    bool keepBody_ = false;
    Message message_;
    std::string broken_;
};

}  // namespace ot
