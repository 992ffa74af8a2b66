// Configuration files: finding them, reading them whole, and the one reader
// that walks their elements and attributes for every registry.
#ifndef QUARLE_CONFIGURE_H
#define QUARLE_CONFIGURE_H

#include <cstddef>
#include <string>

#include "quarle/error.h"

// Includes nest at most this deep: a file at depth 200 or less may include one
// more, so a chain of 202 files is read and an include in the last is refused.
constexpr unsigned long MaxConfigureDepth = 200;

// Finds and reads a configuration file: the client path, then "QUARLE_HOME",
// then "$HOME/.quarle", then the built-in resource of that name. Returns a heap
// text ending in a NUL (free with ReleaseMemory) or null; path (MaxTextSize
// bytes) receives the path tried last and length the byte count of a file.
char *GetConfigureBlob(const char *name, char *path, std::size_t *length, ExceptionInfo *exception);
// The same search for the event log: it logs nothing. Returns as above.
char *FindLogConfigureFile(const char *name, char *path, std::size_t *length,
                           ExceptionInfo *exception);
// The font registry's search: "QUARLE_FONT_PATH", the client path, then the
// built-in resource. Returns as above.
char *FindTypeConfigureFile(const char *name, char *path, std::size_t *length,
                            ExceptionInfo *exception);

// Logs one search of GetConfigureBlob or FindTypeConfigureFile: text such as
// "Searching for configure file "x" ..." and the source file and line of the
// search. Start-up installs the event log's (LogConfigureSearch), which logs it
// as a Configure event; the reader sits below the log and logs nothing
// itself. Answers the previous one.
using ConfigureSearchLogger = void (*)(const char *module, unsigned long line, const char *text);
ConfigureSearchLogger SetConfigureSearchLogger(ConfigureSearchLogger logger);

// Makes text (static storage, not copied) the built-in resource called name;
// null removes it. Returns false when the resource table is full.
bool RegisterConfigureResource(const char *name, const char *text);
// A heap copy of the built-in resource called name, or null when there is none.
char *LoadConfigureResource(const char *name);

// True when path is non-empty and names a regular file; logs nothing.
bool IsRegularFile(const char *path);
// The whole file in a heap block with a NUL after it and its size in length;
// null when it cannot be opened or read, is empty or is 4 GB or larger. Logs
// nothing and records nothing.
char *ReadFileText(const char *path, std::size_t *length, ExceptionInfo *exception);

// The position of a reader in one configuration text.
struct ConfigureParser
{
  const char *path;    // the current file's path: includes are relative to its folder
  unsigned long depth; // 0 for the top file, one more per include
  const char *next;    // the unread rest of the text
};

// Reads the next token into token; false (and an empty token) at the end.
bool ReadConfigureToken(ConfigureParser *parser, std::string *token);
// The next token without consuming it.
std::string PeekConfigureToken(const ConfigureParser *parser);

// What one registry needs from the shared reader. Every callback is optional.
struct ConfigureReaderInfo
{
  const char *name;    // the file name, such as "log.qrl" (for messages)
  const char *builtin; // the built-in text used when no file (or no include) is found
  // The search at depth 0 (GetConfigureBlob when null).
  char *(*search)(const char *name, char *path, std::size_t *length, ExceptionInfo *exception);
  // True: read includes with ReadFileText and report a too deep include on
  // standard error (the event log, which must not log); false: read them with
  // errors recorded and record a too deep include as a ConfigureError.
  bool quiet;
  // The registry's element start such as "<type" (compared without regard to
  // case); start is called for it with the current path.
  const char *element;
  void (*start)(void *client, const char *path);
  // A keyword followed by "=" and a value; the registry ignores it when it
  // has no current record.
  void (*attribute)(void *client, const char *keyword, const char *value);
  // When set, takes every keyword that is neither a comment nor an include in
  // place of element and attribute; it may read on through the parser.
  void (*keyword)(ConfigureParser *parser, const char *keyword, void *client);
  // An attribute of an include element other than "file"; false abandons the
  // element up to its ">".
  bool (*include_attribute)(void *client, const char *name, const char *value);
  // Called before and after the tokens of each file (includes too).
  void (*enter)(void *client, const ConfigureParser *parser);
  void (*leave)(void *client, const ConfigureParser *parser);
};

// Reads one configuration file for a registry: path is the file name at depth
// 0 (found by the reader's search) or the full path of an included file.
// Comments and includes are handled here, everything else by the callbacks.
// Returns false only when a found file could not be read (the built-in text
// was used; the reason is in exception).
bool ReadConfigureFile(const ConfigureReaderInfo *reader, const char *path, unsigned long depth,
                       void *client, ExceptionInfo *exception);

// A registry whose every element makes one record: start makes a record for
// an element of the file at path and appends it to the registry, attribute
// sets one keyword of it. With last set, each file starts without a record
// and after an included file the attributes go to last(); without it the
// record in hand carries into and out of included files.
template <typename Record> struct RecordReaderInfo
{
  const char *name;    // as in ConfigureReaderInfo
  const char *builtin; // as in ConfigureReaderInfo
  char *(*search)(const char *name, char *path, std::size_t *length, ExceptionInfo *exception);
  const char *element; // as in ConfigureReaderInfo
  Record *(*start)(const char *path);
  void (*attribute)(Record *record, const char *keyword, const char *value);
  Record *(*last)();
};

// Reads one configuration file of such a registry through ReadConfigureFile;
// returns what it returns.
template <typename Record>
bool ReadRecordConfigureFile(const RecordReaderInfo<Record> &registry, const char *path,
                             unsigned long depth, ExceptionInfo *exception)
{
  struct State
  {
    const RecordReaderInfo<Record> *registry;
    Record *current;
  } state{&registry, nullptr};
  ConfigureReaderInfo reader{};
  reader.name = registry.name;
  reader.builtin = registry.builtin;
  reader.search = registry.search;
  reader.element = registry.element;
  reader.start = [](void *client, const char *file)
  {
    auto *in = static_cast<State *>(client);
    in->current = in->registry->start(file);
  };
  reader.attribute = [](void *client, const char *keyword, const char *value)
  {
    auto *in = static_cast<State *>(client);
    if (in->current != nullptr)
      in->registry->attribute(in->current, keyword, value);
  };
  if (registry.last != nullptr)
  {
    reader.enter = [](void *client, const ConfigureParser *)
    { static_cast<State *>(client)->current = nullptr; };
    reader.leave = [](void *client, const ConfigureParser *)
    {
      auto *in = static_cast<State *>(client);
      in->current = in->registry->last();
    };
  }
  return ReadConfigureFile(&reader, path, depth, &state, exception);
}

#endif
