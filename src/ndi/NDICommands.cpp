/*
 * Speaks an NDI Aurora or Polaris unit's command protocol over an NDITransport. Each public
 * operation builds a command line; sendCommand writes it and readReply reads and verifies one
 * reply line. Static parsers turn the replies into handles, tool identities and tracking records.
 * Failures travel as thrown std::string texts, and the three bare constants are compared by value
 * to choose retries, fallbacks and rethrows. The outOfStep flag ties this together: a time-out, a
 * CRC failure or an unparsable reply sets it, and the next exchange first calls resynchronise,
 * which uses the VER 4 answer that getVersion stores in syncReply.
 */
#include "NDICommands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "NDISerialTransport.h"

namespace ot {

// These are thrown as bare texts in most places, so catch blocks compare a caught std::string
// against them with ==; a text with kPrefix in front would not match.
const char* const NDICommands::kCrcError = "CRC error while communicating with the Aurora/Polaris.";
const char* const NDICommands::kInterference = "Too much magnetic/IR interference in the vicinity.";
const char* const NDICommands::kTimedOut = "Command timed out.";

// With these defaults a text quaternion field "+10000" gives 1.0, and a position field "+012345"
// gives 0.12345.
std::atomic<int32_t> NDICommands::quaternionDivisor{10000};
std::atomic<int32_t> NDICommands::positionDivisor{100000};

namespace {

// Put in front of most thrown texts; the three constants above are thrown without it.
const std::string kPrefix = "NDICommands: ";
// A reply line holds at most this many characters.
const int kMaxReply = 4999;
// How long the line stays quiet after a fault before the next command, in ms:
// longer than the gaps inside one reply (a USB serial adapter delivers what it
// has every 16 ms) and between replies to commands the unit had queued.
const int32_t kSettleQuietMs = 50;

// Replaces only the first "%1"; a template without one comes back unchanged.
std::string fill1(std::string text, const std::string& value) {
    auto at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// The cast keeps negative char values out of std::isxdigit, whose argument must be representable
// as unsigned char.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Only ASCII '0' to '9', independent of locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// `width` hexadecimal digits at `pos`; false when any is not one.
bool readHex(const std::string& text, size_t pos, size_t width, unsigned long& value) {
    // A field running past the end of the text is refused before any digit is read, so `value` is
    // left untouched in that case.
    if (pos + width > text.size()) return false;
    // Set before the loop, so a bad digit leaves the partial value in `value`. Example: "1A" gives
    // 1*16 + 10 = 26, and "1a" gives the same through toupper.
    value = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        char c = text[i];
        if (!isHex(c)) return false;
        value =
            value * 16 +
            static_cast<unsigned long>(
                isDigit(c) ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10));
    }
    return true;
}

// A signed decimal field of `width` characters: optional sign, then digits only.
bool readDecimal(const std::string& text, size_t pos, size_t width, long& value) {
    // Example with width 6: "+00123" gives 123 and "-00042" gives -42. "  1234" is refused because
    // a space is no digit, and a lone "-" of width 1 is refused by the check below.
    if (pos + width > text.size()) return false;
    size_t i = pos;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    // Without this check, a sign with no digits after it would read as 0.
    if (i == pos + width) return false;
    long v = 0;
    for (; i < pos + width; ++i) {
        if (!isDigit(text[i])) return false;
        v = v * 10 + (text[i] - '0');
    }
    // `value` is written only on success.
    value = negative ? -v : v;
    return true;
}

// True when the two texts agree over the length of the shorter, both non-empty.
bool agreesWith(const std::string& rest, const char* word) {
    // Only the common prefix is compared: "MISS" and "MISSINGxyz" both agree with "MISSING". An
    // empty `rest` never agrees.
    size_t n = std::min(rest.size(), std::strlen(word));
    return n > 0 && rest.compare(0, n, word, n) == 0;
}

}  // namespace

