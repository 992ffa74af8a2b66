// File names and patterns: shell-style matching, path components, folder
// listings and file tests.
#include "quarle/path.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "quarle/error.h"
#include "quarle/memory.h"
#include "quarle/utility.h"
#include "quarle/utility_private.h"
#include "platform/platform.h"

using detail::AllocateOrDie;
using detail::NewStringArray;

namespace
{
detail::GlobSubimageCheck glob_subimage_check = nullptr;
// Atomic so that SetAccessLogger can swap the logger while other threads are inside IsAccessible.
std::atomic<AccessLogger> access_logger{nullptr};

// Matches the part of a pattern from pi up to its next '*' (or its end)
// against text from position t. Answers the text position after the match, or
// -1; *stop receives the pattern position where the part ended.
long MatchSegment(const char *text, std::size_t n, std::size_t t, const char *pattern,
                  std::size_t pi, std::size_t *stop)
{
  // A '*' ends the part only when met here, outside brackets and braces; inside "[...]" or "{...}"
  // it is an ordinary character.
  while (pattern[pi] != '\0' && pattern[pi] != '*')
  {
    const char c = pattern[pi];
    // Once the text is used up only '{' (and '*') can still match.
    if (t == n && c != '{')
      return -1;
    switch (c)
    {
    case '?':
      t++, pi++;
      break;
    case '[':
    {
      bool matched = false;
      // Subject and bounds all go through signed char, so bytes above 127 compare the same way on
      // platforms where plain char is unsigned.
      const signed char subject = static_cast<signed char>(text[t]);
      for (pi++; pattern[pi] != '\0' && pattern[pi] != ']';)
      {
        if (pattern[pi] == '\\' && pattern[pi + 1] != '\0')
          pi++;
        const signed char low = static_cast<signed char>(pattern[pi++]);
        signed char high = low;
        // A '-' right before ']' is a literal: "[a-]" takes 'a' with high equal to low, then '-'
        // as a character of its own, while "[a-c]" takes one range.
        if (pattern[pi] == '-' && pattern[pi + 1] != '\0' && pattern[pi + 1] != ']')
        {
          pi++;
          if (pattern[pi] == '\\' && pattern[pi + 1] != '\0')
            pi++;
          high = static_cast<signed char>(pattern[pi++]);
        }
        if (subject >= low && subject <= high)
          matched = true;
      }
      // The loop also ends at the end of the pattern, so a '[' that is never closed matches
      // nothing.
      if (pattern[pi] != ']' || !matched)
        return -1;
      pi++, t++;
      break;
    }
    case '{':
    {
      // Alternatives up to the closing '}'; the first one that shows no
      // difference (as far as the text goes) wins, without retrying others.
      std::size_t close = pi + 1;
      // Steps over escaped characters in pairs, so that "\}" does not close the list.
      while (pattern[close] != '\0' && pattern[close] != '}')
        close += (pattern[close] == '\\' && pattern[close + 1] != '\0') ? 2 : 1;
      if (pattern[close] != '}')
        return -1;
      std::size_t q = pi + 1;
      long matched_to = -1;
      // q may equal close here, which lets an empty last alternative count: in "{a,}" q stands on
      // '}' after the comma, the inner loop does not run, and the list matches without using any
      // text. Since the first fit is final, "{a,ab}c" fails on "abc": "a" wins, and 'c' then meets
      // 'b'.
      while (matched_to < 0 && q <= close)
      {
        std::size_t k = t;
        bool differs = false;
        for (; q < close && pattern[q] != ','; q++)
        {
          if (pattern[q] == '\\' && q + 1 < close)
            q++;
          // After a difference the scan still runs on to the next ',' so that q ends where the
          // next alternative begins. Running out of text is no difference: "jp" passes
          // "{png,jpg}", failing "png" at its first letter and using up both characters in "jpg".
          if (differs || k == n)
            continue;
          if (text[k] != pattern[q])
            differs = true;
          else
            k++;
        }
        if (!differs)
          matched_to = static_cast<long>(k);
        q++;
      }
      if (matched_to < 0)
        return -1;
      t = static_cast<std::size_t>(matched_to);
      pi = close + 1;
      break;
    }
    case '\\':
      // The backslash and the character after it are passed over.
      pi += pattern[pi + 1] != '\0' ? 2 : 1;
      break;
    default:
      if (text[t] != c)
        return -1;
      t++, pi++;
      break;
    }
  }
  *stop = pi;
  return static_cast<long>(t);
}

// Joins a folder and a name with one '/'.
std::string JoinPath(const std::string &folder, const std::string &name)
{
  // An empty folder gives the bare name rather than one under the root, and "/" gives "/name"
  // without a doubled slash.
  if (folder.empty() || folder.back() == '/')
    return folder + name;
  return folder + "/" + name;
}

std::string CurrentFolder()
{
  std::vector<char> buffer(4096);
  // getcwd sets ERANGE when the buffer is too small, so the buffer doubles from 4096 bytes, the
  // last try being at 2 MB. After any other error "." stands in, which still names the current
  // folder in the paths built from it.
  while (getcwd(buffer.data(), buffer.size()) == nullptr)
  {
    if (errno != ERANGE || buffer.size() > (1u << 20))
      return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

} // namespace

bool GlobExpression(const char *text, const char *pattern)
{
  // A null or empty pattern sets no condition, so it matches every text, a null one included.
  if (pattern == nullptr || *pattern == '\0' || LocaleCompare(pattern, "*") == 0)
    return true;
  if (text == nullptr)
    text = "";
  if (glob_subimage_check != nullptr && std::strchr(pattern, '[') != nullptr &&
      glob_subimage_check(text, pattern))
    return false;
  // The text positions reachable so far are tracked as a set, one pattern
  // part at a time, so the work stays within (text length + 1) x pattern
  // length however many '*' the pattern holds.
  const std::size_t n = std::strlen(text);
  // reachable[t] is 1 when the pattern before pi can use up exactly the first t characters. There
  // are n + 1 entries because the position after the last character counts too.
  std::vector<char> reachable(n + 1, 0), following(n + 1, 0);
  reachable[0] = 1;
  std::size_t pi = 0;
  for (;;)
  {
    if (pattern[pi] == '*')
    {
      while (pattern[pi] == '*')
        pi++;
      // A '*' may swallow any number of characters, so each position from the lowest reachable one
      // onwards becomes reachable. With "a*b" on "acb", "a" leaves {1}, '*' widens that to {1, 2,
      // 3}, and "b" matches only from 2, leaving {3}, the end of the text. The set is never empty
      // here, since a part without a match returns at once.
      const auto first = std::find(reachable.begin(), reachable.end(), 1);
      std::fill(first, reachable.end(), 1);
      continue;
    }
    // The match must cover the whole text, so only the end position counts.
    if (pattern[pi] == '\0')
      return reachable[n] != 0;
    std::fill(following.begin(), following.end(), 0);
    bool any = false;
    std::size_t stop = pi;
    // Position n is tried as well, because a part such as "{a,}" can match where no text is left.
    for (std::size_t t = 0; t <= n; t++)
    {
      if (!reachable[t])
        continue;
      // Where a part ends depends on the pattern alone, so every successful call stores the same
      // stop.
      const long end = MatchSegment(text, n, t, pattern, pi, &stop);
      if (end >= 0)
        following[static_cast<std::size_t>(end)] = 1, any = true;
    }
    if (!any)
      return false;
    reachable.swap(following);
    pi = stop;
  }
}

bool IsGlob(const char *path)
{
  return path != nullptr && std::strpbrk(path, "*?{}[]") != nullptr;
}

void GetPathComponent(const char *path, PathType type, char *component)
{
  if (path == nullptr || *path == '\0')
  {
    component[0] = '\0';
    return;
  }
  // Reads at most MaxTextSize - 1 characters, so no part can be longer than component holds.
  std::string rest(path, strnlen(path, MaxTextSize - 1));
  std::string prefix;
  const std::size_t colon = rest.find(':');
  // The text before ':' is a prefix only when the whole path is not an existing regular file, so a
  // file really called "12:30.png" keeps its name. The answer therefore depends on the file
  // system, and the test reaches the access logger.
  if (colon != std::string::npos && !IsAccessible(path))
  {
    prefix = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  // For "gif:/tmp/a.tar.gz" the prefix is "gif", the head "/tmp", the tail "a.tar.gz", the base
  // "a.tar" and the extension "gz".
  const std::size_t separator = rest.rfind('/');
  const std::string tail = separator == std::string::npos ? rest : rest.substr(separator + 1);
  const std::size_t tail_dot = tail.rfind('.');
  std::string result;
  switch (type)
  {
  case PrefixPath:
    result = prefix;
    break;
  case RootPath:
    result = rest.substr(0, rest.rfind('.'));
    break;
  case HeadPath:
    // A file directly under the root gives an empty head, just like a name without a folder;
    // callers that must tell them apart look at the path itself, as ExpandFilenames does.
    if (separator != std::string::npos && separator != 0)
      result = rest.substr(0, separator);
    break;
  case TailPath:
    result = tail;
    break;
  case BasePath:
    // A dot that begins the name starts no extension: ".profile" is all base.
    result = (tail_dot == std::string::npos || tail_dot == 0) ? tail : tail.substr(0, tail_dot);
    break;
  case ExtensionPath:
    if (tail_dot != std::string::npos && tail_dot != 0)
      result = tail.substr(tail_dot + 1);
    break;
  }
  CopyFixedText(component, result);
}

void ExpandFilename(char *path)
{
  // Only the caller's own home is expanded; "~name" stays as it is.
  if (path == nullptr || path[0] != '~' || (path[1] != '\0' && path[1] != '/'))
    return;
  const char *home = std::getenv("HOME");
  std::string expanded = home != nullptr ? home : ".";
  // Skips just the '~', so with HOME set to "/home/u" the path "~/a" becomes "/home/u/a".
  expanded += path + 1;
  // A long home folder must not cut the name into another one's.
  if (expanded.size() < MaxTextSize)
    CopyFixedText(path, expanded);
}

bool ExpandFilenames(int *count, char ***vector)
{
  const int arguments = *count;
  char **const argv = *vector;
  // An argument this long cannot be a file name: the name fields hold 2052
  // characters, and every name the library takes fits them.
  constexpr std::size_t kLongestArgument = MaxTextSize - 1;
  // All lengths are checked before anything is built, so a false answer leaves *count and *vector
  // untouched. Argument 0 is exempt here and is never expanded below.
  for (int i = 1; i < arguments; i++)
    if (argv[i] != nullptr && std::strlen(argv[i]) > kLongestArgument)
    {
      QuarleError(OptionError, "TokenLengthExceedsLimit", argv[i]);
      return false;
    }
  std::vector<std::string> expanded;
  for (int i = 0; i < arguments; i++)
  {
    const char *argument = argv[i] != nullptr ? argv[i] : "";
    // The argument after "+profile" is copied as it stands, even when it holds a '*'.
    if (i != 0 && LocaleCompare(argument, "+profile") == 0)
    {
      expanded.emplace_back(argument);
      if (i + 1 < arguments)
        expanded.emplace_back(argv[++i] != nullptr ? argv[i] : "");
      continue;
    }
    if (i == 0 || *argument == '"' || *argument == '\'' || !IsGlob(argument))
    {
      expanded.emplace_back(argument);
      continue;
    }
    char prefix[MaxTextSize], head[MaxTextSize], tail[MaxTextSize];
    GetPathComponent(argument, PrefixPath, prefix);
    if (LocaleCompare(prefix, "VID") == 0)
    {
      expanded.emplace_back(argument);
      continue;
    }
    GetPathComponent(argument, HeadPath, head);
    // Only the last component is matched as a pattern; the head is taken literally as a folder,
    // which is why its '~' must be expanded before the listing.
    ExpandFilename(head);
    GetPathComponent(argument, TailPath, tail);
    std::string folder = head;
    if (folder.empty())
    {
      // A pattern directly under the root has an empty head, yet names "/".
      const char *name = argument + (*prefix != '\0' ? std::strlen(prefix) + 1 : 0);
      folder = *name == '/' ? "/" : CurrentFolder();
    }
    // A pattern without a folder is listed in the current folder by its full path, so "*.png" run
    // in "/data" yields names such as "/data/a.png".
    int listed = 0;
    char **files = ListFiles(folder.c_str(), tail, &listed);
    if (files == nullptr)
    {
      expanded.emplace_back(argument);
      continue;
    }
    std::vector<std::string> matches;
    // Tells "nothing matched", where the argument is kept literally, from "names matched but none
    // is a regular file", where it expands to nothing, as with a dangling link.
    bool any_file = false;
    for (int j = 0; j < listed; j++)
    {
      // ListFiles adds subfolders whatever the pattern, marked by a trailing '/'; they are not
      // matches.
      const std::size_t length = std::strlen(files[j]);
      if (length != 0 && files[j][length - 1] == '/')
        continue;
      any_file = true;
      const std::string path = JoinPath(folder, files[j]);
      // The prefix was taken off before the listing, so it goes back onto each match.
      if (IsAccessible(path.c_str()))
        matches.push_back(*prefix != '\0' ? std::string(prefix) + ":" + path : path);
    }
    for (int j = 0; j < listed; j++)
      ReleaseMemory(&files[j]);
    ReleaseMemory(&files);
    if (!any_file)
      expanded.emplace_back(argument);
    else
      expanded.insert(expanded.end(), matches.begin(), matches.end());
  }
  // The caller's values are replaced only now, with every argument handled. The old array and its
  // strings are read but never released here.
  char **result = NewStringArray(expanded, "UnableToExpandFilenames");
  *count = static_cast<int>(expanded.size());
  *vector = result;
  return true;
}

char **ListFiles(const char *folder, const char *pattern, int *count)
{
  *count = 0;
  if (folder == nullptr || *folder == '\0')
    return nullptr;
  DirectoryInfo *directory = OpenDirectory(folder);
  if (directory == nullptr)
    return nullptr;
  std::vector<std::string> names;
  for (const char *name = ReadDirectory(directory); name != nullptr;
       name = ReadDirectory(directory))
  {
    // This also leaves out the "." and ".." entries.
    if (*name == '.')
      continue;
    // Names are relative to folder, so the test needs the joined path. An entry that cannot be
    // examined answers -1 and is treated as a file, subject to the pattern.
    if (IsDirectory(JoinPath(folder, name).c_str()) > 0)
      names.push_back(std::string(name) + "/");
    else if (GlobExpression(name, pattern))
      names.emplace_back(name);
  }
  CloseDirectory(directory);
  std::size_t size;
  if (!CheckedMultiply(names.size() + 1, sizeof(char *), &size))
    return nullptr;
  // One extra entry holds the closing null. A folder without matches thus gives a non-null list
  // with a count of 0, distinct from the null of a folder that cannot be opened. The caller
  // releases each string and then the array.
  char **list = reinterpret_cast<char **>(AllocateOrDie(size, "UnableToListFiles"));
  for (std::size_t i = 0; i < names.size(); i++)
    list[i] = AllocateString(names[i].c_str());
  list[names.size()] = nullptr;
  // Sorts the names only, so the null stays last.
  std::qsort(list, names.size(), sizeof(char *), CompareFileNames);
  *count = static_cast<int>(names.size());
  return list;
}

bool IsAccessible(const char *path)
{
  if (path == nullptr || *path == '\0')
    return false;
  struct stat attributes;
  // stat follows symbolic links, so a link to a regular file counts, while a folder or a device
  // does not.
  const bool accessible = stat(path, &attributes) == 0 && S_ISREG(attributes.st_mode);
  const int error = errno;
  // Loaded once, so the pointer tested is the pointer called even if another thread changes the
  // logger in between. The logger may itself change errno, hence the copy taken before.
  if (AccessLogger logger = access_logger.load(); logger != nullptr)
    logger(__FILE__, __LINE__, path, error);
  // The caller may report why the file is missing.
  errno = error;
  return accessible;
}

int IsDirectory(const char *path)
{
  if (path == nullptr || *path == '\0')
    return 0;
  struct stat attributes;
  if (stat(path, &attributes) != 0)
    return -1;
  return S_ISDIR(attributes.st_mode) ? 1 : 0;
}

bool AppendImageFormat(const char *format, char *filename, ExceptionInfo *exception)
{
  if (format == nullptr || *format == '\0' || filename == nullptr || *filename == '\0')
    return true;
  // "-" has no extension to replace, so the format goes in front as a prefix.
  if (std::strcmp(filename, "-") == 0)
    return CopyFileName(filename, std::string(format) + ":-", exception);
  char root[MaxTextSize];
  // The root carries no format prefix, so with "png" both "a.gif" and "gif:a.gif" become "a.png".
  GetPathComponent(filename, RootPath, root);
  // Joined in a std::string because the root alone may nearly fill the field; CopyFileName then
  // checks the full length before anything is written.
  return CopyFileName(filename, std::string(root) + "." + format, exception);
}

namespace
{
void ThrowFileNameTooLong(ExceptionInfo *exception, std::string_view name)
{
  // Without an exception to fill, the caller learns of the failure from the return value alone.
  if (exception == nullptr)
    return;
  const std::string description = std::string(name) + " (a file name holds at most " +
                                  std::to_string(MaxTextSize - 1) + " characters)";
  ThrowException(exception, FileOpenError, "FileNameTooLong", description.c_str());
}
} // namespace

bool FitsFileNameField(std::string_view name, ExceptionInfo *exception)
{
  // Strictly less, which leaves one byte for the closing NUL.
  if (name.size() < MaxTextSize)
    return true;
  ThrowFileNameTooLong(exception, name);
  return false;
}

bool CopyFileName(char *field, std::string_view name, ExceptionInfo *exception)
{
  if (FitsFileNameField(name, exception))
  {
    CopyFixedText(field, name);
    return true;
  }
  // Emptied so that a caller who ignores the answer does not go on with the name the field held
  // before.
  field[0] = '\0';
  return false;
}

bool CheckFileNameField(const char *field, ExceptionInfo *exception)
{
  // The search stops at the field's size, so a field without a NUL is never read past its end; for
  // the same reason the error below passes an explicit length.
  if (std::memchr(field, '\0', MaxTextSize) != nullptr)
    return true;
  ThrowFileNameTooLong(exception, std::string_view(field, MaxTextSize));
  return false;
}

bool GetExecutionPath(char *path)
{
  return GetExecutablePath(path);
}

void detail::SetGlobSubimageCheck(GlobSubimageCheck check)
{
  glob_subimage_check = check;
}

AccessLogger SetAccessLogger(AccessLogger logger)
{
  // The exchange hands back the previous logger in one step, so a caller can put it back later.
  return access_logger.exchange(logger);
}
