/*
 * Receives raw data server messages from a connected stream through one 256 KiB buffer, and sends
 * the start command. receiveMessage reads a header and, for a raw-ready message, the 44-byte
 * packet and its data block. Each read goes through readExact, which copies out of the buffer and
 * calls fill whenever the buffer runs dry. fill polls the socket without blocking and waits in 0.1
 * s slices, testing the stop flag, until bytes arrive, the stream ends or the inactivity limit
 * passes.
 */
#include "RDSReceiver.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_socket.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "RDSRecorder.h"

namespace ot {

namespace {

const ACE_Time_Value kSendTimeout(1);
// Waits are cut into slices this long so that a stop request is seen promptly.
const ACE_Time_Value kSlice(0, 100000);
constexpr std::size_t kBufferBytes = 256 * 1024;

std::string errorText(const char* what, int error) {
    return std::string("ot:Error ") + std::to_string(error) + " receiving " + what +
           " data from the raw data server: " + std::strerror(error);
}

}  // namespace

// A full send returns 0. A short send with errno ETIME, or with errno still 0, counts as a
// time-out and returns 1.
int sendStartCommand(ACE_SOCK_Stream& stream) {
    const auto command = rdsStartCommand();
    size_t sent = 0;
    errno = 0;
    // MSG_NOSIGNAL: a server that has gone away must give an error, not SIGPIPE.
    if (stream.send_n(command.data(), command.size(), MSG_NOSIGNAL, &kSendTimeout, &sent) ==
        static_cast<ssize_t>(command.size()))
        return 0;
    const int error = errno;
    if (error == ETIME || error == 0) return 1;
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Error %d sending data!\n"), error));
    return -1;
}

RDSReceiver::RDSReceiver(ACE_SOCK_Stream& stream, const std::atomic<int>* stop,
                         ACE_Time_Value inactivity)
    : stream_(stream), stop_(stop), inactivity_(inactivity), buffer_(kBufferBytes) {}

RDSReceiver::Read RDSReceiver::fill(int& error) {
    // An empty buffer restarts at 0 for free. Unread bytes are only moved to the front when
    // nothing fits after them, so a partly read message keeps its bytes.
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // The limit is set afresh on every call, so the inactivity time applies to each refill, not to
    // a whole message.
    const auto limit =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(inactivity_.usec() + inactivity_.sec() * 1000000LL);
    for (;;) {
        if (stop_ && stop_->load()) return Read::Stopped;
        // The non-blocking recv takes whatever is ready. An empty socket falls through to the
        // slice wait below, so the stop flag and the deadline are checked at least every 0.1 s.
        ssize_t n =
            ACE_OS::recv(stream_.get_handle(), reinterpret_cast<char*>(buffer_.data() + end_),
                         buffer_.size() - end_, MSG_DONTWAIT);
        if (n > 0) {
            if (recorder_) recorder_->received(buffer_.data() + end_, static_cast<std::size_t>(n));
            end_ += static_cast<std::size_t>(n);
            bytesReceived_ += static_cast<unsigned long long>(n);
            return Read::Done;
        }
        // A reset is the server going away as much as an orderly close.
        if (n == 0 || errno == ECONNRESET) return Read::EndOfStream;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = errno;
            return Read::Error;
        }
        // The recorder may flush while the socket is idle, so recorded bytes are not held back
        // during a pause.
        if (recorder_) recorder_->flushIfDue();
        if (std::chrono::steady_clock::now() >= limit) return Read::TimedOut;
        ACE_Time_Value slice(kSlice);
        // A slice that simply expires sets ETIME and the loop goes on; any other failure of the
        // readiness wait ends the read as an error.
        if (ACE::handle_read_ready(stream_.get_handle(), &slice) == -1 && errno != ETIME &&
            errno != EINTR) {
            error = errno;
            return Read::Error;
        }
    }
}