NDICommands::NDICommands(const std::string& device, int32_t baudRate, int32_t dataBits,
                         int32_t parity, int32_t stopBits, bool hardwareHandshake) {
    SerialPortSettings s;
    // A name that does not fit keeps no terminator, so open refuses it instead
    // of opening a truncated name.
    std::memcpy(s.deviceName, device.data(), std::min(device.size(), sizeof s.deviceName));
    s.baudRate = baudRate;
    s.dataBits = dataBits;
    s.parity = parity;
    s.stopBits = stopBits;
    s.hardwareHandshake = hardwareHandshake ? 1 : 0;
    s.softwareHandshake = 0;
    s.swapLineEnds = 1;
    s.lineMode = 1;
    auto serial = std::make_unique<NDISerialTransport>();
    // Thrown before transport is assigned, so nothing of the open port is kept.
    if (!serial->open(s)) throw kPrefix + "Unable to initialize the Aurora/Polaris.";
    transport = std::move(serial);
    // Maps each baud rate that makeCommParameters accepts to the code character it sends; a rate
    // missing here is refused there. The same table is set in both constructors.
    commCodes = {{9600, '0'},  {14400, '1'},  {19200, '2'},  {38400, '3'},
                 {57600, '4'}, {115200, '5'}, {921600, '6'}, {1228739, '7'}};
}

// For a transport opened by the caller; the serial settings of the other constructor do not apply.
NDICommands::NDICommands(std::unique_ptr<NDITransport> link) : transport(std::move(link)) {
    commCodes = {{9600, '0'},  {14400, '1'},  {19200, '2'},  {38400, '3'},
                 {57600, '4'}, {115200, '5'}, {921600, '6'}, {1228739, '7'}};
}

// Atomic because every NDICommands in the process reads them. Each text or binary parse loads each
// divisor once per reply.
void NDICommands::setScaling(int32_t quaternion, int32_t position) {
    quaternionDivisor = quaternion;
    positionDivisor = position;
}

// Folds one byte per step into a 16-bit running value, using the 16-entry table and shifted XORs.
// The result is printed as exactly four upper-case hex digits, so it compares as text with the CRC
// characters of a reply.
std::string NDICommands::computeCrc(const char* chars, int charCount, bool textReply) {
    static const int parity[16] = {0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};
    unsigned crc = 0;
    for (int i = 0; i < charCount; ++i) {
        unsigned b = static_cast<unsigned char>(chars[i]);
        // In a text reply the CRC covers the line feed the unit sent, which arrives as a carriage
        // return; BX bytes pass unchanged.
        if (b == '\r' && textReply) b = '\n';
        unsigned d = (b ^ crc) & 0xFF;
        crc >>= 8;
        if (parity[d & 0x0F] != parity[d >> 4]) crc ^= 0xC001;
        d <<= 6;
        crc ^= d;
        d <<= 1;
        crc ^= d;
        // Keeps the value in 16 bits, so %04X below prints exactly four digits.
        crc &= 0xFFFF;
    }
    char text[5];
    std::snprintf(text, sizeof text, "%04X", crc);
    return text;
}

// Logged before the throw, so the raw code reaches standard error even when the caller discards
// the exception, as initializePortHandle does.
void NDICommands::raiseDeviceError(const std::string& code) {
    std::cerr << "Aurora/Polaris error: " << code << std::endl;
    if (code == "04") throw kPrefix + kCrcError;
    if (code == "08") throw kPrefix + "Invalid port specified.";
    if (code == "0D") throw kPrefix + "No tool plugged into the specified port.";
    // Thrown bare, so sendCommand recognises it as kInterference and retries.
    if (code == "F1") throw std::string(kInterference);
    if (code == "24") throw kPrefix + "Attempt to select invalid Aurora/Polaris volume.";
    throw kPrefix + fill1("Received error code '%1' from the Aurora/Polaris.", code);
}

void NDICommands::throwUnexpected(const std::string& name, const std::string& params,
                                  const std::string& reply) {
    std::string text =
        "Unexpected reply received from the Aurora/Polaris: command = '%1', params = '%2', "
        "reply = '%3'.";
    // The template holds each placeholder once, and they are replaced in order %1, %2, %3.
    text.replace(text.find("%1"), 2, name);
    text.replace(text.find("%2"), 2, params);
    text.replace(text.find("%3"), 2, reply);
    throw kPrefix + text;
}

// Expects four CRC characters and one terminator at the end, so five characters are stripped.
// Example: "OKAY" + CRC + terminator has n = 9; the CRC over the first 4 characters is compared
// with characters 4 to 7, and "OKAY" is returned.
std::string NDICommands::checkReply(const std::string& line, bool crcCheck) {
    const size_t n = line.size();
    if (crcCheck) {
        // Too short to hold a CRC and a terminator, so it is treated as a CRC failure and
        // readReply marks the link out of step.
        if (n < 5) throw std::string(kCrcError);
        std::string crc = computeCrc(line.data(), static_cast<int>(n - 5));
        if (line.compare(n - 5, 4, crc) != 0) throw std::string(kCrcError);
    }
    // Without CRC checking, a line shorter than 5 is returned whole.
    std::string reply = n >= 5 ? line.substr(0, n - 5) : line;
    // An error reply ends in its two-character code: "ERROR0D" raises "No tool plugged into the
    // specified port.".
    if (reply.compare(0, 5, "ERROR") == 0) raiseDeviceError(reply.substr(reply.size() - 2));
    return reply;
}

