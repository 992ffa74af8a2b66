// Configuration files: the search for a file, whole-file reading, the built-in
// texts and the shared reader with its comments and include elements.
#include "quarle/configure.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/library_locks.h"
#include "quarle/token.h"
#include "quarle/utility.h"

namespace
{
struct TextDeleter
{
  void operator()(char *text) const { ReleaseMemory(&text); }
};
using TextPointer = std::unique_ptr<char, TextDeleter>;

// path = folder, suffix, "/" and name, in a buffer of MaxTextSize bytes. A
// path too long for it is never cut (its first characters name another
// file): path is left empty, which no probe finds.
void JoinPath(char *path, const char *folder, const char *suffix, const char *name)
{
  std::string joined(folder);
  joined += suffix;
  joined += '/';
  joined += name;
  (void)CopyFileName(path, joined, nullptr);
}

// The folder of a path: the text before its last '/' ("/" for a file at the
// root, empty for a bare name).
std::string ParentFolder(const std::string &path)
{
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return std::string();
  if (slash == 0)
    return std::string("/");
  return path.substr(0, slash);
}

// Probes one path of the search; the logging searches log each probe.
bool ProbeFile(const char *path, bool quiet)
{
  return quiet ? IsRegularFile(path) : IsAccessible(path);
}

// Reads a whole file; the logging variant records why it failed.
char *ReadText(const char *path, std::size_t *length, ExceptionInfo *exception, bool quiet)
{
  *length = 0;
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file == -1)
  {
    if (!quiet)
      ThrowException(exception, BlobError, "UnableToOpenFile", path);
    return nullptr;
  }
  struct stat attributes;
  char *text = nullptr;
  if (fstat(file, &attributes) == 0 && attributes.st_size > 0)
  {
    // Texts of 4 GB or more are refused: no configuration is that large.
    const std::uint64_t size = static_cast<std::uint64_t>(attributes.st_size);
    if (size >= (UINT64_C(1) << 32))
    {
      if (!quiet)
        ThrowException(exception, BlobError, "UnableToCreateBlob", path);
    }
    else if ((text = static_cast<char *>(AcquireMemory(static_cast<std::size_t>(size) + 1))) ==
             nullptr)
    {
      if (!quiet)
        ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                       "UnableToCreateBlob");
    }
    else
    {
      std::size_t count = 0;
      while (count < size)
      {
        const ssize_t n = read(file, text + count, static_cast<std::size_t>(size) - count);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        count += static_cast<std::size_t>(n);
      }
      if (count < size)
      {
        ReleaseMemory(&text);
        if (!quiet)
          ThrowException(exception, BlobError, "UnableToReadBlob", path);
      }
      else
      {
        text[count] = '\0';
        *length = count;
      }
    }
  }
  close(file);
  return text;
}

std::atomic<ConfigureSearchLogger> search_logger{nullptr};

// Hands "Searching for <kind> file "<name>" ..." to the installed logger.
void LogSearch(unsigned long line, const char *kind, const char *name)
{
  const ConfigureSearchLogger logger = search_logger.load();
  if (logger == nullptr)
    return;
  char text[MaxTextSize];
  std::snprintf(text, sizeof(text), "Searching for %s file \"%.1024s\" ...", kind, name);
  logger(__FILE__, line, text);
}

// The search shared by GetConfigureBlob and FindLogConfigureFile.
char *SearchConfigureFile(const char *name, char *path, std::size_t *length,
                          ExceptionInfo *exception, bool quiet)
{
  *length = 0;
  CopyFixedText(path, name);
  if (!quiet)
    LogSearch(__LINE__, "configure", name);
  const char *client_path = SetClientPath(nullptr);
  if (*client_path != '\0')
  {
    JoinPath(path, client_path, "", name);
    if (ProbeFile(path, quiet))
      return ReadText(path, length, exception, quiet);
  }
  const char *home = std::getenv("QUARLE_HOME");
  if (home != nullptr)
  {
    JoinPath(path, home, "", name);
    if (ProbeFile(path, quiet))
      return ReadText(path, length, exception, quiet);
  }
  home = std::getenv("HOME");
  if (home != nullptr)
  {
    JoinPath(path, home, *home == '/' ? "/.quarle" : "", name);
    if (ProbeFile(path, quiet))
      return ReadText(path, length, exception, quiet);
  }
  return LoadConfigureResource(name);
}

