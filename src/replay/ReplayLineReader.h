#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ot {

// Reads a text file line by line through a fixed buffer, so a recording of
// hours is never held whole; lines longer than kMaxLine are cut there (the rest
// is skipped) and flagged, since no event log line comes near that length.
class ReplayLineReader {
public:
    static constexpr std::size_t kMaxLine = 1 << 20;

    ReplayLineReader() = default;
    ~ReplayLineReader();
    ReplayLineReader(const ReplayLineReader&) = delete;
    ReplayLineReader& operator=(const ReplayLineReader&) = delete;

    // False with errno set when the file cannot be opened.
    bool open(const std::string& path);
    // Back to the first line.
    void rewind();
    // The next line without its end into `line`; false at the end of the file
    // (or on a read error, see error()). `lineNumber` counts from 1.
    bool next(std::string& line, bool& tooLong);
    long long lineNumber() const { return lineNumber_; }
    // errno of a read error, 0 when none.
    int error() const { return error_; }

private:
    bool fill();

    std::FILE* file_ = nullptr;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    std::size_t begin_ = 0, end_ = 0;
    long long lineNumber_ = 0;
    int error_ = 0;
};

}  // namespace ot
