#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "ot/Pose.h"

namespace ot {

// A transform that clients may replace while the server runs (a registration
// such as TrackerToScanner computed in 3D Slicer), shared by the Transform
// nodes of its name. update() comes from a network thread, newer() from the
// main loop; the lock is held only to copy a pose.
class LiveTransform {
public:
    // `file`, when not empty, receives every new matrix.
    LiveTransform(std::string name, std::string file, const Pose& initial);

    const std::string& name() const { return name_; }
    const std::string& file() const { return file_; }

    // Takes a new matrix (any thread): logs the old and the new one and writes
    // the file, replacing it whole (a failed write is logged; the matrix is
    // taken all the same).
    void update(const Pose& pose);
    // The newest matrix when it changed since `serial` (main loop), which is
    // then brought up to date; false, and `out` untouched, when it did not.
    bool newer(unsigned long& serial, Pose& out) const;
    unsigned long serial() const { return serial_.load(); }

    // A matrix file: 12 or 16 numbers, row-major, separated by white space;
    // lines starting with '#' are comments. False with the reason in `why`
    // when it cannot be read or does not hold a rigid transform; a file that
    // does not exist gives true with `found` false.
    static bool readFile(const std::string& path, Pose& out, bool& found, std::string& why);
    // Writes a temporary file beside `path`, then renames it over `path`, so
    // that a reader (or a crash) never sees half a matrix. False with the
    // system's reason in `why`.
    static bool writeFile(const std::string& path, const Pose& pose, std::string& why);

private:
    const std::string name_;
    const std::string file_;
    mutable std::mutex mutex_;
    Pose pose_;  // guarded by mutex_
    std::atomic<unsigned long> serial_{0};
    std::mutex fileMutex_;  // one writer of the file at a time, in update order
};

}  // namespace ot
