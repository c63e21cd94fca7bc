// Tracking latency and delivery while the scanner streams: the server's modules
// in one process against the EndoScout simulator (a record every 20 ms), the
// NDI simulator (one tool, 40 Hz) and, in the second and third phases, the raw
// data simulator (32 channels, 10 images a second) reconstructed by RDSRecon
// and written by an ImageFileSink. In the third phase two other processes at
// normal priority keep both cores busy (as navigation software on the same
// computer may). Then the reconstruction's throughput at 32 channels with one
// worker thread and with one per core.
// Run: build/tracking_with_mr [seconds per phase, default 30: about 1400
// EndoScout records, so that the p99 is not one or two late records]
// Targets: every tracking record delivered in every phase; with MR on an
// otherwise idle machine each tracker's p99 at most 2 ms; with the busy
// processes raw data received at the rate the simulator was set to send and
// at least half of the images reconstructed; throughput with every core at
// least 1.7 x one thread.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EndoScoutModule.h"
#include "Image.h"
#include "ImageFileSink.h"
#include "ImageFileSinkFactory.h"
#include "NDIModule.h"
#include "RDSModule.h"
#include "RDSRecon.h"
#include "Subprocess.h"
#include "ZRLCommonNodeFactory.h"
#include "ot/Context.h"
#include "ot/OSUtils.h"
#include "ot/RunControl.h"

namespace {

const std::string kBuild = BUILD_DIR;
constexpr int kChannels = 32;
constexpr double kSettleMs = 1500;  // connections made, plans made: not measured
constexpr double kTailMs = 500;     // records still in flight at the stop: not counted

struct Arrival {
    double timeMs;
    double z;
};

// Notes the arrival time and z of every event: z identifies the record.
class Probe : public ot::Node {
public:
    void onEventGenerated(ot::Event& event, ot::Node&) override {
        arrivals.push_back({ot::OSUtils::currentTime(), event.getPosition()[2]});
    }
    std::vector<Arrival> arrivals;
};

// Counts the reconstructed images handed on.
class ImageCounter : public ot::Node {
public:
    void onEventGenerated(ot::Event& event, ot::Node&) override {
        if (event.hasAttribute("image")) ++images;
    }
    long images = 0;
};

class ProbeFactory : public ot::NodeFactory {
public:
    ot::Node* buildNode(const std::string& name, ot::StringTable&) override {
        if (name == "ImageCounter") return counter = new ImageCounter;
        if (name != "Probe") return nullptr;
        probes.push_back(new Probe);
        return probes.back();
    }
    std::vector<Probe*> probes;  // owned by the context
    ImageCounter* counter = nullptr;
};

// Processes that keep every core busy at normal priority while they live, one per core.
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(i, &one);
                sched_setaffinity(0, sizeof one, &one);
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> pids_;
};

struct Figures {
    long sent = 0, delivered = 0;
    double median = 0, p99 = 0, max = 0;
};

// Records sent between `from` and `to` (ms) against their arrivals; `key`
// turns an event's z into the record's key.
template <typename Key>
Figures match(const std::map<long, double>& sent, const std::vector<Arrival>& arrivals, double from,
              double to, Key key) {
    Figures f;
    std::map<long, double> first;  // record -> first arrival
    for (const Arrival& a : arrivals) first.emplace(key(a.z), a.timeMs);
    std::vector<double> latency;
    for (const auto& [record, sentMs] : sent) {
        if (sentMs < from || sentMs > to) continue;
        ++f.sent;
        auto it = first.find(record);
        if (it == first.end()) continue;
        ++f.delivered;
        latency.push_back(it->second - sentMs);
    }
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
        f.median = latency[latency.size() / 2];
        f.p99 = latency[std::min(latency.size() - 1, latency.size() * 99 / 100)];
        f.max = latency.back();
    }
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf(
        "  %-10s %5ld of %5ld records delivered (%6.2f%%), latency median %6.3f ms, p99 "
        "%7.3f ms, max %7.3f ms\n",
        what, f.delivered, f.sent, 100.0 * f.delivered / std::max(1L, f.sent), f.median, f.p99,
        f.max);
}

struct PhaseResult {
    Figures endo, ndi;
    double seconds = 0;
    long imagesSent = 0, imagesWritten = 0, imagesReconstructed = 0;
    unsigned long long bytesSent = 0, bytesReceived = 0;
    long long reconDropped = 0, fileDropped = 0;
};

