// The event log: settings from "log.qrl", XML records into rotating log files
// or formatted lines on a standard stream; and the debug trace files.
#include "quarle/log.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "quarle/configure.h"
#include "quarle/path.h"
#include "quarle/semaphore.h"
#include "quarle/base_types.h"
#include "quarle/timer.h"
#include "quarle/utility.h"

// Writes events as formatted lines to a standard stream or as XML records to numbered files, and
// separately writes debug texts to standard error and trace files. The first test of the event
// mask reads the settings, whose callbacks fill log_info; PublishMask then copies its mask into
// event_mask, which can be tested without a lock. LogEvent checks that mask, then formats and
// writes under log_semaphore. DestroyLogInfo restores the unread mark, so the next test reads the
// settings again. The trace has its own mutex, level and timer, and its setters take effect only
// after InitializeTrace.
std::atomic<unsigned int> detail::event_mask{detail::kUnreadEventMask};

namespace
{
// The settings of the event log; one per process.
struct LogInfo
{
  std::string path;
  std::string filename;
  long generations = 0;
  long limit = 0;
  std::string format;
  // Null while records go to numbered files and none is open; otherwise the open log file, or
  // stdout or stderr, which CloseLogFile must leave open.
  std::FILE *file = nullptr;
  unsigned int events = 0;
  // Counts the log files opened under these settings; its remainder by generations is the number
  // put in the next file name.
  unsigned long generation = 0;
  unsigned long count = 0;
  TimerInfo timer;
};

LogInfo *log_info = nullptr;
SemaphoreInfo *log_semaphore = nullptr;
[[maybe_unused]] const bool log_semaphore_registered = RegisterLibraryRecord(&log_semaphore);
bool log_settings_read = false;

// If these settings are the ones read, the mask is 0 and nothing is logged, but log_info exists,
// so SetLogEventMask can still turn domains on. The output is a stream, so filename, generations
// and limit have no effect with it.
constexpr const char *kLogBuiltin = "<?xml version=\"1.0\"?>\n"
                                    "<quarlelog>\n"
                                    "  <log events=\"None\" />\n"
                                    "  <log output=\"stdout\" />\n"
                                    "  <log filename=\"Quarle-%d.log\" />\n"
                                    "  <log generations=\"3\" />\n"
                                    "  <log limit=\"2000\" />\n"
                                    "  <log format=\"%t %r %u %p %m/%f/%l/%d:\\n  %e\" />\n"
                                    "</quarlelog>\n";

// Set once standard output carries a picture: its lines go to standard error.
std::atomic<bool> standard_output_reserved{false};

bool IsStreamOutput(const LogInfo *info)
{
  return info->file == stdout || info->file == stderr;
}

// The stream of a formatted line: standard error in place of a standard
// output that carries a picture.
std::FILE *LineStream(const LogInfo *info)
{
  // info->file itself stays stdout, so IsStreamOutput still holds; choosing the stream anew for
  // each line lets a reservation take effect from the next line on.
  return info->file == stdout && standard_output_reserved.load() ? stderr : info->file;
}

// Ends an open log file with its closing element.
void CloseLogFile(LogInfo *info)
{
  if (info->file == nullptr || IsStreamOutput(info))
    return;
  std::fputs("</log>\n", info->file);
  std::fclose(info->file);
  info->file = nullptr;
}

// The callers hold log_semaphore, because LogEvent uses log_info and its file under that same
// lock.
void FreeLogInfo()
{
  if (log_info == nullptr)
    return;
  CloseLogFile(log_info);
  delete log_info;
  log_info = nullptr;
}

// The mask of the domain words found in text, starting from mask: "All" sets
// every domain and "None" clears what was gathered before it.
unsigned int ParseEventWords(const char *text, unsigned int mask)
{
  // Words match as substrings, and their place in text does not count, only the order of the tests
  // below. From 0, "Cache,Blob" gives 0x0080 | 0x0100 = 0x0180, while "Cache,None,Render" gives
  // 0x0004, as Render is tested after None. A null lower accepts the capitalised spelling alone.
  auto has = [text](const char *upper, const char *lower)
  { return std::strstr(text, upper) != nullptr || (lower && std::strstr(text, lower) != nullptr); };
  // Even with every domain on, the mask stays different from kUnreadEventMask (0xffffffff), so a
  // parsed mask cannot be mistaken for settings not yet read.
  if (has("All", "all"))
    mask = 0xffff;
  const struct
  {
    const char *upper, *lower;
    unsigned int bit;
  } before_none[] = {{"Annotate", "annotate", AnnotateEvent},
                     {"Blob", "blob", BlobEvent},
                     {"Cache", "cache", CacheEvent},
                     {"Coder", "coder", CoderEvent},
                     {"Configure", "configure", ConfigureEvent},
                     {"Deprecate", "deprecate", DeprecateEvent},
                     {"Locale", "locale", LocaleEvent}},
    after_none[] = {{"Resource", "resource", ResourceEvent},
                    {"Render", "render", RenderEvent},
                    {"Transform", "transform", TransformEvent},
                    {"User", nullptr, UserEvent},
                    {"X11", nullptr, X11Event}};
  for (const auto &word : before_none)
    if (has(word.upper, word.lower))
      mask |= word.bit;
  if (has("None", "none"))
    mask = 0;
  for (const auto &word : after_none)
    if (has(word.upper, word.lower))
      mask |= word.bit;
  return mask;
}

const char *DomainName(LogEventType type)
{
  switch (type)
  {
  case ConfigureEvent:
    return "Configure";
  case AnnotateEvent:
    return "Annotate";
  case RenderEvent:
    return "Render";
  case TransformEvent:
    return "Transform";
  case LocaleEvent:
    return "Locale";
  case CoderEvent:
    return "Coder";
  case X11Event:
    return "X11";
  case CacheEvent:
    return "Cache";
  case BlobEvent:
    return "Blob";
  case ResourceEvent:
    return "Resource";
  case DeprecateEvent:
    return "Deprecate";
  case UserEvent:
    return "User";
  default:
    return "UnknownEvent";
  }
}

// Text bounded to 1024 characters with the XML special characters escaped.
std::string EscapeXml(const char *text)
{
  // The bound applies to the text before escaping, so no entity is cut in half and the result can
  // be longer than 1024 characters.
  return EscapeMarkup(std::string_view(text, strnlen(text, 1024)), true);
}

// The log file name: the pattern with its first integer conversion (flags,
// width and precision allowed) replaced by number and "%%" by '%'. Every other
// '%' is kept as it is: nothing else in the pattern acts as a format.
std::string FormatLogFileName(const std::string &pattern, unsigned long number)
{
  std::string name;
  bool substituted = false;
  for (std::size_t i = 0; i < pattern.size(); i++)
  {
    if (pattern[i] != '%')
    {
      name += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%')
    {
      name += '%';
      i++;
      continue;
    }
    std::size_t j = i + 1;
    while (j < pattern.size() && std::strchr("-+ 0#", pattern[j]) != nullptr)
      j++;
    // Widths and precisions of up to three digits are plenty for a number.
    const std::size_t width = j;
    while (j < pattern.size() && j - width < 3 &&
           std::isdigit(static_cast<unsigned char>(pattern[j])))
      j++;
    if (j < pattern.size() && pattern[j] == '.')
    {
      const std::size_t precision = ++j;
      while (j < pattern.size() && j - precision < 3 &&
             std::isdigit(static_cast<unsigned char>(pattern[j])))
        j++;
    }
    if (!substituted && j < pattern.size() && std::strchr("diu", pattern[j]) != nullptr)
    {
      // The letter gives way to "lu" to match the unsigned long argument: "%03d" with number 7
      // becomes "%03lu" and yields "007". A large width is cut by snprintf to the 63 characters
      // that fit number_text.
      const std::string conversion = pattern.substr(i, j - i) + "lu";
      char number_text[64];
      std::snprintf(number_text, sizeof(number_text), conversion.c_str(), number);
      name += number_text;
      substituted = true;
      // Leaves i on the conversion letter; the loop's own increment then steps past it.
      i = j;
      continue;
    }
    // Reached for a '%' that starts no integer conversion and for a second conversion. Only the
    // '%' is copied, and the characters after it follow as plain text: with number 2, "%d-%d"
    // becomes "2-%d".
    name += '%';
  }
  if (name.size() > MaxTextSize - 1)
    name.resize(MaxTextSize - 1);
  return name;
}

// The last component of a module path.
const char *ModuleTail(const char *module)
{
  const char *slash = std::strrchr(module, '/');
  return slash != nullptr ? slash + 1 : module;
}

// The pointers are borrowed: text points into LogEvent's stack buffer, so a value of this type
// must not outlive that call.
struct EventFields
{
  const char *domain;
  const char *module;
  const char *function;
  unsigned long line;
  const char *text;
  struct tm local;
  double elapsed;
  double user;
};

void WriteRecord(std::FILE *file, const EventFields &event)
{
  const long minutes = static_cast<long>(event.elapsed / 60.0);
  const long seconds = static_cast<long>(std::ceil(std::fmod(event.elapsed, 60.0)));
  std::fprintf(file, "<record>\n");
  std::fprintf(file, "  <timestamp>%04d%02d%02d%02d%02d%02d</timestamp>\n",
               event.local.tm_year + 1900, event.local.tm_mon + 1, event.local.tm_mday,
               event.local.tm_hour, event.local.tm_min, event.local.tm_sec);
  std::fprintf(file, "  <elapsed-time>%ld:%02ld</elapsed-time>\n", minutes, seconds);
  std::fprintf(file, "  <user-time>%0.3f</user-time>\n", event.user);
  std::fprintf(file, "  <pid>%ld</pid>\n", static_cast<long>(getpid()));
  std::fprintf(file, "  <module>%s</module>\n", EscapeXml(event.module).c_str());
  std::fprintf(file, "  <function>%s</function>\n", EscapeXml(event.function).c_str());
  std::fprintf(file, "  <line>%lu</line>\n", event.line);
  std::fprintf(file, "  <domain>%s</domain>\n", EscapeXml(event.domain).c_str());
  std::fprintf(file, "  <event>%s</event>\n", EscapeXml(event.text).c_str());
  std::fprintf(file, "</record>\n");
  // Flushed after each record, so that one already written does not sit in the stdio buffer and
  // get lost if the process dies.
  std::fflush(file);
}

// Interprets the format by hand, so text from the settings is not itself used as a printf format.
// A backslash followed by n or r, two characters in the settings, becomes one control character.
// An unknown letter is written together with its '%', so "%%" comes out as "%%".
void WriteLine(std::FILE *file, const std::string &format, const EventFields &event)
{
  const long minutes = static_cast<long>(event.elapsed / 60.0);
  const long seconds = static_cast<long>(std::ceil(std::fmod(event.elapsed, 60.0)));
  for (std::size_t i = 0; i < format.size(); i++)
  {
    const char c = format[i];
    if (c == '\\' && i + 1 < format.size() && (format[i + 1] == 'r' || format[i + 1] == 'n'))
    {
      std::fputc(format[++i] == 'r' ? '\r' : '\n', file);
      continue;
    }
    if (c != '%')
    {
      std::fputc(c, file);
      continue;
    }
    if (i + 1 >= format.size())
    {
      std::fputc('%', file);
      break;
    }
    switch (format[++i])
    {
    case 'd':
      std::fputs(event.domain, file);
      break;
    case 'e':
      std::fputs(event.text, file);
      break;
    case 'f':
      std::fputs(event.function, file);
      break;
    case 'l':
      std::fprintf(file, "%lu", event.line);
      break;
    case 'm':
      std::fputs(ModuleTail(event.module), file);
      break;
    case 'p':
      std::fprintf(file, "%ld", static_cast<long>(getpid()));
      break;
    case 'r':
      std::fprintf(file, "%ld:%02ld", minutes, seconds);
      break;
    case 't':
      std::fprintf(file, "%02d:%02d:%02d", event.local.tm_hour, event.local.tm_min,
                   event.local.tm_sec);
      break;
    case 'u':
      std::fprintf(file, "%0.3fu", event.user);
      break;
    default:
      std::fputc('%', file);
      std::fputc(format[i], file);
    }
  }
  std::fputc('\n', file);
  std::fflush(file);
}

// The settings reader's callbacks: a "<quarlelog>" element starts new settings.
void StartLogInfo(void *, const char *path)
{
  // A further element replaces the earlier settings instead of adding to them. This also closes an
  // open log file, and the new record starts with count and generation at 0, so file numbering
  // starts over.
  FreeLogInfo();
  log_info = new (std::nothrow) LogInfo;
  if (log_info == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToAllocateLogInfo");
  log_info->path = path;
  InitializeTimerInfo(&log_info->timer);
}

void SetLogAttribute(void *, const char *keyword, const char *value)
{
  if (log_info == nullptr)
    return;
  // Parsing starts from the mask gathered so far, so several events attributes add up until one
  // containing "None" clears them.
  if (LocaleCompare(keyword, "events") == 0)
    log_info->events = ParseEventWords(value, log_info->events);
  else if (LocaleCompare(keyword, "filename") == 0)
    log_info->filename = value;
  else if (LocaleCompare(keyword, "format") == 0)
    log_info->format = value;
  else if (LocaleCompare(keyword, "generations") == 0)
    log_info->generations = std::atol(value);
  else if (LocaleCompare(keyword, "limit") == 0)
    log_info->limit = std::atol(value);
  else if (LocaleCompare(keyword, "output") == 0)
  {
    // Another value leaves file unchanged: in new settings that is null, which makes LogEvent open
    // numbered files.
    if (LocaleCompare(value, "stderr") == 0)
      log_info->file = stderr;
    else if (LocaleCompare(value, "stdout") == 0)
      log_info->file = stdout;
  }
}

// The mask in force as IsEventLogged sees it; called under the log lock.
void PublishMask()
{
  detail::event_mask.store(log_info != nullptr ? log_info->events : 0);
}

// The debug trace.
std::atomic<int> trace_level{0};
char trace_folder[MaxTextSize] = "/tmp/";
std::FILE *trace_file = nullptr;
unsigned long trace_lines = 0;
unsigned long trace_number = 0;
TimerInfo trace_timer;
std::recursive_mutex trace_mutex;
// The variable exists for its initialiser: registering the mutex lets a fork take it with the
// other short locks, so the child does not inherit it held by a thread that is gone there.
[[maybe_unused]] const bool trace_mutex_registered = RegisterLibraryLock(&trace_mutex);
std::atomic<bool> trace_ready{false};
// A trace file holds this many texts before the next is started.
constexpr unsigned long kTraceLines = 8192;

} // namespace

void LogConfigureSearch(const char *module, unsigned long line, const char *text)
{
  // The text goes through "%s", so a '%' in a path is printed and not read as a conversion.
  LogEvent(ConfigureEvent, module, "unknown", line, "%s", text);
}

void LogAccessTest(const char *module, unsigned long line, const char *path, int error)
{
  if (IsEventLogged(ConfigureEvent))
    LogEvent(ConfigureEvent, module, "unknown", line, "%.1024s [%.1024s]", path,
             GetErrnoText(error));
}

unsigned int detail::ReadEventMask()
{
  IsEventLogging();
  return detail::event_mask.load();
}

bool ReadLogConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception)
{
  // IsEventLogging already holds this lock when it calls here, so the lock must let its own thread
  // enter twice. The reader's callbacks run inside it and can change log_info.
  SemaphoreLock lock(&log_semaphore);
  ConfigureReaderInfo reader{};
  reader.name = "log.qrl";
  reader.builtin = kLogBuiltin;
  reader.search = FindLogConfigureFile;
  reader.quiet = true;
  reader.element = "<quarlelog>";
  reader.start = StartLogInfo;
  reader.attribute = SetLogAttribute;
  ReadConfigureFile(&reader, path, depth, nullptr, exception);
  PublishMask();
  return log_info != nullptr;
}

bool IsEventLogging()
{
  // Tested first without the lock, so a published mask costs no locking. Several threads may pass
  // this test together and queue for the lock; log_settings_read then leaves the reading to the
  // first.
  if (detail::event_mask.load() == detail::kUnreadEventMask)
  {
    SemaphoreLock lock(&log_semaphore);
    if (!log_settings_read)
    {
      // Set before the read, not after it: an event logged from within the read comes back to this
      // function, and would otherwise start a second read inside the first.
      log_settings_read = true;
      ExceptionInfo exception;
      InitializeExceptionInfo(&exception);
      ReadLogConfigureFile("log.qrl", 0, &exception);
      DestroyExceptionInfo(&exception);
    }
    // Also needed when another thread did the read or no settings came of it: a mask of 0 then
    // replaces the unread mark, and later calls no longer come to the lock.
    PublishMask();
  }
  return detail::event_mask.load() != 0;
}

bool LogEvent(LogEventType type, const char *module, const char *function, unsigned long line,
              const char *format, ...)
{
  if (!IsEventLogging())
    return false;
  if ((detail::event_mask.load(std::memory_order_relaxed) & static_cast<unsigned int>(type)) == 0)
    return true;
  SemaphoreLock lock(&log_semaphore);
  // Tested again under the lock, since DestroyLogInfo may have freed the settings after the mask
  // was read.
  if (log_info == nullptr)
    return false;
  char text[MaxTextSize];
  va_list operands;
  va_start(operands, format);
  std::vsnprintf(text, sizeof(text), format, operands);
  va_end(operands);
  EventFields event{};
  event.domain = DomainName(type);
  event.module = module != nullptr ? module : "";
  event.function = function != nullptr ? function : "";
  event.line = line;
  event.text = text;
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &event.local);
  event.elapsed = GetElapsedTime(&log_info->timer);
  event.user = GetUserTime(&log_info->timer);
  if (IsStreamOutput(log_info))
    WriteLine(LineStream(log_info), log_info->format, event);
  else
  {
    // Each file holds limit - 1 records: the record that reaches the limit
    // opens the next file. A limit of 0 or 1 never rotates.
    log_info->count++;
    // With a limit of 3, the third record raises count to 3, closes the file and becomes record 1
    // of the next one, so the first file keeps two.
    if (log_info->limit > 0 && log_info->count == static_cast<unsigned long>(log_info->limit) &&
        log_info->file != nullptr)
    {
      CloseLogFile(log_info);
      log_info->count = 1;
    }
    if (log_info->file == nullptr)
    {
      // Settings without generations still name one file (no division by zero).
      const unsigned long generations =
          log_info->generations > 0 ? static_cast<unsigned long>(log_info->generations) : 1;
      // With 3 generations and "Quarle-%d.log", the files are numbered 0, 1, 2 and then 0 again,
      // and mode "w" empties that oldest file. generation grows only after a successful open, so a
      // name that failed is tried again by the next record.
      const std::string name =
          FormatLogFileName(log_info->filename, log_info->generation % generations);
      log_info->file = name.empty() ? nullptr : std::fopen(name.c_str(), "we");
      if (log_info->file == nullptr)
      {
        ContinueTimer(&log_info->timer);
        return false;
      }
      log_info->generation++;
      std::fputs("<?xml version=\"1.0\"?>\n<log>\n", log_info->file);
    }
    WriteRecord(log_info->file, event);
  }
  ContinueTimer(&log_info->timer);
  return true;
}

