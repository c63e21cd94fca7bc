/*
 * Test client for the server's HTTP status page. statusPagePort polls the server's captured
 * standard output for the page's URL line. httpGet and httpPost each make one request with
 * cpp-httplib on loopback. parseMetrics turns a Prometheus text body into a map from series to
 * value. A reply's status stays 0 when no response came.
 */
#include "StatusPageClient.h"

#include <httplib.h>

#include <cstdlib>
#include <sstream>

int statusPagePort(const Subprocess& server, int timeoutMs) {
    int port = 0;
    waitUntil(timeoutMs, [&] {
        const std::string o = server.out();
        const std::string marker = "Status page: http://";
        const auto p = o.find(marker);
        // Requiring the newline after the marker avoids reading a port number still being written.
        if (p == std::string::npos || o.find('\n', p) == std::string::npos) return false;
        const auto colon = o.find(':', p + marker.size());
        port = std::atoi(o.c_str() + colon + 1);
        return true;
    });
    return port;
}

HttpReply httpGet(int port, const std::string& path, int timeoutMs) {
    httplib::Client client("127.0.0.1", port);
    // cpp-httplib takes seconds plus microseconds, so 2500 ms becomes 2 s and 500000 µs.
    client.set_connection_timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    client.set_read_timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    HttpReply reply;
    if (auto res = client.Get(path.c_str())) {
        reply.status = res->status;
        reply.body = res->body;
        reply.contentType = res->get_header_value("Content-Type");
    }
    return reply;
}

HttpReply httpPost(int port, const std::string& path, bool commandHeader, int timeoutMs,
                   const std::map<std::string, std::string>& more, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    client.set_read_timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    httplib::Headers headers(more.begin(), more.end());
    if (commandHeader) headers.emplace("X-Tracking-Server", "1");
    HttpReply reply;
    // The body goes as text/plain even when it is empty.
    if (auto res = client.Post(path.c_str(), headers, body, "text/plain")) {
        reply.status = res->status;
        reply.body = res->body;
        reply.contentType = res->get_header_value("Content-Type");
    }
    return reply;
}

std::map<std::string, double> parseMetrics(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space, so a label value containing spaces stays inside the
        // key. For example, `requests_total{path="/"} 42` maps that series to 42; a repeated
        // series keeps its last value.
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
}
