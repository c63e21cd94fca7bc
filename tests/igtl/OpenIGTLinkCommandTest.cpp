// Remote-control commands through the server binary with the NDI simulator:
// as COMMAND (header version 2) and as STRING CMD_<id>, each answered with the
// same id; a recording made by command plays back with ReplayConfig.
#include <gtest/gtest.h>
#include <igtlStringMessage.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IgtlTestClient.h"
#include "IgtlVersion2.h"
#include "NdiSim.h"
#include "Subprocess.h"

namespace V2 = ot::IgtlVersion2;

namespace {

using Messages = std::vector<IgtlTestClient::Received>;

// found stays false when no matching reply arrives within the 10 s wait. version is the low byte
// of the reply header's big-endian version field. text is the reply's XML.
struct Reply {
    bool found = false;
    int version = 0;
    std::string text;
};

// Sends `xml` as a command with id `id` in the given form and waits for its reply.
Reply ask(IgtlTestClient& client, bool version2, std::uint32_t id, const std::string& name,
          const std::string& xml) {
    const std::string idText = std::to_string(id);
    if (version2) {
        // The COMMAND form carries the id in its content, and the reply is matched by that id, not
        // by device name.
        client.send(V2::pack("COMMAND", "Slicer", 0, id, V2::commandContent({id, name, 3, xml}),
                             {{"Source", "test"}}));
    } else {
        // The STRING form carries the id in the device name. For example, id 101 is sent as
        // "CMD_101", and the reply is expected as a STRING named "ACK_101".
        igtl::StringMessage::Pointer m = igtl::StringMessage::New();
        m->SetDeviceName(("CMD_" + idText).c_str());
        m->SetString(xml.c_str());
        client.send(packedBytes(*m));
    }
    // waitFor re-runs the predicate over every message received so far. A reply that has already
    // arrived is found on the first pass, and reply keeps found false if nothing matches in 10 s.
    Reply reply;
    client.waitFor(10000, [&](const Messages& all) {
        for (const auto& r : all) {
            if (version2 && r.type == "RTS_COMMAND") {
                // Extended header (its size first), content, metadata (sizes at 2 and 4).
                const std::size_t ext = r.body[0] * 256u + r.body[1];
                const std::size_t meta =
                    r.body[2] * 256u + r.body[3] +
                    ((r.body[4] << 24) | (r.body[5] << 16) | (r.body[6] << 8) | r.body[7]);
                V2::Command c;
                const std::vector<unsigned char> content(
                    r.body.begin() + static_cast<std::ptrdiff_t>(ext),
                    r.body.end() - static_cast<std::ptrdiff_t>(meta));
                // Replies whose content does not parse (readCommand returns error text) or that
                // carry another id are skipped. Ids rise with every call, so an earlier case's
                // reply never satisfies a later one.
                if (!V2::readCommand(content, c).empty() || c.id != id) continue;
                EXPECT_EQ(c.name, name);
                EXPECT_EQ(r.name, "Slicer");
                reply = {true, r.header[1], c.text};
                return true;
            }
            // A STRING body begins with an encoding u16 and a length u16, so the text starts at
            // byte 4. Bodies shorter than that are ignored.
            if (!version2 && r.type == "STRING" && r.name == "ACK_" + idText &&
                r.body.size() >= 4) {
                reply = {true, r.header[1], std::string(r.body.begin() + 4, r.body.end())};
                return true;
            }
        }
        return false;
    });
    return reply;
}

}  // namespace