unsigned int SetLogEventMask(const char *events)
{
  if (events == nullptr)
  {
    // A null text only asks for the mask: it does not trigger the read, and settings not yet read
    // count as 0.
    const unsigned int mask = detail::event_mask.load();
    return mask == detail::kUnreadEventMask ? 0 : mask;
  }
  IsEventLogging();
  SemaphoreLock lock(&log_semaphore);
  if (log_info == nullptr)
    return 0;
  log_info->events = ParseEventWords(events, 0);
  PublishMask();
  return log_info->events;
}

void ReserveStandardOutput()
{
  // Taken under the log lock, so that no line is half written to standard
  // output when the picture starts.
  SemaphoreLock lock(&log_semaphore);
  standard_output_reserved.store(true);
}

void SetLogFormat(const char *format)
{
  // Without this, a format set before the first event would find no log_info and be dropped.
  IsEventLogging();
  SemaphoreLock lock(&log_semaphore);
  if (log_info != nullptr && format != nullptr)
    log_info->format = format;
}

void DestroyLogInfo()
{
  // Taken by hand and not through a SemaphoreLock, because the lock record itself is destroyed at
  // the end and no guard may refer to it afterwards.
  AcquireSemaphoreInfo(&log_semaphore);
  FreeLogInfo();
  // Like every registry, the log rebuilds on use after teardown: the next
  // test of a domain (or a start-up that applies "QUARLE_DEBUG") reads the
  // settings again.
  log_settings_read = false;
  detail::event_mask.store(detail::kUnreadEventMask);
  DestroySemaphoreInfo(&log_semaphore);
}

