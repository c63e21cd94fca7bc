// The text form of an Image through the attribute's readText, and what was read
// back through writeText. Several images are read in a row into the same
// attribute, as a stream of attributes would be, so that a failed read meets
// the sizes and buffer a previous one left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "Image.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// A complete image written and read back gives the same sizes and samples.
void checkRoundTrip(const ot::EventAttribute<ot::Image>& attribute) {
    const ot::Image& image = attribute.value;
    std::ostringstream out;
    attribute.writeText(out);
    check(!out.fail(), "a complete image was not written");
    std::istringstream in(out.str());
    ot::EventAttribute<ot::Image> back;
    back.readText(in);
    check(!in.fail(), "a written image does not read back");
    check(in.peek() == std::char_traits<char>::eof(), "a written image reads back shorter");
    const ot::Image& copy = back.value;
    check(copy.xsize == image.xsize && copy.ysize == image.ysize &&
              copy.bytesPerSample == image.bytesPerSample,
          "sizes changed on the way through the text form");
    check(copy.hasCompleteData(), "read-back image without its data");
    check(std::memcmp(copy.data(), image.data(), static_cast<std::size_t>(image.byteCount())) == 0,
          "samples changed on the way through the text form");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ot::registerImageAttribute();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    ot::EventAttribute<ot::Image> attribute;
    for (int i = 0; i < 4 && in.good(); ++i) {
        attribute.readText(in);
        if (!in.fail()) {
            check(attribute.value.hasCompleteData(), "a read image without its data");
            checkRoundTrip(attribute);
        } else {
            // Whatever a failed read left, writing it must stay within its buffer.
            std::ostringstream out;
            attribute.writeText(out);
            check(out.fail() == !attribute.value.hasCompleteData(),
                  "written although incomplete, or refused although complete");
        }
    }
    return 0;
}
