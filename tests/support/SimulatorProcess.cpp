/*
 * Runs a simulator binary from BUILD_DIR as a child through posix_spawn, with its standard output
 * on a pipe. The constructor blocks until the child prints its "port N" line. stop signals the
 * child and reaps it, escalating to SIGKILL when it outlasts its deadline. The destructor stops it
 * with SIGTERM and closes the pipe. A pid_ of -1 marks a child already reaped or never started, so
 * stop does nothing a second time.
 */
#include "SimulatorProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll timeout would wait without limit.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `pid` until `deadline`; the wait status, or -1 when it is still running.
int waitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // EINTR retries; any other error, such as no such child, reports -1 as if the child were
        // still running.
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

SimulatorProcess::SimulatorProcess(const std::string& program, const std::vector<std::string>& args,
                                   int timeoutMs) {
    const std::string path = std::string(BUILD_DIR) + "/" + program;
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The strings in `all` outlive the spawn, so their buffers are valid argv entries.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps both ends out of the exec'd program; the dup2 file action gives stdout a
    // copy of the write end without that flag.
    if (pipe2(fds, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end at once, so read sees end of file when the child exits
    // without a line.
    close(fds[1]);
    stdoutFd_ = fds[0];
    if (rc != 0) {
        close(stdoutFd_);
        pid_ = -1;
        throw std::runtime_error("cannot start " + path + ": " + strerror(rc));
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    // A poll timeout, poll error, end of file or read error all leave n ≤ 0 and end the child.
    // Bytes after the newline may arrive in the same chunk; sscanf reads only the start.
    while (line.find('\n') == std::string::npos) {
        pollfd p{stdoutFd_, POLLIN, 0};
        int r = poll(&p, 1, remainingMs(deadline));
        char buf[128];
        ssize_t n = r > 0 ? read(stdoutFd_, buf, sizeof buf) : -1;
        if (n <= 0) {
            stop(SIGKILL);
            throw std::runtime_error(program + " printed no port line; got '" + line + "'");
        }
        line.append(buf, static_cast<size_t>(n));
    }
    // For example, "port 40123\n" gives port_ 40123, while "port 0" or other text is refused.
    if (std::sscanf(line.c_str(), "port %d", &port_) != 1 || port_ <= 0) {
        stop(SIGKILL);
        throw std::runtime_error(program + " printed '" + line + "' instead of a port line");
    }
}

SimulatorProcess::~SimulatorProcess() {
    if (pid_ > 0) stop(SIGTERM);
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

int SimulatorProcess::stop(int signal, int timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = waitUntil(pid_, Clock::now() + std::chrono::milliseconds(timeoutMs));
    // After the timeout, SIGKILL and a bounded reap keep the child from lingering, but the
    // returned status stays -1.
    if (status == -1) {
        kill(pid_, SIGKILL);
        waitUntil(pid_, Clock::now() + std::chrono::seconds(5));
    }
    pid_ = -1;
    return status;
}
