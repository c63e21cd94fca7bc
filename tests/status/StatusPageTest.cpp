/*
 * Runs the tracking server as a subprocess against the NDI, EndoScout and RDS simulators, and
 * checks what it reports over HTTP. The Server fixture writes a configuration into a temporary
 * directory, starts the server binary on it and reads back the status page's port. Its destructor
 * stops the server with SIGINT. findByKey and cardField dig named entries out of the /api/status
 * JSON, where each card holds an array of named fields. Each test polls with waitUntil until the
 * simulated conditions show up, then checks /api/status, /metrics, the served paths, behaviour
 * under stalled event streams, and the recording commands.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "EventStreamClient.h"
#include "IgtlTestClient.h"
#include "NdiSim.h"
#include "PngRead.h"
#include "StatusPageClient.h"
#include "Subprocess.h"

using nlohmann::json;

namespace {

const std::string kEndoScoutSim = std::string(BUILD_DIR) + "/endoscout-sim";
const std::string kRdsSim = std::string(BUILD_DIR) + "/rds-sim";

// The server on `modules` and `nodes` with a status page on a free port.
struct Server {
    // Declared before process, so it is destroyed after it: members go in reverse order, and the
    // destructor body has already stopped the server that reads c.xml from here.
    TempDir dir;
    std::unique_ptr<Subprocess> process;
    // Holds whatever statusPagePort returned; every test asserts it is above zero before using it,
    // and prints the server's output if not.
    int port = 0;

    // pageAttributes are spliced into the StatusPageConfig element right after its port attribute,
    // so a non-empty value must begin with a space, as in " recordDirectory=...".
    Server(const std::string& modules, const std::string& nodes,
           const std::string& pageAttributes = "") {
        dir.write("c.xml", "<TrackingServer><configuration>" + modules +
                               "<StatusPageConfig port=\"0\"" + pageAttributes +
                               "/></configuration>" + nodes + "</TrackingServer>");
        // Started only after c.xml is written, because the server is given that file's path on its
        // command line.
        process =
            std::make_unique<Subprocess>(std::vector<std::string>{SERVER_BIN, dir.file("c.xml")});
        port = statusPagePort(*process);
    }
    // Sends SIGINT and waits at most 10000 ms, so each test's server ends with its Server object,
    // even when an ASSERT leaves the test early.
    ~Server() {
        process->signal(SIGINT);
        process->wait(10000);
    }
    // Any reply other than 200 yields a null json. Invalid JSON yields a discarded value, because
    // parse is called with exceptions off. cardField treats both as having no cards.
    json status() const {
        const HttpReply r = httpGet(port, "/api/status");
        return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
    }
};

// Returns the first element whose member key equals value, or nullptr. A missing key compares as
// the empty string. Iterating a null json visits nothing, so a missing array finds nothing. The
// pointer is only valid while the json it points into lives.
const json* findByKey(const json& array, const char* key, const std::string& value) {
    for (const json& item : array)
        if (item.value(key, "") == value) return &item;
    return nullptr;
}

// The field `name` of card `card` in /api/status, or null.
json cardField(const json& status, const std::string& card, const std::string& name) {
    // The const operator[] needs the key to exist, so the absence of cards is checked before
    // indexing. A null or discarded status ends here too.
    if (!status.contains("cards")) return json();
    const json* c = findByKey(status["cards"], "name", card);
    if (!c) return json();
    const json* f = findByKey((*c)["fields"], "name", name);
    // Returns a copy of the field's value, so the result outlives status; a missing card or field
    // gives null.
    return f ? (*f)["value"] : json();
}

}  // namespace

// Against the three simulators: tool B goes missing, the NDI unit is unplugged
// for a second and comes back. /api/status and /metrics say so; the page, the
// image and unknown paths answer as they should.
TEST(StatusPage, ApiAndMetricsShowSourcesCardsAndALostAndReconnectedUnit) {
    // Holds the NDI link file, the event log and the images directory for this test.
    TempDir dir;
    // The two fault scripts are what make TOOL-B go missing and make the unit go away once. The
    // metrics below expect exactly one loss and one reconnection.
    NdiSim ndi({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B", "--link",
                dir.file("ndi"), "--fault", "BX#40-100000000=missing:0B", "--fault",
                "BX#120=detach:1"});
    Subprocess endoscout({kEndoScoutSim, "--rate", "40"});
    // One channel, matching the channels="1" given to both RDSConfig and RDSRecon in the
    // configuration below.
    Subprocess rds({kRdsSim, "--channels", "1", "--rate", "4"});
    const int endoscoutPort = endoscout.waitForPort(), rdsPort = rds.waitForPort();
    ASSERT_GT(endoscoutPort, 0);
    ASSERT_GT(rdsPort, 0);
    // Modules go into the configuration element. The nodes form two sinks: an event log fed by
    // both tools and EndoScout, and an image-file sink fed by the reconstruction. The latter is
    // what brings the "Image files" card checked below.
    Server server("<NDIConfig device=\"" + ndi.device() + "\"/>" +
                      "<EndoScoutConfig host=\"127.0.0.1\" port=\"" +
                      std::to_string(endoscoutPort) + "\"/>" +
                      "<RDSConfig host=\"127.0.0.1\" port=\"" + std::to_string(rdsPort) +
                      "\" channels=\"1\"/>",
                  "<EventLogSink file=\"" + dir.file("log") +
                      "\">"
                      "<AuroraSource id=\"toolA\" toolID=\"TOOL-A\"/><AuroraSource id=\"toolB\" "
                      "toolID=\"TOOL-B\"/>"
                      "<EndoScoutSource id=\"endoscout\" number=\"1\"/></EventLogSink>"
                      "<ImageFileSink directory=\"" +
                      dir.file("images") +
                      "\" prefix=\"mr\">"
                      "<RDSRecon id=\"mr\" channels=\"1\" lineorder=\"out_in\"><RDSSource "
                      "number=\"1\"/></RDSRecon>"
                      "</ImageFileSink>");
    ASSERT_GT(server.port, 0) << server.process->out() << server.process->err();

    // Lost, then back: the reconnection counter moves and the state is connected again.
    json status;
    // Up to 40 s, because the unit must be lost and found again. The MR and image-file checks only
    // require those counters to exist, meaning their cards are populated.
    ASSERT_TRUE(waitUntil(
        40000,
        [&] {
            status = server.status();
            const json back = cardField(status, "NDI", "reconnections");
            return back.is_number() && back.get<double>() >= 1 &&
                   cardField(status, "NDI", "state") == "connected" &&
                   cardField(status, "MR reconstruction", "images_reconstructed").is_number() &&
                   cardField(status, "Image files", "images_written").is_number();
        }))
        << status.dump(1) << "\n"
        << server.process->out() << server.process->err();
    // Fresh poses of tool A after the reconnection, and a full second of them for the rate.
    ASSERT_TRUE(waitUntil(5000, [&] {
        // status is reassigned on every poll, so all checks below read the last snapshot, the one
        // in which tool A was visible again with a positive pose rate.
        status = server.status();
        const json* a = findByKey(status["sources"], "label", "toolA");
        const json rate = cardField(status, "NDI", "poses_per_second");
        return a && (*a)["visible"] == true && rate.is_number() && rate.get<double>() > 0;
    })) << status.dump(1);

    // status is not reassigned after this point, so these pointers into it stay valid for the rest
    // of the test.
    const json& sources = status["sources"];
    const json* toolA = findByKey(sources, "label", "toolA");
    const json* toolB = findByKey(sources, "label", "toolB");
    const json* mr = findByKey(sources, "label", "mr");
    ASSERT_TRUE(toolA && toolB && mr) << status.dump(1);
    EXPECT_EQ((*toolA)["type"], "AuroraSource");
    EXPECT_EQ((*toolA)["position"].size(), 3u);
    EXPECT_EQ((*toolA)["orientation"].size(), 4u);
    EXPECT_GT((*toolA)["confidence"].get<double>(), 0);
    EXPECT_LT((*toolA)["age_ms"].get<double>(), 1000);
    // The missing tool still has a row, but with visible false and zero confidence.
    EXPECT_EQ((*toolB)["visible"], false) << "a tool the unit reports missing";
    EXPECT_EQ((*toolB)["confidence"].get<double>(), 0);
    ASSERT_TRUE(mr->contains("image")) << mr->dump();
    EXPECT_EQ((*mr)["image"]["rows"], 256);
    // rfind(prefix, 0) == 0 is a starts-with test. last_error and lost_since still describe the
    // earlier loss after the unit has reconnected.
    EXPECT_EQ(cardField(status, "NDI", "last_error").get<std::string>().rfind("lost the unit", 0),
              0u)
        << cardField(status, "NDI", "last_error");
    EXPECT_TRUE(cardField(status, "NDI", "lost_since").is_number());
    EXPECT_EQ(cardField(status, "EndoScout", "state"), "connected");
    EXPECT_EQ(cardField(status, "MR raw data", "state"), "connected");
    EXPECT_NE(cardField(status, "Image files", "directory"), json());

    // The content type is the Prometheus text exposition format 0.0.4.
    const HttpReply metricsReply = httpGet(server.port, "/metrics");
    ASSERT_EQ(metricsReply.status, 200);
    EXPECT_EQ(metricsReply.contentType, "text/plain; version=0.0.4");
    // parseMetrics maps each series, including its label set exactly as printed, to its value. The
    // label order in the keys below, source before type, must therefore match the server's output.
    const auto metrics = parseMetrics(metricsReply.body);
    // Op picks the comparison. Counters that keep growing use Ge or Gt; values fixed by the
    // scripted faults use Eq. For example, units_lost_total and reconnections_total must both be
    // exactly 1, and status_streams must be 0 because no page is open.
    enum Op { Eq, Ge, Gt };
    struct Row {
        const char* what;
        const char* series;
        Op op;
        double value;
    } rows[] = {
        {"tool A visible", "tracking_server_source_visible{source=\"toolA\",type=\"AuroraSource\"}",
         Eq, 1},
        {"tool B not visible",
         "tracking_server_source_visible{source=\"toolB\",type=\"AuroraSource\"}", Eq, 0},
        {"tool A events counted",
         "tracking_server_source_events_total{source=\"toolA\",type=\"AuroraSource\"}", Gt, 40},
        {"EndoScout events per second",
         "tracking_server_source_events_per_second{source=\"endoscout\",type=\"EndoScoutSource\"}",
         Gt, 5},
        {"images counted", "tracking_server_source_events_total{source=\"mr\",type=\"RDSRecon\"}",
         Ge, 1},
        {"uptime", "tracking_server_uptime_seconds", Gt, 0},
        {"NDI up again", "tracking_server_ndi_up", Eq, 1},
        {"NDI state label", "tracking_server_ndi_state{state=\"connected\"}", Eq, 1},
        {"NDI unit lost once", "tracking_server_ndi_units_lost_total", Eq, 1},
        {"NDI reconnected", "tracking_server_ndi_reconnections_total", Eq, 1},
        {"NDI attempts", "tracking_server_ndi_reconnect_attempts_total", Ge, 1},
        {"NDI lost since (seconds since the epoch)",
         "tracking_server_ndi_lost_since_timestamp_seconds", Gt, 1.6e9},
        {"NDI poses per second", "tracking_server_ndi_poses_per_second", Gt, 0},
        {"EndoScout up", "tracking_server_endoscout_up", Eq, 1},
        {"EndoScout attempts", "tracking_server_endoscout_connection_attempts_total", Eq, 1},
        {"MR bytes received", "tracking_server_mr_raw_data_bytes_received_total", Gt, 100000},
        {"MR images received", "tracking_server_mr_raw_data_images_received_total", Ge, 1},
        {"MR lines dropped", "tracking_server_mr_raw_data_lines_dropped_total", Eq, 0},
        {"reconstructions", "tracking_server_mr_reconstruction_images_reconstructed_total", Ge, 1},
        {"reconstruction time", "tracking_server_mr_reconstruction_reconstruction_ms", Gt, 0},
        {"images written", "tracking_server_image_files_images_written_total", Ge, 1},
        {"page streams", "tracking_server_status_streams", Eq, 0},
    };
    // ASSERT_NE ends the test at the first series that is absent, after printing the whole body.
    for (const Row& r : rows) {
        auto it = metrics.find(r.series);
        ASSERT_NE(it, metrics.end()) << r.what << ": no " << r.series << " in\n"
                                     << metricsReply.body;
        const double v = it->second;
        if (r.op == Eq) {
            EXPECT_EQ(v, r.value) << r.what << ": " << r.series;
        }
        if (r.op == Ge) {
            EXPECT_GE(v, r.value) << r.what << ": " << r.series;
        }
        if (r.op == Gt) {
            EXPECT_GT(v, r.value) << r.what << ": " << r.series;
        }
    }
    // Every series is a valid name with its TYPE line before it.
    for (const auto& m : metrics) {
        // The metric name is the part before any '{'. For example,
        // tracking_server_ndi_state{state="connected"} gives tracking_server_ndi_state. Names must
        // use only lower-case letters, digits and underscores, and must not start with a digit.
        const std::string metric = m.first.substr(0, m.first.find('{'));
        EXPECT_TRUE(!metric.empty() && !std::isdigit(static_cast<unsigned char>(metric[0])) &&
                    metric.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") ==
                        std::string::npos)
            << m.first;
        // The trailing space keeps a name from matching a longer one. "# TYPE
        // tracking_server_source_events " does not match the TYPE line of
        // tracking_server_source_events_total. The check is only that the line appears somewhere
        // in the body.
        EXPECT_NE(metricsReply.body.find("# TYPE " + metric + " "), std::string::npos) << m.first;
    }

    struct Path {
        const char* path;
        int status;
        const char* contentType;
    } paths[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/api/status", 200, "application/json"},
        {"/image/mr.png", 200, "image/png"},
        {"/image/toolA.png", 404, "text/plain"},
        {"/nothing", 404, ""},
    };
    // An empty contentType means only the status is checked. toolA has no image, so
    // /image/toolA.png must be a 404, unlike /image/mr.png.
    for (const Path& p : paths) {
        const HttpReply r = httpGet(server.port, p.path);
        EXPECT_EQ(r.status, p.status) << p.path;
        if (*p.contentType) {
            EXPECT_EQ(r.contentType, p.contentType) << p.path;
        }
    }
    // The page works offline: nothing it loads comes from elsewhere.
    const std::string page = httpGet(server.port, "/").body;
    // "src=\"http" also matches https links, so one search covers both schemes.
    EXPECT_EQ(page.find("src=\"http"), std::string::npos);
    EXPECT_EQ(page.find("href=\"http"), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);
    // The image: an 8-bit grey PNG of the reconstruction's size, stretched to full contrast.
    dir.write("mr.png", httpGet(server.port, "/image/mr.png").body);
    PngPicture png;
    std::string error;
    ASSERT_TRUE(readPng(dir.file("mr.png"), png, error)) << error;
    EXPECT_EQ(png.width, 256);
    EXPECT_EQ(png.height, 256);
    EXPECT_EQ(png.bitDepth, 8);
    // A stretched image reaches the top of the 8-bit range, so its brightest sample must be 255.
    EXPECT_EQ(*std::max_element(png.samples.begin(), png.samples.end()), 255);
}

// Browsers that stop reading the event stream (a frozen tab, a dead network)
// hold up only their own connection: EndoScout poses reach an OpenIGTLink
// client as fast as before while the page's server blocks on them and then
// gives them up.
TEST(StatusPage, StalledStreamsDoNotDelayTrackingRecords) {
    // Only EndoScout is simulated here; its poses are the records whose timing is measured.
    Subprocess endoscout({kEndoScoutSim, "--rate", "40"});
    const int endoscoutPort = endoscout.waitForPort();
    ASSERT_GT(endoscoutPort, 0);
    Server server(
        "<EndoScoutConfig host=\"127.0.0.1\" port=\"" + std::to_string(endoscoutPort) +
            "\"/><OpenIGTLinkConfig port=\"0\"/>",
        "<OpenIGTLinkSink name=\"EndoScout\"><EndoScoutSource number=\"1\"/></OpenIGTLinkSink>");
    ASSERT_GT(server.port, 0) << server.process->err();
    const int igtlPort = igtlServerPort(*server.process);
    ASSERT_GT(igtlPort, 0) << server.process->out();
    // The reader records each message's type, its arrival time and its own time stamp, all in ms,
    // which latencies compares.
    IgtlTestClient reader(igtlPort);
    ASSERT_TRUE(reader.connected());

    // The latencies of the poses that arrived between two instants.
    auto latencies = [&](double from, double to) {
        std::vector<double> l;
        for (const auto& r : reader.messages())
            if (r.type == "TRANSFORM" && r.arrivalMs >= from && r.arrivalMs < to)
                l.push_back(r.arrivalMs - r.timeMs);
        std::sort(l.begin(), l.end());
        return l;
    };
    // Waits for more than 20 messages before starting the clock, so connection start-up is kept
    // out of the baseline.
    ASSERT_TRUE(reader.waitFor(10000, [](const auto& m) { return m.size() > 20; }));
    const double baseStart = wallMs();
    ::usleep(3000 * 1000);
    const double stallStart = wallMs();
    std::vector<std::unique_ptr<EventStreamClient>> stalled;
    for (int i = 0; i < 4; ++i) {
        // The four clients, created with false, play the stalled browsers; each must at least
        // connect.
        stalled.push_back(std::make_unique<EventStreamClient>(server.port, false));
        ASSERT_TRUE(stalled.back()->connected());
    }
    // Returns -1 when the series is missing. That never equals 4 or 0, so a missing metric makes
    // the waits time out instead of passing.
    auto streams = [&] {
        const auto m = parseMetrics(httpGet(server.port, "/metrics").body);
        auto it = m.find("tracking_server_status_streams");
        return it == m.end() ? -1.0 : it->second;
    };
    // First the server must count all four streams; the stall window then lasts until it has
    // dropped all of them.
    ASSERT_TRUE(waitUntil(5000, [&] { return streams() == 4; })) << streams();
    // Each stalled stream blocks a write until its time-out, then is dropped.
    ASSERT_TRUE(waitUntil(60000, [&] { return streams() == 0; })) << streams();
    const double stallEnd = wallMs();

    const std::vector<double> before = latencies(baseStart, stallStart);
    const std::vector<double> during = latencies(stallStart, stallEnd);
    ASSERT_GT(before.size(), 40u);
    ASSERT_GT(during.size(), 40u);
    // Poses per second in each window. For example, 120 poses over 3000 ms gives 40, and the stall
    // must then keep above 32.
    const double rateBefore = before.size() * 1000.0 / (stallStart - baseStart);
    const double rateDuring = during.size() * 1000.0 / (stallEnd - stallStart);
    // Loose bounds (sanitizer builds on a busy machine): a server that waited
    // for the stalled browsers would lose seconds.
    EXPECT_GT(rateDuring, 0.8 * rateBefore) << "poses per second";
    // The median latency during the stall may exceed the baseline median by less than 20 ms, and
    // no pose may take a full second.
    EXPECT_LT(during[during.size() / 2], before[before.size() / 2] + 20) << "median latency, ms";
    EXPECT_LT(during.back(), 1000) << "largest latency, ms";
}

// The page's recording buttons drive the same recorder as OpenIGTLink's
// StartRecording: one recording at a time, whoever started it, into the
// configured directory, in EventLogSink's format.
TEST(StatusPage, RecordingButtonsShareTheOpenIGTLinkRecorder) {
    TempDir dir;
    Subprocess endoscout({kEndoScoutSim, "--rate", "40"});
    const int endoscoutPort = endoscout.waitForPort();
    ASSERT_GT(endoscoutPort, 0);
    // The same directory is given to both OpenIGTLinkConfig and StatusPageConfig, the latter
    // through pageAttributes with its leading space.
    Server server(
        "<EndoScoutConfig host=\"127.0.0.1\" port=\"" + std::to_string(endoscoutPort) +
            "\"/><OpenIGTLinkConfig port=\"0\" recordDirectory=\"" + dir.path() + "\"/>",
        "<OpenIGTLinkSink name=\"EndoScout\"><EndoScoutSource number=\"1\"/></OpenIGTLinkSink>",
        " recordDirectory=\"" + dir.path() + "\"");
    ASSERT_GT(server.port, 0) << server.process->err();
    const int igtlPort = igtlServerPort(*server.process);
    ASSERT_GT(igtlPort, 0);

    // The steps run in order against one server. Only "start" succeeds, so "start again" finds
    // that recording running, and the stop in the first step finds none. header says whether the
    // command header is sent.
    struct Step {
        const char* what;
        const char* path;
        bool header;
        int status;
        const char* message;  // the start of the reply's message
        const char* host = "";  // the Host header, when not the client's own
    } steps[] = {
        {"stop before any recording", "/api/recording/stop", true, 409, "not recording"},
        {"no command header (another site's form)", "/api/recording/start?file=a.jsonl", false, 403,
         "commands need the header"},
        {"a path, not a file name", "/api/recording/start?file=..%2Fa.jsonl", true, 400,
         "file '../a.jsonl' must be a plain file name"},
        {"a hidden file", "/api/recording/start?file=.a", true, 400,
         "file '.a' must be a plain file name"},
        {"no name", "/api/recording/start", true, 400, "file '' must be a plain file name"},
        // Shown on the page and in /api/status, which must stay valid UTF-8.
        {"a name that is not printable ASCII", "/api/recording/start?file=a%FFb%0A", true, 400,
         "file 'a?b?' must be a plain file name"},
        {"another site's name made to point here (DNS rebinding)",
         "/api/recording/start?file=a.jsonl", true, 403, "commands only from this computer's page",
         "attacker.example:8090"},
        {"start", "/api/recording/start?file=a.jsonl", true, 200, "recording to ", "localhost"},
        {"start again", "/api/recording/start?file=b.jsonl", true, 409, "already recording"},
    };
    // An empty host leaves the Host header to httpPost. The successful start names localhost
    // explicitly.
    for (const Step& s : steps) {
        std::map<std::string, std::string> headers;
        if (*s.host) headers["Host"] = s.host;
        const HttpReply r = httpPost(server.port, s.path, s.header, 10000, headers);
        EXPECT_EQ(r.status, s.status) << s.what << ": " << r.body;
        const json j = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << s.what << ": " << r.body;
        // ok must be true exactly when the status is 200, including on refusals.
        EXPECT_EQ(j["ok"], s.status == 200) << s.what;
        EXPECT_EQ(j["message"].get<std::string>().rfind(s.message, 0), 0u)
            << s.what << ": " << r.body;
    }
    // A body far beyond any command's is refused before it is read into memory.
    const HttpReply large = httpPost(server.port, "/api/recording/stop", true, 10000, {},
                                     std::string(4 * 1024 * 1024, 'x'));
    EXPECT_EQ(large.status, 413) << large.body;
    // The OpenIGTLink command finds the same recording running.
    Subprocess command({IGTL_LISTEN_BIN, "127.0.0.1", std::to_string(igtlPort), "--command",
                        "StartRecording OutputFilename=c.jsonl"});
    // Exit code 1 plus "already recording" shows that the OpenIGTLink command saw the recording
    // started from the page.
    EXPECT_EQ(command.wait(10000), 1) << command.out();
    EXPECT_NE(command.out().find("already recording"), std::string::npos) << command.out();
    // The page's Recording card, and events reaching the file.
    json status;
    ASSERT_TRUE(waitUntil(10000, [&] {
        status = server.status();
        const json bytes = cardField(status, "Recording", "bytes_written");
        return bytes.is_number() && bytes.get<double>() > 4000;  // some 25 events
    })) << status.dump(1);
    // file is the configured directory joined with the name given to start.
    EXPECT_EQ(cardField(status, "Recording", "active"), 1);
    EXPECT_EQ(cardField(status, "Recording", "file"), dir.file("a.jsonl"));
    const HttpReply stop = httpPost(server.port, "/api/recording/stop");
    EXPECT_EQ(stop.status, 200) << stop.body;
    // The stop reply reports a byte count followed by the file's full path.
    EXPECT_NE(stop.body.find("bytes to " + dir.file("a.jsonl")), std::string::npos) << stop.body;
    EXPECT_TRUE(
        waitUntil(5000, [&] { return cardField(server.status(), "Recording", "active") == 0; }));
    const std::vector<LoggedEvent> logged = readEventLog(dir.file("a.jsonl"));
    ASSERT_GT(logged.size(), 10u);
    // Events carry the name of the sink they reached, here the OpenIGTLinkSink named EndoScout.
    EXPECT_EQ(logged.front().node, "EndoScout");
}
