/*
 * Holds one transform that clients may replace and keeps it on disk. update() swaps the pose under
 * mutex_ and advances the serial, then, when a file was given, rewrites that file under
 * fileMutex_. newer() lets the main loop copy the pose only when the serial has moved. readFile()
 * and writeFile() convert between a pose and the matrix file's text, and writeFile() goes through
 * a synced temporary file and a rename.
 */
#include "LiveTransform.h"

#include <ace/Log_Msg.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace ot {

namespace {

// Prints all 16 entries row-major with the fourth row always 0 0 0 1. Each entry uses %.9g, so a
// written file reads back to about nine significant digits. Entries in a row are separated by
// single spaces, and rows by `rowSeparator`: " | " for a one-line log entry, a newline for the
// file.
std::string matrixText(const Pose& p, const char* rowSeparator) {
    std::string out;
    char number[32];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const double v =
                i < 3 ? (j < 3 ? p.rotation[i][j] : p.translation[i]) : (j < 3 ? 0 : 1);
            std::snprintf(number, sizeof number, "%.9g", v);
            out += number;
            if (j < 3) out += ' ';
        }
        if (i < 3) out += rowSeparator;
    }
    return out;
}

}  // namespace

LiveTransform::LiveTransform(std::string name, std::string file, const Pose& initial)
    : name_(std::move(name)), file_(std::move(file)), pose_(initial) {}

void LiveTransform::update(const Pose& pose) {
    Pose old;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        old = pose_;
        pose_ = pose;
        // The serial changes together with pose_ under the same lock. newer() rereads the serial
        // once it holds that lock, so the serial and pose it returns always belong together.
        serial_.store(serial_.load() + 1);
    }
    ACE_DEBUG((LM_INFO,
               ACE_TEXT("%N:%l: ot:Transform %C: new matrix from a client\n  old: %C\n  new: %C\n"),
               name_.c_str(), matrixText(old, " | ").c_str(), matrixText(pose, " | ").c_str()));
    // Without a file, the new matrix is kept in memory only.
    if (file_.empty()) return;
    // fileMutex_ is taken only after mutex_ is released, so a slow disk never holds up newer() on
    // the main loop. Updates that race here write one after another, each writing pose_ as it is
    // at that moment, so the last write holds the newest matrix.
    std::lock_guard<std::mutex> guard(fileMutex_);
    Pose newest;
    {
        // A later update may have come meanwhile: the file holds the newest.
        std::lock_guard<std::mutex> poseGuard(mutex_);
        newest = pose_;
    }
    std::string why;
    if (!writeFile(file_, newest, why))
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:Transform %C: matrix not saved: %C\n"),
                   name_.c_str(), why.c_str()));
}

bool LiveTransform::newer(unsigned long& serial, Pose& out) const {
    // This unlocked check keeps the frequent no-change call free of the lock. A stale read here
    // only delays the copy to the next call.
    if (serial_.load() == serial) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    serial = serial_.load();
    out = pose_;
    return true;
}

bool LiveTransform::readFile(const std::string& path, Pose& out, bool& found, std::string& why) {
    std::ifstream in(path);
    if (!in) {
        found = false;
        // A missing file is not an error: the caller keeps its initial matrix, and `found` tells
        // the two cases apart.
        if (errno == ENOENT) return true;
        why = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    found = true;
    std::vector<double> values;
    for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find_first_not_of(" \t\r");
        // Blank lines and lines whose first non-blank character is '#' are skipped. A '#' after
        // numbers on the same line is read as a word and refused.
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            char* end = nullptr;
            const double v = std::strtod(word.c_str(), &end);
            // strtod must consume the whole word: "1.5x" stops at 'x' and "abc" consumes nothing,
            // so both are refused.
            if (end == word.c_str() || *end != '\0') {
                why = "'" + path + "': '" + word + "' is not a number";
                return false;
            }
            values.push_back(v);
        }
    }
    // getline ending on end of file is the normal exit; only badbit means the read itself failed.
    if (in.bad()) {
        why = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string problem;
    // Both the count check and the rigidity check belong to poseFromMatrix. An empty or
    // all-comment file reaches it with zero values.
    if (!poseFromMatrix(values.data(), static_cast<int>(values.size()), out, problem)) {
        why = "'" + path + "': " + problem;
        return false;
    }
    return true;
}

bool LiveTransform::writeFile(const std::string& path, const Pose& pose, std::string& why) {
    // The temporary file sits in the same directory as `path`, so the rename stays within one file
    // system.
    const std::string temporary = path + ".tmp";
    const std::string text =
        "# rigid transform, row-major 4 x 4, written by the tracking server\n" +
        matrixText(pose, "\n") + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot create '" + temporary + "': " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried. A short write loops on for the remaining
        // bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "cannot write '" + temporary + "': " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // On disk before the rename, so that a power cut leaves the old file or the new one.
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        why = "cannot write '" + temporary + "': " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // rename() replaces `path` in one step, so a reader opens either the whole old matrix or the
    // whole new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot replace '" + path + "': " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace ot
