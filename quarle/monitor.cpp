// Progress reporting through one replaceable process-wide hook.
#include "quarle/monitor.h"

namespace
{
ProgressMonitor progress_monitor = nullptr;
}

bool ReportProgress(const char *text, std::int64_t offset, std::uint64_t span,
                    ExceptionInfo *exception)
{
  if (progress_monitor == nullptr)
    return true;
  return progress_monitor(text, offset, span, exception) != 0;
}

ProgressMonitor SetProgressMonitor(ProgressMonitor monitor)
{
  ProgressMonitor previous = progress_monitor;
  progress_monitor = monitor;
  return previous;
}
