// The status page's cost to tracking, against the server binary in one run:
// the latency from the NDI simulator's tracking reply to the pose's arrival in
// an EventLogSink (a pipe read by this program) and at an OpenIGTLink client,
// with no browser on the page, then with 4 browsers' live event streams open,
// then none again; and the CPU of the server and of the page's threads
// ("ot-status") in each phase. 4 Aurora tools at 40 Hz, 10 MR images a second.
//
//   build/status_page [seconds per phase, default 10]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventStreamClient.h"
#include "FrameLatency.h"
#include "IgtlTestClient.h"
#include "ProcStat.h"
#include "StatusPageClient.h"
#include "StreamingLoad.h"
#include "Subprocess.h"

namespace {

struct Phase {
    const char* name;
    double from = 0, to = 0;
    double serverCpu = 0, pageCpu = 0;  // share of one core
    long events = 0;                    // received by the streams
};

}  // namespace

int main(int argc, char** argv) {
    const int phaseSeconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    StreamingLoad load("<StatusPageConfig port=\"0\"/>");
    if (!load.error().empty()) {
        std::fprintf(stderr, "status_page: %s\n", load.error().c_str());
        return 1;
    }
    Subprocess& server = load.server();
    const int igtlPort = load.igtlPort();
    const int pagePort = statusPagePort(server);
    if (pagePort <= 0) {
        std::fprintf(stderr, "status_page: no status page:\n%s", server.err().c_str());
        return 1;
    }
    IgtlTestClient client(igtlPort);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // tracking started, first image planned

    std::vector<std::unique_ptr<EventStreamClient>> browsers;
    Phase phases[] = {{"no browser"}, {"4 browsers' streams"}, {"no browser again"}};
    for (int p = 0; p < 3; ++p) {
        if (p == 1)
            for (int i = 0; i < 4; ++i)
                browsers.push_back(std::make_unique<EventStreamClient>(pagePort));
        if (p == 2) browsers.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long eventsBefore = 0;
        for (const auto& b : browsers) eventsBefore += b->events();
        Phase& ph = phases[p];
        const double cpu0 = cpuSeconds(server.pid()),
                     page0 = threadsCpuSeconds(server.pid(), "ot-status");
        ph.from = wallMs();
        std::this_thread::sleep_for(std::chrono::seconds(phaseSeconds));
        ph.to = wallMs();
        ph.serverCpu = (cpuSeconds(server.pid()) - cpu0) * 1000.0 / (ph.to - ph.from);
        ph.pageCpu =
            (threadsCpuSeconds(server.pid(), "ot-status") - page0) * 1000.0 / (ph.to - ph.from);
        for (const auto& b : browsers) ph.events += b->events();
        ph.events -= eventsBefore;
    }
    server.signal(SIGINT);
    server.wait(10000);

    const std::map<long, double> replies = load.replyTimes();
    const std::vector<FrameSample> logged = load.logged();
    const std::vector<FrameSample> received = FrameLatency::transforms(client);
    std::printf(
        "latency from the NDI simulator's tracking reply to arrival, 4 tools at 40 Hz, "
        "10 images/s, %d s per phase (ms)\n",
        phaseSeconds);
    std::printf("  %-22s %-22s %6s %8s %8s %10s %9s %11s\n", "phase", "path", "poses", "median",
                "p99", "server CPU", "page CPU", "events/s/browser");
    for (const Phase& ph : phases) {
        const FrameLatency paths[2] = {FrameLatency::of(logged, replies, ph.from, ph.to),
                                FrameLatency::of(received, replies, ph.from, ph.to)};
        const char* names[2] = {"EventLogSink (pipe)", "OpenIGTLink client"};
        for (int i = 0; i < 2; ++i)
            std::printf("  %-22s %-22s %6zu %8.3f %8.3f %9.1f%% %8.3f%% %11.1f\n", i ? "" : ph.name,
                        names[i], paths[i].n, paths[i].median, paths[i].p99, ph.serverCpu * 100,
                        ph.pageCpu * 100, ph.events / 4.0 / ((ph.to - ph.from) / 1000.0));
    }
    const FrameLatency none = FrameLatency::of(logged, replies, phases[0].from, phases[0].to);
    const FrameLatency four = FrameLatency::of(logged, replies, phases[1].from, phases[1].to);
    std::printf(
        "EventLogSink p99 with 4 streams / without: %.2f (target at most 1.2, or under 1 ms)\n",
        none.p99 > 0 ? four.p99 / none.p99 : 0.0);
    std::printf(
        "the page's threads with 4 streams: %.3f %% of a core (target under 2 %%); "
        "server CPU with them %+.2f %% of a core\n",
        phases[1].pageCpu * 100, (phases[1].serverCpu - phases[0].serverCpu) * 100);
    return 0;
}
