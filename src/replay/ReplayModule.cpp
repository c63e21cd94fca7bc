#include "ReplayModule.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "ReplayLineReader.h"
#include "ReplayRecord.h"
#include "ot/Context.h"

namespace ot {

namespace {

using Clock = std::chrono::steady_clock;

// A loop of records that all carry the same time would otherwise play without
// a pause, as fast as the thread can go.
constexpr double kMinLoopGapMs = 10.0;

// Gaps beyond a few years (a damaged time, a tiny speed) are held there, so the
// conversion to the clock's integer ticks cannot overflow.
Clock::duration toDuration(double ms) {
    constexpr double kLimitMs = 1e11;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::max(-kLimitMs, std::min(ms, kLimitMs))));
}

}  // namespace

ReplayModule::~ReplayModule() {
    // The device thread uses this object's members: it must end before they go.
    {
        std::lock_guard<std::mutex> guard(stopMutex_);
        stop_ = true;
    }
    stopChanged_.notify_all();
    ThreadModule::close();
}

void ReplayModule::init(StringTable& attributes, ConfigNode* localTree) {
    const std::string where =
        localTree ? localTree->file() + ":" + std::to_string(localTree->line()) + ": "
                  : std::string();
    if (isInitialized()) throw ConfigError(where + "only one ReplayConfig element is allowed");
    file_ = attributes.get("file");
    if (file_.empty())
        throw ConfigError(where + "ReplayConfig needs \"file\", the event log to replay");

    const std::string speedText = attributes.get("speed");
    speed_ = 1.0;
    if (!speedText.empty()) {
        char* end = nullptr;
        speed_ = std::strtod(speedText.c_str(), &end);
        while (end && (*end == ' ' || *end == '\t')) ++end;
        if (end == speedText.c_str() || *end != '\0' || !std::isfinite(speed_) || speed_ <= 0)
            throw ConfigError(where + "ReplayConfig speed=\"" + speedText +
                              "\" refused: the speed must be a number above 0");
    }
    loop_ = attributes.get("loop") == "true";

    // One pass over the file for the node names, so that a source naming a node
    // the recording lacks is refused while the configuration is read.
    ReplayLineReader reader;
    if (!reader.open(file_))
        throw ConfigError(where + "ReplayConfig cannot read '" + file_ +
                          "': " + std::strerror(errno));
    nodesInFile_.clear();
    std::string line, error;
    bool tooLong = false;
    ReplayRecord record;
    while (reader.next(line, tooLong))
        if (!tooLong && parseReplayRecord(line, record, error)) nodesInFile_.insert(record.node);
    if (reader.error())
        throw ConfigError(where + "ReplayConfig cannot read '" + file_ +
                          "': " + std::strerror(reader.error()));
    Module::init(attributes, localTree);
    std::cout << "ot:ReplayConfig: " << file_ << " holds " << nodesInFile_.size()
              << " node(s), speed " << speed_ << (loop_ ? ", looping" : "") << std::endl;
}

Node* ReplayModule::buildNode(const std::string& name, StringTable& attributes) {
    if (name != "ReplaySource") return nullptr;
    const std::string node = attributes.get("node");
    if (!isInitialized()) {
        std::cerr << "ot:ReplaySource node=\"" << node << "\" needs a ReplayConfig element"
                  << std::endl;
        return nullptr;
    }
    if (!nodesInFile_.count(node)) {
        std::cerr << "ot:ReplaySource node=\"" << node << "\": no record of that node in '" << file_
                  << "'" << std::endl;
        return nullptr;
    }
    if (sources_.count(node)) {
        std::cerr << "ot:ReplaySource node=\"" << node << "\" exists already" << std::endl;
        return nullptr;
    }
    auto* source = new ReplaySource(node);
    sources_[node] = source;
    order_.push_back(source);
    return source;
}

void ReplayModule::start() {
    if (isInitialized() && !order_.empty()) ThreadModule::start();
}

void ReplayModule::close() {
    {
        std::lock_guard<std::mutex> guard(stopMutex_);
        stop_ = true;
    }
    stopChanged_.notify_all();
    ThreadModule::close();
}

bool ReplayModule::sleepUntil(Clock::time_point due) {
    std::unique_lock<std::mutex> guard(stopMutex_);
    return !stopChanged_.wait_until(guard, due, [this] { return stop_; });
}

