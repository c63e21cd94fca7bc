// Simulated raw data server of an MR scanner: waits for the start command,
// then streams images of a phantom as line packets, channel after channel for
// each line position, lines in "out_in" order. With --replay it serves a
// recording made by the server ("RDSConfig" "record") instead, with its timing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Phantom.h"
#include "RDSProtocol.h"
#include "RDSRecordingReader.h"

using namespace ot;

namespace {

struct Options {
    int port = 0;
    int channels = 1;
    double rate = 2.0;    // images per second; 0: as fast as the socket takes them
    long images = 0;      // images to send in all, then idle; 0: no end
    int packets = -1;     // line packets per image; default 256 per channel
    int rawBytes = 1024;  // raw part of a line packet
    int msgBytes = 0;     // message part of a line packet
    double peak = phantom::kDefaultPeak;
    unsigned extraFlags = 0;  // or'ed into the last packet of every image
    std::string badChecksum;  // "raw", "msg" or "both"
    bool otherMessages = false;
    long closeMidMessage = -1;  // after this many images, cut a message and close
    long oversize = -1;         // after this many images, send an oversized packet
    std::string oversizeKind = "huge";
    bool vary = false;   // image n has the peak scaled by 1 - 0.1 * (n mod 5)
    std::string replay;  // a recording to serve instead of the phantom
    double speed = 1.0;  // of the replay
};

void usage() {
    std::cerr
        << "usage: rds-sim [--port N] [--channels C] [--rate images/s] [--images N]\n"
           "        [--packets P] [--raw-bytes B] [--msg-bytes B] [--peak V]\n"
           "        [--extra-flags X] [--bad-checksum raw|msg|both] [--other-messages]\n"
           "        [--close-mid-message N] [--oversize N] [--oversize-kind huge|wrap] [--vary]\n"
           "   or: rds-sim --replay FILE [--speed S] [--port N]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--port")
            o.port = std::stoi(next());
        else if (a == "--channels")
            o.channels = std::stoi(next());
        else if (a == "--rate")
            o.rate = std::stod(next());
        else if (a == "--images")
            o.images = std::stol(next());
        else if (a == "--packets")
            o.packets = std::stoi(next());
        else if (a == "--raw-bytes")
            o.rawBytes = std::stoi(next());
        else if (a == "--msg-bytes")
            o.msgBytes = std::stoi(next());
        else if (a == "--peak")
            o.peak = std::stod(next());
        else if (a == "--extra-flags")
            o.extraFlags = static_cast<unsigned>(std::stoul(next(), nullptr, 0));
        else if (a == "--bad-checksum")
            o.badChecksum = next();
        else if (a == "--other-messages")
            o.otherMessages = true;
        else if (a == "--close-mid-message")
            o.closeMidMessage = std::stol(next());
        else if (a == "--oversize")
            o.oversize = std::stol(next());
        else if (a == "--oversize-kind")
            o.oversizeKind = next();
        else if (a == "--vary")
            o.vary = true;
        else if (a == "--replay")
            o.replay = next();
        else if (a == "--speed")
            o.speed = std::stod(next());
        else
            usage();
    }
    if (o.channels < 1 || o.rawBytes < 0 || o.msgBytes < 0 || o.rate < 0) usage();
    if (!(o.speed > 0) || !std::isfinite(o.speed)) usage();
    if (o.packets < 0) o.packets = 256 * o.channels;
    if (!o.badChecksum.empty() && o.badChecksum != "raw" && o.badChecksum != "msg" &&
        o.badChecksum != "both")
        usage();
    return o;
}

void say(const std::string& line) { std::cout << line << std::endl; }

void putSample(std::vector<unsigned char>& out, std::size_t at, int16_t v) {
    out[at] = static_cast<unsigned char>(static_cast<uint16_t>(v) >> 8);
    out[at + 1] = static_cast<unsigned char>(v & 0xff);
}

void appendMessage(std::vector<unsigned char>& wire, RDSRawReadyPacket packet,
                   const std::vector<unsigned char>& block, const std::string& badChecksum) {
    packet.rawSize = static_cast<uint32_t>(block.size() - packet.msgSize);
    packet.rawChecksum = rdsWordSum(block.data(), packet.rawSize / 4);
    packet.msgChecksum = rdsWordSum(block.data() + 4 * (packet.rawSize / 4), packet.msgSize / 4);
    if (badChecksum == "raw" || badChecksum == "both") packet.rawChecksum += 1;
    if (badChecksum == "msg" || badChecksum == "both") packet.msgChecksum += 1;
    const std::size_t at = wire.size();
    wire.resize(at + kRDSHeaderBytes + kRDSPacketBytes);
    encodeRDSHeader({RDS_MSG_RAW_READY, static_cast<uint32_t>(kRDSPacketBytes + block.size())},
                    &wire[at]);
    encodeRDSPacket(packet, &wire[at + kRDSHeaderBytes]);
    wire.insert(wire.end(), block.begin(), block.end());
}

