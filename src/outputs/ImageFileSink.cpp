#include "ImageFileSink.h"

#include <ace/Log_Msg.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Image.h"
#include "ot/OSUtils.h"
#include "ot/StatusBoard.h"

namespace ot {

namespace {

// Numbers taken by other writers that one image skips at most.
constexpr int kMaxSkips = 1000;
// The sink's card on the status page.
const char kCard[] = "Image files";

// libpng reports errors by longjmp; this frame holds nothing with a destructor,
// so the jump skips no cleanup. `rows` are big-endian 16-bit samples.
bool encodeGrey16(FILE* file, int width, int height, png_bytep* rows, char* error,
                  std::size_t errorSize) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        std::snprintf(error, errorSize, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        std::snprintf(error, errorSize, "libpng failed to encode the image");
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // Fast compression keeps a 256 x 256 image at a few milliseconds, so the
    // writer keeps up with the scanner; the files are only a little larger.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Row by row, giving way now and then: compressing an image takes
    // milliseconds, and this thread must not hold up a tracking thread.
    for (int r = 0; r < height; ++r) {
        png_write_row(png, rows[r]);
        if (r % 16 == 15) OSUtils::yieldProcessor();
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::string errnoText(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// Moves `from` to `to` unless `to` exists (then false with errno EEXIST).
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails the same way on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// The highest number of a "<prefix>-<digits>.png" in `directory`, or 0.
int highestNumber(const std::string& directory, const std::string& prefix) {
    const std::string head = prefix + "-", tail = ".png";
    int highest = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string digits =
            name.substr(head.size(), name.size() - head.size() - tail.size());
        // Nine digits keep the number within an int.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        highest = std::max(highest, std::stoi(digits));
    }
    return highest;
}

// Writes the PNG under a temporary name in the same directory and moves it
// into place, never over an existing file. Returns an empty text on success,
// else what went wrong; `exists` tells that `path` was taken.
std::string writePng(const std::string& path, const Image& image, bool& exists) {
    exists = false;
    const int height = image.xsize, width = image.ysize;
    std::vector<unsigned char> pixels(std::size_t(width) * height * 2);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
        int16_t s;
        std::memcpy(&s, image.data() + 2 * i, 2);
        const uint16_t v = s < 0 ? 0 : static_cast<uint16_t>(s);
        pixels[2 * i] = static_cast<unsigned char>(v >> 8);  // PNG samples are big-endian
        pixels[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
    }
    std::vector<png_bytep> rows(height);
    for (int r = 0; r < height; ++r) rows[r] = pixels.data() + std::size_t(r) * width * 2;

    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return errnoText("cannot create", temp);
    fchmod(fd, 0644);  // mkstemp makes the file private; images are for viewers
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        std::string e = errnoText("cannot open", temp);
        close(fd);
        unlink(temp.c_str());
        return e;
    }
    char error[128] = "";
    bool ok = encodeGrey16(file, width, height, rows.data(), error, sizeof error);
    if (ok && std::fflush(file) != 0) {
        std::snprintf(error, sizeof error, "cannot write: %s", std::strerror(errno));
        ok = false;
    }
    if (std::fclose(file) != 0 && ok) {
        std::snprintf(error, sizeof error, "cannot write: %s", std::strerror(errno));
        ok = false;
    }
    if (ok && !renameNoReplace(temp, path)) {
        exists = errno == EEXIST;
        std::string e = errnoText("cannot rename to", path);
        unlink(temp.c_str());
        return e;
    }
    if (!ok) {
        unlink(temp.c_str());
        return std::string(error) + " '" + temp + "'";
    }
    return {};
}

}  // namespace

ImageFileSink::ImageFileSink(std::string directory, std::string prefix)
    : directory_(std::move(directory)), prefix_(std::move(prefix)) {
    if (prefix_.find('/') != std::string::npos)
        throw std::runtime_error("prefix '" + prefix_ + "' must be a file name, without '/'");
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    if (ec)
        throw std::runtime_error("cannot create directory '" + directory_ + "': " + ec.message());
    if (!std::filesystem::is_directory(directory_, ec))
        throw std::runtime_error("'" + directory_ + "' is not a directory");
    // A later run into the same folder goes on after the images of the earlier ones.
    next_ = first_ = highestNumber(directory_, prefix_) + 1;
    writer_ = std::thread(&ImageFileSink::writerMain, this);
}

ImageFileSink::~ImageFileSink() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    writer_.join();
    reportFailures();
    reportDrops(drops_.takeAll());
}

std::string ImageFileSink::fileName(int number) const {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", number);
    return directory_ + "/" + prefix_ + "-" + digits + ".png";
}

void ImageFileSink::onEventGenerated(Event& event, Node&) {
    reportFailures();
    if (!event.hasAttribute("image")) return;
    const EventAttributeBase& attribute = event.getAttributeBase("image");
    if (attribute.valueType() != typeid(Image)) {
        ACE_ERROR(
            (LM_ERROR,
             ACE_TEXT("%N:%l: ot:ImageFileSink: \"image\" is a %C, not an image; not written\n"),
             attribute.genericName().c_str()));
        return;
    }
    const Image& image = static_cast<const EventAttribute<Image>&>(attribute).value;
    if (image.bytesPerSample != 2 || !image.hasCompleteData()) {
        ACE_ERROR(
            (LM_ERROR,
             ACE_TEXT(
                 "%N:%l: ot:ImageFileSink: image of %d x %d samples of %d bytes %C; only complete "
                 "16-bit images are written\n"),
             image.xsize, image.ysize, image.bytesPerSample,
             image.hasCompleteData() ? "" : "without all its data"));
        return;
    }
    Image dropped;  // released after the lock
    int drops = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (waiting_.size() >= kMaxWaiting) {
            dropped = std::move(waiting_.front());
            waiting_.pop_front();
            ++dropped_;
            drops = 1;
        }
        waiting_.push_back(image);  // shares the samples
    }
    work_.notify_one();
    reportDrops(drops_.add(drops));
}