std::string NDICommands::readReply() {
    char buffer[kMaxReply + 1];
    int32_t count = transport->readLine(buffer, kMaxReply);
    // No line in time, or a line that fails (the device is gone): both mean no
    // reply. What came of a reply cut short is dropped with the buffer.
    if (count < 1) {
        outOfStep = true;
        throw std::string(kTimedOut);
    }
    // Clamps a count claiming more than was asked for, so the string below never reads past the
    // buffer.
    if (count > kMaxReply) count = kMaxReply;
    try {
        return checkReply(std::string(buffer, count), crcCheck);
    } catch (const std::string& failure) {
        // A line that fails its CRC may be part of a reply, or two run together.
        if (failure == kCrcError) outOfStep = true;
        throw;
    }
}

// Any std::string thrown by `parse` marks the link out of step before rethrowing; other exception
// types pass through unmarked. The return type follows `parse`, so void and value-returning
// lambdas both work.
template <typename Parse>
auto NDICommands::parsed(Parse parse) -> decltype(parse()) {
    try {
        return parse();
    } catch (const std::string&) {
        outOfStep = true;
        throw;
    }
}

void NDICommands::resynchronise() {
    // A failed link is reported at once, without writing.
    if (transport->failed()) throw std::string(kTimedOut);
    // Serves both as the search deadline and as the bound given to discardInput.
    const int32_t bound = transport->replyTimeout();
    if (!syncReply.empty()) {
        transport->write("VER 4\r");
        // The unit answers in order: its answer to this VER comes after
        // anything still owed. Binary remains may share a line with it.
        const std::string expected =
            syncReply + computeCrc(syncReply.data(), static_cast<int>(syncReply.size())) + "\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
        std::string tail;
        char buffer[kMaxReply + 1];
        for (;;) {
            const int32_t count = transport->readLine(buffer, kMaxReply);
            if (count < 1) throw std::string(kTimedOut);
            // Reads are accumulated because the answer may be split over several reads or arrive
            // behind other data.
            tail.append(buffer, static_cast<size_t>(count));
            if (tail.size() >= expected.size() &&
                tail.compare(tail.size() - expected.size(), expected.size(), expected) == 0)
                break;
            // Keeps only the last expected.size() characters, enough to match the answer when it
            // ends the text. Example: with a 20-character expected line, a 50-character read is
            // cut to its last 20.
            if (tail.size() > expected.size()) tail.erase(0, tail.size() - expected.size());
            // A unit that keeps sending, but never this answer, counts as silent.
            if (std::chrono::steady_clock::now() >= deadline) throw std::string(kTimedOut);
        }
    }
    // Answers to earlier VERs that timed out come back to back with this one.
    if (!transport->discardInput(kSettleQuietMs, bound)) throw std::string(kTimedOut);
    // Cleared only after both steps succeeded; any throw above leaves it set, so the next command
    // starts over.
    outOfStep = false;
}

void NDICommands::limitReplyWait(int32_t ms) {
    // Only shortens the bound; wake is called either way, so the wait in progress takes up the
    // current bound.
    if (ms < transport->replyTimeout()) transport->setReplyTimeout(ms);
    transport->wake();
}

std::string NDICommands::sendCommand(const std::string& name, const std::string& params,
                                     int retries) {
    // Built once, so every attempt sends the same bytes. With retries = 5 at most six sends
    // happen; with 0 exactly one.
    const std::string line = name + " " + params + "\r";
    for (int attempt = 0;; ++attempt) {
        try {
            // Inside the try: a retry after a CRC failure first resynchronises, because readReply
            // set outOfStep.
            if (outOfStep) resynchronise();
            transport->write(line);
            return readReply();
        } catch (const std::string& failure) {
            // Only these two are retried. A time-out, an error reply or a failed resynchronisation
            // goes straight to the caller.
            if ((failure == kInterference || failure == kCrcError) && attempt < retries) continue;
            throw;
        }
    }
}

std::string NDICommands::sendCommandExpecting(const std::string& expected, const std::string& name,
                                              const std::string& params, int retries) {
    std::string reply = sendCommand(name, params, retries);
    // Prefix comparison: "OKAY" accepts any reply starting with it, and a shorter reply such as
    // "OK" fails.
    if (reply.compare(0, expected.size(), expected) != 0) {
        outOfStep = true;
        throwUnexpected(name, params, reply);
    }
    return reply;
}

