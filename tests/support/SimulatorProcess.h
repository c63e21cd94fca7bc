#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A device simulator from the build directory running as a child process. The
// simulator prints "port N" as its first line; the constructor waits for it.
class SimulatorProcess {
public:
    // Starts BUILD_DIR/<program> with `args`. Throws std::runtime_error when it
    // cannot be started or prints no port line within `timeoutMs`.
    SimulatorProcess(const std::string& program, const std::vector<std::string>& args,
                     int timeoutMs = 5000);
    // Ends a simulator still running (SIGTERM, then SIGKILL after a deadline).
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Sends `signal` and waits up to `timeoutMs` for the exit. Returns the wait
    // status, or -1 when the process did not end in time (it is then killed).
    int stop(int signal, int timeoutMs = 5000);

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int port_ = 0;
};
