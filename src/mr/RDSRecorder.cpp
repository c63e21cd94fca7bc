#include "RDSRecorder.h"

#include <ace/Log_Msg.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

int64_t wallUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// True when the bytes from `at` to `size` are all zero.
bool zerosFrom(int fd, long long at, long long size) {
    unsigned char block[64 * 1024];
    while (at < size) {
        const ssize_t n = ::pread(fd, block, sizeof block, at);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i)
            if (block[i] != 0) return false;
        at += n;
    }
    return true;
}

}  // namespace

RDSRecorder::~RDSRecorder() { close(); }

bool RDSRecorder::open(const std::string& path, std::string& error) {
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open '" + path + "' for recording: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // A device such as /dev/null or /dev/full has no size: write a head to it.
    const bool empty = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0;
    if (!empty && !prepareToAppend(fd, static_cast<long long>(st.st_size), path, error)) {
        ::close(fd);
        return false;
    }
    // Appending from here on, wherever the file ends.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
    file_ = ::fdopen(fd, "ab");
    if (!file_) {
        error = "cannot open '" + path + "' for recording: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    path_ = path;
    startUs_ = wallUs();
    start_ = std::chrono::steady_clock::now();
    std::setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
    if (empty) {
        unsigned char head[kRDSRecordingHeadBytes];
        encodeRDSRecordingHead(head);
        if (std::fwrite(head, 1, sizeof head, file_) != sizeof head) fail(errno);
    }
    append(static_cast<int>(RDSRecordKind::Session), nullptr, 0);
    return true;
}

bool RDSRecorder::prepareToAppend(int fd, long long size, const std::string& path,
                                  std::string& error) {
    unsigned char head[kRDSRecordingHeadBytes] = {};
    const uint32_t version = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)
                                 ? decodeRDSRecordingHead(head)
                                 : 0;
    if (version == 0) {
        error = "'" + path + "' exists and is not a raw data recording; not appending to it";
        return false;
    }
    // Record by record to the end: a run that ended while writing (a crash, a
    // power cut) leaves its last record short, and a session appended after
    // it would be unreadable.
    long long at = static_cast<long long>(kRDSRecordingHeadBytes);
    while (at < size) {
        unsigned char raw[kRDSRecordHeadBytes];
        RDSRecordHead record;
        if (size - at < static_cast<long long>(sizeof raw)) break;
        if (::pread(fd, raw, sizeof raw, at) != static_cast<ssize_t>(sizeof raw)) {
            error = "cannot read '" + path + "': " + std::strerror(errno);
            return false;
        }
        if (!decodeRDSRecordHead(raw, record)) {
            // A file system may show a tail of zeros after a power cut, which
            // may begin inside this head (its first bytes written): a cut as
            // well. Anything else was written by something else: left for a
            // person to look at.
            bool zeroTail = false;
            for (long long from = at; from < at + static_cast<long long>(sizeof raw) && !zeroTail;
                 ++from)
                zeroTail = zerosFrom(fd, from, size);
            if (zeroTail) break;
            error = "'" + path + "' is damaged at byte " + std::to_string(at) +
                    " (no record head); not appending to it";
            return false;
        }
        if (size - at - static_cast<long long>(sizeof raw) < record.length) break;
        at += static_cast<long long>(sizeof raw) + record.length;
    }
    if (at < size) {
        if (::ftruncate(fd, at) != 0) {
            error =
                "cannot cut the unfinished last record off '" + path + "': " + std::strerror(errno);
            return false;
        }
        ACE_ERROR((LM_WARNING,
                   ACE_TEXT("%N:%l: ot:recording '%C' ended in a record cut short; its %Q "
                            "byte(s) were cut off before appending\n"),
                   path.c_str(), static_cast<ACE_UINT64>(size - at)));
    }
    if (version < kRDSRecordingVersion) {
        // The file now holds Session records, which readers of the old version refuse.
        unsigned char current[kRDSRecordingHeadBytes];
        encodeRDSRecordingHead(current);
        if (::pwrite(fd, current + kRDSRecordingVersionOffset, 4, kRDSRecordingVersionOffset) !=
            4) {
            error = "cannot write '" + path + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void RDSRecorder::append(int kind, const unsigned char* data, std::size_t count) {
    if (!file_) return;
    RDSRecordHead head;
    // The wall clock at the session's start, advanced by the monotonic clock:
    // a clock stepped during the session (NTP) would otherwise put a false
    // gap into the replay.
    head.timeUs = startUs_ + std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start_)
                                 .count();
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
