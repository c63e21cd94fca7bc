/*
 * Simulates the unit's command side. handle splits a command line into name and parameters, counts
 * how often that name has arrived, and applies every configured fault whose range covers this
 * occurrence. It then returns either a binary BX reply, or a text body from answer followed by its
 * CRC and a carriage return. Per-port state lives in the ports map, keyed by a two-character
 * handle; a tool passes allocated, occupied, initialized and enabled in that order through PHRQ,
 * PVWR, PINIT and PENA. Tracking replies need INIT and then TSTART, and each one moves the frame
 * counter and lists the enabled ports in handle order.
 */
#include "NdiDevice.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Keeps empty pieces, so "a::b" gives "a", "", "b", and text without sep gives one piece. On the
// last piece at is npos, so the length wraps to a huge value and substr takes the rest.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// A signed field of `width` characters: sign and zero-padded digits.
std::string field(long value, int width) {
    // limit is 10 to the power width-1, so the value clamps to what fits beside the sign: with
    // width 6, 123456 becomes "+99999" and 12 becomes "+00012".
    long limit = 1;
    for (int i = 1; i < width; ++i) limit *= 10;
    if (value >= limit) value = limit - 1;
    if (value <= -limit) value = -(limit - 1);
    char text[32];
    std::snprintf(text, sizeof text, "%+0*ld", width, value);
    return text;
}

// Upper-case and zero-padded to digits; a wider value keeps all its digits rather than being cut.
std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

const std::string kOkay = "OKAY";

