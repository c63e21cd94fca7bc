#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ReplaySource.h"
#include "ot/NodeFactory.h"
#include "ot/ThreadModule.h"

namespace ot {

struct ReplayRecord;

// Plays back an event log written by EventLogSink ("ReplayConfig": "file",
// "speed", "loop"). Each "ReplaySource" ("node") emits the records of that node
// in file order, with the recorded gaps divided by the speed; the event time is
// the time of replay and the recorded time becomes the double attribute
// "recordedTime". The device thread reads the file as it plays.
class ReplayModule : public ThreadModule, public NodeFactory {
public:
    // Events read but not yet handed on, at most: at a high speed the reader
    // outruns the main loop, and waits here instead of queueing the file.
    static constexpr long long kMaxPending = 1000;

    ReplayModule() = default;
    ~ReplayModule() override;

    // Reads the attributes and scans the file once for its node names. Throws
    // ConfigError (with the element's file and line) for a file that cannot be
    // read, a speed that is not a positive number.
    void init(StringTable& attributes, ConfigNode* localTree) override;
    // "ReplaySource" with "node": refused (logged) without a ReplayConfig, for
    // a node the file does not hold, or for a node that already has a source.
    Node* buildNode(const std::string& name, StringTable& attributes) override;
    // Starts the device thread when initialised and at least one source exists.
    void start() override;
    // Stops the playback and joins the device thread.
    void close() override;
    void publishEvents() override;

    const std::string& file() const { return file_; }
    double speed() const { return speed_; }
    bool loop() const { return loop_; }
    // Records handed to sources so far, and whether the playback has ended.
    // The reader stays at most kMaxPending records ahead of publishEvents.
    long long recordsPlayed() const { return played_.load(); }
    bool finished() const { return finished_.load(); }

protected:
    void threadRun() override;

private:
    // Sleeps until `due`; false when a stop was requested.
    bool sleepUntil(std::chrono::steady_clock::time_point due);
    // Waits until fewer than kMaxPending events wait to be handed on; false
    // when a stop was requested.
    bool waitForRoom();
    void emit(ReplaySource& source, const ReplayRecord& record);

    std::string file_;
    double speed_ = 1.0;
    bool loop_ = false;
    std::set<std::string> nodesInFile_;
    std::map<std::string, ReplaySource*> sources_;  // by recorded node name
    std::vector<ReplaySource*> order_;              // in creation order

    std::mutex stopMutex_;
    std::condition_variable stopChanged_;
    bool stop_ = false;
    std::atomic<long long> played_{0};
    std::atomic<long long> pending_{0};  // in the sources' queues; lowered under stopMutex_
    std::atomic<bool> finished_{false};
    bool endReported_ = false;  // main-loop thread only
};

}  // namespace ot
