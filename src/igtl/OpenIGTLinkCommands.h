#pragma once

#include <string>
#include <vector>

#include "IgtlCommand.h"
#include "IgtlMessages.h"
#include "IgtlReader.h"
#include "IgtlServer.h"
#include "ot/SessionRecorder.h"

namespace ot {

// The remote-control commands navigation software sends, run on the network
// thread: RequestDeviceIds, StartRecording / StopRecording (an event log of
// every OpenIGTLinkSink's input, written by `recorder`), GetStatus. Answers a
// COMMAND with RTS_COMMAND (same id and name, in the request's header
// version) and a STRING named CMD_<id> with a STRING named ACK_<id>.
class OpenIGTLinkCommands {
public:
    // How long StopRecording waits for the recording's last events to reach
    // the file before it answers.
    static constexpr int kStopWaitMs = 200;

    struct Outcome {
        bool result = false;
        std::string message;
        std::string elements;  // more detail as XML elements
    };

    // Recordings are written into `recordDirectory`.
    OpenIGTLinkCommands(const IgtlServer& server, SessionRecorder& recorder,
                        std::string recordDirectory);

    // The replies to a COMMAND or a STRING message (none for a STRING that is
    // not a command).
    std::vector<IgtlPackedPtr> answer(const IgtlReader::Message& message, const std::string& peer);

    // Runs one command; unknown commands fail with the reason.
    Outcome run(const IgtlCommand& command);

private:
    Outcome startRecording(const IgtlCommand& command);
    Outcome stopRecording();
    Outcome deviceIds() const;
    Outcome status() const;

    const IgtlServer& server_;
    SessionRecorder& recorder_;
    std::string recordDirectory_;
    std::uint32_t messageId_ = 0;
};

}  // namespace ot