bool NDICommands::resetUnit() {
    if (!transport->sendBreak()) {
        // When the break could not be sent on a dead link, the failure is reported instead of
        // writing RESET.
        if (transport->failed()) throw std::string(kTimedOut);
        transport->write("RESET \r");
    }
    char buffer[kMaxReply + 1];
    int32_t count = transport->readLine(buffer, kMaxReply);
    if (count < 1) {
        if (transport->failed()) throw std::string(kTimedOut);
        outOfStep = true;  // a RESET may still be on its way
        return false;
    }
    try {
        // The CRC is checked here regardless of crcCheck. A bad CRC, an error reply or any other
        // text is swallowed and marks the link out of step.
        if (checkReply(std::string(buffer, count), true) == "RESET") return true;
    } catch (const std::string&) {
    }
    outOfStep = true;
    return false;
}

bool NDICommands::changeLineSpeed(int32_t baudRate) {
    if (!transport->hasLineSpeed()) return true;
    // Fixed at 8 data bits, no parity, 1 stop bit and no handshake; only the rate varies. An
    // unknown rate throws here, before anything is sent.
    const std::string params = makeCommParameters(baudRate, 8, 'N', 1, false);
    try {
        std::string reply = sendCommand("COMM", params, 5);
        // A reset announced a second time (after the break that began the
        // start-up) may still come in here: the unit's answer follows it.
        if (reply == "RESET") reply = readReply();
        if (reply.compare(0, 4, "OKAY") != 0) throwUnexpected("COMM", params, reply);
    } catch (const std::string& failure) {
        // Link-level failures go up. A refusal means both sides keep the old rate, so false lets
        // the caller carry on.
        if (failure == kTimedOut || failure == kCrcError || failure == kInterference) throw;
        return false;  // an error reply or an unexpected one: the unit keeps its rate
    }
    // The unit switches after its reply has left; give it time to.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 1228739 is not set on the host as such; 19200 is set instead.
    if (!transport->setLineSpeed(baudRate == 1228739 ? 19200 : baudRate))
        throw kPrefix + fill1("Unable to set the line to %1 baud.", std::to_string(baudRate));
    return true;
}

void NDICommands::initialize() {
    // Empty parameters still give "INIT \r", because sendCommand always inserts the space.
    sendCommandExpecting("OKAY", "INIT", "", 5);
    std::cout << "\rNDI Initialize" << std::endl;
}

void NDICommands::checkSystemStatus() {
    // Any other reply throws. An error reply is raised by checkReply first with its own message.
    std::string reply = sendCommand("SSTAT", "0007", 5);
    if (reply != "000000")
        throw kPrefix +
            fill1("One or more Aurora/Polaris processors failed the status check: code = '%1'.",
                  reply);
}

std::string NDICommands::getVersion() {
    std::string version = sendCommand("VER", "0", 5);
    // The short answer is what brings the link back in step after a fault.
    syncReply = sendCommand("VER", "4", 5);
    return version + syncReply;
}

// Example: "02" + "0A001" + "0B001" needs at least 2 + 10 characters and appends "0A" and "0B".
// The status characters are skipped, and existing entries in `handles` are kept.
void NDICommands::parseHandleList(const std::string& reply, const std::string& option,
                                  std::vector<std::string>& handles) {
    // The count is two hexadecimal digits; each entry is a handle and 3 status characters.
    unsigned long count;
    if (!readHex(reply, 0, 2, count) || reply.size() < 2 + 5 * count)
        throwUnexpected("PHSR", option, reply);
    for (unsigned long i = 0; i < count; ++i) handles.push_back(reply.substr(2 + 5 * i, 2));
}

void NDICommands::searchPortHandles(const std::string& option, std::vector<std::string>& handles) {
    const std::string reply = sendCommand("PHSR", option, 5);
    // Through parsed, so a malformed list marks the link out of step before the exception reaches
    // the caller.
    parsed([&] { parseHandleList(reply, option, handles); });
}

void NDICommands::portHandlesToInitialize(std::vector<std::string>& handles) {
    searchPortHandles("02", handles);
}

void NDICommands::portHandlesToFree(std::vector<std::string>& handles) {
    searchPortHandles("01", handles);
}

// The stripped reply is returned as it is, without checking its form.
std::string NDICommands::requestPortHandle() { return sendCommand("PHRQ", "*********1****", 5); }

