// Soak run: every simulated device at once against the server binary, for
// SECONDS (default 600). Prints the server's resident memory over time and the
// events delivered against the measurements sent. Run: build/soak [seconds]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ProcStat.h"
#include "Subprocess.h"
#include "ot/OSUtils.h"

namespace {

const std::string kBuild = BUILD_DIR;


// Counts occurrences of needle rather than lines; the search restarts one past each match, so
// overlapping matches count, e.g. "aa" in "aaa" gives 2. With "\n" as needle a last line without a
// newline is not counted.
long countLines(const std::string& text, const std::string& needle) {
    long n = 0;
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // std::atof gives 0 for a non-numeric argument, and the sampling loop then ends at its first
    // check.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    TempDir dir;
    Subprocess ndi({kBuild + "/ndi-sim", "--rate", "40", "--tool", "0A:AURORA-1", "--tool", "0B:AURORA-2",
                    "--reply-times", dir.file("ndi.times")});
    Subprocess endo({kBuild + "/endoscout-sim", "--rate", "40", "--log", dir.file("endo.log")});
    Subprocess rds({kBuild + "/rds-sim", "--channels", "4", "--rate", "5"});
    std::string device;
    // The NDI simulator prints its device as the first line of its output; the lambda reports
    // success only once that whole line is there, and device stays empty otherwise, which the
    // check below catches.
    waitUntil(10000, [&] {
        std::string o = ndi.out();
        auto nl = o.find('\n');
        if (nl == std::string::npos) return false;
        device = o.substr(0, nl);
        return true;
    });
    const int endoPort = endo.waitForPort();
    const int rdsPort = rds.waitForPort();
    if (device.empty() || endoPort <= 0 || rdsPort <= 0) {
        std::fprintf(stderr, "a simulator did not start\n");
        return 1;
    }
    // Each EventLogSink writes one JSON line per event, so the line counts below are event counts.
    // RDSRecon takes its channel events through a Ref to the RDSSource that is declared later with
    // id "raw".
    dir.write("soak.xml",
              "<TrackingServer><configuration>"
              "<NDIConfig device=\"" + device + "\"/>"
              "<EndoScoutConfig host=\"127.0.0.1\" port=\"" + std::to_string(endoPort) + "\"/>"
              "<RDSConfig host=\"127.0.0.1\" port=\"" + std::to_string(rdsPort) + "\" channels=\"4\"/>"
              "</configuration>"
              "<EventLogSink file=\"" + dir.file("ndi.jsonl") + "\" comment=\"ndi\">"
              "<AuroraSource toolID=\"AURORA-1\"/><AuroraSource toolID=\"AURORA-2\"/></EventLogSink>"
              "<EventLogSink file=\"" + dir.file("endo.jsonl") + "\" comment=\"endo\">"
              "<EndoScoutSource number=\"1\"/></EventLogSink>"
              "<EventLogSink file=\"" + dir.file("recon.jsonl") + "\" comment=\"recon\">"
              "<RDSRecon channels=\"4\" lineorder=\"out_in\"><Ref id=\"raw\"/></RDSRecon></EventLogSink>"
              "<EventLogSink file=\"" + dir.file("raw.jsonl") + "\" comment=\"raw\">"
              "<RDSSource id=\"raw\" number=\"1\"/></EventLogSink>"
              "</TrackingServer>");
    Subprocess server({SERVER_BIN, dir.file("soak.xml")});
    // Sampling starts only after the server prints this line, so start-up memory and time are not
    // measured.
    if (!server.waitForOut("Starting mainloop", 20000)) {
        std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
        return 1;
    }
    const double start = ot::OSUtils::currentTime();
    long rssAtMinute = -1;
    std::printf("time_s rss_kib\n");
    for (;;) {
        // currentTime is in milliseconds, hence the division to get seconds.
        double elapsed = (ot::OSUtils::currentTime() - start) / 1000.0;
        if (elapsed >= seconds || !server.running()) break;
        long rss = residentKiB(server.pid());
        // The growth baseline is the first sample at or after min(60, seconds / 2) s: 60 s for the
        // default 600 s run, 15 s for a 30 s run, so short runs still get a baseline before the
        // end.
        if (rssAtMinute < 0 && elapsed >= std::min(60.0, seconds / 2)) rssAtMinute = rss;
        std::printf("%6.0f %ld\n", elapsed, rss);
        std::fflush(stdout);
        // Sleeps min(10 s, a tenth of the run): 10 s steps for 600 s, 3 s steps for 30 s.
        ot::OSUtils::sleep(std::min(10000.0, seconds * 1000 / 10));
    }
    const long rssEnd = residentKiB(server.pid());
    // The server is stopped before its logs are read below.
    server.signal(SIGINT);
    const int status = server.wait(10000);
    // The simulators flush their logs when they end.
    for (Subprocess* sim : {&ndi, &endo, &rds}) {
        sim->signal(SIGINT);
        sim->wait(5000);
    }

    // A unit polled faster than it measures repeats its frame; the module publishes each frame once.
    std::set<long> ndiFrames;
    {
        // Each line of ndi.times is a frame number and a time; the set keeps each frame once
        // however often it was replied to.
        std::istringstream times(readFile(dir.file("ndi.times")));
        long frame;
        double ms;
        while (times >> frame >> ms) ndiFrames.insert(frame);
    }
    const long ndiSent = static_cast<long>(ndiFrames.size());
    const long endoSent = countLines(readFile(dir.file("endo.log")), "\n");
    const long imagesSent = countLines(rds.out(), "sent image");
    const long ndiEvents = countLines(readFile(dir.file("ndi.jsonl")), "\n");
    const long endoEvents = countLines(readFile(dir.file("endo.jsonl")), "\n");
    const long rawEvents = countLines(readFile(dir.file("raw.jsonl")), "\n");
    const long reconEvents = countLines(readFile(dir.file("recon.jsonl")), "\n");
    std::printf("\nserver exit status %d after %.0f s\n", status, seconds);
    std::printf("resident memory: %ld KiB after the first minute, %ld KiB at the end (%+ld KiB)\n",
                rssAtMinute, rssEnd, rssEnd - rssAtMinute);
    // Each frame carries 2 tools, so 2 * ndiSent events are expected; std::max(1L, ...) keeps the
    // division defined when nothing was sent.
    std::printf("NDI: %ld frames x 2 tools sent, %ld events (%.1f%%)\n", ndiSent, ndiEvents,
                100.0 * ndiEvents / std::max(1L, 2 * ndiSent));
    std::printf("EndoScout: %ld records sent, %ld events (%.1f%%)\n", endoSent, endoEvents,
                100.0 * endoEvents / std::max(1L, endoSent));
    // Each image arrives as 4 channel events, hence 4 * imagesSent raw events expected.
    std::printf("MR: %ld images x 4 channels sent, %ld raw events (%.1f%%), %ld reconstructions\n",
                imagesSent, rawEvents, 100.0 * rawEvents / std::max(1L, 4 * imagesSent), reconEvents);
    // Only the server's exit status decides the result; the delivery figures are printed but not
    // checked.
    return status == 0 ? 0 : 1;
}