// The built-in resources: a small table of names and static texts.
struct ResourceEntry
{
  const char *name;
  const char *text;
};
constexpr std::size_t kMaxResources = 32;
ResourceEntry resources[kMaxResources];
std::mutex resource_mutex;
[[maybe_unused]] const bool resource_mutex_registered = RegisterLibraryLock(&resource_mutex);

// Skips the tokens of an element up to and with its closing ">".
void SkipElement(ConfigureParser *parser)
{
  std::string token;
  while (ReadConfigureToken(parser, &token) && token != ">")
  {
  }
}

// An include element: reads its attributes up to ">" and follows "file".
void ReadInclude(const ConfigureReaderInfo *reader, ConfigureParser *parser, void *client,
                 ExceptionInfo *exception)
{
  std::string name;
  std::string value;
  while (ReadConfigureToken(parser, &name) && name != ">")
  {
    if (PeekConfigureToken(parser) != "=")
      continue;
    ReadConfigureToken(parser, &value);
    ReadConfigureToken(parser, &value);
    if (LocaleCompare(name.c_str(), "file") == 0)
    {
      if (parser->depth > MaxConfigureDepth)
      {
        if (reader->quiet)
          std::fprintf(stderr, "%.1024s: <include /> nested too deeply", parser->path);
        else
          ThrowException(exception, ConfigureError, "IncludeElementNestedTooDeeply", parser->path);
        continue;
      }
      // Always relative to the including file's folder.
      std::string included = ParentFolder(parser->path);
      if (!included.empty() && included.back() != '/')
        included.push_back('/');
      included += value;
      // A name too long for the fields is refused, never cut to name
      // another file (the quiet reader of the log settings records nothing).
      if (FitsFileNameField(included, reader->quiet ? nullptr : exception))
        ReadConfigureFile(reader, included.c_str(), parser->depth + 1, client, exception);
      continue;
    }
    if (reader->include_attribute != nullptr &&
        !reader->include_attribute(client, name.c_str(), value.c_str()))
    {
      SkipElement(parser);
      return;
    }
  }
}
} // namespace

bool IsRegularFile(const char *path)
{
  if (path == nullptr || *path == '\0')
    return false;
  struct stat attributes;
  return stat(path, &attributes) == 0 && S_ISREG(attributes.st_mode);
}

char *ReadFileText(const char *path, std::size_t *length, ExceptionInfo *exception)
{
  return ReadText(path, length, exception, true);
}

char *GetConfigureBlob(const char *name, char *path, std::size_t *length, ExceptionInfo *exception)
{
  return SearchConfigureFile(name, path, length, exception, false);
}

char *FindLogConfigureFile(const char *name, char *path, std::size_t *length,
                           ExceptionInfo *exception)
{
  return SearchConfigureFile(name, path, length, exception, true);
}

char *FindTypeConfigureFile(const char *name, char *path, std::size_t *length,
                            ExceptionInfo *exception)
{
  *length = 0;
  CopyFixedText(path, name);
  LogSearch(__LINE__, "type", name);
  const char *font_path = std::getenv("QUARLE_FONT_PATH");
  if (font_path != nullptr)
  {
    JoinPath(path, font_path, "", name);
    if (ProbeFile(path, false))
      return ReadText(path, length, exception, false);
  }
  const char *client_path = SetClientPath(nullptr);
  if (*client_path != '\0')
  {
    JoinPath(path, client_path, "", name);
    if (ProbeFile(path, false))
      return ReadText(path, length, exception, false);
  }
  return LoadConfigureResource(name);
}

