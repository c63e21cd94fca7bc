#pragma once

#include <string>

namespace ot {

// The status page: one HTML document with its style and script inline (the
// operating-room computer is often offline). It follows /events and draws the
// cards, the source rows and the newest images; without an update for a
// second it says that what it shows is no longer live.
const std::string& statusPageHtml();

}  // namespace ot
