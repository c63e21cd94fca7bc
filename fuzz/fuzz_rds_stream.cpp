// A raw data server byte stream through message reception, validation and line
// storage: the bytes go through one end of a socket pair and the real receiver
// reads the other, message by message, as the module's device thread does; each
// raw-ready message is validated, and its line and image-end flags drive an
// image assembler as in the module. The channel count (1 to 4) comes from the
// last input byte, so every stream is tried with several interleaves.
#include <ace/Log_Msg.h>
#include <ace/SOCK_Stream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <thread>
#include <vector>

#include "RDSImageAssembler.h"
#include "RDSProtocol.h"
#include "RDSReceiver.h"

namespace {

// Well below the smallest socket buffer of a Unix socket pair.
constexpr std::size_t kDirectBytes = 32 * 1024;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Discards what validatePacket reports.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL: a reader that has closed its end must not raise SIGPIPE.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader gave up (an oversized block): the rest is not read
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The image assembly of the module's device thread, and a model of what it
// must publish: every line keeps the last line stored into it, in any image.
class Images {
public:
    explicit Images(int channels)
        : assembler_(channels),
          modelReal_(assembler_.samples(), 0),
          modelImag_(assembler_.samples(), 0) {}

    // A new assembler (its blocks are not cleared, so that costs little) and
    // a model of all 0, so that each input runs alone.
    void reset() {
        assembler_ = ot::RDSImageAssembler(assembler_.channels());
        clear(modelReal_);
        clear(modelImag_);
        storedThisImage_.clear();
    }

    void line(const unsigned char* raw, std::size_t rawBytes) {
        const int channel = assembler_.channelIndex();
        const int line = assembler_.lineIndex();
        const bool stored = assembler_.storeLine(raw, rawBytes);
        check(stored == (line < kSize), "a line stored beyond the image, or one dropped inside it");
        const int next = channel + 1 == assembler_.channels() ? 0 : channel + 1;
        check(assembler_.channelIndex() == next, "channels not filled in turn");
        check(assembler_.lineIndex() == (next == 0 && line < kSize ? line + 1 : line),
              "line position out of step with the channels");
        if (!stored) return;
        const std::size_t slot = static_cast<std::size_t>(channel) * kSize + line;
        storedThisImage_.push_back(slot);
        const std::size_t at = slot * kSize;
        ot::decodeRDSLine(raw, rawBytes, &modelReal_[at], &modelImag_[at]);
        check(
            std::equal(&modelReal_[at], &modelReal_[at] + kSize, &assembler_.stagingReal()[at]) &&
                std::equal(&modelImag_[at], &modelImag_[at] + kSize, &assembler_.stagingImag()[at]),
            "line not stored in its slot");
    }

