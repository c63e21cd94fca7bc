#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ot/EventAttribute.h"

namespace ot {

// Two-dimensional sample data carried by events as the attribute type
// "ZarUdidImage". Samples are stored row after row in host byte order. Copies
// share one sample buffer; the last owner frees it.
class Image {
public:
    // Largest sample buffer an image may have; the raw data and the text form
    // come from the network, so their sizes are not trusted beyond this.
    static constexpr long long kMaxBytes = 64LL * 1024 * 1024;

    // Sizes only, no data.
    explicit Image(int xsize = 256, int ysize = 256, int bytesPerSample = 2);
    // Allocates byteCount() bytes and copies them from `source` (zeros when
    // `source` is null). Throws std::length_error when a size is not positive
    // or the byte count exceeds kMaxBytes.
    Image(int xsize, int ysize, int bytesPerSample, const void* source);
    // Shares `buffer`, of which `bufferSize` bytes are valid, without a copy
    // (an aliasing pointer may share a part of a larger block). Throws
    // std::length_error as above, and when the buffer is null or holds fewer
    // than byteCount() bytes. Whoever shares a buffer this way must not change
    // it while an event may still carry it.
    Image(int xsize, int ysize, int bytesPerSample, std::shared_ptr<unsigned char[]> buffer,
          std::size_t bufferSize);

    // xsize * ysize * bytesPerSample without overflow; -1 when a size is not
    // positive or the count exceeds kMaxBytes.
    static long long byteCount(int xsize, int ysize, int bytesPerSample);
    long long byteCount() const { return byteCount(xsize, ysize, bytesPerSample); }

    // The samples, or null for an image without data. bufferSize() is the
    // number of bytes allocated, which is what reads and writes may touch even
    // after the sizes were changed.
    unsigned char* data() { return buffer_.get(); }
    const unsigned char* data() const { return buffer_.get(); }
    std::size_t bufferSize() const { return bufferSize_; }
    // True when there is a buffer that holds all byteCount() bytes.
    bool hasCompleteData() const;
    // Number of owners of the sample buffer (0 without data).
    long useCount() const { return buffer_.use_count(); }

    // A new buffer of `bytes` zero bytes replaces the old one (copies keep the old one).
    void allocate(std::size_t bytes);

    int xsize;           // number of rows
    int ysize;           // samples per row
    int bytesPerSample;  // 2: int16, 4: 32-bit; other widths are never byte-swapped

private:
    std::shared_ptr<unsigned char[]> buffer_;
    std::size_t bufferSize_ = 0;
};

// Text form: "[" xsize ":" ysize ":" bytesPerSample ":" payload "]", the
// payload being byteCount() raw bytes, 16- and 32-bit samples most significant
// byte first. Writing an image without complete data writes nothing and sets
// failbit. Reading sets failbit on a bad separator, a short payload, or a byte
// count that is not positive or above Image::kMaxBytes (the image is then left
// as it was).
std::ostream& writeImageText(std::ostream& out, const Image& image);
std::istream& readImageText(std::istream& in, Image& image);

template <>
class EventAttribute<Image> : public EventAttributeBase {
public:
    EventAttribute() : name_(translator.getGenericName(typeid(Image).name())) {}
    explicit EventAttribute(const Image& v)
        : value(v), name_(translator.getGenericName(typeid(Image).name())) {}

    // Shares the other's buffer when it holds an image; otherwise does nothing.
    EventAttributeBase& assignFrom(const EventAttributeBase& other) override;
    std::ostream& writeText(std::ostream& out) const override { return writeImageText(out, value); }
    std::istream& readText(std::istream& in) override { return readImageText(in, value); }
    const std::type_info& valueType() const override { return typeid(Image); }
    const std::string& genericName() const override { return name_; }
    std::vector<std::pair<std::string, long long>> describe() const override;

    Image& get() { return value; }
    void set(const Image& v) { value = v; }

    Image value;

private:
    std::string name_;
};

// The creator registered with EventAttributeBase::registerType.
EventAttributeBase* createImageAttribute();
// Registers Image under "ZarUdidImage"; repeating it is harmless.
void registerImageAttribute();

}  // namespace ot