// All cases share one server and one connection, so the recording state carries from case to case.
TEST(OpenIGTLinkCommands, EveryCommandIsAnsweredInBothForms) {
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B"});
    TempDir dir;
    // A directory named adir exists so that StartRecording with OutputFilename="adir" fails to
    // open it for writing.
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    // recordDirectory is the temporary directory. Plain file names given to StartRecording resolve
    // inside it, which is why the expected replies quote dir.file(...) paths.
    dir.write("c.xml", "<TrackingServer><configuration><NDIConfig device=\"" + sim.device() +
                           "\"/><OpenIGTLinkConfig port=\"0\" recordDirectory=\"" + dir.path() +
                           "\"/></configuration>"
                           "<OpenIGTLinkSink name=\"ToolA\" scale=\"1000\"><AuroraSource "
                           "toolID=\"TOOL-A\"/></OpenIGTLinkSink>"
                           "<OpenIGTLinkSink name=\"ToolB\" scale=\"1000\"><AuroraSource "
                           "toolID=\"TOOL-B\"/></OpenIGTLinkSink>"
                           "</TrackingServer>");
    Subprocess server({SERVER_BIN, dir.file("c.xml")});
    const int port = igtlServerPort(server);
    ASSERT_GT(port, 0) << server.err();
    IgtlTestClient client(port);
    // More than 40 TRANSFORM messages means both tools have been streamed for about half a second
    // (two tools at 40 Hz each). Without this wait, the GetStatus case could not yet see ToolB as
    // visible.
    ASSERT_TRUE(client.waitFor(10000, [](const Messages& m) {
        return std::count_if(m.begin(), m.end(),
                             [](const auto& r) { return r.type == "TRANSFORM"; }) > 40;
    })) << server.err();

    // One sequence: the recording cases depend on those before them.
    struct Case {
        const char* what;
        bool version2;  // COMMAND, else STRING CMD_<id>
        std::string name;
        std::string attributes;  // XML attributes after Name
        // Whether the reply must hold <Result>true</Result> or <Result>false</Result>.
        bool result;
        std::vector<std::string> inReply;
    } cases[] = {
        {"device ids",
         true,
         "RequestDeviceIds",
         "",
         true,
         {"<Message>ToolA,ToolB</Message>", "<Device Name=\"ToolA\" Type=\"TRANSFORM\"/>"}},
        {"device ids", false, "RequestDeviceIds", "", true, {"<Message>ToolA,ToolB</Message>"}},
        {"status",
         true,
         "GetStatus",
         "",
         true,
         {"<Sink Name=\"ToolB\" Type=\"TRANSFORM\" Visible=\"true\"",
          "<Device Type=\"AuroraSource\" Connected=\"true\"", "<Recording Active=\"false\""}},
        {"status", false, "GetStatus", "", true, {"<Server Address=\"127.0.0.1:"}},
        {"start recording",
         true,
         "StartRecording",
         " OutputFilename=\"rec.jsonl\"",
         true,
         {"recording to " + dir.file("rec.jsonl")}},
        {"start while recording",
         false,
         "StartRecording",
         " OutputFilename=\"other.jsonl\"",
         false,
         {"already recording to '" + dir.file("rec.jsonl") + "'"}},
        {"status while recording", false, "GetStatus", "", true, {"<Recording Active=\"true\""}},
        {"stop recording",
         true,
         "StopRecording",
         " OutputFilename=\"rec.jsonl\"",
         true,
         {"bytes to " + dir.file("rec.jsonl")}},
        {"stop when not recording", false, "StopRecording", "", false, {"not recording"}},
        {"start recording",
         false,
         "StartRecording",
         " OutputFilename=\"second.jsonl\"",
         true,
         {"recording to "}},
        {"start while recording",
         true,
         "StartRecording",
         " OutputFilename=\"x.jsonl\"",
         false,
         {"already recording"}},
        {"stop recording", false, "StopRecording", "", true, {"bytes to "}},
        {"stop when not recording", true, "StopRecording", "", false, {"not recording"}},
        {"a path instead of a file name",
         true,
         "StartRecording",
         " OutputFilename=\"../x.jsonl\"",
         false,
         {"must be a plain file name"}},
        {"a file that cannot be opened",
         false,
         "StartRecording",
         " OutputFilename=\"adir\"",
         false,
         {"cannot open '" + dir.file("adir") + "' for writing: Is a directory"}},
        {"no file name", true, "StartRecording", "", false, {"needs an OutputFilename"}},
        {"an unknown command",
         true,
         "Dance",
         " Style=\"tango\"",
         false,
         {"unknown command 'Dance'"}},
        {"an unknown command", false, "Dance", "", false, {"unknown command 'Dance'"}},
    };
    // ask gets ++id, so the first case uses 101 and every case has its own id.
    std::uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.version2 ? ", COMMAND" : ", STRING CMD_"));
        const Reply r = ask(client, c.version2, ++id, c.name,
                            "<Command Name=\"" + c.name + "\"" + c.attributes + "/>");
        ASSERT_TRUE(r.found) << server.err();
        // A reply comes in the header version of its request: 2 for COMMAND, 1 for STRING CMD_.
        EXPECT_EQ(r.version, c.version2 ? 2 : 1);
        EXPECT_NE(r.text.find(c.result ? "<Result>true</Result>" : "<Result>false</Result>"),
                  std::string::npos)
            << r.text;
        for (const std::string& part : c.inReply)
            EXPECT_NE(r.text.find(part), std::string::npos) << r.text;
        // About a second of poses in the first recording.
        if (c.name == "StartRecording" && c.result && c.version2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }

    // igtl-listen sends a command and ends with its reply: status 0 for a
    // Result true, 1 otherwise.
    struct Listen {
        const char* command;
        int status;
        const char* printed;
    } listens[] = {
        {"GetStatus", 0, "RTS_COMMAND \"igtl-listen\""},
        {"StartRecording OutputFilename=../x", 1, "must be a plain file name"},
        {"Dance", 1, "unknown command 'Dance'"},
    };
    for (const Listen& l : listens) {
        SCOPED_TRACE(l.command);
        // igtl-listen connects, prints what it receives, sends the command and exits after the
        // reply. A failing command therefore shows up as exit status 1 and its reason in standard
        // output.
        Subprocess listen(
            {IGTL_LISTEN_BIN, "127.0.0.1", std::to_string(port), "--command", l.command});
        EXPECT_EQ(listen.wait(20000), l.status) << listen.out() << listen.err();
        EXPECT_NE(listen.out().find(l.printed), std::string::npos) << listen.out();
        // The state on connecting came first, with the STATUS codes and texts.
        EXPECT_NE(listen.out().find("STATUS \"ToolA\""), std::string::npos) << listen.out();
    }

    // The server is stopped before reading rec.jsonl, so the recording is closed when it is read.
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(10000), 0) << server.err();

    // The recording plays back: both tools' poses, about a second of them.
    const std::vector<LoggedEvent> recorded = readEventLog(dir.file("rec.jsonl"));
    // About one second at 40 Hz gives roughly 40 ToolA events, and the bound of 20 leaves room for
    // a slow machine.
    EXPECT_GT(std::count_if(recorded.begin(), recorded.end(),
                            [](const LoggedEvent& e) { return e.node == "ToolA"; }),
              20);
    // The replay runs at speed 4 and feeds only ToolB's events into an EventLogSink writing
    // out.jsonl.
    dir.write(
        "replay.xml",
        "<TrackingServer><configuration><ReplayConfig file=\"" + dir.file("rec.jsonl") +
            "\" speed=\"4\"/></configuration><EventLogSink file=\"" + dir.file("out.jsonl") +
            "\" comment=\"again\"><ReplaySource node=\"ToolB\"/></EventLogSink></TrackingServer>");
    Subprocess replay({SERVER_BIN, dir.file("replay.xml")});
    // The replay prints "ended after" on standard output once the file is exhausted. Only then is
    // it interrupted, so out.jsonl holds every played event.
    ASSERT_TRUE(replay.waitForOut("ended after", 20000)) << replay.out() << replay.err();
    replay.signal(SIGINT);
    EXPECT_EQ(replay.wait(10000), 0) << replay.err();
    const std::vector<LoggedEvent> played = readEventLog(dir.file("out.jsonl"));
    const long toolB = std::count_if(recorded.begin(), recorded.end(),
                                     [](const LoggedEvent& e) { return e.node == "ToolB"; });
    // Each ToolB event recorded is played exactly once.
    EXPECT_EQ(static_cast<long>(played.size()), toolB);
    // The same poses, in the order recorded.
    std::size_t i = 0;
    // This walks the recording in order and pairs the n-th ToolB event with the n-th played one.
    // Once played runs out, the remaining events are skipped rather than read past its end.
    for (const LoggedEvent& e : recorded) {
        if (e.node != "ToolB" || i >= played.size()) continue;
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(played[i].position[k], e.position[k]) << "event " << i;
        ++i;
    }
}
