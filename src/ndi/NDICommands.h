#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NDIToolData.h"
#include "NDITransport.h"

namespace ot {

// An NDI Aurora or Polaris system control unit, on a serial line or another
// link (NDITransport). Every operation is one command/reply exchange; failures
// are thrown as std::string texts, most beginning "NDICommands: ". Not for use
// by two threads at once.
class NDICommands {
public:
    // Thrown bare so that callers can recognise them by exact comparison.
    static const char* const kCrcError;      // reply failed its CRC check
    static const char* const kInterference;  // device error F1
    static const char* const kTimedOut;      // no reply line, or the line failed

    // Opens the line (line mode, line ends exchanged). Throws "Unable to
    // initialize" when the port cannot be opened.
    NDICommands(const std::string& device, int32_t baudRate, int32_t dataBits, int32_t parity,
                int32_t stopBits, bool hardwareHandshake);
    // A unit on an open link.
    explicit NDICommands(std::unique_ptr<NDITransport> link);
    NDICommands(const NDICommands&) = delete;
    NDICommands& operator=(const NDICommands&) = delete;

    void setCrcCheck(bool enabled) { crcCheck = enabled; }
    // How long a reply may take, in milliseconds, before "Command timed out.".
    void setReplyTimeout(int32_t ms) { transport->setReplyTimeout(ms); }
    int32_t replyTimeout() const { return transport->replyTimeout(); }
    // True once the link itself failed (the device hung up or vanished): the
    // "Command timed out." that followed was no slow unit.
    bool linkFailed() const { return transport->failed(); }
    // Shortens the reply bound to `ms` (a shorter one stays) and applies it to
    // the reply being waited for now: a device silent for that long (since the
    // wait began or its last byte came) gives "Command timed out." at once, a
    // reply still arriving is read whole.
    // Unlike every other operation, this one may be called from another thread
    // while a command is in flight; it is meant for ending a run promptly.
    void limitReplyWait(int32_t ms);
    // Divisors for all later tracking data of every tracker in the process.
    static void setScaling(int32_t quaternionDivisor, int32_t positionDivisor);

    // A serial break (or RESET where the link has none): the unit forgets its
    // settings and tools and talks at 9600 baud. True when it answered RESET
    // within the reply bound; a unit that stays quiet is left to INIT to find
    // out. Throws "Command timed out." when the link has failed.
    bool resetUnit();
    void initialize();
    // COMM: the unit talks at `baudRate` from its reply on, and so does our
    // side, about 100 ms later (1228739 is NDI's USB converter, set as 19200 on
    // the host). False when the unit refused: both stay where they were.
    // Other failures are thrown. Nothing is sent over a link without a line
    // speed (a network connection).
    bool changeLineSpeed(int32_t baudRate);
    // Tracking data as binary BX replies (about half the size of TX text)
    // instead of TX. A unit that refuses BX before it has answered one since
    // TSTART is asked with TX from then on; a refusal after that is an error
    // reply like any other.
    void setBinaryReplies(bool on) { binaryReplies = on; }
    bool usesBinaryReplies() const { return binaryReplies; }
    // Throws unless all processors report a clean status.
    void checkSystemStatus();
    std::string getVersion();
    void portHandlesToInitialize(std::vector<std::string>& handles);
    void portHandlesToFree(std::vector<std::string>& handles);
    void searchPortHandles(const std::string& option, std::vector<std::string>& handles);
    std::string requestPortHandle();
    // Sends the 1024-byte image in 16 chunks; a refused chunk does not stop the rest.
    void writeSromImage(const std::string& handle, const unsigned char* image);
    // A refusal is discarded: the port then simply reports no tool.
    void initializePortHandle(const std::string& handle);
    std::string getToolId(const std::string& handle);
    void enablePortHandle(const std::string& handle, bool dynamic);
    void setPortOutputStates(const std::string& handle);
    void freePortHandle(const std::string& handle);
    void disablePortHandle(const std::string& handle);
    void startTracking();
    // A refusal is printed and discarded. True when the device answered at
    // all, false when no reply came in time.
    bool stopTracking();
    // Appends one record per reported port; systemStatus gets 0 (a tool was
    // plugged in), 1 (a tool was pulled out), 2 (normal) or 3 (interference).
    // Sends BX or TX (setBinaryReplies), never retried.
    void getTrackingData(std::vector<NDIToolData>& records, int& systemStatus);
    // The 5-character parameter text of the link-settings command.
    std::string makeCommParameters(int32_t baudRate, int32_t dataBits, char parityLetter,
                                   int32_t stopBits, bool handshake) const;

