// OpenIGTLink streaming against the server binary: the latency from the NDI
// simulator's tracking reply to the TRANSFORM's arrival at 1 and at 8
// clients, beside the same poses ending in an EventLogSink (a pipe read by this
// program) in the same run; the one client's latency again while a second
// client floods the server with GET_STATUS requests (a new name each, reading
// its replies only now and then), with the server's resident memory before and
// after; then the server's CPU with 8 clients receiving 4 tools at 40 Hz and 10
// images a second, against the same load without clients.
//
//   build/igtl_latency [seconds per phase, default 8]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrameLatency.h"
#include "IgtlTestClient.h"
#include "ProcStat.h"
#include "StreamingLoad.h"
#include "Subprocess.h"

namespace {

// Prints one table row (label, sample count, median and p99 in ms) aligned with the column header
// that main prints.
void printRow(const char* what, const FrameLatency& s) {
    std::printf("  %-34s %7zu %9.3f %9.3f\n", what, s.n, s.median, s.p99);
}

}  // namespace

int main(int argc, char** argv) {
    // Phases last at least 2 seconds; a non-numeric argument gives 0 from atoi, which is clamped
    // up to 2.
    const int phaseSeconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    StreamingLoad load;
    // A non-empty error() means the load could not be set up, so there is nothing to measure.
    if (!load.error().empty()) {
        std::fprintf(stderr, "igtl_latency: %s\n", load.error().c_str());
        return 1;
    }
    Subprocess& server = load.server();
    const int port = load.igtlPort();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // tracking started, first image planned

    std::vector<std::unique_ptr<IgtlTestClient>> clients;
    // The first client stays connected through every phase, so its messages hold the one-client,
    // flood and eight-client windows; each window is later picked out by its from/to times.
    clients.push_back(std::make_unique<IgtlTestClient>(port));
    const double oneFrom = wallMs();
    std::this_thread::sleep_for(std::chrono::seconds(phaseSeconds));
    const double oneTo = wallMs();

    const long rssBeforeFlood = residentKiB(server.pid());
    std::atomic<long> floodRequests{0};
    std::atomic<long> floodReplyBytes{0};
    double floodFrom, floodTo;
    {
        IgtlTestClient flooder(port, false);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            std::vector<unsigned char> batch;
            // Each request gets a new name ("q0", "q1", ...), and requests are gathered into one
            // send once the batch reaches 64 KiB; a failed send ends the thread.
            for (long i = 0; !stop.load(); ++i) {
                const std::vector<unsigned char> m = getStatusRequest("q" + std::to_string(i));
                batch.insert(batch.end(), m.begin(), m.end());
                if (batch.size() < 64 * 1024) continue;
                if (!flooder.send(batch)) break;
                // The batch's message count is taken as its size divided by the size of the last
                // request appended.
                floodRequests += static_cast<long>(batch.size() / m.size());
                batch.clear();
                // Replies are read only on batch-sending iterations whose index falls in the first
                // 1200 of every 8192, and at most 4096 bytes without blocking, so most replies are
                // left unread.
                if (i % 8192 < 1200) {  // now and then, read a little
                    char buffer[4096];
                    const ssize_t n = ::recv(flooder.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0) floodReplyBytes += n;
                }
            }
        });
        // The half second lets the flood get going before the measured window opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        floodFrom = wallMs();
        std::this_thread::sleep_for(std::chrono::seconds(phaseSeconds));
        floodTo = wallMs();
        stop.store(true);
        ::shutdown(flooder.fd(), SHUT_RDWR);
        flood.join();
    }
    // Sampled after the flooder's connection is closed, for comparison with the figure taken
    // before the flood.
    const long rssAfterFlood = residentKiB(server.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Seven more clients join the first for eight in all, then half a second passes before the
    // window opens.
    for (int i = 1; i < 8; ++i) clients.push_back(std::make_unique<IgtlTestClient>(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double eightFrom = wallMs();
    const double cpuServer8 = cpuSeconds(server.pid()),
                 cpuThread8 = threadsCpuSeconds(server.pid(), "ot-igtl");
    std::this_thread::sleep_for(std::chrono::seconds(phaseSeconds));
    const double eightTo = wallMs();
    // CPU seconds times 1000 divided by the window in ms gives the share of one core; 0.4 s over
    // 8000 ms is 0.05, printed as 5.0 %.
    const double server8 = (cpuSeconds(server.pid()) - cpuServer8) * 1000.0 / (eightTo - eightFrom);
    const double thread8 =
        (threadsCpuSeconds(server.pid(), "ot-igtl") - cpuThread8) * 1000.0 / (eightTo - eightFrom);

    std::size_t transforms8 = 0, images8 = 0;
    for (const auto& c : clients)
        for (const auto& r : c->messages()) {
            // Only messages that arrived inside the eight-client window are counted, and each
            // comparison adds 0 or 1.
            if (r.arrivalMs < eightFrom || r.arrivalMs >= eightTo) continue;
            transforms8 += r.type == "TRANSFORM";
            images8 += r.type == "IMAGE";
        }
    std::vector<FrameSample> pooled;
    for (const auto& c : clients) {
        std::vector<FrameSample> s = FrameLatency::transforms(*c);
        pooled.insert(pooled.end(), s.begin(), s.end());
    }
    // The first client's samples are taken before clients.clear() destroys every client.
    const std::vector<FrameSample> first = FrameLatency::transforms(*clients[0]);
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A baseline with the same streaming load but no clients; the difference between the two CPU
    // figures is the cost of streaming.
    const double idleFrom = wallMs();
    const double cpuServer0 = cpuSeconds(server.pid()),
                 cpuThread0 = threadsCpuSeconds(server.pid(), "ot-igtl");
    std::this_thread::sleep_for(std::chrono::seconds(phaseSeconds));
    const double idleTo = wallMs();
    const double server0 = (cpuSeconds(server.pid()) - cpuServer0) * 1000.0 / (idleTo - idleFrom);
    const double thread0 =
        (threadsCpuSeconds(server.pid(), "ot-igtl") - cpuThread0) * 1000.0 / (idleTo - idleFrom);

    // The load's reply times and logged poses are read only after the server has been stopped and
    // waited for.
    server.signal(SIGINT);
    server.wait(10000);
    const std::map<long, double> replies = load.replyTimes();
    const std::vector<FrameSample> logged = load.logged();

    std::printf(
        "latency from the NDI simulator's tracking reply to arrival, 4 tools at 40 Hz, 10 "
        "images/s (ms)\n");
    std::printf("  %-34s %7s %9s %9s\n", "", "poses", "median", "p99");
    std::printf(" with 1 OpenIGTLink client (%d s):\n", phaseSeconds);
    printRow("EventLogSink (pipe)", FrameLatency::of(logged, replies, oneFrom, oneTo));
    printRow("OpenIGTLink client", FrameLatency::of(first, replies, oneFrom, oneTo));
    // The same client is measured in two windows: idle over the one-client phase, flooded over the
    // flood phase.
    const FrameLatency idle = FrameLatency::of(first, replies, oneFrom, oneTo);
    const FrameLatency flooded = FrameLatency::of(first, replies, floodFrom, floodTo);
    std::printf(" the same client beside a flooding client (%d s):\n", phaseSeconds);
    printRow("OpenIGTLink client", flooded);
    std::printf(
        "  p99 flooded / idle: %.2f (target at most 1.5, or under 1 ms); the flooder sent %ld "
        "GET_STATUS (%.0f a second) and read %ld bytes of replies; server resident memory %ld "
        "KiB before, %ld KiB after\n",
        idle.p99 > 0 ? flooded.p99 / idle.p99 : 0.0, floodRequests.load(),
        floodRequests.load() * 1000.0 / (floodTo - floodFrom), floodReplyBytes.load(),
        rssBeforeFlood, rssAfterFlood);
    std::printf(" with 8 OpenIGTLink clients (%d s):\n", phaseSeconds);
    printRow("EventLogSink (pipe)", FrameLatency::of(logged, replies, eightFrom, eightTo));
    printRow("OpenIGTLink, 8 clients pooled",
             FrameLatency::of(pooled, replies, eightFrom, eightTo));
    std::printf("CPU (share of one core):\n");
    std::printf(
        "  8 clients: server %.1f %%, network thread %.1f %% (%zu TRANSFORMs and %zu IMAGEs "
        "received in %d s)\n",
        server8 * 100, thread8 * 100, transforms8, images8, phaseSeconds);
    std::printf("  no client: server %.1f %%, network thread %.1f %%\n", server0 * 100,
                thread0 * 100);
    std::printf("  streaming to 8 clients costs %.1f %% of a core\n", (server8 - server0) * 100);
    return 0;
}
