#pragma once

#include <string>

#include "ot/StringTable.h"

namespace ot {

// Where a server module listens, from its element's "host" and "port". The
// host defaults to loopback: another address (a network card's, 0.0.0.0) is
// an explicit choice, since neither the page nor OpenIGTLink asks for a login.
struct ListenAddress {
    std::string host;
    int port = 0;

    // Throws ConfigError, prefixed with `where`, for a port outside 0..65535
    // or an empty host. Port 0 lets the system choose.
    static ListenAddress fromAttributes(const StringTable& attributes, int defaultPort,
                                        const std::string& where);
};

}  // namespace ot