bool ImageFileSink::flush(int timeoutMs) {
    bool done;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done = idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return waiting_.empty() && !writing_; });
    }
    reportFailures();
    return done;
}

int ImageFileSink::firstNumber() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return first_;
}

int ImageFileSink::written() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return written_;
}

long long ImageFileSink::dropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

void ImageFileSink::writerMain() {
    OSUtils::setBackgroundScheduling();  // images wait, tracking does not
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // stopping, and everything handed over is written
        Image image = std::move(waiting_.front());
        waiting_.pop_front();
        writing_ = true;
        std::string path, error;
        lock.unlock();
        // A file that appeared under the next number since (another program
        // writing to the folder) is skipped, never overwritten.
        bool exists = true;
        for (int attempt = 0; exists && attempt < kMaxSkips; ++attempt) {
            path = fileName(next_);
            error = writePng(path, image, exists);
            if (exists) ++next_;
        }
        image = Image();
        lock.lock();
        writing_ = false;
        if (error.empty()) {
            ++written_;
            ++next_;
        } else {
            failures_.push_back(path + " not written: " + error);
        }
        StatusBoard& board = StatusBoard::global();
        board.setText(kCard, "directory", directory_);
        board.setCounter(kCard, "images_written", written_);
        board.setCounter(kCard, "images_dropped", static_cast<double>(dropped_));
        if (!error.empty()) board.setText(kCard, "last_error", path + " not written: " + error);
        if (waiting_.empty()) idle_.notify_all();
    }
}

void ImageFileSink::reportFailures() {
    std::vector<std::string> failures;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        failures.swap(failures_);
    }
    for (const std::string& failure : failures)
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:ImageFileSink: image %C\n"), failure.c_str()));
}

void ImageFileSink::reportDrops(long long drops) {
    if (drops == 0) return;
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("%N:%l: ot:ImageFileSink: writing cannot keep up: %Q image(s) dropped, %Q "
                        "in all\n"),
               static_cast<ACE_UINT64>(drops), static_cast<ACE_UINT64>(dropped())));
}

}  // namespace ot
