// The process-wide progress hook that long operations call.
#ifndef QUARLE_MONITOR_H
#define QUARLE_MONITOR_H

#include <cstdint>

struct ExceptionInfo;

using ProgressMonitor = unsigned int (*)(const char *text, std::int64_t offset, std::uint64_t span,
                                         ExceptionInfo *exception);

// The hook's answer, or true when no hook is installed; false asks the caller to stop.
bool ReportProgress(const char *text, std::int64_t offset, std::uint64_t span,
                    ExceptionInfo *exception);
// Installs a hook (null removes it) and returns the previous one.
ProgressMonitor SetProgressMonitor(ProgressMonitor monitor);

// True on every row whose index is a multiple of 256 and on the last row: the
// cadence at which row loops report progress.
inline bool QuantumTick(std::int64_t row, std::uint64_t span)
{
  return (row & 0xff) == 0 || static_cast<std::uint64_t>(row) + 1 == span;
}

#endif
