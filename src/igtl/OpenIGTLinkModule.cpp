/*
 * Configures and runs the OpenIGTLink server. init reads the OpenIGTLinkConfig attributes, builds
 * the command handler, routes incoming COMMAND, STRING and TRANSFORM messages to dispatch, and
 * starts listening. buildNode then creates one OpenIGTLinkSink per unique, valid device name, all
 * posting to the same server_. The network thread runs server_.run() between start and close, and
 * dispatch runs on that thread: it hands commands to OpenIGTLinkCommands and TRANSFORM matrices,
 * in the configured frame, to the transform receiver. buildNode and start both depend on
 * isInitialized(), so init must come first; publishEvents copies a server snapshot to the status
 * board at most every 250 ms.
 */
#include "OpenIGTLinkModule.h"

#include <ace/Log_Msg.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include "OpenIGTLinkSink.h"
#include "ot/Context.h"
#include "ot/ListenAddress.h"
#include "ot/OSUtils.h"
#include "ot/StatusBoard.h"

namespace ot {

namespace {

// A whole attribute text as one finite number.
bool parseNumber(const std::string& text, double& value) {
    // strtod takes the longest numeric prefix and skips leading whitespace. Trailing spaces and
    // tabs are then allowed, and anything else rejects the text: "2.5 " passes, while "2.5mm" and
    // "inf" fail.
    const char* begin = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// The limit of 20 matches the 20-byte device name field of the OpenIGTLink header; the allowed
// range 0x20 to 0x7e includes the space character.
bool validDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 20) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

}  // namespace

OpenIGTLinkModule::~OpenIGTLinkModule() {
    // The thread uses server_, which dies before the base class joins it.
    server_.stop();
    // This joins the network thread while server_ is still alive; stop() above is what makes
    // server_.run() return so the join can finish.
    ThreadModule::close();
}

void OpenIGTLinkModule::init(StringTable& attributes, ConfigNode* localTree) {
    // For example, "a.xml:12: OpenIGTLinkConfig: ", or only "OpenIGTLinkConfig: " when there is no
    // config node; every ConfigError below starts with this prefix.
    const std::string where =
        (localTree ? localTree->file() + ":" + std::to_string(localTree->line()) + ": " : "") +
        "OpenIGTLinkConfig: ";
    // A first successful init has already made the module initialized, so a second element lands
    // here.
    if (isInitialized()) throw ConfigError(where + "only one OpenIGTLinkConfig element is allowed");

    const ListenAddress address = ListenAddress::fromAttributes(attributes, kDefaultPort, where);
    // maxClients defaults to 8. A value that is not an integer, or lies outside 1 to
    // kMaxClientsLimit (for example "0" or "1001"), throws.
    int maxClients = 8;
    if (attributes.containsKey("maxClients") &&
        (!scanInt(attributes.get("maxClients"), maxClients) || maxClients < 1 ||
         maxClients > kMaxClientsLimit))
        throw ConfigError(where + "maxClients '" + attributes.get("maxClients") +
                          "' is not a number from 1 to " + std::to_string(kMaxClientsLimit));

    // recordDirectory defaults to "."; only an attribute given explicitly as empty is rejected.
    const std::string recordDirectory =
        attributes.containsKey("recordDirectory") ? attributes.get("recordDirectory") : ".";
    if (recordDirectory.empty())
        throw ConfigError(where +
                          "recordDirectory is empty (the directory StartRecording "
                          "writes into, e.g. .)");

    const std::string coordinates =
        attributes.containsKey("coordinates") ? attributes.get("coordinates") : "LPS";
    if (coordinates != "LPS" && coordinates != "RAS")
        throw ConfigError(where + "coordinates '" + coordinates +
                          "' is neither LPS (the scanner's frame, the default) nor RAS");
    lps_ = coordinates == "LPS";

    // commands_ must exist before the handler can run, because dispatch dereferences it for every
    // COMMAND and STRING message.
    commands_ = std::make_unique<OpenIGTLinkCommands>(server_, SessionRecorder::instance(),
                                                      recordDirectory);
    server_.setIncomingHandler({"COMMAND", "STRING", "TRANSFORM"},
                               [this](const IgtlReader::Message& m, const std::string& peer) {
                                   return dispatch(m, peer);
                               });
    // listen reports failure as a non-empty message rather than by throwing, so that message is
    // turned into a ConfigError here.
    const std::string error = server_.listen(address.host, address.port, maxClients);
    if (!error.empty()) throw ConfigError(where + error);
    // This is reached only when every attribute was accepted and the listen succeeded.
    Module::init(attributes, localTree);
}

Node* OpenIGTLinkModule::buildNode(const std::string& name, StringTable& attributes) {
    // Any other node name yields nullptr. Refusals also yield nullptr, but they print their reason
    // first.
    if (name != "OpenIGTLinkSink") return nullptr;
    auto refuse = [](const std::string& why) -> Node* {
        std::cerr << "OpenIGTLinkSink refused: " << why << std::endl;
        return nullptr;
    };
    if (!isInitialized())
        return refuse("no OpenIGTLinkConfig element in <configuration>: nothing listens");
    const std::string deviceName = attributes.get("name");
    if (!validDeviceName(deviceName))
        return refuse("name '" + deviceName + "' must be 1 to 20 printable ASCII characters");
    // names_ keeps device names unique within this module, so two sinks never share a device name.
    if (names_.count(deviceName))
        return refuse("name '" + deviceName + "' is already used by another OpenIGTLinkSink");
    // scale defaults to 1 and must be a finite number above 0.
    double scale = 1;
    if (attributes.containsKey("scale") &&
        (!parseNumber(attributes.get("scale"), scale) || scale <= 0))
        return refuse("scale '" + attributes.get("scale") + "' is not a number above 0");
    float spacing[3] = {1, 1, 1};
    // "0.5" becomes {0.5, 0.5, 0.5} and "0.5 0.5 2" is kept as given. Two numbers, an empty text,
    // or any bad word (which clears v, as in "1 x") all end with a size other than 3 and are
    // refused.
    if (attributes.containsKey("spacing")) {
        // One number: square pixels, and the slice as thick as a pixel is wide.
        std::istringstream in(attributes.get("spacing"));
        std::vector<double> v;
        for (std::string word; in >> word;) {
            double number = 0;
            if (!parseNumber(word, number) || !(number > 0)) {
                v.clear();
                break;
            }
            v.push_back(number);
        }
        if (v.size() == 1) v.assign(3, v[0]);
        if (v.size() != 3)
            return refuse("spacing '" + attributes.get("spacing") +
                          "' is not one or three numbers above 0 (\"x y z\", mm)");
        for (int i = 0; i < 3; ++i) spacing[i] = static_cast<float>(v[i]);
    }
    // The name is reserved only after every check has passed, so a refused sink does not block its
    // name.
    names_.insert(deviceName);
    return new OpenIGTLinkSink(server_, deviceName, scale, spacing, server_.addSink(deviceName),
                               SessionRecorder::instance(), lps_);
}

std::vector<IgtlPackedPtr> OpenIGTLinkModule::dispatch(const IgtlReader::Message& message,
                                                       const std::string& peer) {
    // Only the three types registered in init arrive here. A TRANSFORM that arrives while no
    // receiver is set is dropped without a reply.
    const std::string& type = message.header.type;
    if (type == "COMMAND" || type == "STRING") return commands_->answer(message, peer);
    if (type == "TRANSFORM" && transformReceiver_) {
        float m[4][4];
        std::string why;
        if (!IgtlMessages::transformFromContent(message.content, m, why)) {
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:OpenIGTLink client %C: TRANSFORM \"%C\" ignored: %C\n"),
                       peer.c_str(), message.header.deviceName.c_str(), why.c_str()));
            return {};
        }
        // Only the upper 3 x 4 part of the matrix is used; its bottom row is ignored.
        Pose pose;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) pose.rotation[r][c] = m[r][c];
            pose.translation[r] = m[r][3];
        }
        // The wire is RAS. A registration maps tracker points as clients see
        // them (turned to RAS like every pose sent) to scanner points in RAS:
        // both its sides go back to LPS.
        transformReceiver_(message.header.deviceName, lps_ ? lpsToRasBetweenFrames(pose) : pose);
    }
    return {};
}

