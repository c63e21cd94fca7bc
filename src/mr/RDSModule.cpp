#include "RDSModule.h"

#include <ace/Log_Msg.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Image.h"
#include "RDSImageAssembler.h"
#include "RDSReceiver.h"
#include "RDSRecorder.h"
#include "ot/Context.h"
#include "ot/OSUtils.h"
#include "ot/StatusBoard.h"

namespace ot {

namespace {

const ACE_Time_Value kConnectTimeout(1);
constexpr double kReconnectPauseMs = 1000.0;
// A latched pose this old no longer says where the image being acquired is:
// between series the scanner may pause for minutes after an image end.
constexpr double kReferenceMaxAgeMs = 1000.0;
// The module's card on the status page.
const char kCard[] = "MR raw data";
constexpr double kStopPollMs = 50.0;
constexpr std::size_t kChannelSamples = RDSModule::kSize * RDSModule::kSize;
constexpr std::size_t kChannelBytes = kChannelSamples * sizeof(int16_t);

// One channel's part of an image block, sharing the block.
Image channelImage(const RDSImageAssembler::Block& block, std::size_t firstSample) {
    std::shared_ptr<unsigned char[]> part(
        block, reinterpret_cast<unsigned char*>(block.get() + firstSample));
    return Image(RDSModule::kSize, RDSModule::kSize, 2, std::move(part), kChannelBytes);
}

// The counters have one writer, the device thread. A locked increment would
// wait for every store of the line just written to reach memory.
void bump(std::atomic<long long>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

RDSModule::~RDSModule() {
    // The device thread uses this object's members: it must end before they go.
    stopRequested = 1;
    ThreadModule::close();
}

void RDSModule::init(StringTable& attributes, ConfigNode* localTree) {
    int requestedChannels = 1;
    scanInt(attributes.get("channels"), requestedChannels);
    if (requestedChannels < 1 || requestedChannels > kMaxChannels) {
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("%N:%l: ot:RDSConfig channels=\"%s\" refused: the number of receiver "
                            "channels must be 1 to %d\n"),
                   attributes.get("channels").c_str(), kMaxChannels));
        return;
    }
    Module::init(attributes, localTree);

    int port = 12345;
    scanInt(attributes.get("port"), port);
    channels = requestedChannels;
    validate = attributes.get("validate") != "false";
    if (!validate) std::cout << "reading data without checksum validation" << std::endl;
    address.set(static_cast<u_short>(port), attributes.get("host").c_str(), 1, 0);
    if (!attributes.get("record").empty()) {
        std::string error;
        recorder = std::make_unique<RDSRecorder>();
        if (!recorder->open(attributes.get("record"), error))
            throw ConfigError(
                (localTree ? localTree->file() + ":" + std::to_string(localTree->line()) + ": "
                           : std::string()) +
                "RDSConfig " + error);
    }
    std::cout << "Running without scanner connection in testing mode\n";
    registerImageAttribute();
    connect();
}

int RDSModule::connect() {
    std::cout << "ready to connect" << std::endl;
    errno = 0;
    if (connector.connect(stream, address, &kConnectTimeout, ACE_Addr::sap_any, 0, 0, 0) == -1) {
        const int error = errno;
        // A connection that did not complete in time is no connection: sending
        // on it would fail. The device thread tries again.
        if (error == ETIME || error == 0)
            ACE_ERROR(
                (LM_ERROR, ACE_TEXT("%N:%l: ot:connection to the raw data server timed out\n")));
        else
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:Error %d connection failed for socket nr.: %d\n"), error,
                       static_cast<int>(stream.get_handle())));
        stream.close();
        StatusBoard::global().setText(kCard, "state", "reconnecting");
        StatusBoard::global().setText(kCard, "last_error",
                                      error == ETIME || error == 0
                                          ? std::string("connection timed out")
                                          : std::strerror(error));
        return -1;
    }
    ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:connected to socket nr.: %d - sending GOgo command\n"),
               static_cast<int>(stream.get_handle())));
    const int sent = sendStartCommand(stream);
    if (sent != 0) {
        // Part of the command may have gone out, or the server went away at
        // once: start afresh on a new connection, as when connecting fails.
        const int error = errno;
        if (sent > 0)
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:time-out sending the start command\n")));
        else
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:Error %d sending the start command to the raw data "
                                "server: %C; trying again\n"),
                       error, std::strerror(error)));
        stream.close();
        return -1;
    }
    ++connections_;
    if (recorder) recorder->connected();
    StatusBoard::global().setText(kCard, "state", "connected");
    StatusBoard::global().setCounter(kCard, "connections",
                                     static_cast<double>(connections_.load()));
    return 0;
}

