#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A PNG read back with libpng's plain decoder, without any conversion.
struct PngPicture {
    int width = 0, height = 0, bitDepth = 0, colorType = -1;
    std::vector<uint16_t> samples;  // row after row; 16-bit samples in host order
};

// False (with `error` set) when the file is missing or is not a PNG.
bool readPng(const std::string& path, PngPicture& picture, std::string& error);
