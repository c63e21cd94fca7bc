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

EndoScoutModule::Receive EndoScoutModule::receiveBlock(char* block, size_t size) {
    // Wait for the answer in short slices, so that close need not wait out
    // the whole receive time-out.
    if (!waitReadable()) return stopRequested ? Receive::Stopped : Receive::Silent;
    size_t got = 0;
    errno = 0;
    const ssize_t n = stream.recv_n(block, size, &kTimeout, &got);
    if (n == static_cast<ssize_t>(size)) return Receive::Block;
    const int err = errno;
    if (stopRequested) return Receive::Stopped;
    if (n == 0 || err == ECONNRESET) return Receive::Closed;
    if (err == ETIME || err == 0) return Receive::Partial;
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Error %d receiving data !\n"), err));
    StatusBoard::global().setText(kCard, "last_error",
                                  std::string("receiving failed: ") + std::strerror(err));
    return Receive::Failed;
}

void EndoScoutModule::discardInput() {
    const ACE_Time_Value quiet(0, 100 * 1000);
    char scrap[512];
    // The tracker sends only what it was asked for: a few reads at most.
    for (int i = 0; i < 20 && !stopRequested; ++i) {
        errno = 0;
        if (ACE::handle_read_ready(stream.get_handle(), &quiet) == -1) return;
        if (stream.recv(scrap, sizeof scrap) <= 0) return;
    }
}

EndoScoutModule::Receive EndoScoutModule::realign(char* block, size_t size) {
    if (std::memcmp(block, "DATA", 4) == 0 || EndoScoutRecord::isHeader(block, size))
        return Receive::Block;
    // The tail of a block cut by a time-out shifts every later block: a
    // record starting inside this one is completed from the stream.
    const void* found = ::memmem(block + 1, size - 1, "DATA", 4);
    if (!found) return Receive::Block;  // garbage, ignored as a block
    const size_t offset = static_cast<size_t>(static_cast<const char*>(found) - block);
    std::memmove(block, block + offset, size - offset);
    std::memset(block + size - offset, 0, offset);
    return receiveBlock(block + size - offset, offset);
}

void EndoScoutModule::threadRun() {
    ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:starting endoscout module thread\n")));
    // The tracker answers with 16-byte blocks until its '#' header, with
    // 89-byte records from then on. Some send the header on their first
    // connection only: once one has been seen, a record may come first.
    bool headerSeen = false;
    bool headerEverSeen = false;
    bool connected = stream.get_handle() != ACE_INVALID_HANDLE;
    char block[500];

    while (!stopRequested) {
        if (!connected) {
            if (!reconnect()) continue;
            connected = true;
            headerSeen = false;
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

        size_t size = headerSeen ? EndoScoutRecord::kDataBlockSize : EndoScoutRecord::kHeaderBlockSize;
        std::memset(block, 0, sizeof block);  // read as text up to its first zero byte
        Receive result = receiveBlock(block, size);
        if (result == Receive::Block && !headerSeen && headerEverSeen &&
            !EndoScoutRecord::isHeader(block, size)) {
            // A record's first bytes: read the rest of it.
            result = receiveBlock(block + size, EndoScoutRecord::kDataBlockSize - size);
            size = EndoScoutRecord::kDataBlockSize;
            headerSeen = true;
        }
        if (result == Receive::Block && size == EndoScoutRecord::kDataBlockSize)
            result = realign(block, size);
        switch (result) {
            case Receive::Block:
                break;
            case Receive::Stopped:
                continue;
            case Receive::Silent:
            case Receive::Partial:
                // A second without a whole answer: the request or the answer
                // was lost. What the pose says is no longer known; drop any
                // tail of a block so that the next one is read from its start,
                // and ask again.
                markPosesUnsure();
                discardInput();
                continue;
            case Receive::Closed:
            case Receive::Failed:
                if (result == Receive::Closed) {
                    ACE_ERROR((LM_ERROR,
                               ACE_TEXT("%N:%l: ot:EndoScout tracker closed the connection, reconnecting\n")));
                    StatusBoard::global().setText(kCard, "last_error", "the tracker closed the connection");
                }
                connected = false;
                markPosesUnsure();
                StatusBoard::global().setText(kCard, "state", "lost");
                StatusBoard::global().setTime(kCard, "lost_since", OSUtils::currentTime());
                StatusBoard::global().addCounter(kCard, "connections_lost");
                continue;
        }
        if (EndoScoutRecord::isHeader(block, size)) {
            headerSeen = headerEverSeen = true;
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