// The bytes of one whole image, and where its last message starts.
std::vector<unsigned char> buildImage(const Options& o, std::size_t& lastMessageAt) {
    std::vector<phantom::KSpace> k;
    for (int c = 0; c < o.channels; ++c) k.push_back(phantom::kspace(c, o.channels, o.peak));
    std::vector<unsigned char> wire;
    for (int p = 0; p < std::max(o.packets, 1); ++p) {
        const int channel = p % o.channels;
        const int acquired = p / o.channels;
        std::vector<unsigned char> block(static_cast<std::size_t>(o.rawBytes + o.msgBytes), 0);
        for (int s = 0; s < kRDSLineSamples && 4 * s + 2 <= o.rawBytes; ++s) {
            // Lines beyond an image carry -1 everywhere, which no phantom line has.
            int16_t re = -1, im = -1;
            if (acquired < phantom::kSize) {
                const int at = phantom::outInRow(acquired) * phantom::kSize + s;
                re = k[channel].real[at];
                im = k[channel].imag[at];
            }
            putSample(block, 4 * s, im);
            if (4 * s + 4 <= o.rawBytes) putSample(block, 4 * s + 2, re);
        }
        for (int m = 0; m < o.msgBytes; ++m)
            block[o.rawBytes + m] = static_cast<unsigned char>(m * 7 + p);
        if (o.otherMessages) {
            const std::size_t at = wire.size();
            wire.resize(at + kRDSHeaderBytes);
            encodeRDSHeader({3, 0}, &wire[at]);
        }
        RDSRawReadyPacket packet;
        packet.msgSize = static_cast<uint32_t>(o.msgBytes);
        packet.flags = o.packets > 0 ? RDS_DATA_LINE : 0;
        if (p == std::max(o.packets, 1) - 1) {
            packet.flags |= RDS_DATA_IMAGE_END | o.extraFlags;
            lastMessageAt = wire.size() + (o.otherMessages ? kRDSHeaderBytes : 0);
        }
        if (o.packets == 0) block.clear();
        appendMessage(wire, packet, block, o.badChecksum);
    }
    return wire;
}