// `image` must hold 1024 bytes. Each chunk sends the handle, the address as four lower-case hex
// digits and 64 bytes as 128 hex digits; the second chunk's address is "0040".
void NDICommands::writeSromImage(const std::string& handle, const unsigned char* image) {
    for (int address = 0; address < 1024; address += 64) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", address);
        std::string params = handle + text;
        for (int i = 0; i < 64; ++i) {
            std::snprintf(text, sizeof text, "%02x", image[address + i]);
            params += text;
        }
        try {
            sendCommandExpecting("OKAY", "PVWR", params, 5);
        } catch (const std::string&) {
            // The remaining chunks are still worth sending; the port set-up shows
            // later whether the tool was recognised.
        }
    }
}

void NDICommands::initializePortHandle(const std::string& handle) {
    try {
        sendCommandExpecting("OKAY", "PINIT", handle, 5);
    } catch (const std::string&) {
    }
}

// Only a length below 8 is refused. substr takes up to 23 characters from position 8, fewer if the
// reply is shorter, and trims the spaces: "  ABC  " becomes "ABC", and all spaces give "".
std::string NDICommands::parseToolId(const std::string& reply, const std::string& params) {
    if (reply.size() < 8) throwUnexpected("PHINF", params, reply);
    std::string id = reply.substr(8, 23);
    size_t first = id.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return id.substr(first, id.find_last_not_of(' ') - first + 1);
}

std::string NDICommands::getToolId(const std::string& handle) {
    const std::string params = handle + "0001";
    const std::string reply = sendCommand("PHINF", params, 5);
    return parsed([&] { return parseToolId(reply, params); });
}

void NDICommands::enablePortHandle(const std::string& handle, bool dynamic) {
    // The mode letter follows the handle directly: handle "0A" in dynamic mode sends "PENA 0AD".
    sendCommandExpecting("OKAY", "PENA", handle + (dynamic ? "D" : "S"), 5);
}

void NDICommands::setPortOutputStates(const std::string& handle) {
    sendCommandExpecting("OKAY", "PSOUT", handle + "NNN", 5);
}

void NDICommands::freePortHandle(const std::string& handle) {
    sendCommandExpecting("OKAY", "PHF", handle, 5);
}

void NDICommands::disablePortHandle(const std::string& handle) {
    sendCommandExpecting("OKAY", "PDIS", handle, 5);
}

void NDICommands::startTracking() {
    sendCommandExpecting("OKAY", "TSTART", "", 5);
    // Reset after each successful TSTART, so a BX refusal right after a start may still switch to
    // TX.
    binaryAnswered = false;
}

bool NDICommands::stopTracking() {
    try {
        sendCommandExpecting("OKAY", "TSTOP", "", 5);
    } catch (const std::string& failure) {
        std::cout << failure << std::endl;
        // An error reply or an unexpected reply still shows the unit answered, so only a time-out
        // gives false.
        return failure != kTimedOut;
    }
    return true;
}

// Bits are tested in this order, and the first one set decides. Example: "0040" gives 0, "00C0"
// also 0, "0042" gives 3, and "0003" throws.
int NDICommands::systemStatusCode(const std::string& text) {
    unsigned long status = std::strtoul(text.c_str(), nullptr, 16);
    if (status & 0x01) {
        std::cerr << "Synchronization error: " << text << std::endl;
        throw kPrefix + "Internal Aurora/Polaris synchronization error. Reset required.";
    }
    if (status & 0x02) {
        std::cerr << "Too much magnetic/IR interference: " << text << std::endl;
        return 3;
    }
    if (status & 0x40) return 0;
    if (status & 0x80) return 1;
    return 2;
}

