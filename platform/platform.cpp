// Operating-system services for Linux: process end and clocks.
#include "platform/platform.h"

#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

namespace
{
// Seconds between 1 January 1601 and 1 January 1970.
constexpr double kEpochOffset = 11644473600.0;
} // namespace

void ExitWithStatus(int status)
{
  std::exit(status);
}

double GetSystemClockSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kEpochOffset + static_cast<double>(now.tv_sec) + now.tv_nsec * 1.0e-9;
}

double GetProcessUserTime()
{
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0)
    return 0.0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1.0e-6;
}
