// igtl-listen HOST PORT: connects to an OpenIGTLink server and prints one line
// per message received, for checking a set-up without navigation software;
// with --command, sends one remote-control command and prints the reply.
#include <igtlClientSocket.h>
#include <igtlImageMessage.h>
#include <igtlMessageHeader.h>
#include <igtlStatusMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "IgtlCommand.h"
#include "IgtlHeader.h"
#include "IgtlReader.h"
#include "IgtlVersion2.h"

namespace {

// Connects through the OpenIGTLink client socket and may first send a start-tracking request, a
// status request and a header version 2 COMMAND, then reads messages one at a time. Each header is
// received through the library and checked by ot::IgtlHeader::read. Version 1 bodies of TRANSFORM,
// IMAGE, STATUS and TDATA are unpacked by receiveBody and summarised, other version 1 types are
// skipped by size, and version 2 bodies are streamed through an ot::IgtlReader in printVersion2.
// With --command, the first RTS_COMMAND reply ends the program with a status taken from its Result
// text.
void usage(const char* program) {
    std::fprintf(
        stderr,
        "usage: %s HOST PORT [--count N] [--tdata MS] [--get-status] [--command TEXT]\n"
        "  prints one line per message: TYPE \"device name\" seconds.nanoseconds, then\n"
        "  TRANSFORM/TDATA: the translation (mm); IMAGE: size, minimum and maximum sample,\n"
        "  centre (mm);\n"
        "  STATUS: code and text; RTS_COMMAND: command id, name and reply text.\n"
        "  Ends when the server closes the connection.\n"
        "  --count N       end after N messages\n"
        "  --tdata MS      ask for tracking data (STT_TDATA) at most every MS ms\n"
        "  --get-status    ask for the server's status (GET_STATUS) once connected\n"
        "  --command TEXT  send a command (COMMAND, header version 2), e.g.\n"
        "                  'StartRecording OutputFilename=a.jsonl'; end after its reply\n"
        "                  (exit status 0 when its Result is true, else 1)\n",
        program);
}

// Reads the body announced by the already-received header into a new message and unpacks it with
// CRC checking. Returns null only when fewer bytes than the body size arrive. crcOk is false when
// Unpack does not report the body as unpacked.
template <typename Message>
typename Message::Pointer receiveBody(igtl::ClientSocket& socket,
                                      igtl::MessageHeader::Pointer& header, bool& crcOk) {
    typename Message::Pointer m = Message::New();
    m->SetMessageHeader(header);
    m->AllocatePack();
    if (m->GetPackBodySize() > 0 &&
        socket.Receive(m->GetPackBodyPointer(), m->GetPackBodySize()) != m->GetPackBodySize())
        return nullptr;
    crcOk = (m->Unpack(1) & igtl::MessageHeader::UNPACK_BODY) != 0;
    return m;
}

// Widens lo and hi over count samples of type T. The caller seeds both, so with count 0 they keep
// their seeds.
template <typename T>
void sampleRange(const void* data, int count, double& lo, double& hi) {
    const T* s = static_cast<const T*>(data);
    for (int i = 0; i < count; ++i) {
        lo = std::min(lo, static_cast<double>(s[i]));
        hi = std::max(hi, static_cast<double>(s[i]));
    }
}

// Samples as the sender wrote them, converted to the host's order.
void imageRange(igtl::ImageMessage& m, int count, double& lo, double& hi) {
    // Each type that is neither 8-bit nor 16-bit, FLOAT32 among them, is treated as 4 bytes wide.
    const int type = m.GetScalarType();
    const int width =
        type == igtl::ImageMessage::TYPE_INT8 || type == igtl::ImageMessage::TYPE_UINT8     ? 1
        : type == igtl::ImageMessage::TYPE_INT16 || type == igtl::ImageMessage::TYPE_UINT16 ? 2
                                                                                            : 4;
    const std::uint16_t probe = 1;
    // The first byte of the value 1 is 1 only on a little-endian host.
    const bool hostLittle = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    // Example: a big-endian UINT16 image read on a little-endian host sets swap, and each 2-byte
    // sample is reversed.
    const bool swap =
        width > 1 && (m.GetEndian() == igtl::ImageMessage::ENDIAN_LITTLE) != hostLittle;
    auto* bytes = static_cast<unsigned char*>(m.GetScalarPointer());
    // The swap rewrites the message's own scalar buffer in place, so the samples stay in host
    // order afterwards.
    if (swap)
        for (int i = 0; i < count; ++i) std::reverse(bytes + i * width, bytes + (i + 1) * width);
    // Seeded so that the first sample sets both bounds. An image with no samples prints these
    // seeds.
    lo = std::numeric_limits<double>::max();
    hi = std::numeric_limits<double>::lowest();
    switch (type) {
        case igtl::ImageMessage::TYPE_INT8:
            sampleRange<std::int8_t>(bytes, count, lo, hi);
            break;
        case igtl::ImageMessage::TYPE_UINT8:
            sampleRange<std::uint8_t>(bytes, count, lo, hi);
            break;
        case igtl::ImageMessage::TYPE_INT16:
            sampleRange<std::int16_t>(bytes, count, lo, hi);
            break;
        case igtl::ImageMessage::TYPE_UINT16:
            sampleRange<std::uint16_t>(bytes, count, lo, hi);
            break;
        case igtl::ImageMessage::TYPE_INT32:
            sampleRange<std::int32_t>(bytes, count, lo, hi);
            break;
        case igtl::ImageMessage::TYPE_UINT32:
            sampleRange<std::uint32_t>(bytes, count, lo, hi);
            break;
        case igtl::ImageMessage::TYPE_FLOAT32:
            sampleRange<float>(bytes, count, lo, hi);
            break;
        // An unlisted scalar type reports 0 for both bounds.
        default:
            lo = hi = 0;
    }
}

// Pack serialises the header and body into one buffer. The code treats a 0 from Send as failure.
bool sendMessage(igtl::ClientSocket& socket, igtl::MessageBase& m) {
    m.Pack();
    return socket.Send(m.GetPackPointer(), m.GetPackSize()) != 0;
}

// "Name key=value ..." as a command; false when there is no name or a word
// without '='.
bool parseCommand(const std::string& text, ot::IgtlCommand& command) {
    std::istringstream in(text);
    if (!(in >> command.name)) return false;
    for (std::string word; in >> word;) {
        const std::size_t eq = word.find('=');
        // eq == 0 rejects a word with an empty key such as "=x", while an empty value after '=' is
        // allowed. A repeated key keeps its last value. Example: "StartRecording
        // OutputFilename=a.jsonl" gives the name StartRecording and one attribute, OutputFilename
        // = a.jsonl.
        if (eq == std::string::npos || eq == 0) return false;
        command.attributes[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return true;
}

// Prints a version 2 message (header already printed); returns false when
// the connection closed in its body. `reply` receives an RTS_COMMAND's text.
bool printVersion2(igtl::ClientSocket& socket, const unsigned char* headerBytes,
                   const ot::IgtlHeader& header, std::string& reply, bool& isReply) {
    // show is the callback the reader runs on a finished message. It sets done, which stops the
    // chunk loop below.
    ot::IgtlReader reader({"RTS_COMMAND", "COMMAND"});
    bool done = false;
    auto show = [&](const ot::IgtlReader::Message& m) {
        done = true;
        if (!m.problem.empty()) {
            std::printf(" (%s)", m.problem.c_str());
        } else if (m.header.type == "RTS_COMMAND" || m.header.type == "COMMAND") {
            ot::IgtlVersion2::Command c;
            const std::string why = ot::IgtlVersion2::readCommand(m.content, c);
            if (!why.empty()) {
                std::printf(" (%s)", why.c_str());
            } else {
                std::printf(" id %u %s %s", c.id, c.name.c_str(), c.text.c_str());
                reply = c.text;
                isReply = m.header.type == "RTS_COMMAND";
            }
        } else {
            std::printf(" %llu bytes", static_cast<unsigned long long>(m.header.bodySize));
        }
    };
    // The header bytes already received are fed first, so the reader sees the message from its
    // start.
    reader.feed(headerBytes, ot::IgtlHeader::kSize, show);
    std::vector<unsigned char> chunk(65536);
    // Reads the body in chunks of at most 64 KiB, counting down the size the header declared. A
    // short receive means the connection closed.
    for (std::uint64_t left = header.bodySize; left > 0 && !done;) {
        const int n = static_cast<int>(std::min<std::uint64_t>(left, chunk.size()));
        if (socket.Receive(chunk.data(), n) != n) return false;
        reader.feed(chunk.data(), static_cast<std::size_t>(n), show);
        left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

// Exit status is 2 for bad usage or a bad --command, 1 when connecting or sending fails or a
// command gets no true reply, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 3) {
        usage(argv[0]);
        return 2;
    }
    const char* host = argv[1];
    // Not validated: atoi and atol turn a non-number into 0.
    const int port = std::atoi(argv[2]);
    // -1 means no limit for count and no STT_TDATA request for tdataMs.
    long count = -1;
    int tdataMs = -1;
    bool getStatus = false;
    std::string commandText;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = std::atol(argv[++i]);
        } else if (arg == "--tdata" && i + 1 < argc) {
            tdataMs = std::atoi(argv[++i]);
        } else if (arg == "--get-status") {
            getStatus = true;
        } else if (arg == "--command" && i + 1 < argc) {
            commandText = argv[++i];
        } else {
            usage(argv[0]);
            return 2;
        }
    }

    igtl::ClientSocket::Pointer socket = igtl::ClientSocket::New();
    if (socket->ConnectToServer(host, port) != 0) {
        std::fprintf(stderr, "igtl-listen: cannot connect to %s:%d\n", host, port);
        return 1;
    }
    // Requests go out in this order, STT_TDATA then GET_STATUS then COMMAND, all before any
    // reading.
    if (tdataMs >= 0) {
        igtl::StartTrackingDataMessage::Pointer start = igtl::StartTrackingDataMessage::New();
        start->SetDeviceName("igtl-listen");
        start->SetResolution(tdataMs);
        start->SetCoordinateName("");
        if (!sendMessage(*socket, *start)) return 1;
    }
    if (getStatus) {
        igtl::GetStatusMessage::Pointer get = igtl::GetStatusMessage::New();
        get->SetDeviceName("igtl-listen");
        if (!sendMessage(*socket, *get)) return 1;
    }
    if (!commandText.empty()) {
        ot::IgtlCommand command;
        if (!parseCommand(commandText, command)) {
            std::fprintf(stderr, "igtl-listen: --command '%s' is not NAME [KEY=VALUE ...]\n",
                         commandText.c_str());
            return 2;
        }
        // The content carries command id 1, the command name and the attributes rendered by toXml
        // as US-ASCII.
        const std::vector<unsigned char> bytes = ot::IgtlVersion2::pack(
            "COMMAND", "igtl-listen", 0, 1,
            ot::IgtlVersion2::commandContent(
                {1, command.name, ot::IgtlVersion2::kUsAscii, command.toXml()}),
            {});
        // As in sendMessage, a 0 from Send is treated as failure.
        if (socket->Send(bytes.data(), static_cast<int>(bytes.size())) == 0) return 1;
        // A server that never answers ends the wait (as a closed connection).
        socket->SetReceiveTimeout(10000);
    }

    igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
    // received counts every message, whether summarised or skipped, against --count.
    for (long received = 0; count < 0 || received < count; ++received) {
        // InitPack resets the header buffer before each read.
        header->InitPack();
        if (socket->Receive(header->GetPackPointer(), header->GetPackSize()) !=
            header->GetPackSize())
            break;  // the server closed the connection
        const auto* headerBytes = static_cast<const unsigned char*>(header->GetPackPointer());
        ot::IgtlHeader own;
        // Parses the raw header bytes for every version. A non-empty result names what is wrong
        // and ends the loop.
        const std::string invalid = ot::IgtlHeader::read(headerBytes, own);
        if (!invalid.empty()) {
            std::printf("invalid header (%s)\n", invalid.c_str());
            break;
        }
        // The library reads version 1 headers only.
        if (own.version == 1) header->Unpack();
        igtl::TimeStamp::Pointer ts = igtl::TimeStamp::New();
        // The header's 64-bit timestamp goes through the library's TimeStamp to split it into
        // seconds and nanoseconds.
        ts->SetTime(static_cast<igtlUint64>(own.timeStamp));
        igtlUint32 sec = 0, nsec = 0;
        ts->GetTimeStamp(&sec, &nsec);
        const std::string type = own.type;
        std::printf("%s \"%s\" %u.%09u", type.c_str(), own.deviceName.c_str(), sec, nsec);
        bool crcOk = true;
        bool bodyRead = true;
        if (own.version >= 2) {
            std::string reply;
            bool isReply = false;
            bodyRead = printVersion2(*socket, headerBytes, own, reply, isReply);
            // Only an RTS_COMMAND reply ends the program early; a COMMAND from the server is
            // printed and reading goes on. "<Result>true</Result>" anywhere in the reply text
            // gives exit status 0.
            if (bodyRead && isReply && !commandText.empty()) {
                std::printf("\n");
                std::fflush(stdout);
                socket->CloseSocket();
                return reply.find("<Result>true</Result>") != std::string::npos ? 0 : 1;
            }
        } else if (type == "TRANSFORM") {
            auto m = receiveBody<igtl::TransformMessage>(*socket, header, crcOk);
            // The pointer converts to bool, and null means the body was cut short.
            bodyRead = m;
            if (m && crcOk) {
                igtl::Matrix4x4 matrix;
                m->GetMatrix(matrix);
                std::printf(" %.3f %.3f %.3f", matrix[0][3], matrix[1][3], matrix[2][3]);
            }
        } else if (type == "IMAGE") {
            auto m = receiveBody<igtl::ImageMessage>(*socket, header, crcOk);
            bodyRead = m;
            if (m && crcOk) {
                int size[3];
                m->GetDimensions(size);
                double lo, hi;
                // The sample count is the product of the three dimensions, e.g. 256x256x1 gives
                // 65536 samples.
                imageRange(*m, size[0] * size[1] * size[2], lo, hi);
                igtl::Matrix4x4 matrix;
                m->GetMatrix(matrix);
                std::printf(" %dx%dx%d min %g max %g centre %.3f %.3f %.3f", size[0], size[1],
                            size[2], lo, hi, matrix[0][3], matrix[1][3], matrix[2][3]);
            }
        } else if (type == "STATUS") {
            auto m = receiveBody<igtl::StatusMessage>(*socket, header, crcOk);
            bodyRead = m;
            if (m && crcOk) std::printf(" code %d \"%s\"", m->GetCode(), m->GetStatusString());
        } else if (type == "TDATA") {
            auto m = receiveBody<igtl::TrackingDataMessage>(*socket, header, crcOk);
            bodyRead = m;
            if (m && crcOk) {
                for (int i = 0; i < m->GetNumberOfTrackingDataElements(); ++i) {
                    igtl::TrackingDataElement::Pointer e;
                    m->GetTrackingDataElement(i, e);
                    igtl::Matrix4x4 matrix;
                    e->GetMatrix(matrix);
                    std::printf(" \"%s\" %.3f %.3f %.3f", e->GetName(), matrix[0][3], matrix[1][3],
                                matrix[2][3]);
                }
            }
        } else {
            // Other version 1 types are skipped using the body size from the header that was
            // unpacked above.
            std::printf(" %d bytes", header->GetBodySizeToRead());
            if (header->GetBodySizeToRead() > 0) socket->Skip(header->GetBodySizeToRead(), 1);
        }
        if (!bodyRead) {
            std::printf(" (connection closed in the body)\n");
            break;
        }
        // A CRC failure is reported on the line, but reading continues.
        if (!crcOk) std::printf(" CRC error");
        std::printf("\n");
        std::fflush(stdout);
    }
    // Reaching this point with --command means no reply arrived before a close, a timeout or the
    // end of --count.
    socket->CloseSocket();
    return commandText.empty() ? 0 : 1;  // a command's reply ends the program above
}
