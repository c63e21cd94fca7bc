/*
 * Answers client requests for the OpenIGTLink server on its network thread. answer unpacks a
 * COMMAND or a STRING named CMD_<id> and parses its XML into an IgtlCommand. It dispatches by name
 * through run and packs the outcome as an RTS_COMMAND or an ACK_<id> STRING. The commands read the
 * server's snapshot for device and status lists, and they drive the session recorder. Each outcome
 * carries a result flag, a message and XML elements that the reply embeds.
 */
#include "OpenIGTLinkCommands.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <map>

#include "IgtlVersion2.h"
#include "ot/OSUtils.h"

namespace ot {

namespace {

// Formats with snprintf into a fixed buffer; the default format gives one decimal, so 2.46 becomes
// "2.5".
std::string number(double v, const char* format = "%.1f") {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

// Produces ` key="value"` with the value escaped, ready to append inside an XML start tag.
std::string attribute(const std::string& key, const std::string& value) {
    return " " + key + "=\"" + IgtlCommand::escape(value) + "\"";
}

// The message type a sink's name is seen under by the clients.
const char* sinkType(const IgtlServer::SinkSnapshot& sink) {
    // A sink that has sent an image is IMAGE. Otherwise a sink that has had any event reports
    // TRANSFORM, and one that never had an event reports STATUS.
    if (sink.images) return "IMAGE";
    return sink.lastEventMs > 0 ? "TRANSFORM" : "STATUS";
}

}  // namespace

OpenIGTLinkCommands::OpenIGTLinkCommands(const IgtlServer& server, SessionRecorder& recorder,
                                         std::string recordDirectory)
    : server_(server), recorder_(recorder), recordDirectory_(std::move(recordDirectory)) {}

std::vector<IgtlPackedPtr> OpenIGTLinkCommands::answer(const IgtlReader::Message& message,
                                                       const std::string& peer) {
    const IgtlHeader& header = message.header;
    const double nowMs = OSUtils::currentTime();
    IgtlCommand command;
    std::string why;
    if (header.type == "COMMAND") {
        IgtlVersion2::Command request;
        // A failure to read or to parse becomes a refused outcome that carries the reason, so a
        // malformed command still gets an RTS_COMMAND reply.
        why = IgtlVersion2::readCommand(message.content, request);
        if (why.empty()) why = IgtlCommand::parse(request.text, request.name, command);
        const Outcome outcome = why.empty() ? run(command) : Outcome{false, why, ""};
        IgtlVersion2::Command reply;
        // The reply reuses the request's id and name so that the client can match it to its
        // request.
        reply.id = request.id;
        reply.name = request.name;
        reply.text = IgtlCommand::reply(outcome.result, outcome.message, outcome.elements);
        const std::vector<unsigned char> content = IgtlVersion2::commandContent(reply);
        ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:OpenIGTLink client %C: command %u %C: %C %C\n"),
                   peer.c_str(), request.id, (command.name.empty() ? "?" : command.name.c_str()),
                   outcome.result ? "done" : "refused", outcome.message.c_str()));
        // The reply is packed in the header version the client used, and each version 2 reply
        // takes the next message id.
        return {IgtlMessages::raw(
            "RTS_COMMAND", header.deviceName,
            header.version >= 2
                ? IgtlVersion2::pack("RTS_COMMAND", header.deviceName, nowMs, ++messageId_, content,
                                     {})
                : IgtlVersion2::packVersion1("RTS_COMMAND", header.deviceName, nowMs, content))};
    }
    // STRING: only those named CMD_<id> are commands.
    if (header.type != "STRING" || header.deviceName.compare(0, 4, "CMD_") != 0) return {};
    // Other message types, and STRINGs not named CMD_, got an empty reply list above; the part
    // after CMD_ becomes the name of the ACK_ reply.
    std::string text;
    why = IgtlCommand::readString(message.content, text);
    if (why.empty()) why = IgtlCommand::parse(text, "", command);
    const Outcome outcome = why.empty() ? run(command) : Outcome{false, why, ""};
    ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:OpenIGTLink client %C: command %C %C: %C %C\n"),
               peer.c_str(), header.deviceName.c_str() + 4,
               (command.name.empty() ? "?" : command.name.c_str()),
               outcome.result ? "done" : "refused", outcome.message.c_str()));
    return {IgtlMessages::string(
        "ACK_" + header.deviceName.substr(4),
        IgtlCommand::reply(outcome.result, outcome.message, outcome.elements), nowMs)};
}

OpenIGTLinkCommands::Outcome OpenIGTLinkCommands::run(const IgtlCommand& command) {
    // Names match exactly and case-sensitively; an unknown name is refused with the list of known
    // ones.
    if (command.name == "RequestDeviceIds") return deviceIds();
    if (command.name == "StartRecording") return startRecording(command);
    if (command.name == "StopRecording") return stopRecording();
    if (command.name == "GetStatus") return status();
    return {false,
            "unknown command '" + command.name +
                "' (known: RequestDeviceIds, StartRecording, StopRecording, GetStatus)",
            ""};
}

