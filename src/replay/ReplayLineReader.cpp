/*
 * Hands out a file's lines one at a time from a 64 KiB buffer that fill reloads whenever next has
 * used it up; open and rewind reset the position, line count and stored error.
 */
#include "ReplayLineReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ot {

ReplayLineReader::~ReplayLineReader() {
    if (file_) std::fclose(file_);
}

bool ReplayLineReader::open(const std::string& path) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "rb");
    begin_ = end_ = 0;
    lineNumber_ = 0;
    error_ = 0;
    return file_ != nullptr;
}

void ReplayLineReader::rewind() {
    if (file_) std::rewind(file_);
    begin_ = end_ = 0;
    lineNumber_ = 0;
    error_ = 0;
}

bool ReplayLineReader::fill() {
    if (!file_ || error_) return false;
    begin_ = 0;
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    // No bytes with ferror set is a read error, not the end; EIO is used when errno is 0, so
    // error() is nonzero afterwards and fill refuses further reads.
    if (end_ == 0 && std::ferror(file_)) error_ = errno ? errno : EIO;
    return end_ > 0;
}

bool ReplayLineReader::next(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    bool any = false;
    std::size_t total = 0;
    for (;;) {
        if (begin_ == end_ && !fill()) {
            if (!any) return false;
            break;  // a last line without a line end
        }
        any = true;
        const char* start = buffer_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t take =
            newline ? static_cast<std::size_t>(newline - start) : end_ - begin_;
        // Bytes past kMaxLine are still counted and consumed, so a 2 MiB line yields its first 1
        // MiB with tooLong set.
        if (line.size() < kMaxLine) line.append(start, std::min(take, kMaxLine - line.size()));
        total += take;
        begin_ += take;
        if (newline) {
            ++begin_;
            break;
        }
    }
    tooLong = total > kMaxLine;
    // Drops a carriage return before the line feed, so CRLF files give the same lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++lineNumber_;
    return true;
}

}  // namespace ot