bool InitializeTrace()
{
  const char *value = std::getenv("QUARLE_DEBUG");
  // The bits are added to a level already present; text that atoi finds no number in adds none.
  if (value != nullptr)
    trace_level |= std::atoi(value);
  InitializeTimerInfo(&trace_timer);
  return trace_ready.exchange(true);
}

void DestroyTrace()
{
  // The trace ends with the library: its file is closed and its level cleared,
  // so that a later InitializeTrace starts afresh.
  {
    std::lock_guard<std::recursive_mutex> lock(trace_mutex);
    if (trace_file != nullptr)
      std::fclose(trace_file);
    trace_file = nullptr;
    trace_lines = 0;
    trace_number = 0;
    trace_level = 0;
  }
  trace_ready.store(false);
}

void SetTraceLevel(int level)
{
  if (!trace_ready.load() || level <= 0)
    return;
  std::lock_guard<std::recursive_mutex> lock(trace_mutex);
  trace_level = level;
}

void SetTraceDirectory(const char *folder)
{
  if (!trace_ready.load() || folder == nullptr)
    return;
  std::lock_guard<std::recursive_mutex> lock(trace_mutex);
  std::snprintf(trace_folder, sizeof(trace_folder), "%s", folder);
}

// LockTrace and UnlockTrace each look at trace_ready for themselves, so a pair must not span
// InitializeTrace or DestroyTrace: one half would act on the mutex and the other would not. Before
// initialisation both do nothing.
void LockTrace()
{
  if (trace_ready.load())
    trace_mutex.lock();
}