void ReplayModule::emit(ReplaySource& source, const ReplayRecord& record) {
    Event event;
    event.setPosition({record.position[0], record.position[1], record.position[2]});
    event.setOrientation({record.orientation[0], record.orientation[1], record.orientation[2],
                          record.orientation[3]});
    event.getConfidence() = record.confidence;
    for (const ReplayRecord::Attribute& a : record.attributes) {
        switch (a.type) {
            case ReplayRecord::Type::Int:
                event.setAttribute<int>(a.name, static_cast<int>(a.intValue));
                break;
            case ReplayRecord::Type::Float:
                event.setAttribute<float>(a.name, static_cast<float>(a.number));
                break;
            case ReplayRecord::Type::Double:
                event.setAttribute<double>(a.name, a.number);
                break;
            case ReplayRecord::Type::Text:
                event.setAttribute<std::string>(a.name, a.text);
                break;
        }
    }
    // A replayed replay carries "recordedTime" already; this record's time wins.
    event.delAttribute("recordedTime");
    event.setAttribute<double>("recordedTime", record.time);
    event.timeStamp();
    lock();
    source.pending.push_back(std::move(event));
    unlock();
    ++pending_;
    ++played_;
}

bool ReplayModule::waitForRoom() {
    std::unique_lock<std::mutex> guard(stopMutex_);
    stopChanged_.wait(guard, [this] { return stop_ || pending_.load() < kMaxPending; });
    return !stop_;
}

void ReplayModule::threadRun() {
    ReplayLineReader reader;
    if (!reader.open(file_)) {
        std::cerr << "ot:ReplayConfig cannot read '" << file_ << "': " << std::strerror(errno)
                  << std::endl;
        finished_ = true;
        return;
    }
    std::string line, error;
    ReplayRecord record;
    bool firstPass = true;
    // Each pass plays its records at passStart + (recorded - passFirst) / speed.
    Clock::time_point passStart = Clock::now();
    double passFirst = 0, passLast = 0, passMax = 0;
    long long passRecords = 0;
    for (;;) {
        bool tooLong = false;
        if (!reader.next(line, tooLong)) {
            if (reader.error())
                std::cerr << "ot:ReplayConfig: error reading '" << file_
                          << "': " << std::strerror(reader.error()) << std::endl;
            if (!loop_ || passRecords == 0 || reader.error()) break;
            // The next pass follows after the mean gap of this one.
            const double gap = passRecords > 1
                                   ? (passLast - passFirst) / static_cast<double>(passRecords - 1)
                                   : 0.0;
            passStart += toDuration((passMax - passFirst + std::max(gap, kMinLoopGapMs)) / speed_);
            passRecords = 0;
            firstPass = false;
            reader.rewind();
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (tooLong || !parseReplayRecord(line, record, error)) {
            if (firstPass)
                std::cerr << "ot:ReplayConfig: " << file_ << ":" << reader.lineNumber()
                          << ": not a valid record, skipped ("
                          << (tooLong ? "longer than " +
                                            std::to_string(ReplayLineReader::kMaxLine) + " bytes"
                                      : error)
                          << ")" << std::endl;
            continue;
        }
        if (passRecords == 0) passFirst = passMax = record.time;
        passLast = record.time;
        passMax = std::max(passMax, record.time);
        ++passRecords;
        auto it = sources_.find(record.node);
        if (it == sources_.end()) continue;
        // A record older than its predecessor plays at once.
        const Clock::time_point due = passStart + toDuration((record.time - passFirst) / speed_);
        if (!sleepUntil(due) || !waitForRoom()) return;
        emit(*it->second, record);
    }
    finished_ = true;  // publishEvents reports the end once it has handed on the last event
}

void ReplayModule::publishEvents() {
    // Read before the queues: once it is set, every event is in them.
    const bool finished = finished_.load();
    for (ReplaySource* source : order_) {
        lock();
        if (source->pending.empty()) {
            unlock();
            continue;
        }
        std::deque<Event> due;
        due.swap(source->pending);
        unlock();
        for (Event& event : due) source->updateObservers(event);
        // Under the reader's mutex, so that a reader about to wait for room sees it.
        {
            std::lock_guard<std::mutex> guard(stopMutex_);
            pending_ -= static_cast<long long>(due.size());
        }
        stopChanged_.notify_all();
    }
    if (finished && !endReported_) {
        endReported_ = true;
        std::cout << "ot:ReplayConfig: replay of '" << file_ << "' ended after " << played_.load()
                  << " events" << std::endl;
    }
}

}  // namespace ot