// The reply starts with two hex digits of record count, then one record per port, each ending in a
// carriage return, and ends with four characters of system status. A valid record's fields follow
// its two-character handle.
int NDICommands::parseTrackingData(const std::string& reply, std::vector<NDIToolData>& records) {
    static const char* const kParams = "0001";
    unsigned long count;
    if (!readHex(reply, 0, 2, count)) throwUnexpected("TX", kParams, reply);
    const std::string body = reply.substr(2);
    const float qDiv = static_cast<float>(quaternionDivisor.load());
    const float pDiv = static_cast<float>(positionDivisor.load());

    // Records are collected here and appended only after every record and the status text were
    // read, so a malformed reply leaves `records` untouched.
    std::vector<NDIToolData> parsed;
    size_t cursor = 0;
    for (unsigned long i = 0; i < count; ++i) {
        std::string line;
        // A count larger than the records present leaves `line` empty, which the size check
        // refuses.
        if (cursor < body.size()) {
            size_t end = body.find('\r', cursor);
            if (end == std::string::npos) end = body.size();
            line = body.substr(cursor, end - cursor);
            cursor = end + 1;
        }
        NDIToolData r;
        if (line.size() < 2) throwUnexpected("TX", kParams, reply);
        r.handle = line.substr(0, 2);
        const std::string rest = line.substr(2);
        if (agreesWith(rest, "DISABLED")) {
            r.disabled = true;
        } else if (agreesWith(rest, "MISSING")) {
            r.missing = true;
        } else {
            long q[4], t[3], err;
            unsigned long portStatus, frame;
            bool ok = true;
            // Offsets within `rest`: quaternions at 0, 6, 12 and 18, positions at 24, 31 and 38,
            // error at 45, port status at 51, frame at 59. `ok` short-circuits, so the first bad
            // field stops the reading.
            for (int k = 0; k < 4; ++k) ok = ok && readDecimal(rest, 6 * k, 6, q[k]);
            for (int k = 0; k < 3; ++k) ok = ok && readDecimal(rest, 24 + 7 * k, 7, t[k]);
            ok = ok && readDecimal(rest, 45, 6, err) && readHex(rest, 51, 8, portStatus) &&
                 readHex(rest, 59, 8, frame);
            if (!ok) throwUnexpected("TX", kParams, reply);
            r.valid = true;
            // Example with divisor 10000: "-05000" gives -0.5.
            r.q0 = static_cast<float>(static_cast<double>(q[0]) / qDiv);
            r.qx = static_cast<float>(static_cast<double>(q[1]) / qDiv);
            r.qy = static_cast<float>(static_cast<double>(q[2]) / qDiv);
            r.qz = static_cast<float>(static_cast<double>(q[3]) / qDiv);
            r.tx = static_cast<float>(static_cast<double>(t[0]) / pDiv);
            r.ty = static_cast<float>(static_cast<double>(t[1]) / pDiv);
            r.tz = static_cast<float>(static_cast<double>(t[2]) / pDiv);
            r.error = static_cast<float>(static_cast<double>(err) / 10000000.0);
            r.portStatusBit6 = (portStatus & 0x40) != 0;
            r.portStatusBit7 = (portStatus & 0x80) != 0;
            r.portStatusBit9 = (portStatus & 0x200) != 0;
            // Cast through uint32_t, so frame numbers above 0x7FFFFFFF arrive negative.
            r.frameNumber = static_cast<int32_t>(static_cast<uint32_t>(frame));
        }
        parsed.push_back(r);
    }

    unsigned long ignored;
    // A body shorter than four characters gives an empty status, which readHex refuses.
    std::string status = body.size() >= 4 ? body.substr(body.size() - 4) : std::string();
    if (!readHex(status, 0, 4, ignored)) throwUnexpected("TX", kParams, reply);
    records.insert(records.end(), parsed.begin(), parsed.end());
    return systemStatusCode(status);
}

void NDICommands::getTrackingData(std::vector<NDIToolData>& records, int& systemStatus) {
    // Checked on every call: getBinaryTrackingData may clear binaryReplies, after which requests
    // go as TX.
    if (binaryReplies) {
        getBinaryTrackingData(records, systemStatus);
        return;
    }
    const std::string reply = sendCommand("TX", "0001", 0);
    systemStatus = parsed([&] { return parseTrackingData(reply, records); });
}

