/*
 * Turns an "ImageFileSink" element into a sink, using the current directory and the prefix "image"
 * when those attributes are absent; any other element name gives nullptr.
 */
#include "ImageFileSinkFactory.h"

#include <exception>
#include <iostream>

#include "ImageFileSink.h"

namespace ot {

Node* ImageFileSinkFactory::buildNode(const std::string& name, StringTable& attributes) {
    if (name != "ImageFileSink") return nullptr;
    const std::string directory =
        attributes.containsKey("directory") ? attributes.get("directory") : ".";
    const std::string prefix =
        attributes.containsKey("prefix") ? attributes.get("prefix") : "image";
    try {
        // An empty "directory" attribute also means the current directory.
        return new ImageFileSink(directory.empty() ? "." : directory, prefix);
    } catch (const std::exception& e) {
        std::cerr << "ImageFileSink refused: " << e.what() << std::endl;
        return nullptr;
    }
}

}  // namespace ot
