// The NDI module against the simulator keeping a unit's time (40 frames a
// second, replies at the line speed): frames per second delivered to a sink
// for 1, 2 and 4 tools at 9600, 115200 and 921600 baud beside what the wire
// allows, CPU per pass, the latency from a reply leaving the simulator to its
// event, and the time from a cable plugged in again to the first valid pose.
// Then a network unit at 60 Hz over TCP beside the serial line at 115200 baud,
// 1 and 4 tools, in the same run.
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

// The module in a context of its own against the unit that `unit` (NDIConfig
// attributes) reaches, for `seconds`; `during` runs meanwhile on a thread of its own.
void runServer(const std::string& unit, int tools, double seconds, ProbeFactory& probes,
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
        context.parseConfigurationString("<TrackingServer><configuration><NDIConfig " + unit +
                                         " timeout=\"300\"/></configuration>" + nodes +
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

std::vector<std::string> simArgs(int tools, const std::string& times, double hz = kUnitHz) {
    std::vector<std::string> args = {"--frame-in-z", "--rate", std::to_string(hz), "--reply-times",
                                     times};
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

struct Measured {
    double rate = 0;  // frames a second per tool delivered
    double cpuUsPerReply = 0;
    double medianMs = -1, p99Ms = -1;  // reply leaving the simulator to the observer
};

// The module against ndi-sim on `link` (at `baud` on a serial line) with `tools`
// tools measuring `hz` frames a second, for `seconds`.
Measured measure(NdiLink link, int baud, int tools, double hz, double seconds) {
    TempDir dir;
    const std::string times = dir.file("times.txt");
    NdiSim sim(simArgs(tools, times, hz), link);
    ProbeFactory probes;
    double cpu = 0;
    std::string unit = sim.unitAttributes();
    if (link == NdiLink::Serial) unit += " baudrate=\"" + std::to_string(baud) + "\"";
    runServer(unit, tools, seconds, probes, cpu);
    sim.process().signal(SIGTERM);
    sim.process().wait(5000);

    Measured m;
    // Frames a second per tool, between the first and the last frame delivered.
    for (const auto& list : probes.arrivals) {
        std::set<long> frames;
        for (const Arrival& a : list) frames.insert(a.frame);
        if (list.size() > 1 && list.back().timeMs > list.front().timeMs)
            m.rate += (frames.size() - 1) * 1000.0 / (list.back().timeMs - list.front().timeMs);
    }
    m.rate /= tools;

    std::map<long, double> sent;
    std::ifstream in(times);
    long frame;
    double t;
    long replies = 0;
    while (in >> frame >> t) {
        if (!sent.count(frame)) sent[frame] = t;
        ++replies;
    }
    m.cpuUsPerReply = cpu * 1000.0 / std::max(1L, replies);
    // Every tool's first arrival of each frame.
    std::vector<double> latency;
    for (const auto& list : probes.arrivals) {
        std::set<long> seen;
        for (const Arrival& a : list) {
            auto it = sent.find(a.frame);
            if (it != sent.end() && seen.insert(a.frame).second)
                latency.push_back(a.timeMs - it->second);
        }
    }
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
        m.medianMs = latency[latency.size() / 2];
        m.p99Ms = latency[latency.size() * 99 / 100];
    }
    return m;
}

void rateRow(int baud, int tools, double seconds) {
    const Measured m = measure(NdiLink::Serial, baud, tools, kUnitHz, seconds);
    const double bx = wireLimitHz(baud, tools, 11, 42);
    const double tx = wireLimitHz(baud, tools, 11, 70);
    const double expected = std::min(kUnitHz, bx);
    std::printf("| %7d | %d | %6.1f | %6.1f | %6.1f | %6.1f | %5.0f%% | %6.1f |", baud, tools, tx,
                bx, expected, m.rate, 100 * m.rate / expected, m.cpuUsPerReply);
    if (m.medianMs >= 0) std::printf(" %.2f / %.2f |", m.medianMs, m.p99Ms);
    std::printf("\n");
}

// A network unit measuring 60 frames a second (a Polaris Vega) over TCP, beside
// the same unit on a serial line at 115200 baud.
void linkRow(NdiLink link, int tools, double seconds) {
    const double hz = 60;
    const Measured m = measure(link, 115200, tools, hz, seconds);
    std::printf("| %-13s | %d | %5.1f | %5.0f%% | %6.1f | %.2f / %.2f |\n",
                link == NdiLink::Tcp ? "TCP" : "serial 115200", tools, m.rate, 100 * m.rate / hz,
                m.cpuUsPerReply, m.medianMs, m.p99Ms);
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
    runServer("device=\"" + link + "\"", 1, 4, probes, cpu, watch);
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
    std::printf(
        "\nA unit at 60 Hz over TCP and on a serial line at 115200 baud: frames per second per "
        "tool\n"
        "| link | tools | delivered | share | CPU us/reply | latency median / p99 ms |\n"
        "|---|---|---|---|---|---|\n");
    for (int tools : {1, 4})
        for (NdiLink link : {NdiLink::Serial, NdiLink::Tcp}) linkRow(link, tools, seconds);
    return 0;
}
