/*
 * Builds the benchmark setup in order. The NDI and RDS simulators start as members, and the
 * constructor then makes a FIFO. It writes a server configuration routing four Aurora tools to an
 * EventLogSink and to four OpenIGTLink sinks, and MR reconstruction to a fifth. It then creates
 * the pipe reader and starts the server. Checked failures set error_ instead of throwing.
 */
#include "StreamingLoad.h"

#include <sys/stat.h>

#include "IgtlTestClient.h"

// times_ is initialised before sim_, which logs reply times to it; this depends on the member
// declaration order.
StreamingLoad::StreamingLoad(const std::string& modules)
    : times_(dir_.file("replies.txt")),
      sim_({"--rate", "40", "--frame-in-z", "--reply-times", times_, "--tool", "0A:TOOL-1",
            "--tool", "0B:TOOL-2", "--tool", "0C:TOOL-3", "--tool", "0D:TOOL-4"}),
      rds_({std::string(BUILD_DIR) + "/rds-sim", "--channels", "1", "--rate", "10"}) {
    const int rdsPort = rds_.waitForPort();
    const std::string fifo = dir_.file("events.fifo");
    // Returning here leaves pipe_ and server_ null, so callers must check error() before server()
    // or logged().
    if (rdsPort <= 0 || mkfifo(fifo.c_str(), 0600) != 0) {
        error_ = "simulators or FIFO did not start";
        return;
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
    dir_.write("c.xml", "<TrackingServer><configuration><NDIConfig device=\"" + sim_.device() +
                            "\"/><RDSConfig host=\"127.0.0.1\" port=\"" + std::to_string(rdsPort) +
                            "\" channels=\"1\"/><OpenIGTLinkConfig port=\"0\"/>" + modules +
                            "</configuration>" + nodes + "</TrackingServer>");
    // The FIFO's reader is set up before the server that writes to it starts.
    pipe_ = std::make_unique<EventLogPipe>(fifo);
    server_ = std::make_unique<Subprocess>(std::vector<std::string>{SERVER_BIN, dir_.file("c.xml")});
    igtlPort_ = igtlServerPort(*server_);
    // The server's standard error goes into the message to show why it did not listen.
    if (igtlPort_ <= 0) error_ = "the server did not listen:\n" + server_->err();
}
