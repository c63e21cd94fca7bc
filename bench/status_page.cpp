// The status page's cost to tracking, against the server binary in one run:
// the latency from the NDI simulator's tracking reply to the pose's arrival in
// an EventLogSink (a pipe read by this program) and at an OpenIGTLink client,
// with no browser on the page, then with 4 browsers' live event streams open,
// then none again; and the CPU of the server and of the page's threads
// ("ot-status") in each phase. 4 Aurora tools at 40 Hz, 10 MR images a second.
//
//   build/status_page [seconds per phase, default 10]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventLogPipe.h"
#include "EventStreamClient.h"
#include "FrameLatency.h"
#include "IgtlTestClient.h"
#include "NdiSim.h"
#include "ProcStat.h"
#include "StatusPageClient.h"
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
    TempDir dir;
    const std::string times = dir.file("replies.txt");
    NdiSim sim({"--rate", "40", "--frame-in-z", "--reply-times", times, "--tool", "0A:TOOL-1",
                "--tool", "0B:TOOL-2", "--tool", "0C:TOOL-3", "--tool", "0D:TOOL-4"});
    Subprocess rds({std::string(BUILD_DIR) + "/rds-sim", "--channels", "1", "--rate", "10"});
    const int rdsPort = rds.waitForPort();
    const std::string fifo = dir.file("events.fifo");
    if (rdsPort <= 0 || mkfifo(fifo.c_str(), 0600) != 0) {
        std::fprintf(stderr, "status_page: simulators or FIFO did not start\n");
        return 1;
    }
    std::string nodes = "<EventLogSink file=\"" + fifo + "\">";
    for (int k = 1; k <= 4; ++k)
        nodes += "<AuroraSource id=\"t" + std::to_string(k) + "\" toolID=\"TOOL-" +
                 std::to_string(k) + "\"/>";
    nodes += "</EventLogSink>";
    for (int k = 1; k <= 4; ++k)
        nodes += "<OpenIGTLinkSink name=\"Tool" + std::to_string(k) +
                 "\" scale=\"100000\"><Ref id=\"t" + std::to_string(k) + "\"/></OpenIGTLinkSink>";
    nodes +=
        "<OpenIGTLinkSink name=\"MR\"><RDSRecon id=\"mr\" channels=\"1\" lineorder=\"out_in\">"
        "<RDSSource number=\"1\"/></RDSRecon></OpenIGTLinkSink>";
    dir.write("c.xml", "<TrackingServer><configuration><NDIConfig device=\"" + sim.device() +
                           "\"/><RDSConfig host=\"127.0.0.1\" port=\"" + std::to_string(rdsPort) +
                           "\" channels=\"1\"/><OpenIGTLinkConfig port=\"0\"/>"
                           "<StatusPageConfig port=\"0\"/></configuration>" +
                           nodes + "</TrackingServer>");
    EventLogPipe pipe(fifo);
    Subprocess server({SERVER_BIN, dir.file("c.xml")});
    const int igtlPort = igtlServerPort(server);
    const int pagePort = statusPagePort(server);
    if (igtlPort <= 0 || pagePort <= 0) {
        std::fprintf(stderr, "status_page: the server did not listen:\n%s", server.err().c_str());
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

    const std::map<long, double> replies = FrameLatency::replyTimes(times);
    const std::vector<FrameSample> logged = pipe.samples();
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
