// The processor time of a child process, as the step and resume benchmarks read it when a request
// reaches their scripted model.
#pragma once

#include <sys/types.h>
#include <time.h>

/// The processor time of another process so far in milliseconds, threads that ended included; -1 once
/// it is gone.
inline double process_cpu_ms(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
