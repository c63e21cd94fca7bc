#pragma once

#include <sstream>
#include <string>
#include <vector>

// Sends the calling thread's ACE log output to a string instead of standard
// error while it lives.
class AceLogCapture {
public:
    AceLogCapture();
    ~AceLogCapture();
    AceLogCapture(const AceLogCapture&) = delete;
    AceLogCapture& operator=(const AceLogCapture&) = delete;

    std::vector<std::string> lines() const;
    void clear() { out_.str(""); }

private:
    std::ostringstream out_;
    std::ostream* previous_;
    unsigned long previousFlags_;
};
