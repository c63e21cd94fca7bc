#pragma once

namespace ot {

class OSUtils {
public:
    // Wall-clock time in milliseconds since the epoch.
    static double currentTime();
    // Sleeps for `ms` milliseconds (fractions honoured).
    static void sleep(double ms);
};

}  // namespace ot
