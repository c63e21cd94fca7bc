// NDI Aurora/Polaris simulator on a pseudo-terminal pair, or a network unit on
// a loopback TCP port (--tcp). On a pseudo-terminal the device side is the
// master; the server opens the slave, whose path is printed on the first line.
// It keeps a unit's time: replies leave at the line speed the host has set,
// frames are measured at a fixed rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "NdiDevice.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

using Clock = std::chrono::steady_clock;

void usage(const char* program) {
    std::cerr
        << "usage: " << program << " [options]\n"
        << "  --tcp PORT             a network unit on 127.0.0.1:PORT (0: any free port;\n"
        << "                         the first line is 'port N') instead of a pseudo-terminal\n"
        << "  --link PATH            also make PATH a symbolic link to the device\n"
        << "  --log FILE             append every received command (one per line)\n"
        << "  --tool HH:ID[:wireless] a tool on port handle HH whose PHINF identity is ID\n"
        << "  --pose HH:q0,qx,qy,qz,tx,ty,tz  fixed raw reply fields instead of motion\n"
        << "  --rate HZ              frames measured per second (default 40; 0: every\n"
        << "                         tracking reply is a new frame)\n"
        << "  --frame-in-z           put the frame number into every pose's raw z field\n"
        << "  --reply-times FILE     append \"frame epoch-ms\" when a tracking reply has left\n"
        << "  --fault CMD[#N[-M]]=ACTION      on the N-th (to M-th) CMD; ACTION is one of\n"
        << "        crc, error:CC, silent, close, delay:MS, stall:MS, reply:TEXT,\n"
        << "        sysstatus:XXXX, missing:HH, disabled:HH, portstatus:HH:XXXXXXXX,\n"
        << "        plug:HH:ID, unplug:HH, detach:SECONDS, powercycle, hangup[:reset],\n"
        << "        mute:SECONDS\n";
}

// The rate a termios speed stands for; 0 for one the unit never uses.
int baudOf(speed_t speed) {
    switch (speed) {
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B921600:
            return 921600;
        default:
            return 0;
    }
}

// The line speed the host has set on its side. The master of a pseudo-terminal
// reads and writes the slave's settings.
int hostBaud(int master) {
    struct termios tio;
    if (::tcgetattr(master, &tio) != 0) return 0;
    return baudOf(::cfgetospeed(&tio));
}

// Whether bytes pass between host and unit: NDI's USB converter runs 1228739
// baud when the host asks for 19200.
bool sameSpeed(int host, int unit) { return host == (unit == 1228739 ? 19200 : unit); }

bool writeAll(int fd, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

// Writes `bytes` as a line at `baud` would carry them, 10 bits a character:
// each piece reaches the host when its last bit would have.
bool sendPaced(int fd, const std::string& bytes, int baud) {
    const double charSeconds = 10.0 / baud;
    // Pieces of about 2 ms of line time: fine enough for a reader that waits
    // for a reply's end, few enough system calls at 9600 baud.
    const size_t piece = std::max<size_t>(1, static_cast<size_t>(0.002 / charSeconds));
    const auto start = Clock::now();
    for (size_t done = 0; done < bytes.size();) {
        size_t n = std::min(piece, bytes.size() - done);
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>((done + n) * charSeconds)));
        if (!writeAll(fd, bytes.data() + done, n)) return false;
        done += n;
    }
    return true;
}

// A pseudo-terminal in packet mode, so that the host's flushes reach us.
struct Pty {
    int master = -1;
    std::string slave;
};

bool openPty(Pty& pty, const std::string& link) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    int on = 1;
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ioctl(master, TIOCPKT, &on) != 0) {
        std::perror("ndi-sim: pseudo-terminal");
        if (master >= 0) ::close(master);
        return false;
    }
    pty.master = master;
    pty.slave = ::ptsname(master);
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(pty.slave.c_str(), link.c_str()) != 0) {
            std::perror(("ndi-sim: link " + link).c_str());
            return false;
        }
    }
    std::cout << pty.slave << std::endl;
    return true;
}