    // Command channel. sendCommand writes "name params\r" and returns the
    // verified reply without CRC and terminator, sending again up to `retries`
    // times after a CRC failure or an interference report.
    // After a time-out, a CRC failure or a reply that could not be parsed, the
    // unit may still be sending (a late reply, the rest of one): before the
    // next command the channel asks "VER 4" and drops everything up to its
    // answer and whatever follows within 50 ms, so that no reply is taken for
    // a later command's. Until getVersion has read the answer to expect, it
    // waits for the line to be quiet that long instead. A unit that
    // does not answer within the reply bound gives "Command timed out." and
    // the next command tries again.
    std::string sendCommand(const std::string& name, const std::string& params, int retries);
    // As sendCommand, then throws the unexpected-reply message unless the reply
    // begins with `expected`.
    std::string sendCommandExpecting(const std::string& expected, const std::string& name,
                                     const std::string& params, int retries);
    std::string readReply();

    // Reply parsing on plain text, reachable without a device.
    // Four upper-case hexadecimal digits of the CRC-16 over the characters, a
    // carriage return counting as the line feed the device sent (over binary
    // bytes as they are when textReply is false).
    static std::string computeCrc(const char* chars, int charCount, bool textReply = true);
    // A received line (terminator included): CRC-checked when crcCheck is set,
    // stripped of CRC and terminator; an error reply raises its exception.
    static std::string checkReply(const std::string& line, bool crcCheck);
    [[noreturn]] static void raiseDeviceError(const std::string& code);
    // The handles of a port-handle list reply.
    static void parseHandleList(const std::string& reply, const std::string& option,
                                std::vector<std::string>& handles);
    // The tool identity of a port-information reply.
    static std::string parseToolId(const std::string& reply, const std::string& params);
    // The records of a tracking-data reply and its system status code.
    static int parseTrackingData(const std::string& reply, std::vector<NDIToolData>& records);
    // The same for a whole binary BX reply (header to final CRC), scaled as
    // the text replies are; CRCs checked when crcCheck is set.
    static int parseBinaryTrackingData(const std::string& reply, bool crcCheck,
                                       std::vector<NDIToolData>& records);
    // The code for a system status text (see getTrackingData); throws on a
    // synchronisation error.
    static int systemStatusCode(const std::string& text);
    [[noreturn]] static void throwUnexpected(const std::string& name, const std::string& params,
                                             const std::string& reply);

private:
    // BX: one binary reply, or a text reply (an error) as readReply gives it.
    void getBinaryTrackingData(std::vector<NDIToolData>& records, int& systemStatus);
    // Brings a link whose last exchange failed back in step (see sendCommand);
    // throws "Command timed out." when the unit does not answer.
    void resynchronise();
    // Runs `parse` on a reply; a reply it refuses leaves the link to be
    // brought back in step before the next command.
    template <typename Parse>
    auto parsed(Parse parse) -> decltype(parse());

    std::map<int32_t, char> commCodes;
    std::unique_ptr<NDITransport> transport;
    bool crcCheck = false;
    bool binaryReplies = false;
    // A BX has been answered with binary data since the last TSTART.
    bool binaryAnswered = false;
    // The last exchange timed out or its reply could not be read.
    bool outOfStep = false;
    // The unit's answer to "VER 4", as readReply gives it; empty until read.
    std::string syncReply;

    // Shared by every tracker; set while nodes are built, before tracking starts.
    static std::atomic<int32_t> quaternionDivisor;
    static std::atomic<int32_t> positionDivisor;
};

}  // namespace ot