Node* RDSModule::buildNode(const std::string& name, StringTable& attributes) {
    const bool isSource = name == "RDSSource";
    if (!isSource && name != "RDSSink") return nullptr;
    int number = 0;
    const bool converted = scanInt(attributes.get("number"), number);
    std::cout << (isSource ? " adding source number " : " adding sink number ")
              << (converted ? std::to_string(number) : "'" + attributes.get("number") + "'")
              << std::endl;
    if (!converted) {
        if (isSource)
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Error in converting RDSSource number !\n")));
        else
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Error in converting RDSSink number !\n")));
        return nullptr;
    }
    if (isSource) {
        for (RDSSource* s : sources) {
            if (s->number == number) {
                ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Source with number %d exists allready\n"),
                           number));
                return nullptr;
            }
        }
        auto* source = new RDSSource(number);
        sources.push_back(source);
        return source;
    }
    for (RDSSink* s : sinks) {
        if (s->number == number) {
            ACE_ERROR(
                (LM_ERROR, ACE_TEXT("%N:%l: ot:Sink with number %d exists allready\n"), number));
            return nullptr;
        }
    }
    auto* sink = new RDSSink(number, this);
    sinks.push_back(sink);
    return sink;
}

void RDSModule::start() {
    if (isInitialized() && !sources.empty()) ThreadModule::start();
}

void RDSModule::close() {
    lock();
    stopRequested = 1;
    unlock();
    ThreadModule::close();
    stream.close();  // the thread has ended (or never ran): the connection is ours again
    if (recorder) recorder->close();
}

void RDSModule::storeReference(const Event& event) {
    // Only the pose is needed; a copy of the whole event would copy its attributes too.
    if (!(event.getConfidence() > 0)) return;
    const double now = OSUtils::steadyTime();
    lock();
    if (!referenceLatched || now - referenceLatchedMs > kReferenceMaxAgeMs) {
        referenceEvent.setPosition(event.getPosition());
        referenceEvent.setOrientation(event.getOrientation());
        referenceLatched = true;
        referenceLatchedMs = now;
    }
    unlock();
}

bool RDSModule::waitBeforeReconnect() {
    for (double waited = 0; waited < kReconnectPauseMs; waited += kStopPollMs) {
        if (stopRequested) return false;
        OSUtils::sleep(kStopPollMs);
    }
    return !stopRequested;
}

void RDSModule::threadRun() {
    ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:starting Raw Data Server module thread - tt\n")));
    // The image being assembled belongs to this thread alone; at each image
    // end it is handed over whole and the next one starts in a fresh block,
    // so a publication never sees half of an image.
    RDSImageAssembler assembler(channels);
    // Normal priority: receiving is light (a few per cent of a core at 88 MB/s),
    // and a thread that got only spare processor time would let the scanner's
    // stream back up while other programs keep the processors busy. It gives
    // way every 64 KiB instead, so tracking threads waking during an image's
    // burst of megabytes need not wait for it.

    RDSReceiver receiver(stream, &stopRequested);
    receiver.setRecorder(recorder.get());
    RDSMessage message;
    constexpr unsigned long long kBytesPerYield = 64 * 1024;
    unsigned long long bytesAtYield = 0;
    bool connected = stream.get_handle() != ACE_INVALID_HANDLE;
    while (!stopRequested) {
        if (!connected) {
            // Without a server (never reached, or gone) try once a second.
            if (!waitBeforeReconnect() || connect() != 0) continue;
            receiver.reset();
            assembler.restart();  // a new connection starts a new image
            lock();
            referenceLatched = false;  // taken for the image the loss cut short
            unlock();
            connected = true;
        }
        const RDSReceiveStatus status = receiver.receiveMessage(message);
        bytesReceived_.store(receiver.bytesReceived(), std::memory_order_relaxed);
        if (status == RDSReceiveStatus::Stopped) break;
        if (status == RDSReceiveStatus::Idle) continue;
        if (status == RDSReceiveStatus::Closed || status == RDSReceiveStatus::Failed) {
            // Logged by the receiver. The scanner's stream is lost, not the
            // run: tracking goes on while the module reaches the server again.
            stream.close();
            connected = false;
            StatusBoard::global().setText(kCard, "state", "lost");
            StatusBoard::global().setTime(kCard, "lost_since", OSUtils::currentTime());
            StatusBoard::global().setText(kCard, "last_error", "the server closed the connection");
            continue;
        }
        if (message.header.type == RDS_MSG_RAW_READY) process(message, assembler);
        // Give way every 64 KiB or so: an image arrives as one burst of
        // megabytes, read without pause otherwise.
        if (receiver.bytesReceived() - bytesAtYield >= kBytesPerYield) {
            OSUtils::yieldProcessor();
            bytesAtYield = receiver.bytesReceived();
        }
    }
    stream.close();
    ACE_DEBUG((LM_INFO, ACE_TEXT("%N:%l: ot:Stopping thread\n")));
}

