/*
 * Process and file helpers for the tests: readFile, waitUntil, a TempDir under /tmp removed
 * recursively when destroyed, and Subprocess. Subprocess forks and execs a command with standard
 * output and error redirected to per-process files under /tmp, which callers read while it runs.
 * out, err, waitForOut, waitForErr and waitForPort reread the whole file on every poll. status_
 * caches the decoded exit status once the child is reaped. After that, wait, running and signal no
 * longer touch the pid, which the system may have reused.
 */
#include "Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Numbers the Subprocess objects of this test process; with getpid it gives each child its own
// output files, even across test binaries running at once.
int counter = 0;

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing file leaves the stream unopened, and the result is an empty string.
    s << in.rdbuf();
    return s.str();
}

bool waitUntil(int timeoutMs, const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        // pred runs at least once, even for a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TempDir::TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tracking-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

Subprocess::Subprocess(std::vector<std::string> argv) {
    std::string base = "/tmp/tracking-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    outFile_ = base + ".out";
    errFile_ = base + ".err";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child, stdin reads /dev/null and stdout and stderr go to the files. An exec failure
    // is reported into the err file and ends with status 127.
    if (pid_ == 0) {
        int out = open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setpgid(0, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // The child may not have created the files yet.
    waitUntil(5000, [&] { return access(outFile_.c_str(), F_OK) == 0 && access(errFile_.c_str(), F_OK) == 0; });
}

Subprocess::~Subprocess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // The child is killed and reaped with a 5 s limit; both files are unlinked either way.
        wait(5000);
    }
    unlink(outFile_.c_str());
    unlink(errFile_.c_str());
}

void Subprocess::signal(int sig) {
    // Once status_ is set, the pid may belong to another process, so no signal is sent.
    if (status_ < 0) ::kill(pid_, sig);
}

bool Subprocess::running() {
    if (status_ >= 0) return false;
    // wait(0) polls waitpid once without sleeping.
    return wait(0) < 0;
}

int Subprocess::wait(int timeoutMs) {
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Subprocess::out() const { return readFile(outFile_); }

std::string Subprocess::err() const { return readFile(errFile_); }

bool Subprocess::waitForOut(const std::string& text, int timeoutMs) const {
    return waitUntil(timeoutMs, [&] { return out().find(text) != std::string::npos; });
}

bool Subprocess::waitForErr(const std::string& text, int timeoutMs) const {
    return waitUntil(timeoutMs, [&] { return err().find(text) != std::string::npos; });
}

int Subprocess::waitForPort(int timeoutMs) const {
    int port = -1;
    waitUntil(timeoutMs, [&] {
        std::string o = out();
        auto p = o.find("port ");
        if (p == std::string::npos || o.find('\n', p) == std::string::npos) return false;
        // Takes the first "port " anywhere in the output; atoi reads the digits after it. The
        // result stays -1 when the text never appears.
        port = std::atoi(o.c_str() + p + 5);
        return true;
    });
    return port;
}
