/*
 * Implements Image's size checks, buffer ownership and text form, together with the glue for its
 * event attribute. Every size passes through byteCount, which refuses non-positive sizes and byte
 * counts above kMaxBytes, so neither the constructors nor readImageText allocate from an unchecked
 * product. In the text form, 16- and 32-bit samples are most significant byte first:
 * writeImageText swaps a copy of the samples, and readImageText swaps the bytes it has read back
 * in place. registerImageAttribute ties the attribute type name to createImageAttribute.
 */
#include "Image.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace ot {

namespace {

// Converts 16- or 32-bit units between host and network order; other widths
// are carried as they are. The same swap serves both directions.
void swapUnits(unsigned char* bytes, std::size_t count, int width) {
    // memcpy avoids unaligned loads from the byte buffer. Trailing bytes that do not fill a whole
    // unit are left untouched, and on a big-endian host htons and htonl change nothing.
    if (width == 2) {
        for (std::size_t i = 0; i + 2 <= count; i += 2) {
            uint16_t u;
            std::memcpy(&u, bytes + i, 2);
            u = htons(u);
            std::memcpy(bytes + i, &u, 2);
        }
    } else if (width == 4) {
        for (std::size_t i = 0; i + 4 <= count; i += 4) {
            uint32_t u;
            std::memcpy(&u, bytes + i, 4);
            u = htonl(u);
            std::memcpy(bytes + i, &u, 4);
        }
    }
}

// It skips whitespace and reads one character. A wrong character also sets failbit, so the reads
// chained after it stop.
bool readSeparator(std::istream& in, char expected) {
    char c = 0;
    if (!(in >> std::ws >> c)) return false;
    if (c != expected) {
        in.setstate(std::ios::failbit);
        return false;
    }
    return true;
}

}  // namespace

Image::Image(int x, int y, int b) : xsize(x), ysize(y), bytesPerSample(b) {}

Image::Image(int x, int y, int b, const void* source) : xsize(x), ysize(y), bytesPerSample(b) {
    // A negative count means a size is not positive or the total is too large, so it throws. A
    // null source gets a zero-filled buffer from allocate.
    long long count = byteCount();
    if (count < 0)
        throw std::length_error("image of " + std::to_string(x) + " x " + std::to_string(y) +
                                " x " + std::to_string(b) + " bytes is empty or too large");
    if (!source) {
        allocate(static_cast<std::size_t>(count));
        return;
    }
    // Not cleared first: every byte is copied over at once.
    buffer_.reset(new unsigned char[static_cast<std::size_t>(count)]);
    bufferSize_ = static_cast<std::size_t>(count);
    std::memcpy(buffer_.get(), source, bufferSize_);
}

Image::Image(int x, int y, int b, std::shared_ptr<unsigned char[]> buffer, std::size_t bufferSize)
    : xsize(x), ysize(y), bytesPerSample(b) {
    const long long count = byteCount();
    // bufferSize may exceed the byte count, for example for part of a larger block, but it may
    // never be smaller.
    if (count < 0 || !buffer || bufferSize < static_cast<unsigned long long>(count))
        throw std::length_error("image of " + std::to_string(x) + " x " + std::to_string(y) +
                                " x " + std::to_string(b) + " bytes does not fit a buffer of " +
                                std::to_string(buffer ? bufferSize : 0) + " bytes");
    buffer_ = std::move(buffer);
    bufferSize_ = bufferSize;
}

long long Image::byteCount(int x, int y, int b) {
    if (x <= 0 || y <= 0 || b <= 0) return -1;
    // x and y are below 2^31, so their product fits. Checking rows against kMaxBytes (2^26) first
    // keeps rows * b below 2^57. For example, 65536 x 65536 gives 2^32 rows and -1, while 4096 x
    // 4096 x 4 is exactly kMaxBytes and is accepted.
    long long rows = static_cast<long long>(x) * y;  // < 2^62
    if (rows > kMaxBytes) return -1;
    long long count = rows * b;  // < 2^26 * 2^31
    return count > kMaxBytes ? -1 : count;
}

bool Image::hasCompleteData() const {
    long long count = byteCount();
    return buffer_ && count > 0 && static_cast<unsigned long long>(count) <= bufferSize_;
}

void Image::allocate(std::size_t bytes) {
    // A request for 0 bytes still allocates one byte so that data() is non-null, while bufferSize_
    // stays 0; the () zero-fills the buffer.
    buffer_.reset(new unsigned char[bytes ? bytes : 1]());
    bufferSize_ = bytes;
}

std::ostream& writeImageText(std::ostream& out, const Image& image) {
    if (!image.hasCompleteData()) {
        out.setstate(std::ios::failbit);
        return out;
    }
    const auto count = static_cast<std::size_t>(image.byteCount());
    // Swapping a private copy leaves the shared sample buffer in host order.
    std::vector<unsigned char> payload(image.data(), image.data() + count);
    swapUnits(payload.data(), count, image.bytesPerSample);
    out << '[' << image.xsize << ':' << image.ysize << ':' << image.bytesPerSample << ':';
    // The payload is raw bytes and may contain ']'; a reader finds its end from the byte count,
    // not from the separator.
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(count));
    out << ']';
    return out;
}

std::istream& readImageText(std::istream& in, Image& image) {
    // Sizes read before a bad separator stay in the image (its data does
    // not); a byte count that cannot be trusted leaves the image as it was.
    const Image before = image;
    int x = 0, y = 0, b = 0;
    if (!readSeparator(in, '[')) return in;
    if (!(in >> x)) return in;
    image.xsize = x;
    if (!readSeparator(in, ':') || !(in >> y)) return in;
    image.ysize = y;
    if (!readSeparator(in, ':') || !(in >> b)) return in;
    image.bytesPerSample = b;
    if (!readSeparator(in, ':')) return in;

    long long count = Image::byteCount(x, y, b);
    if (count < 0) {
        image.xsize = before.xsize;
        image.ysize = before.ysize;
        image.bytesPerSample = before.bytesPerSample;
        in.setstate(std::ios::failbit);
        return in;
    }
    // The new buffer replaces the old one before the read. After a short read, the image keeps the
    // new sizes and a buffer that is zero past the bytes read.
    image.allocate(static_cast<std::size_t>(count));
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(count));
    if (in.gcount() != count) {
        in.setstate(std::ios::failbit);
        return in;
    }
    swapUnits(image.data(), static_cast<std::size_t>(count), b);
    // A missing ']' sets failbit, but the samples are already stored in the image.
    readSeparator(in, ']');
    return in;
}

EventAttributeBase& EventAttribute<Image>::assignFrom(const EventAttributeBase& other) {
    // When other holds a different type, this attribute keeps its value.
    if (auto* o = dynamic_cast<const EventAttribute<Image>*>(&other)) value = o->value;
    return *this;
}

std::vector<std::pair<std::string, long long>> EventAttribute<Image>::describe() const {
    return {
        {"xsize", value.xsize}, {"ysize", value.ysize}, {"bytesPerSample", value.bytesPerSample}};
}

EventAttributeBase* createImageAttribute() { return new EventAttribute<Image>(); }

void registerImageAttribute() {
    EventAttributeBase::registerType("ZarUdidImage", typeid(Image), createImageAttribute);
}

}  // namespace ot
