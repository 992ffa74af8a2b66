// The message catalogue: a map from tag paths such as
// "Exception/Blob/Error/UnableToOpenFile/" to readable texts, read once from
// "locale.qrl" (or "english.qrl"), with the locale chosen from the environment.
#include "quarle/catalogue.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarle/configure.h"
#include "quarle/semaphore.h"
#include "quarle/utility.h"

namespace
{
// Used when neither catalogue file is found; it defines no message.
constexpr char builtin_locale[] =
    "<?xml version=\"1.0\"?><localemap>  <locale name=\"english\">  </locale></localemap>";

// The 701 buckets of the catalogue's map: a prime near the number of messages
// a full catalogue holds.
constexpr std::size_t catalogue_buckets = 701;

using Catalogue = std::unordered_map<std::string, std::string>;

// Guarded by catalogue_semaphore: lookups run while another thread may still
// be loading, and the teardown frees the map.
Catalogue *catalogue = nullptr;
SemaphoreInfo *catalogue_semaphore = nullptr;
[[maybe_unused]] const bool catalogue_semaphore_registered =
    RegisterLibraryRecord(&catalogue_semaphore);

// The catalogue's names of the languages of the C library's locale names.
struct LanguageName
{
  const char *code;
  const char *name;
};
constexpr LanguageName language_names[] = {
    {"ca", "catala"},  {"cs", "cesky"},     {"da", "dansk"},   {"de", "deutsch"},
    {"en", "english"}, {"es", "espanol"},   {"fi", "suomi"},   {"fr", "francais"},
    {"hu", "magyar"},  {"it", "italiano"},  {"nb", "norsk"},   {"nl", "nederlands"},
    {"nn", "norsk"},   {"no", "norsk"},     {"pl", "polski"},  {"pt", "portugues"},
    {"ro", "romana"},  {"sk", "slovensky"}, {"sv", "svenska"}, {"tr", "turkce"},
};

// Keys and the prefix they are built in hold at most 2052 characters.
void AppendBounded(std::string *text, const char *tail, std::size_t limit = MaxTextSize - 1)
{
  text->append(tail);
  if (text->size() > limit)
    text->resize(limit);
}

void TrimKey(std::string *key, unsigned long count)
{
  std::vector<char> buffer(key->begin(), key->end());
  buffer.push_back('\0');
  TrimLocaleKey(buffer.data(), count);
  key->assign(buffer.data());
}

// State of one catalogue read: the locale that filters includes and one key
// prefix per file being read (each file starts from an empty prefix).
struct LocaleReader
{
  const char *locale;
  std::vector<std::string> prefixes;
  ExceptionInfo *exception;
};

void EnterLocaleFile(void *client, const ConfigureParser *)
{
  static_cast<LocaleReader *>(client)->prefixes.emplace_back();
}

void LeaveLocaleFile(void *client, const ConfigureParser *)
{
  static_cast<LocaleReader *>(client)->prefixes.pop_back();
}

// An include whose "locale" names another locale is abandoned.
bool FilterLocaleInclude(void *client, const char *name, const char *value)
{
  const LocaleReader *reader = static_cast<const LocaleReader *>(client);
  return LocaleCompare(name, "locale") != 0 || LocaleCompare(value, reader->locale) == 0;
}

// A message element: its name joins the prefix, and the text up to the next
// '<' is stored under it.
void ReadMessage(ConfigureParser *parser, LocaleReader *reader, std::string *prefix)
{
  std::string token;
  while (ReadConfigureToken(parser, &token) && token != ">")
  {
    if (LocaleCompare(token.c_str(), "name") != 0 || PeekConfigureToken(parser) != "=")
      continue;
    ReadConfigureToken(parser, &token);
    ReadConfigureToken(parser, &token);
    AppendBounded(prefix, token.c_str(), MaxTextSize - 2);
    AppendBounded(prefix, "/", MaxTextSize - 2);
  }
  const char *start = parser->next;
  const char *end = std::strchr(start, '<');
  if (end == nullptr)
    end = start + std::strlen(start);
  parser->next = end;
  while (start < end && std::isspace(static_cast<unsigned char>(*start)))
    start++;
  while (end > start && std::isspace(static_cast<unsigned char>(end[-1])))
    end--;
  const std::string text(start, end);
  try
  {
    (*catalogue)[*prefix] = text;
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(reader->exception, ConfigureError, "UnableToPutInHashMap", prefix->c_str());
  }
  // The closing "</message>" cuts the text and the name away again.
  AppendBounded(prefix, text.c_str());
  AppendBounded(prefix, "\n");
}

void ReadLocaleKeyword(ConfigureParser *parser, const char *keyword, void *client)
{
  LocaleReader *reader = static_cast<LocaleReader *>(client);
  std::string &prefix = reader->prefixes.back();
  if (LocaleCompare(keyword, "<localemap>") == 0 || LocaleCompare(keyword, "</localemap>") == 0)
    return;
  if (LocaleCompare(keyword, "<locale") == 0)
  {
    std::string token;
    while (ReadConfigureToken(parser, &token) && token != ">")
    {
    }
    return;
  }
  if (LocaleCompare(keyword, "</locale>") == 0)
  {
    TrimKey(&prefix, 1);
    AppendBounded(&prefix, "/");
    return;
  }
  if (LocaleCompare(keyword, "<message") == 0)
  {
    ReadMessage(parser, reader, &prefix);
    return;
  }
  if (LocaleCompare(keyword, "</message>") == 0)
  {
    TrimKey(&prefix, 2);
    AppendBounded(&prefix, "/");
    return;
  }
  if (LocaleNCompare(keyword, "<?", 2) == 0)
    return;
  if (LocaleNCompare(keyword, "</", 2) == 0)
  {
    TrimKey(&prefix, 1);
    AppendBounded(&prefix, "/");
    return;
  }
  if (*keyword == '<')
  {
    // An element such as "<Exception>": its name joins the prefix.
    const std::size_t length = std::strlen(keyword);
    if (length >= 2)
      AppendBounded(&prefix, std::string(keyword + 1, length - 2).c_str());
    AppendBounded(&prefix, "/");
  }
}

// The catalogue's locale: the C library's character-type locale, else the
// first non-empty of the locale variables, else "english".
std::string ChooseLocaleName()
{
  char name[MaxTextSize];
  if (GetCatalogueLocaleName(std::setlocale(LC_CTYPE, nullptr), name))
    return name;
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"})
  {
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
      continue;
    if (GetCatalogueLocaleName(value, name))
      return name;
    break;
  }
  return "english";
}

// Reads the catalogue once; the caller holds the catalogue lock.
void LoadCatalogue()
{
  ExceptionInfo scratch;
  InitializeExceptionInfo(&scratch);
  const std::string locale = ChooseLocaleName();
  (void)ReadLocaleConfigureFile("locale.qrl", locale.c_str(), 0, &scratch);
  if (catalogue != nullptr && catalogue->empty())
    (void)ReadLocaleConfigureFile("english.qrl", locale.c_str(), 0, &scratch);
  DestroyExceptionInfo(&scratch);
}
} // namespace

