#pragma once

#include <ostream>
#include <string>

#include "ot/Node.h"

namespace ot {

// Prints one readable line per event on standard output (or `out`).
class ConsoleSink : public Node {
public:
    explicit ConsoleSink(std::string comment, std::ostream* out = nullptr);
    void onEventGenerated(Event& event, Node& generator) override;

private:
    std::string comment_;
    std::ostream* out_;
};

}  // namespace ot
