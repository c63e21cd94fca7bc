#pragma once

#include <cstdint>
#include <string>

namespace ot {

// The byte channel to an NDI unit: a serial line, or a network connection.
// The command, reply and tracking code runs unchanged over any of them. Reads
// wait at most the reply bound; a -1 or false result is a time-out unless
// failed() says the link itself went.
class NDITransport {
public:
    virtual ~NDITransport() = default;

    // Writes the whole command; false when it could not be written.
    virtual bool write(const std::string& bytes) = 0;
    // One reply line through the unit's carriage return, with carriage return
    // and line feed exchanged (the line ends in a line feed, line feeds inside
    // it read as carriage returns), then a zero byte: `buffer` holds
    // maxBytes + 1. The count, or -1.
    virtual int32_t readLine(char* buffer, int32_t maxBytes) = 0;
    // Exactly `count` bytes as they came (binary replies); false on a time-out
    // or failure.
    virtual bool readBytes(char* buffer, int32_t count) = 0;
    // Reads and drops whatever the unit sends until it has been quiet for
    // quietMs, or maxMs have passed: what is left of a reply that came too
    // late or could not be read. False when the link failed.
    virtual bool discardInput(int32_t quietMs, int32_t maxMs) = 0;
    // True once the link failed (hung up, I/O error, device gone, connection
    // closed), as opposed to a unit that is slow or silent.
    virtual bool failed() const = 0;

    // Resets the unit from the link, as a serial break does (it then talks at
    // 9600 baud and answers RESET), and drops what is pending. False where the
    // link cannot (a network connection): the caller sends RESET instead.
    virtual bool sendBreak() = 0;
    // Whether the link has a line speed to set (a serial line; not a network
    // connection, where COMM is not sent).
    virtual bool hasLineSpeed() const = 0;
    // Sets the host's side of the line to `baud`; false where there is no line
    // speed or the rate is refused.
    virtual bool setLineSpeed(int32_t baud) = 0;

    // How long a reply may take, in milliseconds.
    virtual void setReplyTimeout(int32_t ms) = 0;
    virtual int32_t replyTimeout() const = 0;
    // Wakes a waiting read so that it looks at a shortened reply bound. The
    // only operations another thread may call while one uses the link are
    // setReplyTimeout and wake.
    virtual void wake() = 0;
};

}  // namespace ot
