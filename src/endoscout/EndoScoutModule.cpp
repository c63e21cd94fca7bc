#include "EndoScoutModule.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "EndoScoutRecord.h"
#include "ot/OSUtils.h"
#include "ot/StatusBoard.h"

namespace ot {

namespace {

const ACE_Time_Value kTimeout(1);  // connect, each send, each receive
constexpr double kReconnectPauseMs = 1000.0;
// The module's card on the status page.
const char kCard[] = "EndoScout";

}  // namespace

void EndoScoutModule::init(StringTable& attributes, ConfigNode* localTree) {
    Module::init(attributes, localTree);
    int port = 12345;
    scanInt(attributes.get("port"), port);
    address.set(static_cast<u_short>(port), attributes.get("host").c_str(), 1, 0);
    StatusBoard::global().setText(kCard, "address",
                                  attributes.get("host") + ":" + std::to_string(port));
    connect();
}

int EndoScoutModule::connect() {
    errno = 0;
    const int result = connector.connect(stream, address, &kTimeout, ACE_Addr::sap_any, 0, 0, 0);
    StatusBoard& board = StatusBoard::global();
    board.addCounter(kCard, "connection_attempts");
    if (result == -1 && errno != ETIME && errno != 0) {
        const int err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Error %d connection failed for socket nr.: %d\n"),
                   errno, static_cast<int>(stream.get_handle())));
        board.setText(kCard, "state", "reconnecting");
        board.setText(kCard, "last_error", std::string("connection failed: ") + std::strerror(err));
        return -1;
    }
    board.setText(kCard, "state", result == 0 ? "connected" : "reconnecting");
    ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:connected to socket nr.: %d - sending GO command\n"),
               static_cast<int>(stream.get_handle())));
    return 0;
}

Node* EndoScoutModule::buildNode(const std::string& name, StringTable& attributes) {
    if (name != "EndoScoutSource") return nullptr;
    int number = 0;
    bool converted = scanInt(attributes.get("number"), number);
    std::cout << " adding source number "
              << (converted ? std::to_string(number) : "'" + attributes.get("number") + "'")
              << std::endl;
    if (!converted) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Error in converting EndoScoutSource number !\n")));
        return nullptr;
    }
    for (EndoScoutSource* s : sources) {
        if (s->number == number) {
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Source with number %d exists allready\n"), number));
            return nullptr;
        }
    }
    auto* source = new EndoScoutSource(number);
    sources.push_back(source);
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Built EndoScoutSource node.\n")));
    return source;
}

void EndoScoutModule::start() {
    if (isInitialized() && !sources.empty()) ThreadModule::start();
}

void EndoScoutModule::close() {
    lock();
    stopRequested = 1;
    unlock();
    ThreadModule::close();
}

bool EndoScoutModule::reconnect() {
    // Pause so that a tracker that is gone costs one attempt a second, not a
    // busy loop; the pause ends early when a stop is requested.
    for (double waited = 0; waited < kReconnectPauseMs; waited += 50.0) {
        if (stopRequested) return false;
        OSUtils::sleep(50.0);
    }
    stream.close();
    return connect() == 0;
}

bool EndoScoutModule::waitReadable() {
    const ACE_Time_Value slice(0, 100 * 1000);
    for (int i = 0; i < 10 && !stopRequested; ++i) {
        errno = 0;
        const int ready = ACE::handle_read_ready(stream.get_handle(), &slice);
        // A slice that passes returns -1 with ETIME; anything else is data or
        // an error that the receive reports.
        if (ready == -1 && errno == ETIME) continue;
        return true;
    }
    return false;
}

void EndoScoutModule::storePose(const EndoScoutRecord& record) {
    // Every record goes to the source numbered 1, whatever sensor it names.
    for (EndoScoutSource* s : sources) {
        if (s->number != 1) continue;
        lock();
        for (int i = 0; i < 3; ++i) s->event.getPosition()[i] = record.position[i];
        for (int i = 0; i < 4; ++i) s->event.getOrientation()[i] = record.orientation[i];
        s->event.getConfidence() = 1.0f;  // after a loss the pose is sure again
        s->event.timeStamp();
        s->hasPose = true;
        s->changed = true;
        unlock();
    }
}

void EndoScoutModule::markPosesUnsure() {
    for (EndoScoutSource* s : sources) {
        lock();
        if (s->hasPose && s->event.getConfidence() != 0.0f) {
            s->event.getConfidence() = 0.0f;
            s->changed = true;
        }
        unlock();
    }
}

void EndoScoutModule::threadRun() {
    ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:starting endoscout module thread\n")));
    bool headerSeen = false;
    bool connected = stream.get_handle() != ACE_INVALID_HANDLE;
    char block[500];

    while (!stopRequested) {
        if (!connected) {
            if (!reconnect()) continue;
            connected = true;
            headerSeen = false;  // a new connection starts with the header block again
        }

        // One poll cycle: the "GO" byte, then one block.
        size_t sent = 0;
        errno = 0;
        if (stream.send_n("\r", 1, &kTimeout, &sent) != 1) {
            int err = errno;
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Error %d sending data!\n"), err));
            // A time-out means the tracker is slow to read: ask again. Anything
            // else means the connection is gone.
            if (err != ETIME) {
                connected = false;
                markPosesUnsure();
            }
            continue;
        }

        bool lost = false;
        const size_t size = headerSeen ? EndoScoutRecord::kDataBlockSize : EndoScoutRecord::kHeaderBlockSize;
        for (;;) {
            std::memset(block, 0, sizeof block);
            size_t got = 0;
            errno = 0;
            // Wait for the answer in short slices, so that close need not wait
            // out the whole receive time-out.
            if (!waitReadable()) {
                if (stopRequested) break;
                markPosesUnsure();  // a second without an answer
                continue;
            }
            ssize_t n = stream.recv_n(block, size, &kTimeout, &got);
            if (n == static_cast<ssize_t>(size)) break;
            int err = errno;
            if (n == 0 || err == ECONNRESET) {
                lost = true;
                break;
            }
            if (err == ETIME || err == 0) {
                // Partial blocks are dropped; wait again without a new request.
                if (stopRequested) break;
                continue;
            }
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Error %d receiving data !\n"), err));
            stream.close();
            throw std::string("ot:Error ") + std::to_string(err) +
                " receiving data from the EndoScout tracker: " + std::strerror(err);
        }
        if (stopRequested) break;
        if (lost) {
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:EndoScout tracker closed the connection, reconnecting\n")));
            connected = false;
            markPosesUnsure();
            StatusBoard::global().setText(kCard, "state", "lost");
            StatusBoard::global().setTime(kCard, "lost_since", OSUtils::currentTime());
            StatusBoard::global().addCounter(kCard, "connections_lost");
            StatusBoard::global().setText(kCard, "last_error", "the tracker closed the connection");
            continue;
        }
        if (EndoScoutRecord::isHeader(block, size)) {
            headerSeen = true;
            continue;
        }
        EndoScoutRecord record;
        if (EndoScoutRecord::parse(block, size, record)) storePose(record);
    }
    stream.close();
    ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:Stopping thread\n")));
}

void EndoScoutModule::publishEvents() {
    for (EndoScoutSource* s : sources) {
        lock();
        if (!s->changed) {
            unlock();
            continue;
        }
        s->changed = false;
        Event event(s->event);  // the device thread may overwrite s->event meanwhile
        unlock();
        s->updateObservers(event);
    }
}

}  // namespace ot
