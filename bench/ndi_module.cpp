// The NDI module against the simulator keeping a unit's time (40 frames a
// second, replies at the line speed): frames per second delivered to a sink
// for 1, 2 and 4 tools at 9600, 115200 and 921600 baud beside what the wire
// allows, CPU per pass, the latency from a reply leaving the simulator to its
// event, and the time from a cable plugged in again to the first valid pose.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "NDIModule.h"
#include "NdiSim.h"
#include "ot/Context.h"
#include "ot/OSUtils.h"
#include "ot/RunControl.h"

namespace {

const double kUnitHz = 40;

struct Arrival {
    double timeMs;
    long frame;
    float confidence;
};

class Probe : public ot::Node {
public:
    Probe(std::vector<Arrival>& arrivals, std::mutex& mutex) : arrivals_(arrivals), mutex_(mutex) {}
    void onEventGenerated(ot::Event& event, ot::Node&) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // The simulator puts the frame number into the raw z field (Aurora: / 100000).
        arrivals_.push_back({ot::OSUtils::currentTime(),
                             std::lround(event.getPosition()[2] * 100000), event.getConfidence()});
    }

private:
    std::vector<Arrival>& arrivals_;
    std::mutex& mutex_;
};

class ProbeFactory : public ot::NodeFactory {
public:
    ot::Node* buildNode(const std::string& name, ot::StringTable&) override {
        if (name != "LatencyProbe") return nullptr;
        arrivals.emplace_back();
        return new Probe(arrivals.back(), mutex);
    }
    std::deque<std::vector<Arrival>> arrivals;  // one list per tool
    std::mutex mutex;
};

double cpuMs() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The module in a context of its own against `sim`, for `seconds`; `during`
// runs meanwhile on a thread of its own.
void runServer(const std::string& device, int tools, int baud, double seconds, ProbeFactory& probes,
               double& cpu, const std::function<void()>& during = {}) {
    const char* handles[] = {"0A", "0B", "0C", "0D"};
    std::string nodes;
    for (int i = 0; i < tools; ++i)
        nodes += "<LatencyProbe><AuroraSource toolID=\"TOOL-" + std::string(handles[i]) +
                 "\"/></LatencyProbe>";
    auto* ndi = new ot::NDIModule;
    {
        ot::RunControl::reset();
        ot::Context context(1);
        context.addFactory(*ndi);
        context.addModule("NDIConfig", *ndi);
        context.addFactory(probes);
        context.parseConfigurationString("<TrackingServer><configuration><NDIConfig device=\"" +
                                         device + "\" baudrate=\"" + std::to_string(baud) +
                                         "\" timeout=\"300\"/></configuration>" + nodes +
                                         "</TrackingServer>");
        std::thread stopper([seconds, &during] {
            if (during) during();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            ot::RunControl::requestStop();
        });
        double cpu0 = cpuMs();
        context.run();
        cpu = cpuMs() - cpu0;
        stopper.join();
    }
    delete ndi;
}

std::vector<std::string> simArgs(int tools, const std::string& times) {
    std::vector<std::string> args = {"--frame-in-z", "--rate", "40", "--reply-times", times};
    const char* handles[] = {"0A", "0B", "0C", "0D"};
    for (int i = 0; i < tools; ++i)
        args.insert(args.end(), {"--tool", std::string(handles[i]) + ":TOOL-" + handles[i]});
    return args;
}

// Tracking rate the wire allows with BX replies: the command "BX 0001" and its
// carriage return, then 11 + 42 bytes a tool, 10 bits a character.
double wireLimitHz(int baud, int tools, int replyBase, int replyPerTool) {
    return baud / 10.0 / (8 + replyBase + replyPerTool * tools);
}

void rateRow(int baud, int tools, double seconds) {
    TempDir dir;
    const std::string times = dir.file("times.txt");
    NdiSim sim(simArgs(tools, times));
    ProbeFactory probes;
    double cpu = 0;
    runServer(sim.device(), tools, baud, seconds, probes, cpu);
    sim.process().signal(SIGTERM);
    sim.process().wait(5000);

    // Frames a second per tool, between the first and the last frame delivered.
    double rate = 0;
    for (const auto& list : probes.arrivals) {
        std::set<long> frames;
        for (const Arrival& a : list) frames.insert(a.frame);
        if (list.size() > 1 && list.back().timeMs > list.front().timeMs)
            rate += (frames.size() - 1) * 1000.0 / (list.back().timeMs - list.front().timeMs);
    }
    rate /= tools;

    std::map<long, double> sent;
    std::ifstream in(times);
    long frame;
    double t;
    long replies = 0;
    while (in >> frame >> t) {
        if (!sent.count(frame)) sent[frame] = t;
        ++replies;
    }
    std::vector<double> latency;
    for (const Arrival& a : probes.arrivals.front()) {
        auto it = sent.find(a.frame);
        if (it != sent.end()) latency.push_back(a.timeMs - it->second);
    }
    std::sort(latency.begin(), latency.end());
    const double bx = wireLimitHz(baud, tools, 11, 42);
    const double tx = wireLimitHz(baud, tools, 11, 70);
    const double expected = std::min(kUnitHz, bx);
    std::printf("| %7d | %d | %6.1f | %6.1f | %6.1f | %6.1f | %5.0f%% | %6.1f |", baud, tools, tx,
                bx, expected, rate, 100 * rate / expected, cpu * 1000.0 / std::max(1L, replies));
    if (!latency.empty())
        std::printf(" %.2f / %.2f |", latency[latency.size() / 2],
                    latency[latency.size() * 99 / 100]);
    std::printf("\n");
}

// Pulls the cable after a second and plugs it in again after two more; the
// time from the device path's return to the first valid pose after it.
void replug() {
    TempDir dir;
    const std::string link = dir.file("ndi");
    std::vector<std::string> args = simArgs(1, dir.file("times.txt"));
    args.insert(args.end(), {"--link", link, "--fault", "BX#40=detach:2"});
    NdiSim sim(args);
    ProbeFactory probes;
    double cpu = 0;
    std::atomic<double> backAt{0};
    auto watch = [&] {
        auto exists = [&] {
            struct stat st;
            return ::stat(link.c_str(), &st) == 0;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (exists() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        while (!exists() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        backAt = ot::OSUtils::currentTime();
    };
    runServer(link, 1, 115200, 4, probes, cpu, watch);
    sim.process().signal(SIGTERM);
    sim.process().wait(5000);
    const auto& list = probes.arrivals.front();
    double firstValid = 0;
    bool lost = false;
    for (const Arrival& a : list) {
        if (a.confidence == 0) lost = true;
        if (lost && a.confidence == 1 && a.timeMs >= backAt) {
            firstValid = a.timeMs;
            break;
        }
    }
    if (firstValid > 0)
        std::printf(
            "replug (115200 baud, 1 tool): first valid pose %.2f s after the device "
            "path came back (target <= 3 s)\n",
            (firstValid - backAt) / 1000.0);
    else
        std::printf("replug: no valid pose after the device came back\n");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::cout.setstate(std::ios::failbit);  // the module's progress lines
    std::printf(
        "NDI module against ndi-sim at %.0f Hz: frames per second delivered to a sink, per tool\n"
        "| baud    | tools | wire TX Hz | wire BX Hz | expected | delivered | share | CPU "
        "us/reply | latency median / p99 ms |\n"
        "|---|---|---|---|---|---|---|---|---|\n",
        kUnitHz);
    for (int baud : {9600, 115200, 921600})
        for (int tools : {1, 2, 4}) rateRow(baud, tools, seconds);
    replug();
    return 0;
}
