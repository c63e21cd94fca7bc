// What recording a raw data session costs the receive thread: the receiver
// against the simulator streaming as fast as it can, without and with a
// recording (RDSRecorder into a file), alternating, and the recorder's own
// cost per mebibyte.
// Run: build/rds_record [seconds per run] [channels] [recording directory]
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RDSReceiver.h"
#include "RDSRecorder.h"
#include "Subprocess.h"

using namespace ot;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// MB/s received from a fresh connection to the simulator, recording to `file` unless empty.
double ingest(int port, double seconds, const std::string& file) {
    ACE_SOCK_Stream stream;
    ACE_SOCK_Connector connector;
    ACE_INET_Addr address(static_cast<u_short>(port), "127.0.0.1");
    if (connector.connect(stream, address) == -1 || sendStartCommand(stream) != 0) {
        std::fprintf(stderr, "cannot reach the simulator\n");
        std::exit(1);
    }
    RDSRecorder recorder;
    std::string error;
    if (!file.empty() && !recorder.open(file, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    RDSReceiver receiver(stream);
    if (!file.empty()) {
        recorder.connected();
        receiver.setRecorder(&recorder);
    }
    RDSMessage message;
    const auto start = Clock::now();
    while (since(start) < seconds &&
           receiver.receiveMessage(message) == RDSReceiveStatus::Message) {
    }
    const double rate = receiver.bytesReceived() / since(start) / 1e6;
    recorder.close();
    stream.close();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int channels = argc > 2 ? std::atoi(argv[2]) : 4;
    const std::string directory = argc > 3 ? argv[3] : "/tmp";
    const std::string file = directory + "/rds_record_bench.rds";

    Subprocess sim({std::string(BUILD_DIR) + "/rds-sim", "--channels", std::to_string(channels),
                    "--rate", "0"});
    const int port = sim.waitForPort();
    if (port <= 0) return 1;
    std::printf("receiving %d channels for %.1f s per run, recording to %s\n", channels, seconds,
                file.c_str());
    for (int round = 0; round < 2; ++round) {
        std::remove(file.c_str());
        const double plain = ingest(port, seconds, "");
        const double recorded = ingest(port, seconds, file);
        std::printf("  without recording %7.0f MB/s   with recording %7.0f MB/s   (%.0f%%)\n",
                    plain, recorded, 100.0 * recorded / plain);
    }
    std::remove(file.c_str());

    // The recorder alone: 256 KiB receives, as the receiver hands them on.
    RDSRecorder recorder;
    std::string error;
    if (!recorder.open(file, error)) return 1;
    std::vector<unsigned char> block(256 * 1024, 0x5a);
    const int blocks = 4096;  // 1 GiB
    const auto start = Clock::now();
    for (int i = 0; i < blocks; ++i) recorder.received(block.data(), block.size());
    recorder.close();
    const double total = since(start);
    std::printf("recorder alone: %.0f MB/s, %.2f ms per MiB (including closing the file)\n",
                blocks * block.size() / total / 1e6, total * 1e3 / (blocks / 4.0));
    std::remove(file.c_str());
    return 0;
}
