// NDI Aurora/Polaris simulator on a pseudo-terminal pair. The device side is the
// master; the server opens the slave, whose path is printed on the first line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "NdiDevice.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

void usage(const char* program) {
    std::cerr
        << "usage: " << program << " [options]\n"
        << "  --link PATH            also make PATH a symbolic link to the device\n"
        << "  --log FILE             append every received command (one per line)\n"
        << "  --tool HH:ID[:wireless] a tool on port handle HH whose PHINF identity is ID\n"
        << "  --pose HH:q0,qx,qy,qz,tx,ty,tz  fixed raw reply fields instead of motion\n"
        << "  --rate HZ              answer tracking requests at most HZ times a second\n"
        << "  --frame-in-z           put the frame number into every pose's raw z field\n"
        << "  --reply-times FILE     append \"frame epoch-ms\" when a tracking reply has left\n"
        << "  --fault CMD[#N[-M]]=ACTION      on the N-th (to M-th) CMD; ACTION is one of\n"
        << "        crc, error:CC, silent, close, delay:MS, reply:TEXT,\n"
        << "        sysstatus:XXXX, missing:HH, disabled:HH, portstatus:HH:XXXXXXXX,\n"
        << "        plug:HH:ID, unplug:HH\n";
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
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

}  // namespace

int main(int argc, char** argv) {
    NdiDevice device;
    std::string link, logFile, timesFile;
    double rateHz = 0;  // 0: tracking replies as fast as asked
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
            else if (arg == "--log")
                logFile = value;
            else if (arg == "--rate")
                rateHz = std::atof(value.c_str());
            else if (arg == "--reply-times")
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

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("ndi-sim: pseudo-terminal");
        return 1;
    }
    std::string slave = ::ptsname(master);
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(slave.c_str(), link.c_str()) != 0) {
            std::perror(("ndi-sim: link " + link).c_str());
            return 1;
        }
    }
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

    std::cout << slave << std::endl;

    std::string pending;
    char buffer[4096];
    auto lastTx = std::chrono::steady_clock::now();
    bool gone = false;
    while (!stopRequested && !gone) {
        struct pollfd p = {master, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r <= 0) continue;
        if (!(p.revents & POLLIN)) {
            // No one has the device open: wait for the host without spinning.
            ::usleep(10000);
            continue;
        }
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            ::usleep(10000);
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\r')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (log.is_open()) log << line << std::endl;
            NdiDevice::Response response = device.handle(line);
            if (response.delayMs > 0) ::usleep(static_cast<useconds_t>(response.delayMs) * 1000);
            const bool isTx = line.compare(0, 3, "TX ") == 0;
            if (isTx && rateHz > 0) {
                // A real unit measures at a fixed rate; answer no sooner than its next frame.
                auto next = lastTx + std::chrono::duration<double>(1.0 / rateHz);
                std::this_thread::sleep_until(next);
                lastTx = std::chrono::steady_clock::now();
            }
            if (!response.bytes.empty()) {
                writeAll(master, response.bytes);
                if (times && isTx) {
                    struct timespec now;
                    ::clock_gettime(CLOCK_REALTIME, &now);
                    std::fprintf(times, "%u %.3f\n", device.lastFrame(),
                                 now.tv_sec * 1000.0 + now.tv_nsec / 1e6);
                }
            }
            if (response.close) {
                gone = true;
                break;
            }
        }
    }
    ::close(master);
    if (times) std::fclose(times);
    if (!link.empty()) ::unlink(link.c_str());
    return 0;
}
