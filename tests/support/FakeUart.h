#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "PortIo.h"

// A register file standing in for I/O ports. It records every access request,
// read and write, answers reads from `registers` (0 when never written), and
// fails the running test when a port is touched outside a granted range.
// Reads and writes may come from a device thread: while one runs, use the
// locked calls at the bottom instead of the public members.
class FakeUart : public ot::PortIo {
public:
    struct Access {
        char op;  // 'r' or 'w'
        int port;
        unsigned char value;
        bool operator==(const Access& o) const {
            return op == o.op && port == o.port && value == o.value;
        }
    };

    bool obtainAccess(int base) override;
    unsigned char readByte(int port) override;
    void writeByte(int port, unsigned char value) override;

    bool refuse = false;                     // refuse every access request
    std::map<int, unsigned char> registers;  // by port number
    std::vector<int> requests;               // bases asked for, in order
    std::vector<Access> accesses;            // reads and writes, in order

    // Successive reads of `port` answer `values` in turn, after any queued
    // before; the last one stays in the register. A value read only once can
    // never look steady, whatever the timing.
    void queueReadings(int port, const std::vector<unsigned char>& values);
    unsigned char registerValue(int port);
    std::vector<Access> accessesSoFar();

private:
    void checkGranted(int port) const;
    std::vector<int> granted_;
    std::map<int, std::deque<unsigned char>> queued_;
    std::mutex mutex_;
};

// Shown by GoogleTest as "r 1020 8" or "w 1020 11".
void PrintTo(const FakeUart::Access& access, std::ostream* os);