bool sendAll(int fd, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool recvAll(int fd, unsigned char* data, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, data, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// True while the client keeps the connection open; reports any byte it sends.
bool clientStillThere(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return true;
    unsigned char b[256];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) {
        say("unexpected " + std::to_string(n) + " bytes from client");
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Accepts the next client and waits for its start command: the connected
// socket, or -1 when the client left or sent something else.
int acceptClient(int listener) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return -1;
    say("connection");
    unsigned char command[kRDSStartCommandBytes];
    const auto expected = rdsStartCommand();
    if (!recvAll(fd, command, sizeof command)) {
        say("connection closed before the start command");
        ::close(fd);
        return -1;
    }
    if (std::memcmp(command, expected.data(), sizeof command) != 0) {
        say("bad start command");
        ::close(fd);
        return -1;
    }
    say("start command received");
    return fd;
}

// When a record is due after the start of its connection, in microseconds;
// held within a few years so that a damaged time cannot overflow the clock.
double delayUs(int64_t time, int64_t base, double speed) {
    const double us = (static_cast<double>(time) - static_cast<double>(base)) / speed;
    return std::max(0.0, std::min(us, 1e14));
}

// Serves a recording: after each start command the recorded bytes go out with
// their recorded gaps (divided by the speed), timed from the start of their
// connection. Where the recording shows a new connection (or a new run of the
// server) the replay closes this one and goes on with the next client; a
// client that leaves early lets the next one start from the beginning. At the
// end the connection stays open and idle, like a scanner after a session.
void serveReplay(int listener, RDSRecordingReader& reader, double speed) {
    bool fromStart = true;
    bool nextHasBase = false;
    int64_t nextBase = 0;
    RDSRecordHead head;
    std::vector<unsigned char> bytes;
    std::string error;
    for (;;) {
        const int fd = acceptClient(listener);
        if (fd < 0) continue;
        bool haveBase = false;
        int64_t base = 0;
        if (fromStart) {
            reader.rewind();
            say("replay from the beginning");
        } else {
            base = nextBase;
            haveBase = nextHasBase;
            say("replay goes on after a recorded reconnection");
        }
        fromStart = true;
        const auto start = std::chrono::steady_clock::now();
        unsigned long long sent = 0;
        for (;;) {
            if (!reader.next(head, bytes, error)) {
                if (!error.empty()) say("recording damaged (" + error + "): replay ends here");
                say("replay finished after " + std::to_string(sent) + " bytes");
                while (clientStillThere(fd, 200)) {
                }
                break;
            }
            if (head.kind == RDSRecordKind::Session) {
                // A later run of the server appended here: its first connection
                // starts the next client, timed from itself (not from the
                // hours or days between the runs).
                if (!haveBase) continue;
                say("recorded session ended after " + std::to_string(sent) + " bytes: closing");
                fromStart = false;
                nextHasBase = false;
                break;
            }
            if (head.kind == RDSRecordKind::Connected) {
                if (!haveBase) {  // the start of the first connection
                    base = head.timeUs;
                    haveBase = true;
                    continue;
                }
                say("recorded connection ended after " + std::to_string(sent) + " bytes: closing");
                fromStart = false;
                nextHasBase = true;
                nextBase = head.timeUs;
                break;
            }
            if (!haveBase) {
                base = head.timeUs;
                haveBase = true;
            }
            std::this_thread::sleep_until(
                start +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double, std::micro>(delayUs(head.timeUs, base, speed))));
            if (!sendAll(fd, bytes.data(), bytes.size())) {
                say("client gone after " + std::to_string(sent) + " bytes");
                break;
            }
            sent += bytes.size();
        }
        say("connection closed");
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception&) {  // a value that is no number
        usage();
    }
    ::signal(SIGPIPE, SIG_IGN);

    RDSRecordingReader recording;
    if (!o.replay.empty()) {
        std::string error;
        if (!recording.open(o.replay, error)) {
            std::cerr << "rds-sim: " << error << std::endl;
            return 1;
        }
    }
    std::size_t lastMessageAt = 0;
    std::vector<std::vector<unsigned char>> images;
    for (int v = 0; o.replay.empty() && v < (o.vary ? 5 : 1); ++v) {
        Options variant = o;
        variant.peak = o.peak * (1.0 - 0.1 * v);
        images.push_back(buildImage(variant, lastMessageAt));
    }

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("rds-sim: listen");
        return 1;
    }
    say("port " + std::to_string(ntohs(addr.sin_port)));
    if (!o.replay.empty()) serveReplay(listener, recording, o.speed);

    long sentImages = 0;
    unsigned long long sentBytes = 0;  // of whole images
    bool cutDone = false, oversizeDone = false;
    for (;;) {
        const int fd = acceptClient(listener);
        if (fd < 0) continue;

        const auto start = std::chrono::steady_clock::now();
        long sentHere = 0;
        bool open = true;
        while (open) {
            if (o.images > 0 && sentImages >= o.images) {
                open = clientStillThere(fd, 200);  // idle like a scanner between scans
                continue;
            }
            if (!cutDone && o.closeMidMessage >= 0 && sentImages == o.closeMidMessage) {
                cutDone = true;
                // Header, packet and half the data block of the last message.
                const std::size_t cut = lastMessageAt + kRDSHeaderBytes + kRDSPacketBytes + 512;
                const std::vector<unsigned char>& cutImage = images[sentImages % images.size()];
                sendAll(fd, cutImage.data(), std::min(cut, cutImage.size()));
                say("closing mid-message");
                break;
            }
            if (!oversizeDone && o.oversize >= 0 && sentImages == o.oversize) {
                oversizeDone = true;
                std::vector<unsigned char> wire(kRDSHeaderBytes + kRDSPacketBytes);
                RDSRawReadyPacket packet;
                packet.flags = RDS_DATA_LINE;
                // "wrap": the two sizes add up to 16 in 32-bit arithmetic.
                packet.rawSize = o.oversizeKind == "wrap" ? 0xFFFFFFF0u : 0x7FFFFFFFu;
                packet.msgSize = o.oversizeKind == "wrap" ? 0x20u : 0x7FFFFFFFu;
                encodeRDSHeader({RDS_MSG_RAW_READY, 0}, wire.data());
                encodeRDSPacket(packet, wire.data() + kRDSHeaderBytes);
                wire.resize(wire.size() + 64, 0x5a);
                sendAll(fd, wire.data(), wire.size());
                say("sent oversized packet");
                open = clientStillThere(fd, 5000) && clientStillThere(fd, 5000);
                continue;
            }
            if (o.rate > 0) {
                std::this_thread::sleep_until(start +
                                              std::chrono::duration<double>(sentHere / o.rate));
            }
            const std::vector<unsigned char>& image = images[sentImages % images.size()];
            if (!sendAll(fd, image.data(), image.size())) break;
            ++sentImages;
            ++sentHere;
            sentBytes += image.size();
            if (o.rate > 0)
                say("sent image " + std::to_string(sentImages) + " (" + std::to_string(sentBytes) +
                    " bytes in all)");
            if (!clientStillThere(fd, 0)) break;
        }
        say("connection closed");
        ::close(fd);
    }
}
