#include "RDSRecorder.h"

#include <ace/Log_Msg.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "RDSRecording.h"

namespace ot {

namespace {

// Enough for a few hundred line packets between two system calls.
constexpr std::size_t kBufferBytes = 1 << 20;
// Data that waited this long in the buffer is written out when the stream is quiet.
constexpr auto kFlushAfter = std::chrono::milliseconds(200);

int64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

RDSRecorder::~RDSRecorder() { close(); }

bool RDSRecorder::open(const std::string& path, std::string& error) {
    close();
    std::FILE* file = std::fopen(path.c_str(), "ab+");
    if (!file) {
        error = "cannot open '" + path + "' for recording: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // A device such as /dev/null or /dev/full has no size: write a head to it.
    const bool empty = fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0;
    if (!empty) {
        unsigned char head[kRDSRecordingHeadBytes] = {};
        std::rewind(file);
        if (std::fread(head, 1, sizeof head, file) != sizeof head ||
            !decodeRDSRecordingHead(head)) {
            std::fclose(file);
            error = "'" + path + "' exists and is not a raw data recording; not appending to it";
            return false;
        }
        std::fseek(file, 0, SEEK_END);  // between reading and writing a stream
    }
    file_ = file;
    path_ = path;
    std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
    if (empty) {
        unsigned char head[kRDSRecordingHeadBytes];
        encodeRDSRecordingHead(head);
        if (std::fwrite(head, 1, sizeof head, file_) != sizeof head) fail(errno);
    }
    return true;
}

void RDSRecorder::append(int kind, const unsigned char* data, std::size_t count) {
    if (!file_) return;
    RDSRecordHead head;
    head.timeUs = nowUs();
    head.kind = static_cast<RDSRecordKind>(kind);
    head.length = static_cast<uint32_t>(count);
    unsigned char raw[kRDSRecordHeadBytes];
    encodeRDSRecordHead(head, raw);
    if (std::fwrite(raw, 1, sizeof raw, file_) != sizeof raw ||
        (count > 0 && std::fwrite(data, 1, count, file_) != count)) {
        fail(errno);
        return;
    }
    bytes_ += count;
    if (!dirty_) {
        dirty_ = true;
        dirtySince_ = std::chrono::steady_clock::now();
    }
}

void RDSRecorder::connected() { append(static_cast<int>(RDSRecordKind::Connected), nullptr, 0); }

void RDSRecorder::received(const unsigned char* data, std::size_t count) {
    // A receive is at most the receiver's buffer; split anything larger so that
    // no record exceeds what a reader accepts.
    while (count > 0) {
        const std::size_t part = count < kRDSRecordMaxBytes ? count : kRDSRecordMaxBytes;
        append(static_cast<int>(RDSRecordKind::Bytes), data, part);
        data += part;
        count -= part;
    }
}

void RDSRecorder::flushIfDue() {
    if (!file_ || !dirty_ || std::chrono::steady_clock::now() - dirtySince_ < kFlushAfter) return;
    dirty_ = false;
    if (std::fflush(file_) != 0) fail(errno);
}

void RDSRecorder::close() {
    if (!file_) return;
    const bool flushed = std::fflush(file_) == 0;
    const int error = errno;
    if (!flushed) {
        fail(error);
        return;
    }
    std::fclose(file_);
    file_ = nullptr;
}

void RDSRecorder::fail(int error) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:recording to '%s' stopped: %s\n"), path_.c_str(),
               std::strerror(error ? error : EIO)));
    // What is still buffered cannot be written either; drop it with the file.
    std::FILE* file = file_;
    file_ = nullptr;
    dirty_ = false;
    std::fclose(file);
}

}  // namespace ot
