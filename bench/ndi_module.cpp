// The NDI module against the simulator: tracking passes per second, CPU per
// pass with one and with four tools, and the latency from a tracking reply
// leaving the simulator to its event reaching an observer.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "NDIModule.h"
#include "NdiSim.h"
#include "ot/Context.h"
#include "ot/OSUtils.h"
#include "ot/RunControl.h"

namespace {

struct Arrival {
    double timeMs;
    double z;
};

class Probe : public ot::Node {
public:
    explicit Probe(std::vector<Arrival>& arrivals) : arrivals_(arrivals) {}
    void onEventGenerated(ot::Event& event, ot::Node&) override {
        arrivals_.push_back({ot::OSUtils::currentTime(), event.getPosition()[2]});
    }

private:
    std::vector<Arrival>& arrivals_;
};

class ProbeFactory : public ot::NodeFactory {
public:
    ot::Node* buildNode(const std::string& name, ot::StringTable&) override {
        return name == "LatencyProbe" ? new Probe(arrivals) : nullptr;
    }
    std::vector<Arrival> arrivals;
};

double cpuMs() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void run(int tools, double seconds) {
    TempDir dir;
    const std::string times = dir.file("times.txt");
    std::vector<std::string> args = {"--frame-in-z", "--reply-times", times};
    const char* handles[] = {"0A", "0B", "0C", "0D"};
    std::string nodes;
    for (int i = 0; i < tools; ++i) {
        args.insert(args.end(), {"--tool", std::string(handles[i]) + ":TOOL-" + handles[i]});
        nodes += "<LatencyProbe><AuroraSource toolID=\"TOOL-" + std::string(handles[i]) +
                 "\"/></LatencyProbe>";
    }
    NdiSim sim(args);
    ProbeFactory probes;
    double cpu = 0, wall = 0;
    {
        auto* ndi = new ot::NDIModule;
        {
            ot::RunControl::reset();
            ot::Context context(1);
            context.addFactory(*ndi);
            context.addModule("NDIConfig", *ndi);
            context.addFactory(probes);
            context.parseConfigurationString("<TrackingServer><configuration><NDIConfig device=\"" +
                                             sim.device() + "\"/></configuration>" + nodes +
                                             "</TrackingServer>");
            std::thread stopper([seconds] {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                ot::RunControl::requestStop();
            });
            double cpu0 = cpuMs(), wall0 = ot::OSUtils::currentTime();
            context.run();
            cpu = cpuMs() - cpu0;
            wall = ot::OSUtils::currentTime() - wall0;
            stopper.join();
        }
        delete ndi;
    }
    sim.process().signal(SIGTERM);
    sim.process().wait(5000);

    std::map<unsigned, double> sent;
    std::ifstream in(times);
    unsigned frame;
    double t;
    while (in >> frame >> t) sent[frame] = t;
    std::vector<double> latency;
    for (const Arrival& a : probes.arrivals) {
        auto it = sent.find(static_cast<unsigned>(std::lround(a.z * 100000)));
        if (it != sent.end()) latency.push_back(a.timeMs - it->second);
    }
    std::sort(latency.begin(), latency.end());
    const double passes = static_cast<double>(sent.size());
    std::printf("%d tool(s): %.0f passes/s, CPU %.1f us/pass (whole process), events %zu", tools,
                passes * 1000.0 / wall, cpu * 1000.0 / passes, probes.arrivals.size());
    if (!latency.empty())
        std::printf(", reply-to-observer latency median %.3f ms, p99 %.3f ms",
                    latency[latency.size() / 2], latency[latency.size() * 99 / 100]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::cout.setstate(std::ios::failbit);  // the module's progress lines
    run(1, seconds);
    run(4, seconds);
    return 0;
}
