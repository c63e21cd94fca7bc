// Raw-data ingest rate of RDSModule against the simulator streaming as fast as
// it can, beside the plain loopback TCP rate measured in the same run, and the
// cost of publishing one channel's event inside a real main loop.
// Run: build/rds_ingest [seconds] [channels] [loopback seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "RDSModule.h"
#include "Subprocess.h"
#include "ot/Context.h"
#include "ot/RunControl.h"

using namespace ot;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds elapsed since t, on the steady clock.
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One sender thread writing 1 MiB blocks over loopback TCP, the caller reading
// them into a 256 KiB buffer: what the machine's loopback gives one stream.
double loopbackMBps(double seconds) {
    // The zero-filled address leaves the port at 0, so bind takes any free loopback port, and
    // getsockname reads it back for the sender to connect to.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        std::vector<char> block(1 << 20, 1);
        // The loop ends when stop is set or a send fails; MSG_NOSIGNAL makes a send to a closed
        // peer return an error instead of raising SIGPIPE.
        while (!stop && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(fd);
    });
    int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(256 * 1024);
    unsigned long long total = 0;
    auto start = Clock::now();
    // Reading continues until the time is up or the connection ends; the rate is bytes per elapsed
    // second in units of 1e6, so 5e9 bytes in 5 s gives 1000 MB/s.
    while (since(start) < seconds) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<unsigned long long>(n);
    }
    const double rate = total / since(start) / 1e6;
    // Closing the receiving end after setting stop makes a blocked send in the sender fail, so
    // join returns.
    stop = true;
    ::close(fd);
    sender.join();
    ::close(listener);
    return rate;
}

// Times the events of each publication: consecutive channels of one image are
// one channel's publication apart.
class Stamper : public Node {
public:
    // channels is the number of channel events in one image.
    explicit Stamper(int c) : channels(c) {}
    void onEventGenerated(Event& event, Node&) override {
        const int channel = event.getAttribute<int>("channel");
        const auto now = Clock::now();
        // Channel 0 marks an image's start; at the last channel the elapsed time is split over the
        // channels - 1 gaps, so 32 channels spanning 310 us give 10 us each.
        if (channel == 0) first = now;
        // With a single channel there are no gaps, so nothing is recorded and the division by zero
        // is never reached.
        if (channel == channels - 1 && channels > 1) {
            perChannel.push_back(std::chrono::duration<double, std::micro>(now - first).count() /
                                 (channels - 1));
        }
        ++events;
    }
    int channels;
    Clock::time_point first;
    std::vector<double> perChannel;  // microseconds
    long events = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int channels = argc > 2 ? std::atoi(argv[2]) : 32;

    // The loopback rate is measured before the simulator starts; its duration defaults to the run
    // length.
    const double loopback = loopbackMBps(argc > 3 ? std::atof(argv[3]) : seconds);

    Subprocess sim({std::string(BUILD_DIR) + "/rds-sim", "--channels", std::to_string(channels),
                    "--rate", "0"});
    const int port = sim.waitForPort();
    // A port of 0 or below means the simulator never reported one.
    if (port <= 0) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    RDSModule module;
    Stamper stamper(channels);
    double ingest = 0, imagesPerSecond = 0;
    {
        Context context;
        context.addFactory(module);
        context.addModule("RDSConfig", module);
        context.parseConfigurationString(
            "<TrackingServer><configuration><RDSConfig host=\"127.0.0.1\" port=\"" +
            std::to_string(port) + "\" channels=\"" + std::to_string(channels) +
            "\"/></configuration><RDSSource id=\"s\" number=\"1\"/></TrackingServer>");
        static_cast<RDSSource*>(context.findNode("s"))->addObserver(&stamper);
        // The timer reads the module's counters from its own thread while context.run() occupies
        // this one, then ends the run with a stop request.
        std::thread timer([&] {
            // Skip the first second (connection, first image), then measure.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const unsigned long long bytes0 = module.bytesReceived();
            const long long images0 = module.imagesReceived();
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const double dt = since(t0);
            // Both rates use the deltas over the measured interval dt, in units of 1e6 bytes per
            // second and images per second.
            ingest = (module.bytesReceived() - bytes0) / dt / 1e6;
            imagesPerSecond = (module.imagesReceived() - images0) / dt;
            RunControl::requestStop();
        });
        context.run();
        timer.join();
    }
    std::sort(stamper.perChannel.begin(), stamper.perChannel.end());
    // The median is the middle of the sorted per-image values, or 0 when none were recorded, as
    // with one channel.
    const double median =
        stamper.perChannel.empty() ? 0 : stamper.perChannel[stamper.perChannel.size() / 2];

    std::printf("loopback TCP, one stream:        %8.1f MB/s\n", loopback);
    std::printf(
        "RDS ingest, %2d channels:          %8.1f MB/s (%.0f%% of loopback), %.1f images/s\n",
        channels, ingest, 100.0 * ingest / loopback, imagesPerSecond);
    // The product is 32 × 256 × 1076 × 10 = 88,145,920 bytes a second, printed as 88.1.
    std::printf("32-channel scanner at 10 images/s needs ~%.1f MB/s\n",
                32 * 256 * (1024 + 52) * 10 / 1e6);
    std::printf("publication per channel (median): %8.1f us over %zu images, %ld events\n", median,
                stamper.perChannel.size(), stamper.events);
    return 0;
}