void RDSModule::process(RDSMessage& message, RDSImageAssembler& assembler) {
    const RDSRawReadyPacket& packet = message.packet;
    if (validate && validatePacket(&packet, message.data, message.size) != 0)
        std::cout << " message checksum error " << std::endl;
    if (packet.flags & RDS_DATA_SPLIT) std::cout << "RDS_DATA_SPLIT" << std::endl;
    if (packet.flags & RDS_DATA_LINE) {
        // More lines than an image has: nowhere to put them.
        bump(assembler.storeLine(message.data, packet.rawSize) ? linesStored_ : linesDropped_);
    }
    if (packet.flags & RDS_DATA_IMAGE_END) {
        RDSImageAssembler::Block image = assembler.completeImage();
        lock();
        published.swap(image);
        for (RDSSource* s : sources) s->changed = true;
        // The image just ended is placed by the pose taken while it was
        // acquired; a pose that comes later belongs to the next image.
        publishedReferenceValid = referenceLatched;
        publishedReference = referenceLatched ? referenceEvent : Event();
        referenceLatched = false;
        unlock();
        image.reset();  // the image before goes back for reuse once no event holds it
        ++imagesReceived_;
        StatusBoard& board = StatusBoard::global();
        board.setCounter(kCard, "images_received", static_cast<double>(imagesReceived_.load()));
        board.setCounter(kCard, "lines_dropped", static_cast<double>(linesDropped_.load()));
        board.setCounter(kCard, "bytes_received", static_cast<double>(bytesReceived_.load()));
    }
    if (packet.flags & RDS_DATA_SEND_EOS) std::cout << "RDS_DATA_SEND_EOS" << std::endl;
    if (packet.flags & RDS_DATA_SEND_NEWPATH) std::cout << "RDS_DATA_SEND_NEWPATH" << std::endl;
}

void RDSModule::publishEvents() {
    if (sources.empty()) return;
    for (RDSSource* s : sources) {
        lock();
        if (!s->changed || !published) {
            unlock();
            continue;
        }
        s->changed = false;
        const RDSImageAssembler::Block image = published;
        const std::vector<float> position = publishedReference.getPosition();
        const std::vector<float> orientation = publishedReference.getOrientation();
        const bool poseValid = publishedReferenceValid;
        unlock();
        // Without a sink nothing could have given a pose: no "poseValid" then.
        const bool tellValidity = !sinks.empty();
        // The events share the image's block: nothing is copied here.
        for (int i = 0; i < channels; ++i) {
            const std::size_t real = static_cast<std::size_t>(i) * kChannelSamples;
            const std::size_t imag = static_cast<std::size_t>(channels + i) * kChannelSamples;
            s->event.setAttribute("real_data", channelImage(image, real));
            s->event.setAttribute("imag_data", channelImage(image, imag));
            s->event.setAttribute("channel", i);
            s->event.setAttribute("xsize", static_cast<int>(kSize));
            s->event.setAttribute("ysize", static_cast<int>(kSize));
            s->event.setPosition(position);
            s->event.setOrientation(orientation);
            if (tellValidity) s->event.setAttribute("poseValid", poseValid ? 1.0f : 0.0f);
            s->event.timeStamp();
            s->updateObservers(s->event);
        }
    }
}

}  // namespace ot
