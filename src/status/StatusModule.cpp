/*
 * Runs the status page from the main loop: init checks the attributes and opens the listening
 * socket, start begins watching the graph's event sources and serving, and publishEvents builds a
 * new StatusSnapshot at most every kPublishPeriodMs. Each snapshot copies the monitor's rows,
 * marks which sources count as visible, numbers new images and appends the StatusBoard cards and a
 * Recording card before it goes to the server, whose threads only read published snapshots.
 */
#include "StatusModule.h"

#include <iostream>

#include "ot/ListenAddress.h"
#include "ot/OSUtils.h"
#include "ot/SessionRecorder.h"
#include "ot/StatusBoard.h"

namespace ot {

namespace {

// The images the page shows: reconstructed ones travel as attribute "image".
bool carriesImage(const Event& event) {
    auto it = event.attributes().find("image");
    return it != event.attributes().end() && it->second->valueType() == typeid(Image);
}

}  // namespace

StatusModule::StatusModule(Context& context) : context_(context), monitor_(carriesImage) {}

void StatusModule::init(StringTable& attributes, ConfigNode* localTree) {
    const std::string where =
        (localTree ? localTree->file() + ":" + std::to_string(localTree->line()) + ": " : "") +
        "StatusPageConfig: ";
    // A second element is refused before it can open a second socket.
    if (isInitialized()) throw ConfigError(where + "only one StatusPageConfig element is allowed");
    const ListenAddress address = ListenAddress::fromAttributes(attributes, kDefaultPort, where);
    // Recordings started from the page land here, as OpenIGTLink's do in its recordDirectory.
    const std::string directory =
        attributes.containsKey("recordDirectory") ? attributes.get("recordDirectory") : ".";
    if (directory.empty())
        throw ConfigError(where +
                          "recordDirectory is empty (the directory the page's recordings go to)");
    server_.setRecordDirectory(directory);
    const std::string error = server_.listen(address.host, address.port);
    if (!error.empty()) throw ConfigError(where + error);
    std::cout << "Status page: http://" << address.host << ":" << server_.port() << "/" << std::endl;
    // Base init runs last, only after every check and the listen have succeeded.
    Module::init(attributes, localTree);
}

void StatusModule::start() {
    if (!isInitialized()) return;
    startTime_ = OSUtils::currentTime();
    monitor_.watch(context_.nodes());
    // One snapshot is published before the HTTP threads start, so the first request already finds
    // one.
    publish(startTime_);
    server_.start();
}

void StatusModule::publishEvents() {
    if (!isInitialized()) return;
    // Throttled by the steady clock: with 50 ms, at most 20 snapshots a second, however often the
    // main loop runs.
    if (OSUtils::steadyTime() - lastPublish_ >= kPublishPeriodMs) publish(OSUtils::currentTime());
}

void StatusModule::publish(double now) {
    lastPublish_ = OSUtils::steadyTime();
    auto s = std::make_shared<StatusSnapshot>();
    s->sequence = ++sequence_;
    s->time = now;
    s->startTime = startTime_;
    s->version = TRACKING_SERVER_VERSION;
    const std::vector<SourceMonitor::Row>& rows = monitor_.rows(lastPublish_);
    lastWhole_.resize(rows.size());
    imageNumbers_.resize(rows.size());
    s->sources.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        StatusSnapshot::Source src;
        src.row = rows[i];
        // The event itself stays out of the snapshot; only a copy of its image travels with it.
        src.row.whole.reset();
        if (rows[i].events > 0) src.ageMs = now - rows[i].time;
        src.visible = rows[i].events > 0 && rows[i].confidence > 0 &&
                      src.ageMs <= StatusSnapshot::staleAfterMs(rows[i].eventsPerSecond);
        if (rows[i].whole) {
            // Compared by pointer: a new whole event on a row raises that row's image number,
            // which the page uses to fetch the PNG again.
            if (rows[i].whole != lastWhole_[i]) {
                lastWhole_[i] = rows[i].whole;
                ++imageNumbers_[i];
            }
            src.image = std::make_shared<const Image>(rows[i].whole->getAttribute<Image>("image"));
            src.imageNumber = imageNumbers_[i];
        }
        s->sources.push_back(std::move(src));
    }
    s->cards = StatusBoard::global().snapshot();
    const SessionRecorder& recorder = SessionRecorder::instance();
    s->cards.push_back(
        {"Recording",
         {StatusBoard::gauge("active", recorder.isActive() ? 1 : 0),
          StatusBoard::text("file", recorder.fileName()),
          StatusBoard::gauge("bytes_written", static_cast<double>(recorder.bytesWritten()))},
         {}});
    server_.publish(std::move(s));
}

void StatusModule::close() { server_.stop(); }

}  // namespace ot
