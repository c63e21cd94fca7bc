/*
 * Reads a PNG through libpng into a PngPicture. readPng opens the file, checks its 8-byte
 * signature, rewinds, and hands it to decode. decode lets libpng read the whole image without
 * transforms and copies every sample into one flat vector. A libpng error jumps back to the setjmp
 * branch, so decode frees its structures and returns false instead of ending the program.
 */
#include "PngRead.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace {

// No object with a destructor lives in this frame: libpng leaves it by longjmp.
bool decode(FILE* file, PngPicture* picture) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 on the first pass; a longjmp from libpng returns here with a nonzero value
    // and takes the cleanup branch.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    picture->width = static_cast<int>(png_get_image_width(png, info));
    picture->height = static_cast<int>(png_get_image_height(png, info));
    picture->bitDepth = png_get_bit_depth(png, info);
    picture->colorType = png_get_color_type(png, info);
    png_bytepp rows = png_get_rows(png, info);
    const int channels = png_get_channels(png, info);
    // 16-bit PNG samples are two bytes each, high byte first; for example, bytes 0x12 0x34 become
    // 0x1234 whatever the host's byte order.
    const int bytes = picture->bitDepth == 16 ? 2 : 1;
    picture->samples.assign(static_cast<std::size_t>(picture->width) * picture->height * channels,
                            0);
    // k advances over the flat vector while i walks the width*channels samples of each row.
    std::size_t k = 0;
    for (int r = 0; r < picture->height; ++r)
        for (int i = 0; i < picture->width * channels; ++i, ++k)
            picture->samples[k] =
                bytes == 2 ? static_cast<uint16_t>(rows[r][2 * i] << 8 | rows[r][2 * i + 1])
                           : rows[r][i];
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

bool readPng(const std::string& path, PngPicture& picture, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    unsigned char signature[8];
    bool ok = std::fread(signature, 1, 8, file) == 8 && png_sig_cmp(signature, 0, 8) == 0;
    if (ok) {
        // The signature check consumed 8 bytes, and libpng is not told so, so decoding must start
        // again at the file's beginning.
        std::rewind(file);
        ok = decode(file, &picture);
    }
    std::fclose(file);
    if (!ok) error = path + " is not a readable PNG";
    return ok;
}
