// Latency from a record leaving the EndoScout simulator to its event reaching an
// observer, and the CPU time an idle server uses. Run: build/endoscout_latency [seconds]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "EndoScoutModule.h"
#include "ProcStat.h"
#include "Subprocess.h"
#include "ot/Context.h"
#include "ot/OSUtils.h"
#include "ot/RunControl.h"

using namespace ot;

namespace {

// Observer node that records each event it is told about as a pair: the record number carried in
// the event's z position, and the time the event arrived.
class Stamper : public Node {
public:
    void onEventGenerated(Event& event, Node&) override {
        // The z coordinate is truncated to a whole record number, so it can be matched against the
        // z column that main reads back from the simulator's log.
        arrivals.emplace_back(static_cast<long>(event.getPosition()[2]), OSUtils::currentTime());
    }
    std::vector<std::pair<long, double>> arrivals;  // record number, arrival ms
};


}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    TempDir dir;
    // The simulator writes one line per record it sends to sim.log, and main reads that file back
    // after the run to find each record's send time.
    Subprocess sim({std::string(BUILD_DIR) + "/endoscout-sim", "--rate", "200", "--log", dir.file("sim.log")});
    int port = sim.waitForPort();

    EndoScoutModule module;
    Stamper stamper;
    {
        // The context lives in this block, so it is destroyed once run has returned and before the
        // log is read.
        Context context;
        context.addFactory(module);
        context.addModule("EndoScoutConfig", module);
        context.parseConfigurationString(
            "<TrackingServer><configuration><EndoScoutConfig host=\"127.0.0.1\" port=\"" +
            std::to_string(port) + "\"/></configuration><EndoScoutSource id=\"s\" number=\"1\"/></TrackingServer>");
        context.findNode("s")->addObserver(&stamper);
        // The main loop runs on another thread while this one sleeps and then requests a stop;
        // run.get() waits for the loop to end and rethrows anything it threw.
        auto run = std::async(std::launch::async, [&] { context.run(); });
        OSUtils::sleep(seconds * 1000);
        RunControl::requestStop();
        run.get();
    }

    std::map<long, double> sent;
    std::ifstream log(dir.file("sim.log"));
    long seq;
    double ms, x, y, z;
    int valid;
    while (log >> seq >> ms >> x >> y >> z >> valid) sent[static_cast<long>(z)] = ms;
    std::vector<double> latency;
    for (auto& [record, arrived] : stamper.arrivals)
        if (sent.count(record)) latency.push_back((arrived - sent[record]) * 1000.0);
    std::sort(latency.begin(), latency.end());
    if (latency.empty()) {
        std::fprintf(stderr, "no events matched\n");
        return 1;
    }
    // With 200 samples, the median is element 100 and p99 is element 198 of the sorted list.
    std::printf("EndoScout record -> observer: %zu events, median %.0f us, p99 %.0f us, max %.0f us\n",
                latency.size(), latency[latency.size() / 2], latency[latency.size() * 99 / 100],
                latency.back());

    dir.write("idle.xml", "<TrackingServer><ConsoleSink/></TrackingServer>");
    Subprocess server({SERVER_BIN, dir.file("idle.xml")});
    server.waitForOut("Starting mainloop", 10000);
    // CPU seconds are sampled on both sides of the sleep; 0.05 s used over 5 s prints as 1% of a
    // core.
    double c0 = cpuSeconds(server.pid());
    OSUtils::sleep(seconds * 1000);
    double c1 = cpuSeconds(server.pid());
    server.signal(SIGINT);
    server.wait(10000);
    std::printf("idle server: %.3f%% of a core (%.0f ms CPU in %.0f s)\n", (c1 - c0) / seconds * 100,
                (c1 - c0) * 1000, seconds);
    return 0;
}
