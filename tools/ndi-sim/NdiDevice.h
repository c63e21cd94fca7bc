#pragma once

#include <map>
#include <string>
#include <vector>

// The device side of an NDI Aurora/Polaris system control unit: command lines
// in, replies (text lines with CRC and carriage return, or binary BX replies)
// out. No I/O and no clock here: the caller passes the time.
class NdiDevice {
public:
    struct Fault {
        std::string command;         // command name it applies to
        int from = 1, to = 1 << 30;  // occurrences of that command, 1-based, inclusive
        std::string action;          // crc, error:CC, silent, close, reply:TEXT, delay:MS,
                                     // stall:MS, sysstatus:XXXX, missing:HH, disabled:HH,
                                     // portstatus:HH:XXXXXXXX, plug:HH:ID, unplug:HH,
                                     // detach:SECONDS, powercycle, hangup[:reset],
                                     // mute:SECONDS
    };
    struct Response {
        std::string bytes;   // what goes on the wire; empty when silent
        bool close = false;  // the device disappears after this command
        int delayMs = 0;
        // The reply stops after half its bytes for this long, then the rest follows.
        int stallMs = 0;
        // After the reply has left: the unit talks at this rate from now on
        // (COMM; 9600 after RESET); 0 keeps the rate.
        int newBaud = 0;
        // The cable is pulled instead of answering; plugged in again after this
        // many seconds (negative: no).
        double detachSeconds = -1;
        bool powerCycled = false;  // the unit lost power and came back, silently
        // The unit drops the connection instead of answering (a network unit;
        // on a serial line a cable pulled and plugged in at once).
        bool hangUp = false;
        bool hangUpWithReset = false;  // ... with a reset (RST) rather than an end of stream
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
    // New frames measured per second (Aurora 40, Polaris 20 to 60); 0 makes
    // every tracking reply a new frame.
    void setFrameRate(double hz) { frameRate = hz; }
    // The frame number of the last tracking reply.
    unsigned lastFrame() const { return frame; }

    // One command line without its terminating carriage return, received
    // `now` seconds after the unit was switched on.
    Response handle(const std::string& line, double now = 0);
    // A serial break or power-on: back to the state after switching on (9600
    // baud is the caller's part), tools that need their image loaded lose it.
    void reset();

    // CRC-16/ARC, as four upper-case hexadecimal digits.
    static std::string crc(const std::string& text);
    // The rate a COMM code selects (0 9600 ... 7 1228739, A 230400); 0 for an unknown code.
    static int commBaud(char code);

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

    std::string answer(const std::string& name, const std::string& params, const TxFaults& tx,
                       Response& response);
    std::string trackingReply(const TxFaults& tx);
    std::string binaryReply(const TxFaults& tx);
    // Moves `frame` on to the frame measured at `now`.
    void advanceFrame(double now);
    // Raw TX fields of a tool's pose in the current frame.
    void poseOf(const Port& p, long v[7]) const;
    Port* port(const std::string& handle);

    std::map<std::string, Port> ports;
    std::vector<Fault> faults;
    std::map<std::string, int> counts;
    unsigned pendingStatus = 0;  // bits 6/7 after a tool was plugged in or pulled out
    bool initialized = false;    // INIT received since the last reset
    bool tracking = false;
    bool frameInZ = false;
    double frameRate = 40;
    double now_ = 0;
    // The unit answers nothing before this time (mute:SECONDS).
    double mutedUntil = -1;
    unsigned frame = 0;
    int nextIndex = 0;
    int nextHandle = 0x20;
};
