/*
 * Reads a recording sequentially through one stdio stream. open checks the file head and leaves
 * the stream at the first record; each next call reads one record head and then its bytes; rewind
 * returns to just past the file head. After a failed open file_ is null, so next returns false
 * without an error.
 */
#include "RDSRecordingReader.h"

#include <cerrno>
#include <cstring>

namespace ot {

RDSRecordingReader::~RDSRecordingReader() {
    if (file_) std::fclose(file_);
}

bool RDSRecordingReader::open(const std::string& path, std::string& error) {
    // Reopening closes the previous stream first; a failed open leaves file_ null.
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    unsigned char head[kRDSRecordingHeadBytes];
    // decodeRDSRecordingHead returns 0 for a wrong magic or an unknown version.
    if (std::fread(head, 1, sizeof head, file_) != sizeof head || !decodeRDSRecordingHead(head)) {
        error = "'" + path + "' is not a raw data recording (version 1 to " +
                std::to_string(kRDSRecordingVersion) + ")";
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

void RDSRecordingReader::rewind() {
    // Seeks past the file head rather than to 0, so that next reads a record head.
    if (file_) std::fseek(file_, static_cast<long>(kRDSRecordingHeadBytes), SEEK_SET);
}

bool RDSRecordingReader::next(RDSRecordHead& head, std::vector<unsigned char>& bytes,
                              std::string& error) {
    error.clear();
    if (!file_) return false;
    unsigned char raw[kRDSRecordHeadBytes];
    const std::size_t got = std::fread(raw, 1, sizeof raw, file_);
    // A clean end: nothing read at end of file, with no error. Zero bytes without end of file is
    // reported as a cut head.
    if (got == 0 && std::feof(file_)) return false;
    if (got != sizeof raw) {
        error = "recording cut within a record head";
        return false;
    }
    if (!decodeRDSRecordHead(raw, head)) {
        error = "damaged record head";
        return false;
    }
    // The length was checked against kRDSRecordMaxBytes by the decoder, which bounds this resize;
    // the buffer is reused across calls.
    bytes.resize(head.length);
    if (head.length > 0 && std::fread(bytes.data(), 1, head.length, file_) != head.length) {
        error = "recording cut within a record";
        return false;
    }
    return true;
}

}  // namespace ot