PhaseResult runPhase(bool withMr, bool busy, double seconds) {
    TempDir dir;
    Subprocess endo({kBuild + "/endoscout-sim", "--rate", "50", "--log", dir.file("endo.log")});
    Subprocess ndi({kBuild + "/ndi-sim", "--rate", "40", "--tool", "0A:TOOL-A", "--frame-in-z",
                    "--reply-times", dir.file("ndi.times")});
    std::unique_ptr<Subprocess> rds;
    if (withMr)
        rds = std::make_unique<Subprocess>(std::vector<std::string>{
            kBuild + "/rds-sim", "--channels", std::to_string(kChannels), "--rate", "10"});
    std::string device;
    waitUntil(10000, [&] {
        const std::string o = ndi.out();
        const auto nl = o.find('\n');
        if (nl != std::string::npos) device = o.substr(0, nl);
        return !device.empty();
    });
    const int endoPort = endo.waitForPort();
    const int rdsPort = rds ? rds->waitForPort() : 0;
    if (device.empty() || endoPort <= 0 || (rds && rdsPort <= 0)) {
        std::fprintf(stderr, "a simulator did not start\n");
        std::exit(1);
    }

    PhaseResult result;
    double start = 0, stop = 0;
    std::vector<Arrival> endoArrivals, ndiArrivals;
    {
        auto* endoModule = new ot::EndoScoutModule;
        auto* ndiModule = new ot::NDIModule;
        auto* rdsModule = new ot::RDSModule;
        ot::ZRLCommonNodeFactory recon;
        ot::ImageFileSinkFactory files;
        ProbeFactory probes;
        {
            ot::RunControl::reset();
            ot::Context context(1);
            context.addFactory(*ndiModule);
            context.addModule("NDIConfig", *ndiModule);
            context.addFactory(*endoModule);
            context.addModule("EndoScoutConfig", *endoModule);
            context.addFactory(*rdsModule);
            context.addModule("RDSConfig", *rdsModule);
            context.addFactory(recon);
            context.addModule(recon);
            context.addFactory(files);
            context.addFactory(probes);
            std::string xml = "<TrackingServer><configuration><NDIConfig device=\"" + device +
                              "\"/><EndoScoutConfig host=\"127.0.0.1\" port=\"" +
                              std::to_string(endoPort) + "\"/>";
            if (withMr)
                xml += "<RDSConfig host=\"127.0.0.1\" port=\"" + std::to_string(rdsPort) +
                       "\" channels=\"" + std::to_string(kChannels) + "\"/>";
            xml +=
                "</configuration><Probe><EndoScoutSource number=\"1\"/></Probe>"
                "<Probe><AuroraSource toolID=\"TOOL-A\"/></Probe>";
            if (withMr)
                xml += "<ImageFileSink id=\"files\" directory=\"" + dir.file("images") +
                       "\"><RDSRecon id=\"recon\" channels=\"" + std::to_string(kChannels) +
                       "\" lineorder=\"out_in\"><RDSSource number=\"1\"/></RDSRecon>"
                       "</ImageFileSink><ImageCounter><Ref id=\"recon\"/></ImageCounter>";
            xml += "</TrackingServer>";
            context.parseConfigurationString(xml);
            std::thread stopper([seconds] {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                ot::RunControl::requestStop();
            });
            std::unique_ptr<BusyProcesses> load;
            if (busy) load = std::make_unique<BusyProcesses>(ot::RDSRecon::defaultThreads());
            start = ot::OSUtils::currentTime();
            context.run();
            stop = ot::OSUtils::currentTime();
            load.reset();
            stopper.join();
            result.seconds = (stop - start) / 1000.0;
            endoArrivals = probes.probes[0]->arrivals;
            ndiArrivals = probes.probes[1]->arrivals;
            if (withMr) {
                auto* sink = dynamic_cast<ot::ImageFileSink*>(context.findNode("files"));
                auto* node = dynamic_cast<ot::RDSRecon*>(context.findNode("recon"));
                sink->flush(20000);
                result.imagesWritten = sink->written();
                result.fileDropped = sink->dropped();
                result.reconDropped = node->dropped();
                result.imagesReconstructed = probes.counter->images;
                result.bytesReceived = rdsModule->bytesReceived();
            }
        }
        delete ndiModule;
        delete endoModule;
        delete rdsModule;

        for (Subprocess* sim : {&endo, &ndi, rds.get()})
            if (sim) {
                sim->signal(SIGINT);
                sim->wait(5000);
            }
        std::map<long, double> endoSent, ndiSent;
        std::ifstream endoLog(dir.file("endo.log"));
        long seq;
        double ms, x, y, z;
        int valid;
        while (endoLog >> seq >> ms >> x >> y >> z >> valid) endoSent[static_cast<long>(z)] = ms;
        std::ifstream ndiLog(dir.file("ndi.times"));
        long frame;
        // The unit repeats a frame to a poll faster than its rate, and the module
        // publishes a frame once: its first reply is the one that counts.
        while (ndiLog >> frame >> ms) ndiSent.emplace(frame, ms);
        const double from = start + kSettleMs, to = stop - kTailMs;
        result.endo =
            match(endoSent, endoArrivals, from, to, [](double zz) { return std::lround(zz); });
        result.ndi = match(ndiSent, ndiArrivals, from, to,
                           [](double zz) { return std::lround(zz * 100000); });
        if (rds) {
            const std::string out = rds->out();
            for (auto p = out.find("sent image"); p != std::string::npos;
                 p = out.find("sent image", p + 1)) {
                ++result.imagesSent;
                const auto open = out.find('(', p);
                if (open != std::string::npos)
                    result.bytesSent = std::strtoull(out.c_str() + open + 1, nullptr, 10);
            }
        }
    }
    return result;
}

