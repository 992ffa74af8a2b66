// File names and patterns: shell-style matching, path components, folder
// listings and file tests.
#ifndef QUARLE_PATH_H
#define QUARLE_PATH_H

#include <string_view>

struct ExceptionInfo;

// What GetPathComponent returns.
enum PathType
{
  PrefixPath = 0,   // the format prefix before the first ':'
  RootPath = 1,     // the path without its extension
  HeadPath = 2,     // the folder
  TailPath = 3,     // the last component
  BasePath = 4,     // the last component without its extension
  ExtensionPath = 5 // the extension
};

// True when text matches the shell-style pattern (*, ?, [...], {a,b}).
bool GlobExpression(const char *text, const char *pattern);
// True when the path holds one of the characters * ? { } [ ].
bool IsGlob(const char *path);
// Writes the part of path that type names into component (MaxTextSize bytes).
void GetPathComponent(const char *path, PathType type, char *component);
// In place: a leading "~" alone or before '/' becomes $HOME ("." when unset).
// A path the expansion would make longer than the name fields hold stays as
// it was, never cut.
void ExpandFilename(char *path);
// Replaces an argument vector by one with its glob patterns expanded to the
// matching files. Answers false, leaving the vector alone, when an argument is
// longer than a file name may be, 2052 characters (reported through the error
// hook as OptionError "TokenLengthExceedsLimit"); true otherwise.
bool ExpandFilenames(int *count, char ***vector);
// A sorted array of the names in folder that match pattern, plus its
// subfolders (written with a trailing '/'); names beginning with '.' are left
// out. Null when the folder cannot be listed. The process's current folder is
// never changed.
char **ListFiles(const char *folder, const char *pattern, int *count);
// True when path is non-empty and names an existing regular file; each test
// of a non-empty path goes to the access logger.
bool IsAccessible(const char *path);
// Logs one test of IsAccessible: the source file and line of the test, the
// path and the errno value after it. Start-up installs the event log's
// (LogAccessTest), which logs it as a Configure event; file names sit below
// the log and log nothing themselves. Answers the previous one.
using AccessLogger = void (*)(const char *module, unsigned long line, const char *path, int error);
AccessLogger SetAccessLogger(AccessLogger logger);
// 1 for a folder, 0 for anything else and for a null or empty path, -1 when
// the file cannot be examined.
int IsDirectory(const char *path);
// In place: filename (MaxTextSize bytes) takes the extension format; "-"
// becomes "format:-". A name that the new extension makes longer than the
// field holds is never cut (its first 2052 characters name another file): it
// becomes empty, "FileNameTooLong" is recorded in exception (when given), and
// the answer is false; true otherwise.
bool AppendImageFormat(const char *format, char *filename, ExceptionInfo *exception = nullptr);
// Copies a file name given by the caller (a format prefix, the name and a
// bracketed frame list together) into a name field of MaxTextSize bytes, such
// as an ImageInfo's or an Image's file name, and answers true when it fits:
// at most 2052 characters. A longer name is never cut, since its first 2052
// characters name another file: the field is left empty, FileOpenError
// "FileNameTooLong" naming the limit is recorded in exception (when given),
// and the answer is false.
bool CopyFileName(char *field, std::string_view name, ExceptionInfo *exception);
// True when name fits a name field whole (at most 2052 characters); otherwise
// false, with the error CopyFileName records for it recorded in exception
// (when given). For a name made or checked before it is copied anywhere.
bool FitsFileNameField(std::string_view name, ExceptionInfo *exception);
// True when a name field holds a name, that is a NUL within its MaxTextSize
// bytes; otherwise (a name copied in whole by hand, with no room for its end)
// false, with the same error recorded in exception.
bool CheckFileNameField(const char *field, ExceptionInfo *exception);
// Writes the running program's full path into path; false when unknown.
bool GetExecutionPath(char *path);

namespace detail
{
// Start-up installs the read dispatcher's check (GlobNamesSubimage) of glob
// patterns that name a subimage range: it answers true when pattern, read as a file name, is a
// visual directory or names text itself with a frame range, so that the
// pattern must not match text. GlobExpression skips the check while none is set.
using GlobSubimageCheck = bool (*)(const char *text, const char *pattern);
void SetGlobSubimageCheck(GlobSubimageCheck check);
} // namespace detail

#endif
