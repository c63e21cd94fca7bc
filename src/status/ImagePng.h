#pragma once

#include <string>

#include "Image.h"

namespace ot {

// The image as an 8-bit grey PNG, its smallest sample black and its largest
// white (a flat image is black), for viewing rather than measuring. One PNG
// row per image row (xsize rows of ysize samples). 16-bit samples are signed,
// 32-bit ones signed integers. Empty when the image has no complete data or
// another sample width.
std::string encodeImagePng(const Image& image);

}  // namespace ot