void NDICommands::getBinaryTrackingData(std::vector<NDIToolData>& records, int& systemStatus) {
    // Needed here because this path bypasses sendCommand, which would otherwise resynchronise.
    if (outOfStep) resynchronise();
    transport->write("BX 0001\r");
    char start[2];
    if (!transport->readBytes(start, 2)) {
        outOfStep = true;
        throw std::string(kTimedOut);
    }
    // parseBinaryTrackingData reads these two bytes little-endian as 0xA5C4.
    if (static_cast<unsigned char>(start[0]) == 0xC4 &&
        static_cast<unsigned char>(start[1]) == 0xA5) {
        // Any failure from here on may leave part of the reply unread.
        systemStatus = parsed([&] {
            char header[4];
            if (!transport->readBytes(header, 4)) throw std::string(kTimedOut);
            std::string reply = std::string(start, 2) + std::string(header, 4);
            if (crcCheck) {
                char crc[5];
                // The header CRC is stored low byte first, so the bytes are printed high byte
                // first to match computeCrc's text. It covers only the four bytes before it.
                std::snprintf(crc, sizeof crc, "%02X%02X", static_cast<unsigned char>(header[3]),
                              static_cast<unsigned char>(header[2]));
                if (computeCrc(reply.data(), 4, false) != crc) throw std::string(kCrcError);
            }
            // Little-endian: bytes 0x10, 0x00 mean 16 body bytes.
            const int length =
                static_cast<unsigned char>(header[0]) | static_cast<unsigned char>(header[1]) << 8;
            // The count byte, 255 handles of at most 42 bytes, the status.
            if (length > 1 + 255 * 42 + 2) throwUnexpected("BX", "0001", reply);
            // The body and its two CRC bytes.
            std::string rest(static_cast<size_t>(length) + 2, '\0');
            if (!transport->readBytes(&rest[0], length + 2)) throw std::string(kTimedOut);
            // The joined reply is parsed from the start, so the header CRC is checked again and
            // one parser serves replies with or without a device.
            return parseBinaryTrackingData(reply + rest, crcCheck, records);
        });
        binaryAnswered = true;
        return;
    }
    // A text reply: an error, or no BX at all. The two bytes read belong to it.
    char buffer[kMaxReply + 1];
    // Two less than usual, because the two start bytes go in front of what is read.
    int32_t count = transport->readLine(buffer, kMaxReply - 2);
    if (count < 1) {
        outOfStep = true;
        throw std::string(kTimedOut);
    }
    std::string line(start, 2);
    // Carriage return and line feed are swapped in the two raw bytes only; the rest of the line
    // comes through readLine.
    for (char& c : line) c = c == '\n' ? '\r' : c == '\r' ? '\n' : c;
    line.append(buffer, count);
    const size_t n = line.size();
    // The CRC is checked whatever crcCheck says, so only a verified error line can switch formats.
    if (!binaryAnswered && n >= 7 && line.compare(0, 5, "ERROR") == 0 &&
        line.compare(n - 5, 4, computeCrc(line.data(), static_cast<int>(n - 5))) == 0) {
        // The code comes just before the four CRC characters and the terminator.
        const std::string code = line.substr(n - 7, 2);
        // Some firmware cannot give BX for all its tools; TX still works. Once
        // BX has been answered, an error reply is the unit's failure, not a refusal.
        if (code != "F1" && code != "04") {
            std::cerr << "Aurora/Polaris error: " << code << std::endl;
            std::cout << "\rNDICommands: the unit refused BX (error " << code
                      << "); tracking data as text (TX) from now on." << std::endl;
            binaryReplies = false;
            // The request is repeated as TX within this call, so the caller still gets this
            // sample.
            getTrackingData(records, systemStatus);
            return;
        }
    }
    // Neither binary nor a refusal: a CRC failure, or any text that is no error reply, marks the
    // link out of step.
    std::string reply;
    try {
        reply = checkReply(line, crcCheck);  // raises an error reply
    } catch (const std::string& failure) {
        if (failure == kCrcError) outOfStep = true;
        throw;
    }
    outOfStep = true;
    throwUnexpected("BX", "0001", reply);
}

