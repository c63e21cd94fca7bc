#pragma once

#include <sys/types.h>

// CPU time (user + system, seconds) a process has used so far, from /proc.
double cpuSeconds(pid_t pid);
// Its resident memory in KiB, or -1.
long residentKiB(pid_t pid);
