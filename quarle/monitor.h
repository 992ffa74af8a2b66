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
// How often the hook has asked the calling thread to stop so far: work that
// must not end as if it had run to its end (a file being written) compares
// it before and after, as an operation it calls may end early at a stop and
// still answer success.
std::uint64_t CountProgressStops();

// True on every row whose index is a multiple of 256 and on the last row: the
// cadence at which row loops report progress.
inline bool QuantumTick(std::int64_t row, std::uint64_t span)
{
  return (row & 0xff) == 0 || static_cast<std::uint64_t>(row) + 1 == span;
}

// Removes the progress hook until Resume or the end of the scope, whichever
// comes first, and then puts the previous hook back: work that a caller
// reports as one step does not report its own progress.
class ProgressPause
{
public:
  ProgressPause() : saved_(SetProgressMonitor(nullptr)) {}
  ~ProgressPause() { Resume(); }
  ProgressPause(const ProgressPause &) = delete;
  ProgressPause &operator=(const ProgressPause &) = delete;

  // Puts the previous hook back now; the end of the scope then does nothing.
  void Resume()
  {
    if (paused_)
    {
      paused_ = false;
      (void)SetProgressMonitor(saved_);
    }
  }

private:
  ProgressMonitor saved_;
  bool paused_ = true;
};

#endif
