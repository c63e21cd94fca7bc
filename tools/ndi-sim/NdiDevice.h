#pragma once

#include <map>
#include <string>
#include <vector>

// The device side of an NDI Aurora/Polaris system control unit: command lines
// in, reply lines (with CRC and carriage return) out. No I/O here.
class NdiDevice {
public:
    struct Fault {
        std::string command;         // command name it applies to
        int from = 1, to = 1 << 30;  // occurrences of that command, 1-based, inclusive
        std::string action;          // crc, error:CC, silent, close, reply:TEXT, delay:MS,
                                     // sysstatus:XXXX, missing:HH, disabled:HH,
                                     // portstatus:HH:XXXXXXXX, plug:HH:ID, unplug:HH
    };
    struct Response {
        std::string bytes;   // what goes on the wire; empty when silent
        bool close = false;  // the device disappears after this command
        int delayMs = 0;
    };

    // "HH:TOOLID[:wireless]"
    void addTool(const std::string& option);
    // "HH:q0,qx,qy,qz,tx,ty,tz" raw integer fields, fixed instead of moving.
    void setPose(const std::string& option);
    // "CMD[#N[-M]]=ACTION"
    void addFault(const std::string& option);
    // Every pose carries the frame number as its raw z field, so that a
    // receiver can tell which reply a pose came from.
    void setFrameInZ(bool on) { frameInZ = on; }
    // The frame number of the last tracking reply.
    unsigned lastFrame() const { return frame; }

    // One command line without its terminating carriage return.
    Response handle(const std::string& line);

    // CRC-16/ARC, as four upper-case hexadecimal digits.
    static std::string crc(const std::string& text);

private:
    struct Port {
        std::string toolId;
        bool wireless = false;
        bool allocated = false;
        bool occupied = false;
        bool initialized = false;
        bool enabled = false;
        int index = 0;
        bool fixedPose = false;
        long pose[7] = {};
        std::string srom;  // hexadecimal image data written with PVWR
    };
    struct TxFaults {
        unsigned sysStatus = 0;
        bool sysStatusSet = false;
        std::map<std::string, std::string> lineOverride;  // handle -> MISSING / DISABLED
        std::map<std::string, unsigned> portStatus;
    };

    std::string answer(const std::string& name, const std::string& params, const TxFaults& tx);
    std::string trackingReply(const TxFaults& tx);
    Port* port(const std::string& handle);

    std::map<std::string, Port> ports;
    std::vector<Fault> faults;
    std::map<std::string, int> counts;
    unsigned pendingStatus = 0;  // bits 6/7 after a tool was plugged in or pulled out
    bool tracking = false;
    bool frameInZ = false;
    unsigned frame = 0;
    int nextIndex = 0;
    int nextHandle = 0x20;
};
