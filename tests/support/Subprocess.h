#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// A child process for tests: a simulator or the server. Its standard output and
// error go to files, which tests read while it runs. The destructor kills it.
class Subprocess {
public:
    explicit Subprocess(std::vector<std::string> argv);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Exit status (0..255), 128+signal when killed by one, or -1 when still
    // running after `timeoutMs`.
    int wait(int timeoutMs);
    bool running();

    std::string out() const;
    std::string err() const;
    // Waits until standard output (or error) contains `text`; false after `timeoutMs`.
    bool waitForOut(const std::string& text, int timeoutMs) const;
    bool waitForErr(const std::string& text, int timeoutMs) const;
    // The number after "port " in the first line of standard output, waiting for it.
    int waitForPort(int timeoutMs = 10000) const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string outFile_;
    std::string errFile_;
};

// A temporary directory removed with its files at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);
// Polls `pred` every 5 ms until it holds or `timeoutMs` passed.
bool waitUntil(int timeoutMs, const std::function<bool()>& pred);
