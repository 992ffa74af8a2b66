// The event log (the mask only; records are not written yet).
#include "quarle/log.h"

std::atomic<unsigned int> detail::event_mask{0};

bool LogEvent(LogEventType type, const char *, const char *, unsigned long, const char *, ...)
{
  return IsEventLogged(type) && false;
}

unsigned int SetLogEventMask(const char *)
{
  return detail::event_mask.load();
}
