#pragma once

#include <memory>
#include <string>

#include "Subprocess.h"

// Debian's chromium in headless mode, driven over its DevTools protocol (JSON
// over one WebSocket): a real browser that loads a live page, for tests.
class HeadlessChromium {
public:
    // The browser's path, or empty when it is not installed.
    static std::string executable();

    // Starts the browser (window `width` x `height`); ok() says whether it runs
    // and answers, error() why not.
    HeadlessChromium(int width = 1280, int height = 900);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    bool ok() const { return debugPort_ > 0; }
    const std::string& error() const { return error_; }

    // Opens `url` in a new tab and attaches to it; false (error() says why) on failure.
    bool open(const std::string& url);
    // Evaluates a JavaScript expression in the tab; its value as JSON text
    // (strings quoted), or empty on failure.
    std::string evaluate(const std::string& expression, int timeoutMs = 10000);
    // Saves a PNG screenshot of the tab; false on failure.
    bool screenshot(const std::string& pngFile, int timeoutMs = 20000);

private:
    // Sends one command and waits for its reply (the JSON text), skipping events.
    std::string call(const std::string& method, const std::string& paramsJson, int timeoutMs);
    bool connectWebSocket(const std::string& url);
    bool sendText(const std::string& text);
    bool receiveText(std::string& text, int timeoutMs);
    bool readExact(char* data, std::size_t size, int timeoutMs);

    TempDir profile_;
    std::unique_ptr<Subprocess> process_;
    int debugPort_ = 0;
    int socket_ = -1;
    int nextId_ = 1;
    std::string error_;
};

// Decodes base64 text (as DevTools sends binary data); stops at the first non-alphabet character.
std::string decodeBase64(const std::string& text);
