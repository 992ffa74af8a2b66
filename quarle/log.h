// The event log: XML records to rotating files or formatted lines.
#ifndef QUARLE_LOG_H
#define QUARLE_LOG_H

#include <atomic>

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
// The active event mask; read on every call of IsEventLogged, so it is a plain
// atomic word and the test when logging is off is one load and one AND.
extern std::atomic<unsigned int> event_mask;
} // namespace detail

inline bool IsEventLogged(LogEventType type)
{
  return (detail::event_mask.load(std::memory_order_relaxed) & static_cast<unsigned int>(type)) != 0;
}

// Logs one event when its domain is in the mask; returns true when logged.
bool LogEvent(LogEventType type, const char *module, const char *function, unsigned long line,
              const char *format, ...) __attribute__((format(printf, 5, 6)));
// Sets the event mask from a list of event words ("All", "None", "Cache,Blob");
// returns the new mask.
unsigned int SetLogEventMask(const char *events);

#endif
