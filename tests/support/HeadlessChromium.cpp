/*
 * Starts headless Chromium with a profile of its own and reads the DevTools port it chose from the
 * profile's DevToolsActivePort file. open() then makes a tab over the HTTP endpoint and talks to
 * it over one hand-built WebSocket. Calls must come in order: the constructor must succeed (ok()),
 * then open() sets socket_, and only then can evaluate() and screenshot() get replies. Both go
 * through call(), which sends one masked text frame with sendText() and reads frames with
 * receiveText() and readExact() until the reply carrying its id arrives. Failures are recorded in
 * error_ instead of thrown.
 */
#include "HeadlessChromium.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

// Gives the milliseconds until the deadline, never negative. poll() treats a negative time-out as
// waiting forever, so a passed deadline becomes 0, an immediate check.
int msLeft(Clock::time_point deadline) {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

}  // namespace

std::string decodeBase64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    // Each alphabet character adds 6 bits to value, and whenever 8 or more are pending the top 8
    // go out. Two characters give 12 bits: one byte out and 4 bits left over, which '=' padding
    // then drops by ending the loop.
    for (char c : text) {
        const auto i = alphabet.find(c);
        if (i == std::string::npos) break;
        value = (value << 6) | static_cast<unsigned>(i);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

std::string HeadlessChromium::executable() {
    // The first of the two fixed paths that is executable wins.
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

HeadlessChromium::HeadlessChromium(int width, int height) {
    const std::string browser = executable();
    if (browser.empty()) {
        error_ = "chromium is not installed (Debian package chromium; scripts/test.sh installs it)";
        return;
    }
    // With --remote-debugging-port=0 the browser chooses the port itself and records it in the
    // profile directory.
    process_ = std::make_unique<Subprocess>(std::vector<std::string>{
        browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-extensions", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
        "--user-data-dir=" + profile_.path(),
        "--window-size=" + std::to_string(width) + "," + std::to_string(height), "about:blank"});
    // The first line of DevToolsActivePort is the port the browser chose.
    const std::string portFile = profile_.file("DevToolsActivePort");
    // Waits up to 30 s until the file starts with a positive number. Until then debugPort_ stays
    // 0, so ok() is false and open() refuses.
    if (!waitUntil(30000, [&] { return std::atoi(readFile(portFile).c_str()) > 0; })) {
        error_ = "chromium did not open its DevTools port; its output:\n" + process_->err();
        return;
    }
    // The file is read again because the lambda does not keep the value it parsed.
    debugPort_ = std::atoi(readFile(portFile).c_str());
}

// The socket is closed first. The browser then gets SIGTERM and up to 5 s to exit; SIGKILL follows
// if wait() reports a negative result, and then a second wait.
HeadlessChromium::~HeadlessChromium() {
    if (socket_ >= 0) ::close(socket_);
    if (process_) {
        process_->signal(SIGTERM);
        if (process_->wait(5000) < 0) process_->signal(SIGKILL);
        process_->wait(5000);
    }
}

bool HeadlessChromium::open(const std::string& url) {
    if (!ok()) return false;
    httplib::Client client("127.0.0.1", debugPort_);
    client.set_read_timeout(10, 0);
    // Current Chromium wants PUT for /json/new.
    auto res = client.Put(("/json/new?" + url).c_str(), "", "text/plain");
    // No response at all (connection failure or time-out) or a status other than 200. The HTTP
    // details are appended only when a response exists.
    if (!res || res->status != 200) {
        error_ = "DevTools /json/new failed" +
                 (res ? ": HTTP " + std::to_string(res->status) + " " + res->body : std::string());
        return false;
    }
    // Parsing without exceptions: text that is not JSON becomes a discarded value.
    const auto target = nlohmann::json::parse(res->body, nullptr, false);
    if (target.is_discarded() || !target.contains("webSocketDebuggerUrl")) {
        error_ = "DevTools /json/new gave no webSocketDebuggerUrl: " + res->body;
        return false;
    }
    return connectWebSocket(target["webSocketDebuggerUrl"].get<std::string>());
}

bool HeadlessChromium::connectWebSocket(const std::string& url) {
    // ws://127.0.0.1:PORT/devtools/page/ID
    const auto hostStart = url.find("//") + 2;
    const auto pathStart = url.find('/', hostStart);
    const std::string path = url.substr(pathStart);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(debugPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        error_ = "cannot connect to the DevTools WebSocket " + url;
        return false;
    }
    // A second open() replaces the earlier tab's socket with the new one.
    if (socket_ >= 0) ::close(socket_);
    socket_ = fd;
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(debugPort_) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        error_ = "cannot send the WebSocket handshake";
        return false;
    }
    std::string reply;
    char c;
    // The reply is read one byte at a time, so reading stops right after the blank line and no
    // byte of a later frame is consumed.
    while (reply.find("\r\n\r\n") == std::string::npos) {
        if (!readExact(&c, 1, 10000)) {
            error_ = "no WebSocket handshake reply: " + reply;
            return false;
        }
        reply += c;
    }
    // Only status 101 (switching protocols) counts as accepted.
    if (reply.compare(0, 12, "HTTP/1.1 101") != 0) {
        error_ = "WebSocket handshake refused: " + reply;
        return false;
    }
    return true;
}

bool HeadlessChromium::readExact(char* data, std::size_t size, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t got = 0;
    while (got < size) {
        pollfd p{socket_, POLLIN, 0};
        // Each wait uses only the time left overall, so the whole read ends by the deadline. A
        // poll time-out or error gives false, and so do end of stream and recv errors.
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
        const ssize_t n = ::recv(socket_, data + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool HeadlessChromium::sendText(const std::string& text) {
    // A client's frames are masked (RFC 6455); one final text frame.
    std::string frame;
    // 0x81 is the FIN bit plus opcode 1 (text): the whole message goes in one frame.
    frame += static_cast<char>(0x81);
    const std::size_t n = text.size();
    // The length goes in 7 bits next to the mask bit; 126 announces a 16-bit length and 127 a
    // 64-bit one, both big-endian. For 300 bytes this gives 0xFE, then 0x01 0x2C.
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    // With a fixed seed the masks follow the same sequence on every run. The generator is static,
    // so each frame takes the next four values.
    static std::mt19937 random(12345);
    unsigned char mask[4];
    for (unsigned char& m : mask) m = static_cast<unsigned char>(random());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // Payload byte i is XORed with mask[i % 4].
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return ::send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
}

bool HeadlessChromium::receiveText(std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    text.clear();
    for (;;) {
        unsigned char head[2];
        if (!readExact(reinterpret_cast<char*>(head), 2, msLeft(deadline))) return false;
        // fin marks the last fragment of a message; the low four bits are the opcode.
        const bool fin = head[0] & 0x80;
        const int opcode = head[0] & 0x0f;
        uint64_t length = head[1] & 0x7f;
        // A length of 126 or 127 means a 2- or 8-byte big-endian length follows.
        if (length >= 126) {
            unsigned char ext[8];
            const int bytes = length == 126 ? 2 : 8;
            if (!readExact(reinterpret_cast<char*>(ext), bytes, msLeft(deadline))) return false;
            length = 0;
            for (int i = 0; i < bytes; ++i) length = (length << 8) | ext[i];
        }
        // The payload is read even for control frames, so the next header starts at the right
        // byte.
        std::string payload(length, '\0');
        if (length && !readExact(payload.data(), length, msLeft(deadline))) return false;
        // A close frame ends reception, and text gathered so far is not returned.
        if (opcode == 0x8) return false;               // closed
        // Ping and pong frames are read past without any answer, and they do not end the message
        // being gathered.
        if (opcode == 0x9 || opcode == 0xA) continue;  // ping, pong
        // Continuation fragments append to the text until a frame with fin set.
        text += payload;
        if (fin) return true;
    }
}

std::string HeadlessChromium::call(const std::string& method, const std::string& paramsJson,
                                   int timeoutMs) {
    if (socket_ < 0) return {};
    // Ids rise from 1, so each reply can be matched to the command that asked for it.
    const int id = nextId_++;
    if (!sendText("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                  "\",\"params\":" + paramsJson + "}"))
        return {};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string message;
    while (receiveText(message, msLeft(deadline))) {
        const auto reply = nlohmann::json::parse(message, nullptr, false);
        // Events, and late replies to earlier commands that timed out, do not carry this id and
        // are dropped.
        if (!reply.is_discarded() && reply.contains("id") && reply["id"] == id) return message;
    }
    // Reached on time-out, a close frame or a read error. A failed send returns empty above
    // without setting error_.
    error_ = method + ": no reply within " + std::to_string(timeoutMs) + " ms";
    return {};
}

std::string HeadlessChromium::evaluate(const std::string& expression, int timeoutMs) {
    const nlohmann::json params = {{"expression", expression}, {"returnByValue", true}};
    const std::string reply = call("Runtime.evaluate", params.dump(), timeoutMs);
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    // An empty reply means call() failed and already set error_ (or left it), so it is not
    // overwritten.
    if (json.is_discarded() || !json.contains("result") || !json["result"].contains("result")) {
        if (!reply.empty()) error_ = "Runtime.evaluate: " + reply;
        return {};
    }
    const auto& value = json["result"]["result"];
    // A thrown exception still comes with a result, so exceptionDetails is checked before the
    // value is used.
    if (json["result"].contains("exceptionDetails")) {
        error_ = "Runtime.evaluate threw: " + json["result"]["exceptionDetails"].dump();
        return {};
    }
    // The value comes back as JSON text: the string hi gives "\"hi\"" and 2 gives "2". A result
    // without a value field, such as undefined, gives "null".
    return value.contains("value") ? value["value"].dump() : std::string("null");
}

bool HeadlessChromium::screenshot(const std::string& pngFile, int timeoutMs) {
    const std::string reply = call("Page.captureScreenshot", "{\"format\":\"png\"}", timeoutMs);
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    // A failed call or a reply without data writes no file.
    if (json.is_discarded() || !json.contains("result") || !json["result"].contains("data"))
        return false;
    std::ofstream out(pngFile, std::ios::binary);
    // The stream state afterwards reports a failure to open or to write.
    out << decodeBase64(json["result"]["data"].get<std::string>());
    return static_cast<bool>(out);
}