void UnlockTrace()
{
  if (trace_ready.load())
    trace_mutex.unlock();
}

void TraceMessage(const char *format, ...)
{
  if (trace_level <= 0)
    return;
  // Deferred so that the mutex is taken only once the trace is ready, yet released on every return
  // below. It is recursive, so a thread that holds it through LockTrace can still write messages.
  std::unique_lock<std::recursive_mutex> lock(trace_mutex, std::defer_lock);
  if (trace_ready.load())
    lock.lock();
  char text[MaxTextSize];
  // Thread 1234 with the timer at 12.5 gives "00001234 - 00000012.5u  ", 24 characters; the
  // message is written from that offset into what is left of the buffer, and cut if it is longer.
  const int prefix =
      std::snprintf(text, sizeof(text), "%08d - %010.1fu  ", static_cast<int>(syscall(SYS_gettid)),
                    GetElapsedTime(&trace_timer));
  ContinueTimer(&trace_timer);
  va_list operands;
  va_start(operands, format);
  std::vsnprintf(text + prefix, sizeof(text) - static_cast<std::size_t>(prefix), format, operands);
  va_end(operands);
  // Standard error stands in for the debugger output.
  if ((trace_level & 0x1) != 0)
  {
    // No newline is added, so the caller's format has to end with its own.
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
  if ((trace_level & 0x2) == 0)
    return;
  if (trace_file == nullptr)
  {
    trace_lines = 0;
    // The 16 extra bytes hold "PV_", eight hexadecimal digits, ".log" and the terminator, so the
    // longest trace_folder still fits. Number 10 gives PV_0000000A.log.
    char name[MaxTextSize + 16];
    std::snprintf(name, sizeof(name), "%sPV_%08lX.log", trace_folder, trace_number);
    trace_file = std::fopen(name, "we");
    // The number has not moved, so the next message tries the same name again.
    if (trace_file == nullptr)
      return;
  }
  std::fputs(text, trace_file);
  std::fflush(trace_file);
  // Checked after the write, so the text that passes the bound still goes into the old file. The
  // next message opens a file under the following number, which keeps the finished one from being
  // overwritten until DestroyTrace resets the number to 0.
  if (++trace_lines > kTraceLines)
  {
    std::fclose(trace_file);
    trace_file = nullptr;
    trace_number++;
  }
}
