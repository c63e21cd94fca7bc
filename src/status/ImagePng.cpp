/*
 * Renders a 16- or 32-bit signed sample image as an 8-bit grey PNG held in a string.
 * encodeImagePng stretches the samples linearly between their minimum and maximum and builds one
 * row pointer per image row; encodeGrey8 has libpng write those rows through appendBytes into the
 * caller's string.
 */
#include "ImagePng.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ot {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void noFlush(png_structp) {}

// libpng reports errors by longjmp; this frame holds nothing with a destructor
// that the jump could skip (the output string belongs to the caller).
bool encodeGrey8(std::string& out, int width, int height, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp is the return point for libpng's errors: any later failure lands here, frees both
    // structs and reports false.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendBytes, noFlush);
    // A browser shows it at once; the page asks for it a few times a second.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int r = 0; r < height; ++r) png_write_row(png, rows[r]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// memcpy reads the sample without assuming the image data is aligned for int16_t or int32_t.
double sampleAt(const Image& image, std::size_t i) {
    if (image.bytesPerSample == 2) {
        int16_t s;
        std::memcpy(&s, image.data() + 2 * i, 2);
        return s;
    }
    int32_t s;
    std::memcpy(&s, image.data() + 4 * i, 4);
    return s;
}

}  // namespace

std::string encodeImagePng(const Image& image) {
    if (!image.hasCompleteData() || (image.bytesPerSample != 2 && image.bytesPerSample != 4))
        return {};
    // Image rows run along xsize, so xsize is the PNG's height and ysize its width.
    const int height = image.xsize, width = image.ysize;
    const std::size_t count = std::size_t(width) * height;
    double lo = sampleAt(image, 0), hi = lo;
    for (std::size_t i = 1; i < count; ++i) {
        const double v = sampleAt(image, i);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // A flat image gets range 1, so every pixel is 0, black, with no division by zero. For samples
    // from -100 to 300, 100 becomes lround(200 * 255 / 400) = 128.
    const double range = hi > lo ? hi - lo : 1.0;
    std::vector<unsigned char> pixels(count);
    for (std::size_t i = 0; i < count; ++i)
        pixels[i] =
            static_cast<unsigned char>(std::lround((sampleAt(image, i) - lo) * 255.0 / range));
    std::vector<png_bytep> rows(height);
    for (int r = 0; r < height; ++r) rows[r] = pixels.data() + std::size_t(r) * width;
    std::string out;
    if (!encodeGrey8(out, width, height, rows.data())) return {};
    return out;
}

}  // namespace ot