OpenIGTLinkCommands::Outcome OpenIGTLinkCommands::startRecording(const IgtlCommand& command) {
    const auto it = command.attributes.find("OutputFilename");
    if (it == command.attributes.end() || it->second.empty())
        return {false, "StartRecording needs an OutputFilename attribute", ""};
    // A plain file name in the configured directory: a remote client must not
    // choose where on the machine the server writes.
    const std::string& name = it->second;
    // Every byte must lie between 0x20 and 0x7e, so control characters and the bytes of non-ASCII
    // text are refused.
    bool printable = true;
    for (char c : name)
        printable = printable && static_cast<unsigned char>(c) >= 0x20 &&
                    static_cast<unsigned char>(c) <= 0x7e;
    // name[0] exists because empty names were refused above. Rejecting a leading '.' also rules
    // out "." and ".." and hidden files.
    if (name.find('/') != std::string::npos || name[0] == '.' || !printable)
        return {false,
                "OutputFilename must be a plain file name (printable ASCII, no '/', not "
                "starting with '.'); it is written into " +
                    recordDirectory_,
                ""};
    const std::string path = recordDirectory_ + "/" + name;
    // The recorder's reason for refusing is passed on to the client unchanged.
    const std::string why = recorder_.start(path);
    if (!why.empty()) return {false, why, ""};
    return {true, "recording to " + path, ""};
}

OpenIGTLinkCommands::Outcome OpenIGTLinkCommands::stopRecording() {
    const std::string file = recorder_.fileName();
    // Commands run on the network thread: a slow disk must not hold every
    // client's poses for long. The recording has stopped either way.
    const std::string why = recorder_.stop(kStopWaitMs);
    const std::string bytes = std::to_string(recorder_.bytesWritten());
    // A stop that returns a reason while the writer is still busy is reported as done, since
    // recording has ended. Any other reason is refused with the recorder's text.
    if (!why.empty() && recorder_.isWriting())
        return {true, "stopped; the last events are still being written to " + file, ""};
    if (!why.empty()) return {false, why, ""};
    return {true, "recorded " + bytes + " bytes to " + file, ""};
}

OpenIGTLinkCommands::Outcome OpenIGTLinkCommands::deviceIds() const {
    const IgtlServer::Snapshot s = server_.snapshot();
    std::string names, elements;
    for (const auto& sink : s.sinks) {
        // Names are joined with commas in the snapshot's sink order, and each sink also gets a
        // Device element with its Name and Type.
        names += (names.empty() ? "" : ",") + sink.name;
        elements +=
            "<Device" + attribute("Name", sink.name) + attribute("Type", sinkType(sink)) + "/>";
    }
    return {true, names, elements};
}

OpenIGTLinkCommands::Outcome OpenIGTLinkCommands::status() const {
    const IgtlServer::Snapshot s = server_.snapshot();
    const double nowMs = OSUtils::currentTime();
    // The device modules, as far as the sinks see them: by the element name
    // of the nodes feeding the sinks, receiving while events arrive, at the
    // rate of their fastest sink.
    struct Device {
        bool receiving = false;
        double rate = 0;
    };
    std::map<std::string, Device> devices;
    std::string elements;
    for (const auto& sink : s.sinks) {
        // A sink counts as receiving when its last event is no older than kQuietMs, the same
        // cut-off that eventsPerSecond uses.
        const bool receiving =
            sink.lastEventMs > 0 && nowMs - sink.lastEventMs <= IgtlSinkState::kQuietMs;
        std::string sources = sink.sources;
        // Splits the comma-separated sources. For "A,B", the comma at 1 yields "A"; from 2 no
        // comma is found, so substr takes the rest, "B". Empty sources add no device.
        for (std::size_t at = 0; !sources.empty();) {
            const std::size_t comma = sources.find(',', at);
            Device& d = devices[sources.substr(at, comma - at)];
            d.receiving = d.receiving || receiving;
            d.rate = std::max(d.rate, sink.eventsPerSecond);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        // LastEventAgeMs is left empty before the first event rather than given an age counted
        // from 0.
        elements +=
            "<Sink" + attribute("Name", sink.name) + attribute("Type", sinkType(sink)) +
            attribute("Visible", sink.visible ? "true" : "false") +
            attribute("EventsPerSecond", number(sink.eventsPerSecond)) +
            attribute("LastEventAgeMs",
                      sink.lastEventMs > 0 ? number(nowMs - sink.lastEventMs, "%.0f") : "") +
            attribute("Sources", sink.sources) + "/>";
    }
    // Devices follow all sinks in the map's sorted order of type names; each is connected if any
    // of its sinks is receiving.
    for (const auto& [type, d] : devices)
        elements += "<Device" + attribute("Type", type) +
                    attribute("Connected", d.receiving ? "true" : "false") +
                    attribute("FramesPerSecond", number(d.rate)) + "/>";
    const bool recording = recorder_.isActive();
    elements += "<Recording" + attribute("Active", recording ? "true" : "false") +
                attribute("File", recorder_.fileName()) +
                attribute("Bytes", std::to_string(recorder_.bytesWritten())) + "/>";
    elements += "<Server" + attribute("Address", s.address) +
                attribute("Clients", std::to_string(s.clients.size())) + "/>";
    // The message gives the counts, for example "2 sinks, 1 clients, recording"; the details
    // travel in the elements.
    return {true,
            std::to_string(s.sinks.size()) + " sinks, " + std::to_string(s.clients.size()) +
                " clients" + (recording ? ", recording" : ""),
            elements};
}

}  // namespace ot