// Seconds per 32-channel image with `threads` workers, images one after the
// other (each waits for the one before), after a warm-up. With one image at a
// time this is the time of an image with all workers on its channels.
double reconSecondsPerImage(int threads, int images) {
    std::vector<ot::Event> events(kChannels);
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> dist(-2000, 2000);
    for (int c = 0; c < kChannels; ++c) {
        std::vector<int16_t> re(256 * 256), im(256 * 256);
        for (auto& v : re) v = static_cast<int16_t>(dist(gen));
        for (auto& v : im) v = static_cast<int16_t>(dist(gen));
        events[c].setAttribute<int>("channel", c);
        events[c].setAttribute<int>("xsize", 256);
        events[c].setAttribute<int>("ysize", 256);
        events[c].setAttribute<ot::Image>("real_data", ot::Image(256, 256, 2, re.data()));
        events[c].setAttribute<ot::Image>("imag_data", ot::Image(256, 256, 2, im.data()));
    }
    ot::RDSRecon recon(kChannels, "out_in", threads);
    ot::Node source;
    auto once = [&] {
        for (auto& e : events) recon.onEventGenerated(e, source);
        recon.waitIdle(60000);
        recon.publishFinished();
    };
    for (int i = 0; i < 3; ++i) once();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < images; ++i) once();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / images;
}

void printMr(const PhaseResult& r, double bytesPerImage) {
    const double scheduled = 10.0 * bytesPerImage / 1e6;
    std::printf(
        "  MR: raw data received %.1f MB/s, sent %.1f MB/s (the simulator was set to %.1f MB/s), "
        "%llu of %llu bytes\n",
        r.bytesReceived / 1e6 / r.seconds, r.bytesSent / 1e6 / r.seconds, scheduled,
        r.bytesReceived, r.bytesSent);
    std::printf(
        "      %ld images sent, %ld reconstructed (%.1f a second), %ld written as PNG; dropped by "
        "the reconstruction %lld, by the file sink %lld\n",
        r.imagesSent, r.imagesReconstructed, r.imagesReconstructed / r.seconds, r.imagesWritten,
        r.reconDropped, r.fileDropped);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    std::cout.setstate(std::ios::failbit);  // the modules' progress lines
    ot::registerImageAttribute();

    const PhaseResult without = runPhase(false, false, seconds);
    const PhaseResult with = runPhase(true, false, seconds);
    const PhaseResult busy = runPhase(true, true, seconds);
    const double bytesPerImage =
        with.imagesSent > 0 ? static_cast<double>(with.bytesSent) / with.imagesSent : 0;
    std::printf("tracking without MR (%.0f s):\n", seconds);
    print("EndoScout", without.endo);
    print("NDI", without.ndi);
    std::printf("tracking with %d-channel MR at 10 images/s (%.0f s):\n", kChannels, seconds);
    print("EndoScout", with.endo);
    print("NDI", with.ndi);
    printMr(with, bytesPerImage);
    std::printf("the same with %d busy processes at normal priority, one per core (%.0f s):\n",
                ot::RDSRecon::defaultThreads(), seconds);
    print("EndoScout", busy.endo);
    print("NDI", busy.ndi);
    printMr(busy, bytesPerImage);

    // Alternating, best of three each: other work on a shared machine only
    // ever makes a run slower.
    const int cores = ot::RDSRecon::defaultThreads();
    double one = 1e9, all = 1e9;
    for (int round = 0; round < 3; ++round) {
        one = std::min(one, reconSecondsPerImage(1, 40));
        all = std::min(all, reconSecondsPerImage(cores, 40));
    }
    std::printf(
        "reconstruction, %d channels: %.1f ms per image with 1 thread (%.1f images/s), "
        "%.1f ms with %d threads (%.1f images/s): %.2f x\n",
        kChannels, one * 1000, 1 / one, all * 1000, cores, 1 / all, one / all);

    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    auto everyRecord = [](const PhaseResult& r) {
        return r.endo.delivered == r.endo.sent && r.ndi.delivered == r.ndi.sent;
    };
    const bool p99Met = with.endo.p99 <= 2.0 && with.ndi.p99 <= 2.0;
    // The simulator sends on schedule only while the receiver keeps up: a
    // receiver that falls behind fills the socket and holds the sender back.
    const double scheduledBytes = 10.0 * bytesPerImage * busy.seconds;
    const bool rateMet = busy.bytesSent >= 0.95 * scheduledBytes &&
                         busy.bytesReceived + 2 * bytesPerImage >= busy.bytesSent;
    const bool imagesMet = 2 * busy.imagesReconstructed >= busy.imagesSent;
    std::printf(
        "targets: every tracking record delivered: without MR %s, with MR %s, with busy "
        "processes %s; p99 with MR at most 2 ms %s; with busy processes raw data at the rate "
        "sent %s and at least half of the images reconstructed %s; reconstruction speed-up "
        "%.2f (at least 1.7) %s\n",
        verdict(everyRecord(without)), verdict(everyRecord(with)), verdict(everyRecord(busy)),
        verdict(p99Met), verdict(rateMet), verdict(imagesMet), one / all,
        verdict(one / all >= 1.7));
    return 0;
}
