// The font registry: "type.qrl" followed by the installed fonts (found with
// FreeType), lookup by name, best match by family, and the font listing.
#include "quarle/type.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H
#include FT_TYPE1_TABLES_H
#include FT_FONT_FORMATS_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarle/configure.h"
#include "quarle/path.h"
#include "quarle/spawn.h"
#include "quarle/memory.h"
#include "quarle/record_registry.h"
#include "quarle/semaphore.h"
#include "quarle/utility.h"

namespace
{
// The built-in text: one nameless hidden record.
const char *const builtin_types =
    "<?xml version=\"1.0\"?><typemap>  <type stealth=\"True\" /></typemap>";

// The path of every record made from an installed font.
const char *const installed_font_path = "Windows Fonts";

// Zeroing matters because the fillers set fields selectively: an attribute that never arrives
// leaves its text pointer null, and the readers test for that. Running out of memory is fatal
// here, so callers use the result without a null check.
TypeInfo *NewTypeInfo()
{
  auto *record = static_cast<TypeInfo *>(AcquireMemory(sizeof(TypeInfo)));
  if (record == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToAllocateTypeInfo");
  std::memset(record, 0, sizeof(*record));
  record->signature = QuarleSignature;
  return record;
}

// Frees the nine owned texts and then the record itself, without touching the neighbours' links.
// It serves as the registry's release function and is called directly by LoadWindowsFonts for a
// duplicate not yet linked anywhere.
void FreeTypeInfo(TypeInfo *record)
{
  for (char **text :
       {&record->path, &record->name, &record->fullname, &record->family, &record->encoding,
        &record->foundry, &record->format, &record->metrics, &record->glyphs})
    ReleaseMemory(text);
  ReleaseMemory(&record);
}

RecordRegistry<TypeInfo> type_records(FreeTypeInfo);
// Initialisers in one source file run from top to bottom, so type_records is constructed before
// its lock is registered; keep the two lines in this order. The constant exists only for the side
// effect of its initialiser.
[[maybe_unused]] const bool type_records_registered = RegisterLibraryRecord(type_records.Lock());

void AppendTypeInfo(TypeInfo *record)
{
  type_records.Append(record);
}

// The old text is released before the new one is copied, so value must not point into *field. When
// an element repeats an attribute, the last value stays.
void ReplaceText(char **field, const char *value)
{
  ReleaseMemory(field);
  *field = AcquireString(value);
}

// "@ghostscript_font_dir@" in a glyphs or metrics value stands for the folder of
// Ghostscript's fonts, followed by a separator.
std::string SubstituteFontFolder(const char *value)
{
  // A value without '@' cannot contain the placeholder, which spares it the search for the folder.
  if (std::strchr(value, '@') == nullptr)
    return value;
  char folder[MaxTextSize];
  const std::string replacement =
      (FindGhostscriptFontPath(folder, sizeof(folder)) ? std::string(folder) : std::string()) + "/";
  // SubstituteString takes the address of the pointer and so may exchange the buffer; that is why
  // it works on an allocated copy, which is released once the result holds the text.
  char *text = AcquireString(value);
  SubstituteString(&text, "@ghostscript_font_dir@", replacement.c_str());
  std::string result(text);
  ReleaseMemory(&text);
  return result;
}

struct NamedValue
{
  const char *name;
  int value;
};

// The hyphenated spellings of the stretch attribute in type.qrl. ParseStyleWords has its own
// table, because style names of font files join the parts ("SemiCondensed"). "any" is not in this
// table, so a record cannot be given the wildcard through the file.
constexpr NamedValue stretch_names[] = {{"condensed", CondensedStretch},
                                        {"expanded", ExpandedStretch},
                                        {"extra-condensed", ExtraCondensedStretch},
                                        {"extra-expanded", ExtraExpandedStretch},
                                        {"normal", NormalStretch},
                                        {"semi-condensed", SemiCondensedStretch},
                                        {"semi-expanded", SemiExpandedStretch},
                                        {"ultra-condensed", UltraCondensedStretch},
                                        {"ultra-expanded", UltraExpandedStretch}};
constexpr NamedValue style_names[] = {
    {"italic", ItalicStyle}, {"normal", NormalStyle}, {"oblique", ObliqueStyle}};

// The value of a word of the table (case ignored), or -1.
template <std::size_t N> int LookupName(const NamedValue (&table)[N], const char *word)
{
  // The array reference carries the table's length, so no end marker is needed. Values in a table
  // must not be negative, since callers take a negative result to mean that the word is unknown.
  for (const NamedValue &entry : table)
    if (LocaleCompare(entry.name, word) == 0)
      return entry.value;
  return -1;
}

// Applies one attribute of a <type> element to the record.
void SetTypeAttribute(TypeInfo *record, const char *keyword, const char *value)
{
  // The first letter, in either case, narrows the comparisons to a few keywords. An unknown
  // keyword matches nothing and is ignored without an error.
  switch (*keyword)
  {
  case 'E':
  case 'e':
    if (LocaleCompare(keyword, "encoding") == 0)
      ReplaceText(&record->encoding, value);
    break;
  case 'F':
  case 'f':
    if (LocaleCompare(keyword, "family") == 0)
      ReplaceText(&record->family, value);
    else if (LocaleCompare(keyword, "format") == 0)
      ReplaceText(&record->format, value);
    else if (LocaleCompare(keyword, "foundry") == 0)
      ReplaceText(&record->foundry, value);
    else if (LocaleCompare(keyword, "fullname") == 0)
      ReplaceText(&record->fullname, value);
    break;
  case 'G':
  case 'g':
    if (LocaleCompare(keyword, "glyphs") == 0)
      ReplaceText(&record->glyphs, SubstituteFontFolder(value).c_str());
    break;
  case 'M':
  case 'm':
    if (LocaleCompare(keyword, "metrics") == 0)
      ReplaceText(&record->metrics, SubstituteFontFolder(value).c_str());
    break;
  case 'N':
  case 'n':
    if (LocaleCompare(keyword, "name") == 0)
      ReplaceText(&record->name, value);
    break;
  case 'S':
  case 's':
    // Only "True", in any case, hides the record; another word such as "yes" makes it visible.
    if (LocaleCompare(keyword, "stealth") == 0)
      record->stealth = LocaleCompare(value, "True") == 0;
    else if (LocaleCompare(keyword, "stretch") == 0)
    {
      // An unknown word leaves the field as it was instead of storing -1 as an enumerator.
      const int stretch = LookupName(stretch_names, value);
      if (stretch >= 0)
        record->stretch = static_cast<StretchType>(stretch);
    }
    else if (LocaleCompare(keyword, "style") == 0)
    {
      const int style = LookupName(style_names, value);
      if (style >= 0)
        record->style = static_cast<StyleType>(style);
    }
    break;
  case 'W':
  case 'w':
    if (LocaleCompare(keyword, "weight") == 0)
    {
      // The number is read first because atol yields 0 for a word, and the comparisons below then
      // replace it: "600" stays 600, while "bold" gives 0 and then 700. A word other than those
      // two leaves 0.
      record->weight = static_cast<unsigned long>(std::atol(value));
      if (LocaleCompare(value, "bold") == 0)
        record->weight = 700;
      else if (LocaleCompare(value, "normal") == 0)
        record->weight = 400;
    }
    break;
  default:
    break;
  }
}

// Makes the record of a type element of the file at path, at the list's end.
TypeInfo *StartTypeRecord(const char *path)
{
  // The record is linked before its attributes are known; SetTypeAttribute fills it in afterwards.
  // From the append on it belongs to the registry, so the reader must not free it.
  TypeInfo *record = NewTypeInfo();
  record->path = AcquireString(path);
  AppendTypeInfo(record);
  return record;
}

// What a style word of a font name says; the fields it leaves alone keep -1.
struct StyleWords
{
  int style = -1;
  int stretch = -1;
  int weight = -1;
};

// Reads the style words of a font's style name ("Bold Italic", "Condensed
// Oblique", "ExtraLight").
StyleWords ParseStyleWords(const char *text)
{
  static const NamedValue weights[] = {{"Thin", 100},      {"ExtraLight", 200}, {"UltraLight", 200},
                                       {"Light", 300},     {"Normal", 400},     {"Regular", 400},
                                       {"Book", 400},      {"Medium", 500},     {"SemiBold", 600},
                                       {"DemiBold", 600},  {"Bold", 700},       {"ExtraBold", 800},
                                       {"UltraBold", 800}, {"Heavy", 900},      {"Black", 900}};
  static const NamedValue stretches[] = {
      {"Condensed", CondensedStretch},           {"Expanded", ExpandedStretch},
      {"ExtraCondensed", ExtraCondensedStretch}, {"ExtraExpanded", ExtraExpandedStretch},
      {"SemiCondensed", SemiCondensedStretch},   {"SemiExpanded", SemiExpandedStretch},
      {"UltraCondensed", UltraCondensedStretch}, {"UltraExpanded", UltraExpandedStretch}};
  StyleWords words;
  std::string all(text != nullptr ? text : "");
  // Hyphens and underscores count as word breaks: "Condensed Bold-Italic" is read as three words
  // and yields the condensed stretch, weight 700 and italic style.
  std::replace_if(
      all.begin(), all.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  std::size_t start = 0;
  while (start < all.size())
  {
    std::size_t end = all.find(' ', start);
    if (end == std::string::npos)
      end = all.size();
    const std::string word = all.substr(start, end - start);
    // Steps over the space. After the last word start becomes size + 1, which ends the loop;
    // neighbouring spaces produce empty words, which are skipped below.
    start = end + 1;
    if (word.empty())
      continue;
    // Whole words are compared with case ignored, and unknown words are passed over. When two
    // words set the same field, the later one wins.
    if (LocaleCompare(word.c_str(), "Italic") == 0)
      words.style = ItalicStyle;
    else if (LocaleCompare(word.c_str(), "Oblique") == 0)
      words.style = ObliqueStyle;
    else if (int w = LookupName(weights, word.c_str()); w >= 0)
      words.weight = w;
    else if (int s = LookupName(stretches, word.c_str()); s >= 0)
      words.stretch = s;
  }
  return words;
}

// An SFNT name of the face (platform Microsoft in English first, then Apple
// Roman), decoded to Latin text; empty when the face has none.
std::string GetSfntName(FT_Face face, FT_UShort name_id)
{
  // Holds the Apple Roman name while the search goes on, because a Microsoft entry further down
  // the table takes precedence and returns at once.
  std::string apple;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; i++)
  {
    FT_SfntName name;
    // A nonzero result from FreeType means failure; such an entry is skipped like one with another
    // name id.
    if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != name_id)
      continue;
    if (name.platform_id == TT_PLATFORM_MICROSOFT && name.language_id == 0x409 &&
        (name.encoding_id == TT_MS_ID_UNICODE_CS || name.encoding_id == TT_MS_ID_SYMBOL_CS))
    {
      std::string text;
      // Microsoft names are big-endian UTF-16, two bytes to a unit, and are not null-terminated.
      // The test on j + 1 keeps an odd last byte from being read as half a unit.
      for (FT_UInt j = 0; j + 1 < name.string_len; j += 2)
      {
        // Only printable ASCII survives: the bytes 00 41 give 0x41, 'A', while 00 E9 gives 0xE9,
        // which is written as '?'.
        const unsigned int code = (name.string[j] << 8) | name.string[j + 1];
        text += code >= 0x20 && code < 0x7f ? static_cast<char>(code) : '?';
      }
      return text;
    }
    if (name.platform_id == TT_PLATFORM_MACINTOSH && name.encoding_id == TT_MAC_ID_ROMAN &&
        apple.empty())
      for (FT_UInt j = 0; j < name.string_len; j++)
        apple += name.string[j] >= 0x20 && name.string[j] < 0x7f ? static_cast<char>(name.string[j])
                                                                 : '?';
  }
  return apple;
}

// The OS/2 width class 1-9 as a stretch.
StretchType StretchFromWidthClass(unsigned int width_class)
{
  // Indexed by the class minus one, so class 5 is the normal width. A class outside 1 to 9, such
  // as 0, also counts as normal.
  static const StretchType stretches[] = {
      UltraCondensedStretch, ExtraCondensedStretch, CondensedStretch,
      SemiCondensedStretch,  NormalStretch,         SemiExpandedStretch,
      ExpandedStretch,       ExtraExpandedStretch,  UltraExpandedStretch};
  return width_class >= 1 && width_class <= 9 ? stretches[width_class - 1] : NormalStretch;
}

// The record of one font face, or null when it is no scalable font with a family.
TypeInfo *DescribeFace(FT_Face face, const std::string &file)
{
  // Fixed-size bitmap fonts and nameless faces get no record. For the others, whatever the record
  // keeps is copied out of the face, so the caller may close the face right after this call. The
  // caller owns the result.
  if (!FT_IS_SCALABLE(face) || face->family_name == nullptr || *face->family_name == '\0')
    return nullptr;
  const std::string family = face->family_name;
  const std::string style_name = face->style_name != nullptr ? face->style_name : "";
  // The full name comes from the first source that has one: the SFNT name table, then the
  // PostScript font information, then family and style name put together.
  std::string fullname = GetSfntName(face, TT_NAME_ID_FULL_NAME);
  if (fullname.empty())
  {
    PS_FontInfoRec info;
    if (FT_Get_PS_Font_Info(face, &info) == 0 && info.full_name != nullptr)
      fullname = info.full_name;
  }
  if (fullname.empty())
  {
    const StyleWords words = ParseStyleWords(style_name.c_str());
    fullname = family;
    // A plain regular style adds nothing to the name: family "Foo" with "Regular" stays "Foo",
    // with "Bold" it becomes "Foo Bold". "Condensed Regular" also has weight 400 but sets a
    // stretch, so it is appended.
    if (!style_name.empty() && !(words.weight == 400 && words.style < 0 && words.stretch < 0))
      fullname += " " + style_name;
  }
  std::string name = fullname;
  // Lookup names carry hyphens where the full name has spaces, as in "Foo-Bold". LoadWindowsFonts
  // detects duplicates by this form.
  std::replace(name.begin(), name.end(), ' ', '-');

  TypeInfo *record = NewTypeInfo();
  // Installed fonts share this fixed label in path, which lets ListTypeInfo put neighbouring ones
  // under one heading; the font's real file goes into glyphs.
  record->path = AcquireString(installed_font_path);
  record->name = AcquireString(name.c_str());
  record->fullname = AcquireString(fullname.c_str());
  record->family = AcquireString(family.c_str());
  record->glyphs = AcquireString(file.c_str());
  // The default weight, which stays when neither the OS/2 table nor the style name and flags give
  // a usable one.
  record->weight = 400;

  // The OS/2 table states weight, width and slant; fonts without it (Type 1)
  // say them in their style name.
  const StyleWords words = ParseStyleWords(style_name.c_str());
  const auto *os2 = static_cast<const TT_OS2 *>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // FreeType marks a missing OS/2 table with version 0xFFFF, so a non-null pointer alone is not
  // enough.
  if (os2 != nullptr && os2->version != 0xFFFF)
  {
    if (os2->usWeightClass >= 1 && os2->usWeightClass <= 1000)
      record->weight = os2->usWeightClass;
    record->stretch = StretchFromWidthClass(os2->usWidthClass);
    // Bit 9 of the selection flags marks an oblique face (version 4 tables).
    if (os2->version >= 4 && (os2->fsSelection & 0x200) != 0)
      record->style = ObliqueStyle;
  }
  else
  {
    // The style name is more precise than the bold flag, which can only say 700; the flag is
    // consulted when no weight word was found.
    if (words.weight >= 0)
      record->weight = static_cast<unsigned long>(words.weight);
    else if ((face->style_flags & FT_STYLE_FLAG_BOLD) != 0)
      record->weight = 700;
    if (words.stretch >= 0)
      record->stretch = static_cast<StretchType>(words.stretch);
  }
  // Runs for fonts with and without an OS/2 table, since the branch above sets nothing but
  // oblique. The style name is asked first, then FreeType's italic flag.
  if (record->style == NormalStyle)
  {
    if (words.style >= 0)
      record->style = static_cast<StyleType>(words.style);
    else if ((face->style_flags & FT_STYLE_FLAG_ITALIC) != 0)
      record->style = ItalicStyle;
  }

  const char *format = FT_Get_Font_Format(face);
  // Three of FreeType's format names are mapped to the registry's own words; another name is only
  // put in lower case.
  std::string format_name = format != nullptr ? format : "";
  if (format_name == "TrueType")
    format_name = "truetype";
  else if (format_name == "CFF")
    format_name = "opentype";
  else if (format_name == "Type 1")
    format_name = "type1";
  else
    std::transform(format_name.begin(), format_name.end(), format_name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  record->format = AcquireString(format_name.c_str());
  if (format_name == "type1")
  {
    // A Type 1 font keeps its metrics in a separate file, looked for beside it: /x/a.pfb leads to
    // /x/a.afm. The error_code form of the test does not throw, and without such a file metrics
    // stays null.
    std::filesystem::path metrics(file);
    metrics.replace_extension(".afm");
    std::error_code error;
    if (std::filesystem::is_regular_file(metrics, error))
      record->metrics = AcquireString(metrics.c_str());
  }
  // Symbol fonts map their glyphs through the Apple Roman table.
  bool unicode = false, symbol = false;
  for (FT_Int i = 0; i < face->num_charmaps; i++)
  {
    unicode |= face->charmaps[i]->encoding == FT_ENCODING_UNICODE;
    symbol |= face->charmaps[i]->encoding == FT_ENCODING_MS_SYMBOL;
  }
  // The comparison uses the hyphenated name built above, hence "Wingdings-2" and not "Wingdings
  // 2".
  for (const char *symbol_name : {"Symbol", "Wingdings", "Wingdings-2", "Wingdings-3"})
    symbol |= LocaleCompare(name.c_str(), symbol_name) == 0;
  // A Unicode charmap takes precedence: a symbol font that has one gets no encoding.
  if (symbol && !unicode)
    record->encoding = AcquireString("AppleRoman");
  return record;
}

bool IsFontFileName(const std::filesystem::path &path)
{
  // path.extension() keeps the dot, so the entries carry it too. Case is ignored, so "A.TTF"
  // qualifies.
  static const char *const extensions[] = {".ttf", ".otf", ".ttc", ".otc", ".pfb", ".pfa", ".t1"};
  const std::string extension = path.extension().string();
  for (const char *e : extensions)
    if (LocaleCompare(extension.c_str(), e) == 0)
      return true;
  return false;
}

// The font files below one folder, in name order.
std::vector<std::string> FindFontFiles(const std::string &folder)
{
  std::vector<std::string> files;
  std::error_code error;
  // With the error_code form, a folder that does not exist yields an empty list and no exception.
  // Links to directories are not followed, as the option for that is not given.
  std::filesystem::recursive_directory_iterator walk(
      folder, std::filesystem::directory_options::skip_permission_denied, error);
  const std::filesystem::recursive_directory_iterator end;
  // An error while advancing ends the walk, and the files found so far are kept.
  for (; !error && walk != end; walk.increment(error))
  {
    // Kept apart from the walk's own error, so that one entry whose kind cannot be read is skipped
    // without ending the walk.
    std::error_code kind_error;
    if (walk->is_regular_file(kind_error) && IsFontFileName(walk->path()))
      files.push_back(walk->path().string());
  }
  // Directory order is unspecified; sorting makes the choice between fonts of the same name in
  // LoadWindowsFonts repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Frees FreeType's library object at the end of a scan.
struct FreeTypeLibrary
{
  // Stays null when FT_Init_FreeType fails, so the destructor then has nothing to release.
  FT_Library library = nullptr;
  ~FreeTypeLibrary()
  {
    if (library != nullptr)
      FT_Done_FreeType(library);
  }
};

// Reads the registry once; the caller holds the registry lock.
void LoadTypes(ExceptionInfo *exception)
{
  type_records.LoadOnce(
      [exception]
      {
        ReadTypeConfigureFile("type.qrl", 0, exception);
        // The installed fonts follow the file's records.
        for (TypeInfo *p = LoadWindowsFonts(); p != nullptr;)
        {
          // The link is read before Append puts the record into another list.
          TypeInfo *next = p->next;
          type_records.Append(p);
          p = next;
        }
      });
}

// The scoring pass and substitution of GetTypeInfoByFamily.
const TypeInfo *FindByFamily(const char *family, StyleType style, StretchType stretch,
                             unsigned long weight, ExceptionInfo *exception)
{
  // A null family asks for the general fallback, Arial or Helvetica. Records without a family
  // never match.
  auto is_candidate = [family](const TypeInfo *p)
  {
    if (p->family == nullptr)
      return false;
    if (family == nullptr)
      return LocaleCompare(p->family, "arial") == 0 || LocaleCompare(p->family, "helvetica") == 0;
    return LocaleCompare(p->family, family) == 0;
  };
  // First pass: a record that meets every request is returned at once, in list order. AnyStyle,
  // AnyStretch and weight 0 accept whatever the record has.
  for (const TypeInfo *p = type_records.Head(); p != nullptr; p = p->next)
    if (is_candidate(p) && (style == AnyStyle || style == p->style) &&
        (stretch == AnyStretch || stretch == p->stretch) && (weight == 0 || weight == p->weight))
      return p;

  // Second pass: the closest candidate by points, at most 32 for style, 16 for weight and 8 for
  // stretch. The strict comparison keeps the earlier of two equal records, and a candidate must
  // score above 0 to be chosen.
  const TypeInfo *best = nullptr;
  long best_score = 0;
  for (const TypeInfo *p = type_records.Head(); p != nullptr; p = p->next)
  {
    if (!is_candidate(p))
      continue;
    long score = 0;
    // Italic and oblique stand in for each other at 25 points instead of 32, which still outweighs
    // an upright record's 0.
    const auto slanted = [](long s) { return s == ItalicStyle || s == ObliqueStyle; };
    if (style == AnyStyle || style == p->style)
      score += 32;
    else if (slanted(style) && slanted(p->style))
      score += 25;
    if (weight == 0)
      score += 16;
    else
    {
      // The limits keep the arithmetic below within the range of long. A request for 700 against a
      // record of 400 gives 16 * (800 - 300) / 800 = 10 points; a distance well above 800 makes
      // the term negative.
      const long w = static_cast<long>(std::min(weight, 900UL));
      const long record_weight = static_cast<long>(std::min(p->weight, 100000UL));
      score += (16 * (800 - std::labs(w - record_weight))) / 800;
    }
    // The distance is taken between enumerator values, so the order in which StretchType lists its
    // members affects the score.
    if (stretch == AnyStretch)
      score += 8;
    else
      score += 8 - std::labs(static_cast<long>(stretch) - static_cast<long>(p->stretch));
    if (score > best_score)
    {
      best_score = score;
      best = p;
    }
  }
  if (best != nullptr)
    return best;

  // Reached only when no candidate was chosen. No substitute is itself a family in the left
  // column, so the recursion goes through this table at most once.
  static const struct
  {
    const char *family;
    const char *substitute;
  } substitutes[] = {
      {"fixed", "courier"},         {"modern", "courier"}, {"monotype corsiva", "courier"},
      {"news gothic", "helvetica"}, {"system", "courier"}, {"terminal", "courier"},
      {"wingdings", "symbol"}};
  if (family != nullptr)
    for (const auto &entry : substitutes)
      if (LocaleCompare(entry.family, family) == 0)
      {
        const TypeInfo *substitute =
            FindByFamily(entry.substitute, style, stretch, weight, exception);
        if (substitute != nullptr)
        {
          // The recorded text is the family actually found: when "fixed" leads to Courier and that
          // is missing too, the inner call may have returned Arial or Helvetica.
          ThrowException(exception, TypeError, "FontSubstitutionRequired", substitute->family);
          return substitute;
        }
        break;
      }
  // The last resort, which records no exception. The call with a null family skips both this step
  // and the table, and so ends the recursion.
  if (family != nullptr)
    return FindByFamily(nullptr, style, stretch, weight, exception);
  return nullptr;
}
} // namespace

// Returns a doubly linked list in name order that belongs to the caller, or null when FreeType
// cannot start or no font is found. It does not touch the registry; LoadTypes moves the records
// there.
TypeInfo *LoadWindowsFonts()
{
  std::vector<std::string> folders;
  if (const char *font_path = std::getenv("QUARLE_FONT_PATH"); font_path != nullptr)
  {
    std::string list(font_path);
    std::size_t start = 0;
    // Splits the list at colons and drops empty parts: "/a::/b" gives "/a" and "/b". These folders
    // precede the system folder, so their fonts win over system fonts of the same name.
    while (start <= list.size())
    {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos)
        end = list.size();
      if (end > start)
        folders.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  folders.emplace_back("/usr/share/fonts");

  FreeTypeLibrary freetype;
  if (FT_Init_FreeType(&freetype.library) != 0)
    return nullptr;
  // One record per name: the first folder (and within it the first file in
  // name order) that has a font of that name wins.
  std::map<std::string, TypeInfo *> fonts;
  for (const std::string &folder : folders)
  {
    for (const std::string &file : FindFontFiles(folder))
    {
      FT_Face face;
      // Index 0 opens the first face, so a collection file contributes one record. A file FreeType
      // cannot open is passed over.
      if (FT_New_Face(freetype.library, file.c_str(), 0, &face) != 0)
        continue;
      TypeInfo *record = DescribeFace(face, file);
      FT_Done_Face(face);
      if (record == nullptr)
        continue;
      // emplace leaves the map unchanged when the name is taken, so the newcomer must be freed
      // here. The map does not own the records it points to.
      if (!fonts.emplace(record->name, record).second)
        FreeTypeInfo(record);
    }
  }
  // The map iterates in ascending order of name, which becomes the order of the list. The outer
  // links stay null from the zeroed records.
  TypeInfo *first = nullptr, *last = nullptr;
  for (auto &[name, record] : fonts)
  {
    if (last == nullptr)
      first = record;
    else
    {
      last->next = record;
      record->previous = last;
    }
    last = record;
  }
  return first;
}

bool ReadTypeConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception)
{
  // Tells the shared reader what is particular to fonts: the file name, the built-in text, how to
  // find the file, and the two functions that start a record and fill in its attributes.
  const RecordReaderInfo<TypeInfo> registry = {"type.qrl", builtin_types,   FindTypeConfigureFile,
                                               "<type",    StartTypeRecord, SetTypeAttribute,
                                               nullptr};
  (void)ReadRecordConfigureFile(registry, path, depth, exception);
  // The reader's own status is ignored: the result says whether the registry holds a record,
  // including one from an earlier read. No lock is taken here; LoadTypes calls this with the lock
  // held.
  return type_records.Head() != nullptr;
}

// The result points into the registry, which keeps ownership. With a null name or "*" it is
// whatever record is at the head, possibly a hidden or nameless one, so those calls serve to load
// the registry or to see whether it is empty.
const TypeInfo *GetTypeInfo(const char *name, ExceptionInfo *exception)
{
  SemaphoreLock lock(type_records.Lock());
  LoadTypes(exception);
  if (name == nullptr || LocaleCompare(name, "*") == 0)
    return type_records.Head();
  // Names are compared with case ignored, and nameless records are stepped over. A hit changes the
  // list order, so even this lookup needs the lock.
  TypeInfo *p = type_records.Head();
  while (p != nullptr && (p->name == nullptr || LocaleCompare(p->name, name) != 0))
    p = p->next;
  // The most recently used fonts are found first.
  if (p != nullptr)
    type_records.MoveToFront(p);
  return p;
}

const TypeInfo *GetTypeInfoByFamily(const char *family, StyleType style, StretchType stretch,
                                    unsigned long weight, ExceptionInfo *exception)
{
  // Loads the registry. This call gives up the lock before it is taken again below, so
  // FindByFamily starts from the head as it is then and not from the pointer returned here.
  if (GetTypeInfo("*", exception) == nullptr)
    return nullptr;
  // Lookups by name reorder the list: walk it under the lock.
  SemaphoreLock lock(type_records.Lock());
  return FindByFamily(family, style, stretch, weight, exception);
}

// Returns the visible names that match, in registry order; the array and its strings belong to the
// caller. Null with a count of 0 means an empty registry or failed allocation; when nothing
// matches, the array is non-null and the count is 0.
char **GetTypeList(const char *pattern, unsigned long *count)
{
  *count = 0;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const TypeInfo *first = GetTypeInfo("*", &exception);
  DestroyExceptionInfo(&exception);
  if (first == nullptr)
    return nullptr;
  // Held over both walks, so the number of records that sizes the array still holds while it is
  // filled.
  SemaphoreLock lock(type_records.Lock());
  // Hidden and unmatched records are counted too, so the array may be longer than *count; entries
  // past the count are not set.
  std::size_t records = 0;
  for (const TypeInfo *p = type_records.Head(); p != nullptr; p = p->next)
    records++;
  std::size_t bytes;
  if (!CheckedMultiply(records, sizeof(char *), &bytes))
    return nullptr;
  auto **list = static_cast<char **>(AcquireMemory(bytes));
  if (list == nullptr)
    return nullptr;
  unsigned long n = 0;
  for (const TypeInfo *p = type_records.Head(); p != nullptr; p = p->next)
  {
    if (p->stealth || p->name == nullptr)
      continue;
    // A null, empty or "*" pattern accepts every name without calling GlobExpression.
    if (pattern != nullptr && *pattern != '\0' && std::strcmp(pattern, "*") != 0 &&
        !GlobExpression(p->name, pattern))
      continue;
    list[n++] = AcquireString(p->name);
  }
  *count = n;
  return list;
}

const char *StyleTypeToString(StyleType style)
{
  switch (style)
  {
  case NormalStyle:
    return "normal";
  case ItalicStyle:
    return "italic";
  case ObliqueStyle:
    return "oblique";
  case AnyStyle:
    return "any";
  }
  // The switch has no default, so a value outside the enumerators ends up here.
  return "unknown";
}

const char *StretchTypeToString(StretchType stretch)
{
  // Indexed by the enumerator's value, so the order must follow StretchType. The unsigned cast
  // below turns a negative value into a large one, and a single comparison rejects both ends.
  static const char *const names[] = {
      "normal",        "ultra-condensed", "extra-condensed", "condensed",      "semi-condensed",
      "semi-expanded", "expanded",        "extra-expanded",  "ultra-expanded", "any"};
  const auto index = static_cast<unsigned int>(stretch);
  return index < std::size(names) ? names[index] : "unknown";
}

bool ListTypeInfo(std::FILE *file, ExceptionInfo *exception)
{
  if (file == nullptr)
    file = stdout;
  // Called only to load the registry; the list is walked from its head under the lock taken next.
  GetTypeInfo("*", exception);
  SemaphoreLock lock(type_records.Lock());
  const TypeInfo *previous = nullptr;
  for (const TypeInfo *p = type_records.Head(); p != nullptr; previous = p, p = p->next)
  {
    // A heading is printed whenever the path differs from that of the record just before, hidden
    // ones included. Since GetTypeInfo moves records to the front, one path can be headed more
    // than once.
    if (previous == nullptr || previous->path == nullptr || p->path == nullptr ||
        LocaleCompare(previous->path, p->path) != 0)
    {
      if (previous != nullptr)
        std::fprintf(file, "\n");
      if (p->path != nullptr)
        std::fprintf(file, "Path: %.1024s\n\n", p->path);
      std::fprintf(file, "%-32.32s %-23.23s %-7.7s %-8s %-3s\n", "Name", "Family", "Style",
                   "Stretch", "Weight");
      for (int i = 0; i < 80; i++)
        std::fputc('-', file);
      std::fprintf(file, "\n");
    }
    // Tested after the heading, so a group of hidden records still prints its heading, with no
    // rows below.
    if (p->stealth)
      continue;
    char weight[32];
    std::snprintf(weight, sizeof(weight), "%lu", p->weight);
    std::fprintf(file, "%-32.32s %-23.23s %-7.7s %-9s %-3s\n", p->name ? p->name : "unknown",
                 p->family ? p->family : "unknown", StyleTypeToString(p->style),
                 StretchTypeToString(p->stretch), weight);
  }
  std::fflush(file);
  return true;
}

// Pointers obtained from GetTypeInfo and GetTypeInfoByFamily refer to the registry's own records
// and must not be used after this call; the names from GetTypeList are copies and stay valid.
void DestroyTypeInfo()
{
  type_records.Destroy();
}