void OpenIGTLinkModule::start() {
    // Without a configuration element, the network thread is never started.
    if (isInitialized()) ThreadModule::start();
}

void OpenIGTLinkModule::publishEvents() {
    const double now = OSUtils::currentTime();
    // Times are in ms, and lastPost_ starts at 0, so the first call always posts. For example,
    // calls at 1000, 1100 and 1300 post at 1000 and at 1300.
    if (!isInitialized() || now - lastPost_ < 250) return;
    lastPost_ = now;
    const IgtlServer::Snapshot s = server_.snapshot();
    std::vector<StatusBoard::Row> rows;
    for (const auto& c : s.clients)
        rows.push_back(
            {c.address,
             {StatusBoard::time("connected_since", c.connectedMs),
              StatusBoard::counter("messages_sent", static_cast<double>(c.sent)),
              StatusBoard::counter("messages_dropped", static_cast<double>(c.dropped))}});
    StatusBoard& board = StatusBoard::global();
    // An empty address in the snapshot is shown as "stopped".
    board.setText("OpenIGTLink", "state", s.address.empty() ? "stopped" : "listening");
    board.setText("OpenIGTLink", "address", s.address);
    board.setGauge("OpenIGTLink", "clients", static_cast<double>(s.clients.size()));
    board.setRows("OpenIGTLink", std::move(rows));
}

void OpenIGTLinkModule::close() {
    // The order matters: stop makes server_.run() return, ThreadModule::close joins the thread,
    // and only then are connections closed, when no thread uses them any more.
    server_.stop();
    ThreadModule::close();
    server_.closeAll();
}

// This blocks in server_.run() until stop() is called.
void OpenIGTLinkModule::threadRun() { server_.run(); }

}  // namespace ot
