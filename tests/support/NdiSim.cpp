/*
 * Runs the ndi-sim simulator for tests over TCP or a serial device and reads back the commands it
 * logged. NdiSim gives the simulator a command log in its own temporary directory and learns where
 * to reach it: a port, or the device path printed as the first output line. It renders that as
 * unit attributes, and commands() re-reads the log on each call. PtyPair gives a pseudo-terminal
 * for tests that play one side themselves, and readEventLog() parses an event log line by line.
 */
#include "NdiSim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

std::string linkName(NdiLink link) { return link == NdiLink::Tcp ? "tcp" : "serial"; }

NdiSim::NdiSim(const std::vector<std::string>& args, NdiLink link)
    : log_(dir_.file("commands.log")), link_(link) {
    std::vector<std::string> argv = {std::string(BUILD_DIR) + "/ndi-sim", "--log", log_};
    // No port is fixed here; waitForPort() reports the one in use, and zero or less means the
    // simulator never started.
    if (link == NdiLink::Tcp) argv.insert(argv.end(), {"--tcp", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Subprocess>(argv);
    if (link == NdiLink::Tcp) {
        port_ = process_->waitForPort();
        if (port_ <= 0) throw std::runtime_error("ndi-sim did not start: " + process_->err());
        return;
    }
    // Waits up to 10 s for a complete first line; a line still without its newline is not taken.
    waitUntil(10000, [&] {
        std::string o = process_->out();
        auto end = o.find('\n');
        if (end == std::string::npos) return false;
        device_ = o.substr(0, end);
        return true;
    });
    if (device_.empty()) throw std::runtime_error("ndi-sim did not start: " + process_->err());
    // A symbolic link stays where a replugged cable's new device appears.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--link") device_ = args[i + 1];
}

std::string NdiSim::unitAttributes() const {
    if (link_ == NdiLink::Tcp) return "host=\"127.0.0.1\" port=\"" + std::to_string(port_) + "\"";
    return "device=\"" + device_ + "\"";
}

std::vector<std::string> NdiSim::commands() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(log_));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool NdiSim::waitForCommands(size_t count, int timeoutMs) const {
    // Re-reads the whole log on each check; true once at least count lines are there, so more
    // lines also pass.
    return waitUntil(timeoutMs, [&] { return commands().size() >= count; });
}

PtyPair::PtyPair() {
    // O_NONBLOCK lets receive() poll with read() without blocking between checks.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    // slave_ holds the device name the other side opens.
    slave_ = ::ptsname(master_);
}

PtyPair::~PtyPair() {
    if (master_ >= 0) ::close(master_);
}

void PtyPair::send(const std::string& bytes) const {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("pty write failed");
}

std::string PtyPair::receive(size_t count, int timeoutMs) const {
    std::string got;
    // Gathers bytes over repeated reads until count arrive or time runs out. It can return fewer
    // than count, or more when one read brings extra.
    waitUntil(timeoutMs, [&] {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return got.size() >= count;
    });
    return got;
}

void PtyPair::hangUp() {
    ::close(master_);
    master_ = -1;
}

namespace {

// The numbers after `"key": ` (a number or an array of them).
void numbersAfter(const std::string& line, const std::string& key, double* out, int count) {
    size_t at = line.find("\"" + key + "\": ");
    // An absent key leaves out unchanged.
    if (at == std::string::npos) return;
    // Skips the quote, key, quote, colon and space (key size + 4). Then `"position": [1, 2.5, -3]`
    // gives 1, 2.5 and -3.
    const char* p = line.c_str() + at + key.size() + 4;
    for (int i = 0; i < count; ++i) {
        while (*p == '[' || *p == ',' || *p == ' ') ++p;
        char* end;
        out[i] = std::strtod(p, &end);
        p = end;
    }
}

}  // namespace

std::vector<LoggedEvent> readEventLog(const std::string& file) {
    std::vector<LoggedEvent> events;
    std::istringstream in(readFile(file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.back() != '}') continue;  // still being written
        LoggedEvent e;
        size_t at = line.find("\"node\": \"");
        if (at != std::string::npos) {
            size_t start = at + 9;
            // The node name runs up to the next quote.
            e.node = line.substr(start, line.find('"', start) - start);
        }
        // Keys missing from a line keep the values LoggedEvent starts with.
        numbersAfter(line, "time", &e.time, 1);
        numbersAfter(line, "position", e.position, 3);
        numbersAfter(line, "orientation", e.orientation, 4);
        numbersAfter(line, "confidence", &e.confidence, 1);
        events.push_back(e);
    }
    return events;
}
