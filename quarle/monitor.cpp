// Progress reporting through one replaceable process-wide hook.
#include "quarle/monitor.h"

#include "quarle/error.h"

namespace
{
ProgressMonitor progress_monitor = nullptr;
thread_local std::uint64_t progress_stops = 0;
} // namespace

bool ReportProgress(const char *text, std::int64_t offset, std::uint64_t span,
                    ExceptionInfo *exception)
{
  if (progress_monitor == nullptr)
    return true;
  if (progress_monitor(text, offset, span, exception) != 0)
    return true;
  progress_stops++;
  // Work that ends early at the stop is never taken for a whole result: the
  // record it reports to says so, with the text naming the work.
  if (exception != nullptr)
    ThrowException(exception, MonitorError, "OperationCancelled", text);
  return false;
}

std::uint64_t CountProgressStops()
{
  return progress_stops;
}

ProgressMonitor SetProgressMonitor(ProgressMonitor monitor)
{
  ProgressMonitor previous = progress_monitor;
  progress_monitor = monitor;
  return previous;
}
