#include "ot/ListenAddress.h"

#include "ot/Context.h"

namespace ot {

ListenAddress ListenAddress::fromAttributes(const StringTable& attributes, int defaultPort,
                                            const std::string& where) {
    ListenAddress address;
    address.port = defaultPort;
    // scanInt accepts hexadecimal and ignores trailing text, so "0x50" is port 80 and "80abc" is
    // 80.
    if (attributes.containsKey("port") &&
        (!scanInt(attributes.get("port"), address.port) || address.port < 0 ||
         address.port > 65535))
        throw ConfigError(where + "port '" + attributes.get("port") +
                          "' is not a port number (0 to 65535)");
    address.host = attributes.containsKey("host") ? attributes.get("host") : "127.0.0.1";
    if (address.host.empty())
        throw ConfigError(where + "host is empty (the address to listen on, e.g. 127.0.0.1)");
    return address;
}

}  // namespace ot
