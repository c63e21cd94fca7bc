#pragma once

#include <map>
#include <string>

#include "Subprocess.h"

// The port of the server's status page, read from its line
// "Status page: http://HOST:PORT/"; 0 when none came within `timeoutMs`.
int statusPagePort(const Subprocess& server, int timeoutMs = 10000);

struct HttpReply {
    int status = 0;  // 0: no connection or no reply
    std::string body;
    std::string contentType;
};
// GET http://127.0.0.1:PORT/PATH with cpp-httplib's client.
HttpReply httpGet(int port, const std::string& path, int timeoutMs = 5000);

// POST http://127.0.0.1:PORT/PATH with `body` (empty by default), with the
// header the page's script sends with its commands or without it, and any
// `headers` more (a "Host" given here replaces the client's own).
HttpReply httpPost(int port, const std::string& path, bool commandHeader = true,
                   int timeoutMs = 10000, const std::map<std::string, std::string>& headers = {},
                   const std::string& body = "");

// The samples of a Prometheus text page by series ("name{labels}" as written).
std::map<std::string, double> parseMetrics(const std::string& text);