    void imageEnd() {
        const int channel = assembler_.channelIndex();
        const ot::RDSImageAssembler::Block block = assembler_.completeImage();
        check(assembler_.samples() == modelReal_.size(), "buffers changed size");
        const int16_t* publishedReal = block.get();
        const int16_t* publishedImag = block.get() + modelReal_.size();
        // Lines of this image in full; of the others, which must keep their
        // values, the first and last sample (a whole compare per image end would
        // make image-end floods dominate the run time).
        for (std::size_t slot : storedThisImage_) {
            const std::size_t at = slot * kSize;
            check(std::equal(&modelReal_[at], &modelReal_[at] + kSize, &publishedReal[at]) &&
                      std::equal(&modelImag_[at], &modelImag_[at] + kSize, &publishedImag[at]),
                  "published line differs from the line stored");
        }
        storedThisImage_.clear();
        for (std::size_t at = 0; at < modelReal_.size(); at += kSize)
            for (std::size_t s : {std::size_t{0}, std::size_t{kSize - 1}})
                check(publishedReal[at + s] == modelReal_[at + s] &&
                          publishedImag[at + s] == modelImag_[at + s],
                      "a line the image did not deliver lost its earlier value");
        check(assembler_.lineIndex() == 0 && assembler_.channelIndex() == channel,
              "an image end must restart the line, not the channel");
    }

private:
    static constexpr int kSize = ot::RDSImageAssembler::kSize;
    static void clear(std::vector<int16_t>& v) {
        std::memset(v.data(), 0, v.size() * sizeof(v[0]));
    }
    ot::RDSImageAssembler assembler_;
    std::vector<int16_t> modelReal_, modelImag_;
    std::vector<std::size_t> storedThisImage_;
};

void processMessage(ot::RDSMessage& message, Images& images, std::ostream& log) {
    if (message.header.type != ot::RDS_MSG_RAW_READY) {
        check(message.size == 0, "a block kept for a message without one");
        return;
    }
    const ot::RDSRawReadyPacket& packet = message.packet;
    check(message.size == static_cast<std::size_t>(packet.rawSize) + packet.msgSize,
          "block size differs from the packet's sizes");
    check(message.size == 0 || message.data != nullptr, "a block without its bytes");
    const std::vector<unsigned char> received(message.data, message.data + message.size);
    if (ot::validatePacket(&packet, message.data, message.size, log) == 0) {
        check(ot::rdsWordSum(received.data(), packet.rawSize / 4) == packet.rawChecksum,
              "raw checksum mismatch accepted");
        for (std::size_t i = 0; i + 2 <= packet.rawSize; i += 2) {
            std::uint16_t host;
            std::memcpy(&host, message.data + i, 2);
            check(host == ((received[i] << 8) | received[i + 1]), "raw part not in host order");
        }
    } else {
        check(std::equal(received.begin(), received.end(), message.data),
              "a block that failed validation was changed");
    }
    if (packet.flags & ot::RDS_DATA_LINE) images.line(message.data, packet.rawSize);
    if (packet.flags & ot::RDS_DATA_IMAGE_END) images.imageEnd();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The receiver logs every cut-off stream; thousands a second are of no use.
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair failed");
    // A short stream fits in the socket buffer at once; a longer one needs a
    // writer thread that feeds it while the receiver reads.
    auto feed = [&] {
        writeAll(fds[1], data, size);
        ::shutdown(fds[1], SHUT_WR);
    };
    std::thread writer;
    if (size <= kDirectBytes)
        feed();
    else
        writer = std::thread(feed);

    // One receiver for all inputs, each input a new connection, as the module
    // keeps its receiver across reconnections. The writer never stalls, so the
    // inactivity limit is only reached by a receiver that hangs.
    static ACE_SOCK_Stream stream;
    static std::atomic<int> stop{0};
    static ot::RDSReceiver receiver(stream, &stop, ACE_Time_Value(30));
    static ot::RDSMessage message;
    stream.set_handle(fds[0]);
    receiver.reset();
    const unsigned long long receivedBefore = receiver.bytesReceived();
    static Images kept[] = {Images(1), Images(2), Images(3), Images(4)};
    Images& images = kept[size > 0 ? data[size - 1] % 4 : 0];
    images.reset();
    NullBuffer nothing;
    std::ostream log(&nothing);
    std::size_t framed = 0;
    ot::RDSReceiveStatus status;
    while ((status = receiver.receiveMessage(message)) == ot::RDSReceiveStatus::Message) {
        framed += ot::kRDSHeaderBytes;
        if (message.header.type == ot::RDS_MSG_RAW_READY)
            framed += ot::kRDSPacketBytes + message.size;
        processMessage(message, images, log);
    }
    check(status == ot::RDSReceiveStatus::Closed, "stream end not reported as a closed connection");
    // Closed at a message boundary: every byte was received and framed into messages.
    if (receiver.failure() == "raw data server closed the connection")
        check(framed == size && receiver.bytesReceived() - receivedBefore == size,
              "bytes lost or framed twice");
    else
        check(framed < size, "a cut-off stream framed completely");

    stream.close();  // closes fds[0]; a writer still blocked sees EPIPE
    if (writer.joinable()) writer.join();
    ::close(fds[1]);
    return 0;
}