// Reply layout: two start bytes, a 16-bit little-endian body length, a header CRC, the body and a
// body CRC. The body is a count byte, then per port a handle byte and a status byte (1 with 40
// data bytes, 2 with 8, 4 with none), then two status bytes. Each read is bounds-checked against
// `end` first.
int NDICommands::parseBinaryTrackingData(const std::string& reply, bool crcCheck,
                                         std::vector<NDIToolData>& records) {
    static const char* const kParams = "0001";
    auto u8 = [&](size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(reply[at]));
    };
    auto u16 = [&](size_t at) { return u8(at) | u8(at + 1) << 8; };
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
    };
    // memcpy copies the bit pattern into the float without a pointer cast.
    auto f32 = [&](size_t at) {
        uint32_t bits = u32(at);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return static_cast<double>(f);
    };
    // Formatted like computeCrc's result, so stored and computed CRCs compare as text.
    auto hexCrc = [&](size_t at) {
        char text[5];
        std::snprintf(text, sizeof text, "%04X", u16(at));
        return std::string(text);
    };
    if (reply.size() < 6 || u16(0) != 0xA5C4) throwUnexpected("BX", kParams, reply);
    const size_t length = u16(2);
    if (crcCheck && computeCrc(reply.data(), 4, false) != hexCrc(4)) throw std::string(kCrcError);
    // The size must match exactly: a body length of 16 needs 24 bytes, and both trailing bytes and
    // a short reply are refused.
    if (reply.size() != 6 + length + 2) throwUnexpected("BX", kParams, reply);
    if (crcCheck &&
        computeCrc(reply.data() + 6, static_cast<int>(length), false) != hexCrc(6 + length))
        throw std::string(kCrcError);

    // Scaled like the text replies, whose fields are 1/10000 (quaternions) and
    // 0.01 mm (positions): the events do not depend on the reply format.
    const double qScale = 10000.0 / quaternionDivisor.load();
    const double pScale = 100.0 / positionDivisor.load();
    const size_t end = 6 + length;
    size_t at = 6;
    // An empty body lacks even the count byte.
    if (at >= end) throwUnexpected("BX", kParams, reply);
    const unsigned count = u8(at++);
    std::vector<NDIToolData> parsed;
    for (unsigned i = 0; i < count; ++i) {
        if (at + 2 > end) throwUnexpected("BX", kParams, reply);
        NDIToolData r;
        char handle[3];
        // Upper-case hex as in text replies: 0x0A gives "0A".
        std::snprintf(handle, sizeof handle, "%02X", u8(at));
        r.handle = handle;
        const unsigned status = u8(at + 1);
        at += 2;
        uint32_t portStatus = 0;
        if (status == 0x01) {
            if (at + 40 > end) throwUnexpected("BX", kParams, reply);
            r.valid = true;
            r.q0 = static_cast<float>(f32(at) * qScale);
            r.qx = static_cast<float>(f32(at + 4) * qScale);
            r.qy = static_cast<float>(f32(at + 8) * qScale);
            r.qz = static_cast<float>(f32(at + 12) * qScale);
            r.tx = static_cast<float>(f32(at + 16) * pScale);
            r.ty = static_cast<float>(f32(at + 20) * pScale);
            r.tz = static_cast<float>(f32(at + 24) * pScale);
            // The error value is taken without scaling.
            r.error = static_cast<float>(f32(at + 28));
            portStatus = u32(at + 32);
            r.frameNumber = static_cast<int32_t>(u32(at + 36));
            at += 40;
        } else if (status == 0x02) {
            if (at + 8 > end) throwUnexpected("BX", kParams, reply);
            r.missing = true;
            portStatus = u32(at);
            r.frameNumber = static_cast<int32_t>(u32(at + 4));
            at += 8;
        } else if (status == 0x04) {
            r.disabled = true;
        } else {
            throwUnexpected("BX", kParams, reply);
        }
        // For status 4 portStatus stays 0, so all three bits are false.
        r.portStatusBit6 = (portStatus & 0x40) != 0;
        r.portStatusBit7 = (portStatus & 0x80) != 0;
        r.portStatusBit9 = (portStatus & 0x200) != 0;
        parsed.push_back(r);
    }
    // After the last record, exactly the two status bytes must remain.
    if (at + 2 != end) throwUnexpected("BX", kParams, reply);
    char status[5];
    // Printed as four hex digits so that systemStatusCode treats both formats alike.
    std::snprintf(status, sizeof status, "%04X", u16(at));
    records.insert(records.end(), parsed.begin(), parsed.end());
    return systemStatusCode(status);
}

// One character each for rate, data bits, parity, stop bits and handshake. Example: 115200, 8,
// 'n', 1, false gives "50000". The parity letter is case-insensitive, and any unsupported value
// throws.
std::string NDICommands::makeCommParameters(int32_t baudRate, int32_t dataBits, char parityLetter,
                                            int32_t stopBits, bool handshake) const {
    std::string text;
    auto baud = commCodes.find(baudRate);
    if (baud == commCodes.end())
        throw kPrefix + fill1("Invalid baud rate '%1'.", std::to_string(baudRate));
    text += baud->second;
    if (dataBits == 8)
        text += '0';
    else if (dataBits == 7)
        text += '1';
    else
        throw kPrefix + fill1("Invalid data bits '%1'.", std::to_string(dataBits));
    switch (std::toupper(static_cast<unsigned char>(parityLetter))) {
        case 'N':
            text += '0';
            break;
        case 'O':
            text += '1';
            break;
        case 'E':
            text += '2';
            break;
        default:
            throw kPrefix + fill1("Invalid parity '%1'.", std::string(1, parityLetter));
    }
    if (stopBits == 1)
        text += '0';
    else if (stopBits == 2)
        text += '1';
    else
        throw kPrefix + fill1("Invalid stop bits '%1'.", std::to_string(stopBits));
    text += handshake ? '1' : '0';
    return text;
}

}  // namespace ot