bool GetCatalogueLocaleName(const char *posix_name, char *name)
{
  *name = '\0';
  if (posix_name == nullptr || *posix_name == '\0')
    return false;
  // "language[_territory][.codeset][@modifier]": the codeset and modifier do
  // not choose messages.
  std::string base(posix_name, std::strcspn(posix_name, ".@"));
  if (base.empty() || base == "C" || base == "POSIX")
    return false;
  const std::string language = base.substr(0, base.find('_'));
  for (const LanguageName &entry : language_names)
    if (LocaleCompare(language.c_str(), entry.code) == 0)
    {
      FormatString(name, "%s", entry.name);
      return true;
    }
  FormatString(name, "%.2052s", base.c_str());
  return true;
}

bool ReadLocaleConfigureFile(const char *path, const char *locale, unsigned long depth,
                             ExceptionInfo *exception)
{
  SemaphoreLock lock(&catalogue_semaphore);
  if (catalogue == nullptr)
  {
    catalogue = new (std::nothrow) Catalogue;
    if (catalogue == nullptr)
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", path);
      return false;
    }
    try
    {
      catalogue->reserve(catalogue_buckets);
    }
    catch (const std::bad_alloc &)
    {
    }
  }
  LocaleReader reader{locale != nullptr ? locale : "", {}, exception};
  ConfigureReaderInfo info{};
  info.name = path;
  info.builtin = builtin_locale;
  info.keyword = ReadLocaleKeyword;
  info.include_attribute = FilterLocaleInclude;
  info.enter = EnterLocaleFile;
  info.leave = LeaveLocaleFile;
  (void)ReadConfigureFile(&info, path, depth, &reader, exception);
  return true;
}

const char *GetLocaleMessage(const char *tag)
{
  if (tag == nullptr || *tag == '\0')
    return tag;
  SemaphoreLock lock(&catalogue_semaphore);
  if (catalogue == nullptr)
    LoadCatalogue();
  if (catalogue == nullptr)
    return tag;
  char key[MaxTextSize];
  FormatString(key, "%.1024s/", tag);
  const auto found = catalogue->find(key);
  return found != catalogue->end() ? found->second.c_str() : tag;
}

void TrimLocaleKey(char *key, unsigned long count)
{
  std::size_t length = std::strlen(key);
  if (length == 0)
    return;
  if (key[length - 1] == '/')
    key[--length] = '\0';
  for (std::size_t i = length; i > 1 && count != 0; i--)
    if (key[i - 1] == '/')
    {
      key[i - 1] = '\0';
      count--;
    }
}

int CompareLocaleKeys(const char *a, const char *b)
{
  return LocaleCompare(a, b);
}

bool ListLocaleInfo(std::FILE *file, ExceptionInfo *)
{
  if (file == nullptr)
    file = stdout;
  (void)GetLocaleMessage("*");
  std::vector<std::string> entries;
  {
    SemaphoreLock lock(&catalogue_semaphore);
    if (catalogue != nullptr)
      for (const auto &[key, text] : *catalogue)
        entries.push_back(key + text);
  }
  std::sort(entries.begin(), entries.end(),
            [](const std::string &a, const std::string &b)
            { return CompareLocaleKeys(a.c_str(), b.c_str()) < 0; });
  const char *columns = std::getenv("COLUMNS");
  const long width = columns != nullptr ? std::atol(columns) : 80;
  std::fprintf(file, "Tag/Message\n%s\n", std::string(79, '-').c_str());
  for (const std::string &entry : entries)
  {
    const std::size_t slash = entry.size() > 1 ? entry.rfind('/') : std::string::npos;
    if (static_cast<long>(entry.size()) < width - 1 || slash == std::string::npos || slash == 0)
    {
      std::fprintf(file, "%.1024s\n", entry.c_str());
      continue;
    }
    std::fprintf(file, "%.1024s/\n", entry.substr(0, slash).c_str());
    std::fprintf(file, "  %.1024s\n", entry.c_str() + slash + 1);
  }
  std::fflush(file);
  return true;
}

void DestroyLocaleInfo()
{
  AcquireSemaphoreInfo(&catalogue_semaphore);
  delete catalogue;
  catalogue = nullptr;
  DestroySemaphoreInfo(&catalogue_semaphore);
}
