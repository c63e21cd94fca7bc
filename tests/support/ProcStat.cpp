/*
 * Samples a process's CPU time and memory from Linux /proc text files. cpuSeconds sums user and
 * system ticks from stat, and cpuShareOver takes two such samples around a sleep. residentKiB
 * scans status for VmRSS, and threadsCpuSeconds adds the schedstat run times of threads whose comm
 * matches.
 */
#include "ProcStat.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <string>

#include "Subprocess.h"

double cpuSeconds(pid_t pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // ends it; paren + 2 skips ") ".
    auto paren = s.rfind(')');
    if (paren == std::string::npos) return 0;
    // Fields after the command name start at 3 (state); utime and stime are 14 and 15.
    std::istringstream rest(s.substr(paren + 2));
    std::string field;
    long ticks = 0;
    // For example, utime 150 and stime 50 at 100 ticks a second give 2.0 s.
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double cpuShareOver(pid_t pid, int ms) {
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // For example, 0.5 CPU seconds over 1.0 wall seconds gives 0.5, half a core; several busy
    // threads can push it past 1.
    return (cpuSeconds(pid) - cpu0) / wall;
}

double threadsCpuSeconds(pid_t pid, const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    double seconds = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        std::string comm = readFile(task + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        // schedstat's first field is time spent on the CPU in nanoseconds; atof stops at the
        // following space.
        seconds += std::atof(readFile(task + "/schedstat").c_str()) / 1e9;
    }
    closedir(d);
    return seconds;
}
