// The status page's cost to tracking, against the server binary in one run:
// the latency from the NDI simulator's tracking reply to the pose's arrival in
// an EventLogSink (a pipe read by this program) and at an OpenIGTLink client,
// with no browser on the page, then with 4 browsers' live event streams open,
// then none again; and the CPU of the server and of the page's threads
// ("ot-status") in each phase. 4 Aurora tools at 40 Hz, 10 MR images a second.
//
//   build/status_page [seconds per phase, default 10]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventStreamClient.h"
#include "IgtlTestClient.h"
#include "NdiSim.h"
#include "ProcStat.h"
#include "StatusPageClient.h"
#include "Subprocess.h"

namespace {

struct Sample {
    long frame;
    double arrivalMs;
};

// Reads the EventLogSink's lines from a FIFO and stamps each on arrival.
class PipeReader {
public:
    explicit PipeReader(std::string path)
        : path_(std::move(path)), thread_(&PipeReader::run, this) {}
    ~PipeReader() { thread_.join(); }
    std::vector<Sample> samples() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return samples_;
    }

private:
    void run() {
        const int fd = ::open(path_.c_str(), O_RDONLY);  // until the server opens it
        if (fd < 0) return;
        std::string pending;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            const double now = wallMs();
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                const std::size_t p = line.find("\"position\": [");
                double x, y, z;
                char comma;
                std::istringstream in(p == std::string::npos ? "" : line.substr(p + 13));
                if (!(in >> x >> comma >> y >> comma >> z)) continue;
                std::lock_guard<std::mutex> guard(mutex_);
                samples_.push_back({std::lround(z * 100000.0), now});  // raw z / 100000 m
            }
        }
        ::close(fd);
    }

    std::string path_;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

std::map<long, double> replyTimes(const std::string& file) {
    std::map<long, double> times;
    std::ifstream in(file);
    long frame;
    double ms;
    while (in >> frame >> ms) times.emplace(frame, ms);  // a frame's first reply
    return times;
}

struct Stats {
    std::size_t n = 0;
    double median = 0, p99 = 0;
};

Stats latencyStats(const std::vector<Sample>& samples, const std::map<long, double>& replies,
                   double from, double to) {
    std::vector<double> v;
    for (const Sample& s : samples) {
        if (s.arrivalMs < from || s.arrivalMs >= to) continue;
        auto it = replies.find(s.frame);
        if (it != replies.end()) v.push_back(s.arrivalMs - it->second);
    }
    Stats st;
    st.n = v.size();
    if (v.empty()) return st;
    std::sort(v.begin(), v.end());
    st.median = v[v.size() / 2];
    st.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(v.size() * 0.99)) - 1)];
    return st;
}

// CPU seconds of all threads named `name` in process `pid`, from schedstat
// (nanoseconds; the clock ticks of stat are too coarse for a few threads).
double threadsCpuSeconds(pid_t pid, const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    double seconds = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        std::string comm = readFile(task + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        seconds += std::atof(readFile(task + "/schedstat").c_str()) / 1e9;
    }
    closedir(d);
    return seconds;
}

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
    PipeReader pipe(fifo);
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

    const std::map<long, double> replies = replyTimes(times);
    const std::vector<Sample> logged = pipe.samples();
    std::vector<Sample> received;
    for (const auto& r : client.messages()) {
        if (r.type != "TRANSFORM") continue;
        double t[3];
        transformTranslation(r.body, t);
        received.push_back({std::lround(t[2]), r.arrivalMs});
    }
    std::printf(
        "latency from the NDI simulator's tracking reply to arrival, 4 tools at 40 Hz, "
        "10 images/s, %d s per phase (ms)\n",
        phaseSeconds);
    std::printf("  %-22s %-22s %6s %8s %8s %10s %9s %11s\n", "phase", "path", "poses", "median",
                "p99", "server CPU", "page CPU", "events/s/browser");
    for (const Phase& ph : phases) {
        const Stats paths[2] = {latencyStats(logged, replies, ph.from, ph.to),
                                latencyStats(received, replies, ph.from, ph.to)};
        const char* names[2] = {"EventLogSink (pipe)", "OpenIGTLink client"};
        for (int i = 0; i < 2; ++i)
            std::printf("  %-22s %-22s %6zu %8.3f %8.3f %9.1f%% %8.3f%% %11.1f\n", i ? "" : ph.name,
                        names[i], paths[i].n, paths[i].median, paths[i].p99, ph.serverCpu * 100,
                        ph.pageCpu * 100, ph.events / 4.0 / ((ph.to - ph.from) / 1000.0));
    }
    const Stats none = latencyStats(logged, replies, phases[0].from, phases[0].to);
    const Stats four = latencyStats(logged, replies, phases[1].from, phases[1].to);
    std::printf(
        "EventLogSink p99 with 4 streams / without: %.2f (target at most 1.2, or under 1 ms)\n",
        none.p99 > 0 ? four.p99 / none.p99 : 0.0);
    std::printf(
        "the page's threads with 4 streams: %.3f %% of a core (target under 2 %%); "
        "server CPU with them %+.2f %% of a core\n",
        phases[1].pageCpu * 100, (phases[1].serverCpu - phases[0].serverCpu) * 100);
    return 0;
}
