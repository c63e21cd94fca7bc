#pragma once

#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <string>
#include <vector>

#include "RDSProtocol.h"

namespace ot {

class RDSRecorder;

// One message as received: the header and, for a raw-ready message, the
// packet and its data block (raw part, then message part).
struct RDSMessage {
    RDSHeader header;
    RDSRawReadyPacket packet;
    // The data block, `size` bytes: in the receiver's buffer when it arrived
    // there whole, else in `spill`. Valid until the next receiveMessage.
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::vector<unsigned char> spill;
};

enum class RDSReceiveStatus {
    Message,  // a complete message
    Idle,     // no header began within the inactivity limit: the server is between scans
    Closed,   // end of stream, a message cut off or an oversized block; logged, close and reconnect
    Stopped,  // the stop flag was seen
    Failed,   // a receive error (logged); `failure` says which
};

// Sends the start command with one full-length send and a 1 s time-out.
// Returns 0 when sent, 1 on a time-out, -1 on another failure (logged as
// "Error %d sending data!").
int sendStartCommand(ACE_SOCK_Stream& stream);

// Receives raw data server messages from a connected stream. Reads are
// buffered, so one system call usually brings many line packets. Every wait is
// cut into short slices that test the stop flag, so a stop is seen within
// ~0.1 s; the inactivity limit (100 s for the server) applies to each read as
// with ACE's recv_n: a header that does not begin in time gives Idle, a message
// that stalls half-way gives Closed.
class RDSReceiver {
public:
    explicit RDSReceiver(ACE_SOCK_Stream& stream, const std::atomic<int>* stop = nullptr,
                         ACE_Time_Value inactivity = ACE_Time_Value(100));

    RDSReceiveStatus receiveMessage(RDSMessage& message);
    // Drops buffered bytes; call after the stream was reconnected.
    void reset() { begin_ = end_ = 0; }
    // Text of the last Failed or Closed outcome.
    const std::string& failure() const { return failure_; }
    unsigned long long bytesReceived() const { return bytesReceived_; }
    // Every byte received from now on is also handed to `recorder` (none: no recording).
    void setRecorder(RDSRecorder* recorder) { recorder_ = recorder; }

private:
    enum class Read { Done, TimedOut, EndOfStream, Stopped, Error };
    Read readExact(unsigned char* out, std::size_t count, std::size_t& got, int& error);
    Read fill(int& error);  // waits for and appends what the socket has

    ACE_SOCK_Stream& stream_;
    const std::atomic<int>* stop_;
    ACE_Time_Value inactivity_;
    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::string failure_;
    unsigned long long bytesReceived_ = 0;
    RDSRecorder* recorder_ = nullptr;
};

}  // namespace ot