void putU16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void putU32(std::string& out, unsigned long v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putF32(std::string& out, double v) {
    float f = static_cast<float>(v);
    unsigned char b[4];
    std::memcpy(b, &f, 4);  // little-endian host, as the unit sends them
    out.append(reinterpret_cast<const char*>(b), 4);
}

// A reflected CRC: each byte is XORed into the low bits and shifted out one bit at a time against
// 0xA001, starting from 0, so empty input gives 0.
unsigned crcValue(const std::string& bytes) {
    unsigned crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

}  // namespace

std::string NdiDevice::crc(const std::string& text) { return hex(crcValue(text), 4); }

int NdiDevice::commBaud(char code) {
    switch (code) {
        case '0':
            return 9600;
        case '1':
            return 14400;
        case '2':
            return 19200;
        case '3':
            return 38400;
        case '4':
            return 57600;
        case '5':
            return 115200;
        case '6':
            return 921600;
        case '7':
            return 1228739;
        case 'A':
            return 230400;
        default:
            return 0;
    }
}

// Tool definitions, fixed poses, faults, occurrence counts, the frame counter and mutedUntil
// survive this. Wired tools stay allocated and occupied, so they reappear at once; PHRQ's empty
// ports vanish and handles restart at 0x20.
void NdiDevice::reset() {
    initialized = tracking = false;
    pendingStatus = 0;
    for (auto it = ports.begin(); it != ports.end();) {
        Port& p = it->second;
        if (!p.wireless && p.toolId.empty()) {
            it = ports.erase(it);  // an empty port from PHRQ
            continue;
        }
        p.initialized = p.enabled = false;
        if (p.wireless) {
            // The tool's image lives in the unit's memory: the host loads it again.
            p.allocated = p.occupied = false;
            p.srom.clear();
        }
        ++it;
    }
    nextHandle = 0x20;
}

// The frame follows time: at 40 Hz, now = 2.5 s gives frame 101, and every reply within the same
// 25 ms gets that number. With rate 0 each call counts one up.
void NdiDevice::advanceFrame(double now) {
    if (frameRate > 0)
        frame = 1 + static_cast<unsigned>(now * frameRate);
    else
        ++frame;
}

// Repeating a handle overwrites its tool id but keeps its other state and gives it a new index,
// which poseOf uses for the circle's x centre and angle offset. Only a third part exactly
// "wireless" makes the tool wireless.
void NdiDevice::addTool(const std::string& option) {
    auto parts = split(option, ':');
    if (parts.size() < 2 || parts[0].size() != 2) throw std::runtime_error("bad --tool " + option);
    Port& p = ports[parts[0]];
    p.toolId = parts[1];
    p.wireless = parts.size() > 2 && parts[2] == "wireless";
    // Wired tools announce themselves; a wireless tool's port appears only when
    // the host requests a handle for it and loads its image.
    p.allocated = p.occupied = !p.wireless;
    p.index = nextIndex++;
}

// The handle must already exist through addTool, or ports.at throws. Without a colon, colon+1
// wraps to 0 and the whole option is split, then the colon check rejects it. Fields that do not
// parse as numbers become 0.
void NdiDevice::setPose(const std::string& option) {
    auto colon = option.find(':');
    auto values = split(option.substr(colon + 1), ',');
    if (colon != 2 || values.size() != 7) throw std::runtime_error("bad --pose " + option);
    Port& p = ports.at(option.substr(0, 2));
    p.fixedPose = true;
    for (int i = 0; i < 7; ++i) p.pose[i] = std::strtol(values[i].c_str(), nullptr, 10);
}

// "TX#3-5=crc" covers the third to fifth TX, "TX#3-" the third onward, "TX#3" only the third, and
// "TX=crc" keeps the defaults, so every TX. The action is everything after the first '=', so it
// may hold further colons.
void NdiDevice::addFault(const std::string& option) {
    auto eq = option.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad --fault " + option);
    Fault f;
    f.action = option.substr(eq + 1);
    std::string target = option.substr(0, eq);
    auto hash = target.find('#');
    f.command = target.substr(0, hash);
    if (hash != std::string::npos) {
        std::string range = target.substr(hash + 1);
        auto dash = range.find('-');
        f.from = std::atoi(range.c_str());
        f.to = dash == std::string::npos  ? f.from
               : dash + 1 == range.size() ? 1 << 30
                                          : std::atoi(range.c_str() + dash + 1);
    }
    faults.push_back(f);
}

// Returns null for an unknown handle and for a wireless port that PHRQ has not yet handed out.
NdiDevice::Port* NdiDevice::port(const std::string& handle) {
    auto it = ports.find(handle);
    return it == ports.end() || !it->second.allocated ? nullptr : &it->second;
}

NdiDevice::Response NdiDevice::handle(const std::string& line, double now) {
    now_ = now;
    // "NAME params" (no CRC) or "NAME:paramsCRC".
    std::string name, params;
    auto sep = line.find_first_of(" :");
    name = line.substr(0, sep);
    if (sep != std::string::npos) {
        params = line.substr(sep + 1);
        // In the CRC form the last four characters are dropped unchecked: "TX:0801ABCD" gives name
        // TX and params "0801". The space form keeps params whole.
        if (line[sep] == ':' && params.size() >= 4) params.resize(params.size() - 4);
    }
    // The count is taken before mute and silent faults are looked at, so dropped commands still
    // advance fault ranges.
    int occurrence = ++counts[name];

    Response response;
    TxFaults tx;
    bool corrupt = false, silent = false;
    std::string replaced;
    bool haveReplacement = false;
    // Every matching fault applies, in the order added. A later error or reply replaces an earlier
    // one; the others combine, such as crc with delay.
    for (const Fault& f : faults) {
        if (f.command != name || occurrence < f.from || occurrence > f.to) continue;
        auto parts = split(f.action, ':');
        const std::string& what = parts[0];
        if (what == "crc")
            corrupt = true;
        else if (what == "silent")
            silent = true;
        else if (what == "close")
            response.close = true, silent = true;
        else if (what == "detach" && parts.size() > 1)
            response.detachSeconds = std::atof(parts[1].c_str()), silent = true;
        else if (what == "hangup")
            response.hangUp = true, silent = true,
            response.hangUpWithReset = parts.size() > 1 && parts[1] == "reset";
        else if (what == "mute" && parts.size() > 1)
            mutedUntil = now + std::atof(parts[1].c_str());
        else if (what == "powercycle") {
            // The unit resets in the middle of the fault loop, so faults listed after this one
            // still act on the reset state.
            response.powerCycled = true, silent = true;
            reset();
        } else if (what == "delay" && parts.size() > 1)
            response.delayMs = std::atoi(parts[1].c_str());
        else if (what == "stall" && parts.size() > 1)
            response.stallMs = std::atoi(parts[1].c_str());
        else if (what == "error" && parts.size() > 1)
            replaced = "ERROR" + parts[1], haveReplacement = true;
        else if (what == "reply")
            replaced = f.action.substr(6), haveReplacement = true;
        else if (what == "sysstatus" && parts.size() > 1) {
            tx.sysStatus = std::strtoul(parts[1].c_str(), nullptr, 16);
            tx.sysStatusSet = true;
        } else if (what == "missing" && parts.size() > 1)
            tx.lineOverride[parts[1]] = "MISSING";
        else if (what == "disabled" && parts.size() > 1)
            tx.lineOverride[parts[1]] = "DISABLED";
        else if (what == "portstatus" && parts.size() > 2)
            tx.portStatus[parts[1]] = std::strtoul(parts[2].c_str(), nullptr, 16);
        else if (what == "plug" && parts.size() > 2) {
            // Replaces whatever was on the handle with a fresh wired tool, already allocated and
            // occupied but not initialized. Bit 6 reaches the system status of tracking replies
            // until TSTOP or a reset clears it.
            Port& p = ports[parts[1]];
            p = Port();
            p.toolId = parts[2];
            p.allocated = p.occupied = true;
            p.index = nextIndex++;
            pendingStatus |= 0x40;
        } else if (what == "unplug" && parts.size() > 1) {
            // Only an allocated port counts. It stays enabled, so tracking replies report it as
            // disabled (type 4 in BX).
            if (Port* p = port(parts[1])) {
                p->occupied = false;
                pendingStatus |= 0x80;
            }
        }
    }
    // A muted unit reads and drops every command; its state does not change.
    if (silent || now < mutedUntil) return response;
    // BX gets the binary form only while tracking and without a replacement; otherwise it goes
    // through answer as text. corrupt flips the low bit of the last byte, which is the high byte
    // of the body CRC.
    if (name == "BX" && !haveReplacement && tracking) {
        response.bytes = binaryReply(tx);
        if (corrupt) response.bytes.back() ^= 0x01;
        return response;
    }
    std::string body = haveReplacement ? replaced : answer(name, params, tx, response);
    std::string check = crc(body);
    // Any digit but '0' becomes '0', and '0' becomes '1', so the sent check always differs: "A3F7"
    // is sent as "A3F0".
    if (corrupt) check[3] = check[3] == '0' ? '1' : '0';
    response.bytes = body + check + "\r";
    return response;
}

std::string NdiDevice::answer(const std::string& name, const std::string& params,
                              const TxFaults& tx, Response& response) {
    const std::string handle = params.substr(0, 2);
    if (name == "INIT") {
        initialized = true;
        return kOkay;
    }
    if (name == "RESET") {
        reset();
        response.newBaud = 9600;
        return "RESET";
    }
    if (name == "COMM") {
        // Rate, data bits, parity, stop bits, handshake; only 8N1 is offered here.
        int baud = params.empty() ? 0 : commBaud(params[0]);
        // "50001" selects 115200 baud, 8 data bits, no parity, one stop bit and handshake on. The
        // caller switches rates only after this OKAY has gone out.
        if (params.size() != 5 || baud == 0 || params.compare(1, 3, "000") != 0 ||
            (params[4] != '0' && params[4] != '1'))
            return "ERROR06";
        response.newBaud = baud;
        return kOkay;
    }
    if (name == "SSTAT") return "000000";
    if (name == "VER") {
        if (params == "4") return "049.006";
        return "NDI-SIM System Control Unit\nFirmware 010.004\n";
    }
    if (name == "BEEP") return kOkay;
    if (name == "PHSR") {
        std::string list;
        int n = 0;
        for (auto& [h, p] : ports) {
            if (!p.allocated) continue;
            // An unknown filter lists nothing, giving "00". Each entry is the handle, "0" and a
            // status with 0x01 occupied, 0x10 initialized and 0x20 enabled: an occupied,
            // initialized port 0A yields "010A011".
            bool listed = params == "00" || params.empty() || (params == "01" && !p.occupied) ||
                          (params == "02" && p.occupied && !p.initialized) ||
                          (params == "03" && p.initialized && !p.enabled) ||
                          (params == "04" && p.enabled);
            if (!listed) continue;
            list +=
                h + "0" +
                hex((p.occupied ? 0x01 : 0) | (p.initialized ? 0x10 : 0) | (p.enabled ? 0x20 : 0),
                    2);
            ++n;
        }
        return hex(n, 2) + list;
    }
    if (name == "PHRQ") {
        // A wireless tool waiting for a handle gets its own handle. Otherwise a new empty port
        // takes the next handle, "20", "21" and so on, and reset removes those again.
        for (auto& [h, p] : ports)
            if (p.wireless && !p.allocated) {
                p.allocated = true;
                return h;
            }
        std::string h = hex(nextHandle++, 2);
        ports[h].allocated = true;  // an empty port: no tool answers on it
        return h;
    }
    if (name == "PVWR") {
        Port* p = port(handle);
        if (!p) return "ERROR08";
        // Skips the handle and four address characters and appends the rest in arrival order. The
        // first write already marks the port occupied, so PINIT may follow.
        p->srom += params.substr(std::min<size_t>(6, params.size()));
        p->occupied = true;
        return kOkay;
    }
    if (name == "PINIT") {
        Port* p = port(handle);
        if (!p) return "ERROR08";
        if (!p->occupied) return "ERROR0D";
        p->initialized = true;
        return kOkay;
    }
    if (name == "PHINF") {
        Port* p = port(handle);
        if (!p) return "ERROR08";
        // Tool type (8), then manufacturer, revision and serial number (23) as the
        // tool's identity, then the port status (2).
        std::string id = p->toolId.substr(0, 23);
        id.resize(23, ' ');
        // The reply is 8 + 23 + 2 characters; a longer tool id is cut to 23 and a shorter one
        // padded with spaces.
        return (p->wireless ? "01000000" : "0A000000") + id + hex(p->initialized ? 0x11 : 0x01, 2);
    }
    if (name == "PENA") {
        Port* p = port(handle);
        if (!p) return "ERROR08";
        if (!p->initialized) return "ERROR0D";
        p->enabled = true;
        return kOkay;
    }
    if (name == "PSOUT") return port(handle) ? kOkay : "ERROR08";
    if (name == "PDIS") {
        Port* p = port(handle);
        if (!p) return "ERROR08";
        p->enabled = false;
        return kOkay;
    }
    if (name == "PHF") {
        if (!port(handle)) return "ERROR08";
        // Erases the whole entry, including a wired tool's definition and fixed pose, so not even
        // a reset brings it back.
        ports.erase(handle);
        return kOkay;
    }
    if (name == "TSTART") {
        // Only INIT sets initialized and reset clears it, so every break or power cycle needs INIT
        // again.
        if (!initialized) return "ERROR0C";  // not initialised since power-on or reset
        tracking = true;
        return kOkay;
    }
    if (name == "TSTOP") {
        tracking = false;
        pendingStatus = 0;
        return kOkay;
    }
    // BX arrives here only while tracking is off, because handle builds the binary form otherwise,
    // so it always gets ERROR0C.
    if (name == "TX" || name == "BX") {
        if (!tracking) return "ERROR0C";
        return trackingReply(tx);
    }
    return "ERROR01";
}

// Without a fixed pose the tool turns by a = frame × 0.02 + index radians about z. The quaternion
// (cos a/2, 0, 0, sin a/2) is scaled by 10000, and the position lies on a 20 mm circle at z = -100
// mm. Tool 0 at frame 0 gives 10000, 0, 0, 0, 2000, 0, -10000.
void NdiDevice::poseOf(const Port& p, long v[7]) const {
    if (p.fixedPose) {
        for (int i = 0; i < 7; ++i) v[i] = p.pose[i];
    } else {
        // Each tool turns about z on a circle of 20 mm; positions in 0.01 mm.
        double a = frame * 0.02 + p.index;
        v[0] = std::lround(std::cos(a / 2) * 10000);
        v[1] = v[2] = 0;
        v[3] = std::lround(std::sin(a / 2) * 10000);
        v[4] = std::lround((p.index * 50 + 20 * std::cos(a)) * 100);
        v[5] = std::lround(20 * std::sin(a) * 100);
        v[6] = -10000;
    }
    if (frameInZ) v[6] = static_cast<long>(frame);
}

// Layout: C4 A5, the body length and a CRC of those four bytes, all 16-bit little-endian, then the
// body and its own CRC. The body is a count byte written last, one entry per enabled port, then
// the 16-bit system status.
std::string NdiDevice::binaryReply(const TxFaults& tx) {
    advanceFrame(now_);
    std::string body;
    body += '\0';  // handle count, set below
    int n = 0;
    for (auto& [h, p] : ports) {
        if (!p.allocated || !p.enabled) continue;
        ++n;
        // The two-character hex handle becomes one byte, so "0A" becomes 10.
        body += static_cast<char>(std::strtoul(h.c_str(), nullptr, 16));
        auto statusIt = tx.portStatus.find(h);
        unsigned portStatus = statusIt != tx.portStatus.end() ? statusIt->second : 0x31;
        auto over = tx.lineOverride.find(h);
        // Reply type 4 carries nothing more and type 2 the port status and frame. Type 1 carries a
        // pose: four quaternion floats, three positions in mm, an error value, status and frame,
        // 42 bytes with handle and type.
        if (!p.occupied || (over != tx.lineOverride.end() && over->second == "DISABLED")) {
            body += '\x04';
        } else if (over != tx.lineOverride.end()) {
            body += '\x02';
            putU32(body, portStatus);
            putU32(body, frame);
        } else {
            body += '\x01';
            long v[7];
            poseOf(p, v);
            for (int i = 0; i < 4; ++i) putF32(body, v[i] / 10000.0);
            for (int i = 4; i < 7; ++i) putF32(body, v[i] / 100.0);  // mm
            putF32(body, 0.0012);
            putU32(body, portStatus);
            putU32(body, frame);
        }
    }
    body[0] = static_cast<char>(n);
    putU16(body, tx.sysStatusSet ? tx.sysStatus : pendingStatus);
    std::string reply = "\xC4\xA5";
    putU16(reply, static_cast<unsigned>(body.size()));
    putU16(reply, crcValue(reply));
    reply += body;
    putU16(reply, crcValue(body));
    return reply;
}

// Text form: two hex digits of count, one line per enabled port, then four hex digits of system
// status. A pose line is the handle, quaternion fields of sign and 5 digits, positions of sign and
// 6 digits, and the error "+00012". Then come 8 hex digits of status (0x31 unless a portstatus
// fault sets it) and 8 of frame. Tool 0 at frame 0 starts
// "+10000+00000+00000+00000+002000+000000-010000".
std::string NdiDevice::trackingReply(const TxFaults& tx) {
    advanceFrame(now_);
    std::string lines;
    int n = 0;
    for (auto& [h, p] : ports) {
        if (!p.allocated || !p.enabled) continue;
        ++n;
        auto statusIt = tx.portStatus.find(h);
        unsigned portStatus = statusIt != tx.portStatus.end() ? statusIt->second : 0x31;
        auto over = tx.lineOverride.find(h);
        if (!p.occupied || (over != tx.lineOverride.end() && over->second == "DISABLED")) {
            lines += h + "DISABLED\n";
        } else if (over != tx.lineOverride.end()) {
            lines += h + "MISSING" + hex(portStatus, 8) + hex(frame, 8) + "\n";
        } else {
            long v[7];
            poseOf(p, v);
            lines += h;
            for (int i = 0; i < 4; ++i) lines += field(v[i], 6);
            for (int i = 4; i < 7; ++i) lines += field(v[i], 7);
            lines += field(12, 6) + hex(portStatus, 8) + hex(frame, 8) + "\n";
        }
    }
    unsigned status = tx.sysStatusSet ? tx.sysStatus : pendingStatus;
    return hex(n, 2) + lines + hex(status, 4);
}
