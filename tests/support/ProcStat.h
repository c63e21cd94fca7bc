#pragma once

#include <sys/types.h>

// CPU time (user + system, seconds) a process has used so far, from /proc.
double cpuSeconds(pid_t pid);
// Its resident memory in KiB, or -1.
long residentKiB(pid_t pid);
// The share of one core (CPU seconds per wall second) a process uses while the
// caller sleeps for `ms` milliseconds.
double cpuShareOver(pid_t pid, int ms);
