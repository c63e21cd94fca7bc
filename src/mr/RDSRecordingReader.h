#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "RDSRecording.h"

namespace ot {

// Reads a recording record by record, without loading it whole.
class RDSRecordingReader {
public:
    RDSRecordingReader() = default;
    ~RDSRecordingReader();
    RDSRecordingReader(const RDSRecordingReader&) = delete;
    RDSRecordingReader& operator=(const RDSRecordingReader&) = delete;

    // Opens the file and checks its head; false with the reason in `error`.
    bool open(const std::string& path, std::string& error);
    // Back to the first record.
    void rewind();
    // The next record; false at the end of the file, or with `error` set when
    // the file is damaged or cut within a record.
    bool next(RDSRecordHead& head, std::vector<unsigned char>& bytes, std::string& error);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace ot
