#pragma once

#include <sys/types.h>

#include <string>

// CPU time (user + system, seconds) a process has used so far, from /proc.
double cpuSeconds(pid_t pid);
// Its resident memory in KiB, or -1.
long residentKiB(pid_t pid);
// The share of one core (CPU seconds per wall second) a process uses while the
// caller sleeps for `ms` milliseconds.
double cpuShareOver(pid_t pid, int ms);
// CPU seconds of all threads named `name` (their comm) in process `pid`, from
// schedstat: nanoseconds, where stat's clock ticks are too coarse for a few threads.
double threadsCpuSeconds(pid_t pid, const std::string& name);
