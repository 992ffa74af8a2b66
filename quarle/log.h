// The event log (XML records to rotating files or formatted lines on a
// standard stream) and the debug trace.
#ifndef QUARLE_LOG_H
#define QUARLE_LOG_H

#include <atomic>

#include "quarle/error.h"

enum LogEventType
{
  UndefinedEvents = 0x0000,
  NoEvents = 0x0000,
  ConfigureEvent = 0x0001,
  AnnotateEvent = 0x0002,
  RenderEvent = 0x0004,
  TransformEvent = 0x0008,
  LocaleEvent = 0x0010,
  CoderEvent = 0x0020,
  X11Event = 0x0040,
  CacheEvent = 0x0080,
  BlobEvent = 0x0100,
  ResourceEvent = 0x0200,
  DeprecateEvent = 0x0400,
  UserEvent = 0x0800,
  AllEvents = 0xffff
};

namespace detail
{
// The mask of the enabled event domains, read on every call of IsEventLogged,
// so it is a plain atomic word. Before the settings are read it holds
// kUnreadEventMask, and the first test reads them.
constexpr unsigned int kUnreadEventMask = 0xffffffffu;
extern std::atomic<unsigned int> event_mask;
// Reads the settings when they were never read; returns the mask then in force.
unsigned int ReadEventMask();
} // namespace detail

// True when events of this domain are logged: once the settings are read, one
// load and one AND.
inline bool IsEventLogged(LogEventType type)
{
  unsigned int mask = detail::event_mask.load(std::memory_order_relaxed);
  if (mask == detail::kUnreadEventMask) [[unlikely]]
    mask = detail::ReadEventMask();
  return (mask & static_cast<unsigned int>(type)) != 0;
}

// Logs one event (one LogEventType bit) with its source location and a printf
// text. Returns false when event logging is off or the log file cannot be
// opened, true otherwise (also when the domain is masked out).
bool LogEvent(LogEventType type, const char *module, const char *function, unsigned long line,
              const char *format, ...) __attribute__((format(printf, 5, 6)));
// Reads the settings on first use; true when settings exist with a non-zero mask.
bool IsEventLogging();
// The configuration reader's searches and the file tests' findings as
// Configure events (start-up installs these as its configure search logger and
// access logger: both sit below the log and cannot call it).
void LogConfigureSearch(const char *module, unsigned long line, const char *text);
void LogAccessTest(const char *module, unsigned long line, const char *path, int error);
// With a text of event words ("All", "None", "Cache,Blob"), sets a new mask
// computed from them alone; returns the mask in force (0 without settings).
unsigned int SetLogEventMask(const char *events);
// Replaces the line format of stream output (read the settings first).
void SetLogFormat(const char *format);
// Ends and closes the log file and frees the settings; the next use reads the
// settings again.
void DestroyLogInfo();
// Standard output carries a picture (a write to "-"): from now on, for the rest
// of the process, the lines the settings send to standard output go to
// standard error. A write to "-" calls it, and the command entry points call
// it before they read when their output is "-"; a program that logs and
// writes its picture to "-" calls it first.
void ReserveStandardOutput();
// Reads the log settings ("log.qrl" at depth 0); true when settings exist after it.
bool ReadLogConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception);

// The debug trace, switched by the numeric value of "QUARLE_DEBUG": bit 0x1
// sends texts to standard error, bit 0x2 to rotating trace files.
// Returns whether the trace lock existed before.
bool InitializeTrace();
void DestroyTrace();
// Sets the level when the trace is initialised and level is above 0.
void SetTraceLevel(int level);
// The folder of the trace files, a prefix with its own trailing '/'.
void SetTraceDirectory(const char *folder);
void LockTrace();
void UnlockTrace();
void TraceMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