RDSReceiver::Read RDSReceiver::readExact(unsigned char* out, std::size_t count, std::size_t& got,
                                         int& error) {
    got = 0;
    while (got < count) {
        // Each refill may bring more than `count` bytes; the surplus stays buffered for the next
        // message. `got` reports partial progress so that callers can tell a header cut off
        // part-way from one never begun.
        if (begin_ == end_) {
            Read r = fill(error);
            if (r != Read::Done) return r;
        }
        std::size_t take = std::min(count - got, end_ - begin_);
        std::memcpy(out + got, buffer_.data() + begin_, take);
        begin_ += take;
        got += take;
    }
    return Read::Done;
}

RDSReceiveStatus RDSReceiver::receiveMessage(RDSMessage& message) {
    unsigned char header[kRDSHeaderBytes];
    std::size_t got = 0;
    int error = 0;
    Read r = readExact(header, sizeof header, got, error);
    if (r == Read::Stopped) return RDSReceiveStatus::Stopped;
    // Only a time-out before the first header byte means an idle server. A time-out part-way
    // through a header is treated as a broken stream below.
    if (r == Read::TimedOut && got == 0) return RDSReceiveStatus::Idle;
    if (r == Read::Error) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Error %d receiving header data !\n"), error));
        failure_ = errorText("header", error);
        return RDSReceiveStatus::Failed;
    }
    if (r != Read::Done) {
        failure_ = r == Read::EndOfStream
                       ? (got ? "raw data server closed the connection within a header"
                              : "raw data server closed the connection")
                       : "time-out within a message header";
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:%s\n"), failure_.c_str()));
        return RDSReceiveStatus::Closed;
    }
    message.header = decodeRDSHeader(header);
    // For other message types only the 8 header bytes are consumed. Packet and data are cleared so
    // that callers see no block.
    if (message.header.type != RDS_MSG_RAW_READY) {
        message.packet = RDSRawReadyPacket();
        message.data = nullptr;
        message.size = 0;
        return RDSReceiveStatus::Message;
    }

    unsigned char packet[kRDSPacketBytes];
    r = readExact(packet, sizeof packet, got, error);
    long long size = 0;
    if (r == Read::Done) {
        message.packet = decodeRDSPacket(packet);
        size = rdsBlockSize(message.packet);
        if (size < 0) {
            failure_ = "data block of " + std::to_string(message.packet.rawSize) + " + " +
                       std::to_string(message.packet.msgSize) + " bytes exceeds the limit of " +
                       std::to_string(kRDSMaxBlockBytes) + " bytes";
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:%s\n"), failure_.c_str()));
            return RDSReceiveStatus::Closed;
        }
        message.size = static_cast<std::size_t>(size);
        message.data = nullptr;
        // The pointer into buffer_ stays valid only until the next fill, which may move or
        // overwrite these bytes.
        if (size > 0 && end_ - begin_ >= message.size) {
            message.data = buffer_.data() + begin_;  // no copy for a block already buffered
            begin_ += message.size;
        } else if (size > 0) {
            // resize keeps the spill vector's capacity, so repeated large blocks reuse one
            // allocation. readExact first drains the bytes already buffered.
            message.spill.resize(message.size);
            message.data = message.spill.data();
            r = readExact(message.data, message.size, got, error);
        }
    }
    // `r` here is the result of the packet read or the block read. A zero-size block reaches Done
    // with data still null.
    switch (r) {
        case Read::Done:
            return RDSReceiveStatus::Message;
        case Read::Stopped:
            return RDSReceiveStatus::Stopped;
        case Read::Error:
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Error %d receiving packet data !\n"), error));
            failure_ = errorText("packet", error);
            return RDSReceiveStatus::Failed;
        case Read::EndOfStream:
            failure_ = "raw data server closed the connection within a message";
            break;
        case Read::TimedOut:
            failure_ = "time-out within a message";
            break;
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:%s\n"), failure_.c_str()));
    return RDSReceiveStatus::Closed;
}

}  // namespace ot