using Since = std::function<double()>;

// Sends a reply with `send`; a stalled one in two halves, stallMs apart.
bool sendReply(const NdiDevice::Response& response,
               const std::function<bool(const std::string&)>& send) {
    const std::string& bytes = response.bytes;
    if (response.stallMs <= 0) return send(bytes);
    const size_t half = bytes.size() / 2;
    if (!send(bytes.substr(0, half))) return false;
    ::usleep(static_cast<useconds_t>(response.stallMs) * 1000);
    return send(bytes.substr(half));
}

// Logs a command line and lets the unit answer it (after a delay fault).
NdiDevice::Response answer(NdiDevice& device, const std::string& line, double now,
                           std::ofstream& log) {
    if (log.is_open()) log << line << std::endl;
    NdiDevice::Response response = device.handle(line, now);
    if (response.delayMs > 0) ::usleep(static_cast<useconds_t>(response.delayMs) * 1000);
    return response;
}

// "frame epoch-ms" once a tracking reply has been written.
void noteReplyTime(std::FILE* times, const std::string& line, unsigned frame) {
    if (!times || (line.compare(0, 3, "TX ") != 0 && line.compare(0, 3, "BX ") != 0)) return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(times, "%u %.3f\n", frame, now.tv_sec * 1000.0 + now.tv_nsec / 1e6);
    std::fflush(times);
}

