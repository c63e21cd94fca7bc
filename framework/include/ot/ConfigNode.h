/*
 * Keeps one configuration element's name, its attribute table, and the file and line it was read
 * from; the constructor takes each by value and moves it in.
 */
#pragma once

#include <string>

#include "ot/StringTable.h"

namespace ot {

// A module's configuration element as read from the file.
class ConfigNode {
public:
    ConfigNode(std::string name, StringTable attributes, std::string file, int line)
        : name_(std::move(name)), attributes_(std::move(attributes)), file_(std::move(file)), line_(line) {}
    const std::string& getName() const { return name_; }
    // Returns a mutable reference, so the table can be passed to Module::init, which takes a
    // StringTable&.
    StringTable& getAttributes() { return attributes_; }
    const std::string& file() const { return file_; }
    int line() const { return line_; }

private:
    std::string name_;
    StringTable attributes_;
    std::string file_;
    int line_;
};

}  // namespace ot