bool RegisterConfigureResource(const char *name, const char *text)
{
  std::lock_guard<std::mutex> lock(resource_mutex);
  ResourceEntry *free_entry = nullptr;
  for (ResourceEntry &entry : resources)
  {
    if (entry.name != nullptr && std::strcmp(entry.name, name) == 0)
    {
      entry.text = text;
      if (text == nullptr)
        entry.name = nullptr;
      return true;
    }
    if (entry.name == nullptr && free_entry == nullptr)
      free_entry = &entry;
  }
  if (text == nullptr)
    return true;
  if (free_entry == nullptr)
    return false;
  *free_entry = ResourceEntry{name, text};
  return true;
}

char *LoadConfigureResource(const char *name)
{
  std::lock_guard<std::mutex> lock(resource_mutex);
  for (const ResourceEntry &entry : resources)
    if (entry.name != nullptr && std::strcmp(entry.name, name) == 0)
      return AcquireString(entry.text);
  return nullptr;
}

bool ReadConfigureToken(ConfigureParser *parser, std::string *token)
{
  const char *p = parser->next;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
    p++;
  if (*p == '\0')
  {
    token->clear();
    parser->next = p;
    return false;
  }
  *token = GetToken(p, &parser->next);
  return true;
}

std::string PeekConfigureToken(const ConfigureParser *parser)
{
  return GetToken(parser->next, nullptr);
}

bool ReadConfigureFile(const ConfigureReaderInfo *reader, const char *path, unsigned long depth,
                       void *client, ExceptionInfo *exception)
{
  char current[MaxTextSize];
  CopyFixedText(current, path);
  std::size_t length = 0;
  TextPointer text;
  if (depth == 0)
  {
    const auto search = reader->search != nullptr ? reader->search : GetConfigureBlob;
    text.reset(search(path, current, &length, exception));
  }
  else
    text.reset(ReadText(current, &length, exception, reader->quiet));
  // A file that is missing (or unreadable) is replaced by the built-in text,
  // at any depth.
  const bool from_file = text != nullptr && length != 0;
  if (text == nullptr)
    text.reset(AcquireString(reader->builtin != nullptr ? reader->builtin : ""));

  ConfigureParser parser{current, depth, text.get()};
  if (reader->enter != nullptr)
    reader->enter(client, &parser);
  std::string token;
  std::string value;
  while (ReadConfigureToken(&parser, &token))
  {
    if (token.size() > MaxTextSize - 1)
      token.resize(MaxTextSize - 1);
    if (LocaleNCompare(token.c_str(), "<!--", 4) == 0)
    {
      // A comment ends at a "->" met right after one of its tokens.
      std::string skipped;
      while (*parser.next != '\0' && std::strncmp(parser.next, "->", 2) != 0)
        ReadConfigureToken(&parser, &skipped);
      continue;
    }
    if (LocaleCompare(token.c_str(), "<include") == 0)
    {
      ReadInclude(reader, &parser, client, exception);
      continue;
    }
    if (reader->keyword != nullptr)
    {
      reader->keyword(&parser, token.c_str(), client);
      continue;
    }
    if (reader->element != nullptr && LocaleCompare(token.c_str(), reader->element) == 0)
    {
      if (reader->start != nullptr)
        reader->start(client, current);
      continue;
    }
    if (PeekConfigureToken(&parser) != "=")
      continue;
    ReadConfigureToken(&parser, &value);
    ReadConfigureToken(&parser, &value);
    if (reader->attribute != nullptr)
      reader->attribute(client, token.c_str(), value.c_str());
  }
  if (reader->leave != nullptr)
    reader->leave(client, &parser);
  return from_file;
}

ConfigureSearchLogger SetConfigureSearchLogger(ConfigureSearchLogger logger)
{
  return search_logger.exchange(logger);
}