// A listening socket on 127.0.0.1:port; -1 with a message.
int listenOnLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        std::perror(("ndi-sim: listen on 127.0.0.1:" + std::to_string(port)).c_str());
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Closes a client connection; with `reset` the peer sees ECONNRESET instead of
// an end of stream (a unit that lost its connection state).
void dropClient(int& client, bool reset) {
    if (client < 0) return;
    if (reset) {
        struct linger hard = {1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(client);
    client = -1;
}

// A network unit (Polaris Vega and the like): one client at a time on a
// loopback port; a second one is accepted and closed at once. No line speed
// and no break: replies leave as fast as the socket takes them, and RESET
// resets the unit.
int serveTcp(NdiDevice& device, int port, std::ofstream& log, std::FILE* times,
             const Since& since) {
    int listener = listenOnLoopback(port);
    if (listener < 0) return 1;
    sockaddr_in bound = {};
    socklen_t size = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
    port = ntohs(bound.sin_port);
    std::cout << "port " << port << std::endl;

    int client = -1;
    double relistenAt = -1;  // when a pulled cable is plugged in again
    std::string pending;
    char buffer[4096];
    bool gone = false;
    while (!stopRequested && !gone) {
        if (listener < 0) {
            if (since() < relistenAt) {
                ::usleep(10000);
                continue;
            }
            if ((listener = listenOnLoopback(port)) < 0) return 1;
            std::cerr << "ndi-sim: cable plugged in again: port " << port << std::endl;
        }
        struct pollfd fds[2] = {{listener, POLLIN, 0}, {client, POLLIN, 0}};
        if (::poll(fds, 2, 200) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            int fresh = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fresh >= 0 && client >= 0) {
                std::cerr << "ndi-sim: busy: a second client closed" << std::endl;
                ::close(fresh);
            } else if (fresh >= 0) {
                client = fresh;
                int on = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                pending.clear();
                std::cerr << "ndi-sim: client connected" << std::endl;
            }
        }
        if (client < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            std::cerr << "ndi-sim: client closed the connection" << std::endl;
            dropClient(client, false);
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while (client >= 0 && (end = pending.find('\r')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            NdiDevice::Response response = answer(device, line, since(), log);
            if (!response.bytes.empty()) {
                if (!sendReply(response, [&](const std::string& part) {
                        return writeAll(client, part.data(), part.size());
                    })) {
                    dropClient(client, false);
                    break;
                }
                noteReplyTime(times, line, device.lastFrame());
            }
            if (response.powerCycled) {
                // The unit lost the connection with its power.
                dropClient(client, true);
                std::cerr << "ndi-sim: power cycle: connection reset, unit needs INIT" << std::endl;
            } else if (response.detachSeconds >= 0) {
                // The cable is pulled: the connection ends, the port answers no one.
                dropClient(client, false);
                ::close(listener);
                listener = -1;
                relistenAt = since() + response.detachSeconds;
                std::cerr << "ndi-sim: cable pulled for " << response.detachSeconds << " s"
                          << std::endl;
            } else if (response.hangUp) {
                dropClient(client, response.hangUpWithReset);
                std::cerr << "ndi-sim: connection "
                          << (response.hangUpWithReset ? "reset" : "closed") << " by the unit"
                          << std::endl;
            } else if (response.close) {
                gone = true;
            }
        }
    }
    dropClient(client, false);
    if (listener >= 0) ::close(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    NdiDevice device;
    std::string link, logFile, timesFile;
    double rateHz = 40;
    int tcpPort = -1;  // -1: a pseudo-terminal
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                usage(argv[0]);
                return 0;
            }
            if (arg == "--frame-in-z") {
                device.setFrameInZ(true);
                continue;
            }
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + arg);
            std::string value = argv[++i];
            if (arg == "--link")
                link = value;
            else if (arg == "--tcp") {
                char* end;
                long p = std::strtol(value.c_str(), &end, 10);
                if (*end || value.empty() || p < 0 || p > 65535)
                    throw std::runtime_error("bad --tcp " + value);
                tcpPort = static_cast<int>(p);
            } else if (arg == "--log")
                logFile = value;
            else if (arg == "--rate") {
                char* end;
                rateHz = std::strtod(value.c_str(), &end);
                if (*end || rateHz < 0) throw std::runtime_error("bad --rate " + value);
            } else if (arg == "--reply-times")
                timesFile = value;
            else if (arg == "--tool")
                device.addTool(value);
            else if (arg == "--pose")
                device.setPose(value);
            else if (arg == "--fault")
                device.addFault(value);
            else
                throw std::runtime_error("unknown option " + arg);
        }
    } catch (const std::exception& e) {
        std::cerr << "ndi-sim: " << e.what() << std::endl;
        usage(argv[0]);
        return 2;
    }
    if (tcpPort >= 0 && !link.empty()) {
        std::cerr << "ndi-sim: --link is for a pseudo-terminal, not with --tcp" << std::endl;
        return 2;
    }
    device.setFrameRate(rateHz);

    std::ofstream log;
    if (!logFile.empty()) {
        log.open(logFile, std::ios::app);
        if (!log) {
            std::cerr << "ndi-sim: cannot open log " << logFile << std::endl;
            return 1;
        }
    }
    std::FILE* times = nullptr;
    if (!timesFile.empty() && !(times = std::fopen(timesFile.c_str(), "a"))) {
        std::cerr << "ndi-sim: cannot open " << timesFile << std::endl;
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const auto poweredOn = Clock::now();
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - poweredOn).count(); };
    if (tcpPort >= 0) {
        int status = serveTcp(device, tcpPort, log, times, since);
        if (times) std::fclose(times);
        return status;
    }

    Pty pty;
    if (!openPty(pty, link)) return 1;

    auto at = [&](double t) {
        return poweredOn +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    };
    // A unit talks at 9600 baud after power-on and after every break or RESET.
    int unitBaud = 9600;
    int lastHostBaud = 0;
    double receiveFreeAt = 0;  // when the last command byte is through the line
    double resetReplyAt = -1;  // when the unit answers a break with RESET
    double replugAt = -1;      // when a pulled cable is plugged in again
    std::string pending;
    char buffer[4096];
    bool gone = false;
    while (!stopRequested && !gone) {
        if (pty.master < 0) {
            if (since() < replugAt) {
                std::this_thread::sleep_until(
                    std::min(at(replugAt), Clock::now() + std::chrono::milliseconds(50)));
                continue;
            }
            if (!openPty(pty, link)) return 1;
            std::cerr << "ndi-sim: cable plugged in again: " << pty.slave << std::endl;
            lastHostBaud = 0;
        }
        if (resetReplyAt >= 0 && since() >= resetReplyAt) {
            resetReplyAt = -1;
            const std::string reply = "RESET" + NdiDevice::crc("RESET") + "\r";
            if (sameSpeed(hostBaud(pty.master), unitBaud)) sendPaced(pty.master, reply, unitBaud);
        }
        int waitMs = 200;
        if (resetReplyAt >= 0)
            waitMs = std::max(0, static_cast<int>((resetReplyAt - since()) * 1000) + 1);
        struct pollfd p = {pty.master, POLLIN, 0};
        int r = ::poll(&p, 1, waitMs);
        if (r <= 0) continue;
        if (!(p.revents & POLLIN)) {
            // No one has the device open: wait for the host without spinning.
            ::usleep(10000);
            continue;
        }
        ssize_t n = ::read(pty.master, buffer, sizeof buffer);
        if (n <= 0) {
            ::usleep(10000);
            continue;
        }
        if (buffer[0] != TIOCPKT_DATA) {
            // A pseudo-terminal carries no break; the flush of both directions
            // that follows the host's break (and every open) stands for it.
            if (buffer[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
                device.reset();
                if (unitBaud != 9600 || resetReplyAt < 0)
                    std::cerr << "ndi-sim: break: unit reset, 9600 baud" << std::endl;
                unitBaud = 9600;
                pending.clear();
                // A unit answers a break once it has reset itself. The host's
                // open flushes too, just before its break: the delay lets the
                // break's flush replace the open's, so that one RESET is sent.
                resetReplyAt = since() + 0.15;
            }
            continue;
        }
        const size_t count = static_cast<size_t>(n) - 1;
        const int host = hostBaud(pty.master);
        // Commands take their time on the line too.
        receiveFreeAt = std::max(since(), receiveFreeAt) + count * 10.0 / (host > 0 ? host : 9600);
        std::this_thread::sleep_until(at(receiveFreeAt));
        if (!sameSpeed(host, unitBaud)) {
            // The unit sees framing errors, not characters.
            std::cerr << "ndi-sim: " << count << " bytes at " << host
                      << " baud while the unit talks at " << unitBaud << ": not understood"
                      << std::endl;
            pending.clear();
            continue;
        }
        if (host != lastHostBaud) {
            std::cerr << "ndi-sim: host and unit at " << unitBaud << " baud" << std::endl;
            lastHostBaud = host;
        }
        pending.append(buffer + 1, count);
        size_t end;
        while ((end = pending.find('\r')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            NdiDevice::Response response = answer(device, line, since(), log);
            if (!response.bytes.empty()) {
                sendReply(response, [&](const std::string& part) {
                    return sendPaced(pty.master, part, unitBaud);
                });
                noteReplyTime(times, line, device.lastFrame());
            }
            // On a serial line the unit dropping the link is a cable pulled
            // and plugged in again at once.
            if (response.hangUp) response.detachSeconds = 0;
            if (response.newBaud > 0 && response.newBaud != unitBaud) {
                unitBaud = response.newBaud;
                std::cerr << "ndi-sim: unit now at " << unitBaud << " baud" << std::endl;
            }
            if (response.powerCycled) {
                unitBaud = 9600;
                pending.clear();
                std::cerr << "ndi-sim: power cycle: unit at 9600 baud, needs INIT" << std::endl;
                break;
            }
            if (response.detachSeconds >= 0) {
                // The cable is pulled: the host sees a hang-up, the path goes.
                ::close(pty.master);
                pty.master = -1;
                if (!link.empty()) ::unlink(link.c_str());
                pending.clear();
                resetReplyAt = -1;
                replugAt = since() + response.detachSeconds;
                std::cerr << "ndi-sim: cable pulled for " << response.detachSeconds << " s"
                          << std::endl;
                break;
            }
            if (response.close) {
                gone = true;
                break;
            }
        }
    }
    if (pty.master >= 0) ::close(pty.master);
    if (times) std::fclose(times);
    if (!link.empty()) ::unlink(link.c_str());
    return 0;
}
