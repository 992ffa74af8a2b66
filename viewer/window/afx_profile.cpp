// The viewer's per-user profile as an INI file, written by replacing the file
// in one rename.
#include "viewer/window/afx_profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Strips spaces, tabs and carriage returns from both ends. ReadLines splits on '\n' alone, so this
// is what drops the '\r' of a file with CRLF line ends. A text of blanks gives an empty string.
std::string Trim(const std::string &text)
{
  const char *blanks = " \t\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool SameName(const std::string &left, const std::string &right)
{
  return strcasecmp(left.c_str(), right.c_str()) == 0;
}

// The section name of a "[name]" line; false for other lines.
bool SectionOf(const std::string &line, std::string *name)
{
  const std::string text = Trim(line);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']')
    return false;
  *name = Trim(text.substr(1, text.size() - 2));
  return true;
}

// The key and value of a "key=value" line; false for other lines.
bool EntryOf(const std::string &line, std::string *key, std::string *value)
{
  const std::string text = Trim(line);
  if (text.empty() || text.front() == ';' || text.front() == '#')
    return false;
  // The first '=' splits the line, so a value may hold more of them: "a=b=c" gives the key "a" and
  // the value "b=c".
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos)
    return false;
  *key = Trim(text.substr(0, equals));
  std::string stored = Trim(text.substr(equals + 1));
  // A value written with blanks at its ends is quoted so they survive.
  if (stored.size() >= 2 && stored.front() == '"' && stored.back() == '"')
    stored = stored.substr(1, stored.size() - 2);
  *value = stored;
  return true;
}

// A file that is missing gives no lines, so a first write starts from an empty profile and a read
// falls back to its default.
std::vector<std::string> ReadLines(const std::string &path)
{
  std::vector<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  std::string line;
  while (std::getline(file, line))
    lines.push_back(line);
  return lines;
}

bool HoldsLineEnd(const std::string &text)
{
  // The length 3 is given because a plain literal would end at its NUL, and the NUL would drop out
  // of the set searched for.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Creates every missing folder of path's parent, each for the user only.
bool MakeParentFolders(const std::string &path)
{
  // The search starts at 1 to step over a leading '/'. For "/a/b/c.ini" the folders made are "/a"
  // and "/a/b"; the last part has no '/' after it and is left to ReplaceFile. A folder that exists
  // already is no error.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
  {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

// Writes text to a new file beside path and renames it over path.
bool ReplaceFile(const std::string &path, const std::string &text)
{
  if (!MakeParentFolders(path))
    return false;
  // The temporary file lies in the same folder as path, because rename replaces a file in one step
  // only within one file system.
  std::string temporary = path + ".XXXXXX";
  const int file = mkstemp(temporary.data());
  if (file < 0)
    return false;
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();)
  {
    const ssize_t count = write(file, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR)
      continue;
    written = count > 0;
    if (written)
      done += static_cast<std::size_t>(count);
  }
  // The data is flushed before the rename, so the new name does not come to stand for contents
  // still unwritten.
  written = written && fsync(file) == 0;
  // close stands first so that the descriptor is released even when writing failed, and its own
  // error counts too.
  written = close(file) == 0 && written;
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0)
    return true;
  unlink(temporary.c_str());
  return false;
}
} // namespace

std::string AfxProfilePath(const std::string &registryKey, const std::string &profileName)
{
  for (const std::string &name : {registryKey, profileName})
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return std::string();
  std::string folder;
  const char *config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/')
    folder = config;
  else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    folder = std::string(home) + "/.config";
  else
    return std::string();
  return folder + "/" + registryKey + "/" + profileName + ".ini";
}

std::string AfxReadProfileString(const std::string &path, const std::string &section,
                                 const std::string &key, const std::string &defaultValue)
{
  if (path.empty())
    return defaultValue;
  bool inSection = false;
  for (const std::string &line : ReadLines(path))
  {
    std::string name, value;
    if (SectionOf(line, &name))
      inSection = SameName(name, section);
    else if (inSection && EntryOf(line, &name, &value) && SameName(name, key))
      return value;
  }
  return defaultValue;
}

bool AfxWriteProfileString(const std::string &path, const std::string &section,
                           const std::string &key, const char *value)
{
  if (path.empty() || Trim(section).empty() || Trim(key).empty() || HoldsLineEnd(section) ||
      HoldsLineEnd(key) || section.find(']') != std::string::npos ||
      key.find('=') != std::string::npos || (value != nullptr && HoldsLineEnd(value)))
    return false;
  // An empty entry stands for removal; a key being set gives at least "key=", so the two cannot be
  // confused.
  std::string entry;
  if (value != nullptr)
  {
    const std::string text = value;
    // Quotes are added where EntryOf would otherwise change the text: a blank at an end would be
    // lost to Trim, and "x" with its own quotes would lose them. Stored as ""x"" it loses one pair
    // on reading and comes back whole.
    const bool quote = text != Trim(text) || (!text.empty() && text.front() == '"');
    entry = Trim(key) + "=" + (quote ? "\"" + text + "\"" : text);
  }

  std::vector<std::string> lines = ReadLines(path);
  std::vector<std::string> out;
  bool inSection = false, sectionSeen = false, done = false;
  for (const std::string &line : lines)
  {
    std::string name, old;
    if (SectionOf(line, &name))
    {
      // The key goes at the end of its section when it was not there.
      if (inSection && !done && !entry.empty())
        out.push_back(entry);
      // The first section of that name settles the matter: after it ends, done stops a later
      // section of the same name from taking the entry again.
      if (inSection)
        done = true;
      inSection = SameName(name, section);
      sectionSeen = sectionSeen || inSection;
    }
    else if (inSection && !done && EntryOf(line, &name, &old) && SameName(name, key))
    {
      if (!entry.empty())
        out.push_back(entry);
      done = true;
      continue;
    }
    out.push_back(line);
  }
  if (!done && !entry.empty())
  {
    if (!sectionSeen)
    {
      // Built by appending: GCC 12 warns of an overlap, wrongly, at -O2 when a
      // literal is prepended to a temporary string.
      std::string header = "[";
      header += Trim(section);
      header += ']';
      out.push_back(header);
    }
    out.push_back(entry);
  }

  std::ostringstream text;
  for (const std::string &line : out)
    text << line << '\n';
  return ReplaceFile(path, text.str());
}
