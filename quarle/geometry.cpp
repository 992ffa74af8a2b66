// Geometry texts: the integer and real parsers, page-size names, the
// image-relative size rules and gravity placement.
#include "quarle/geometry.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "quarle/memory.h"
#include "quarle/base_types.h"
#include "quarle/utility.h"

namespace
{
struct PageSize
{
  // Matched as a prefix of the caller's text, so whatever follows the name there survives the
  // replacement.
  const char *name;
  // Itself a geometry text, "WIDTHxHEIGHT", so offsets and modifiers can follow it directly.
  const char *size;
};

// Page sizes in points, searched in this order.
constexpr PageSize page_sizes[] = {
    {"4x6", "288x432"},       {"5x7", "360x504"},         {"7x9", "504x648"},
    {"8x10", "576x720"},      {"9x11", "648x792"},        {"9x12", "648x864"},
    {"10x13", "720x936"},     {"10x14", "720x1008"},      {"11x17", "792x1224"},
    {"A0", "2384x3370"},      {"A1", "1684x2384"},        {"A10", "73x105"},
    {"A2", "1191x1684"},      {"A3", "842x1191"},         {"A4", "595x842"},
    {"A4SMALL", "595x842"},   {"A5", "420x595"},          {"A6", "297x420"},
    {"A7", "210x297"},        {"A8", "148x210"},          {"A9", "105x148"},
    {"ARCHA", "648x864"},     {"ARCHB", "864x1296"},      {"ARCHC", "1296x1728"},
    {"ARCHD", "1728x2592"},   {"ARCHE", "2592x3456"},     {"B0", "2920x4127"},
    {"B1", "2064x2920"},      {"B10", "91x127"},          {"B2", "1460x2064"},
    {"B3", "1032x1460"},      {"B4", "729x1032"},         {"B5", "516x729"},
    {"B6", "363x516"},        {"B7", "258x363"},          {"B8", "181x258"},
    {"B9", "127x181"},        {"C0", "2599x3676"},        {"C1", "1837x2599"},
    {"C2", "1298x1837"},      {"C3", "918x1296"},         {"C4", "649x918"},
    {"C5", "459x649"},        {"C6", "323x459"},          {"C7", "230x323"},
    {"EXECUTIVE", "540x720"}, {"FLSA", "612x936"},        {"FLSE", "612x936"},
    {"FOLIO", "612x936"},     {"HALFLETTER", "396x612"},  {"ISOB0", "2835x4008"},
    {"ISOB1", "2004x2835"},   {"ISOB10", "88x125"},       {"ISOB2", "1417x2004"},
    {"ISOB3", "1001x1417"},   {"ISOB4", "709x1001"},      {"ISOB5", "499x709"},
    {"ISOB6", "354x499"},     {"ISOB7", "249x354"},       {"ISOB8", "176x249"},
    {"ISOB9", "125x176"},     {"LEDGER", "1224x792"},     {"LEGAL", "612x1008"},
    {"LETTER", "612x792"},    {"LETTERSMALL", "612x792"}, {"QUARTO", "610x780"},
    {"STATEMENT", "396x612"}, {"TABLOID", "792x1224"},
};

// Widths and heights are unsigned 32-bit fields, offsets signed 32-bit ones.
constexpr double max_size = 4294967295.0;
constexpr double min_offset = -2147483648.0;
constexpr double max_offset = 2147483647.0;

unsigned long ClampSize(double value)
{
  // Written as a negated test so that NaN, for which every comparison is false, ends up as 0 along
  // with zero and negative values.
  if (!(value > 0.0))
    return 0;
  // Must come before the cast: converting a double that does not fit the integer type is
  // undefined, and ReadReal can hand over an infinity.
  if (value >= max_size)
    return static_cast<unsigned long>(max_size);
  // The cast drops the fraction, so a caller that wants rounding has to do it first.
  return static_cast<unsigned long>(value);
}

long ClampOffset(double value)
{
  // NaN would fail both limit tests below and reach the cast, where its conversion is undefined.
  if (std::isnan(value))
    return 0;
  if (value <= min_offset)
    return static_cast<long>(min_offset);
  if (value >= max_offset)
    return static_cast<long>(max_offset);
  return static_cast<long>(value);
}

double ClampReal(double value)
{
  // Makes infinities finite: a text such as "1e999" becomes the largest double. A NaN would pass
  // through, but SkipReal accepts no text that reads as one.
  const double most = std::numeric_limits<double>::max();
  return value > most ? most : value < -most ? -most : value;
}

bool IsDigit(char c)
{
  return c >= '0' && c <= '9';
}

// The end of the leading decimal integer (an optional sign and digits), or
// text itself when there is none.
const char *SkipInteger(const char *text)
{
  const char *p = text;
  if (*p == '+' || *p == '-')
    p++;
  // A sign alone is no integer, so the result goes back to the start of the text, before the sign.
  if (!IsDigit(*p))
    return text;
  while (IsDigit(*p))
    p++;
  return p;
}

// The end of the leading decimal real number (sign, digits with an optional
// fraction, optional exponent), or text itself when there is none. Only
// decimal text counts: "0x20" reads as 0 followed by "x20", and "inf" or "nan"
// are no numbers.
const char *SkipReal(const char *text)
{
  const char *p = text;
  if (*p == '+' || *p == '-')
    p++;
  // Counts digits on both sides of the point, so "5." and ".5" are numbers while "." and "+." are
  // not.
  std::size_t digits = 0;
  while (IsDigit(*p))
  {
    p++;
    digits++;
  }
  if (*p == '.')
  {
    p++;
    while (IsDigit(*p))
    {
      p++;
      digits++;
    }
  }
  if (digits == 0)
    return text;
  if (*p == 'e' || *p == 'E')
  {
    // The exponent is looked at through a second pointer and taken only when a digit follows:
    // "2e5" is read whole, but in "2e" or "2e+" the number ends before the "e".
    const char *q = p + 1;
    if (*q == '+' || *q == '-')
      q++;
    if (IsDigit(*q))
    {
      while (IsDigit(*q))
        q++;
      p = q;
    }
  }
  return p;
}

// Reads a real number at *cursor and advances the cursor past it; 0 (and the
// cursor unmoved) when there is none. Overflow gives an infinity.
double ReadReal(const char **cursor)
{
  const char *end = SkipReal(*cursor);
  if (end == *cursor)
    return 0.0;
  // The text is decimal whatever the caller's locale says.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  // Convert the span alone: strtod would read on into "0x20" as hexadecimal.
  char number[MaxTextSize];
  // Callers pass a cursor into a text made by CleanGeometry, which has at most MaxTextSize - 1
  // characters, so the span and its terminator fit number. A cursor into a longer text would need
  // a length check here.
  const std::size_t length = static_cast<std::size_t>(end - *cursor);
  std::memcpy(number, *cursor, length);
  number[length] = '\0';
  const double value = c_locale != static_cast<locale_t>(0) ? strtod_l(number, nullptr, c_locale)
                                                            : std::strtod(number, nullptr);
  *cursor = end;
  return value;
}

// Copies the text (at most MaxTextSize-1 characters) without white space and
// modifier characters; returns the modifier flags seen.
unsigned int CleanGeometry(const char *geometry, char *copy)
{
  // Modifiers count wherever they stand, so "50%x20" and "50x20%" give the same copy and flags.
  // The limit applies to characters read, not kept, and copy must have room for MaxTextSize
  // characters.
  unsigned int flags = NoValue;
  std::size_t n = 0;
  for (const char *p = geometry;
       *p != '\0' && static_cast<std::size_t>(p - geometry) < MaxTextSize - 1; p++)
  {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c)
    {
    case '%':
      flags |= PercentValue;
      // Continues the for loop, not the switch, so the modifier never reaches the copy.
      continue;
    case '!':
      flags |= AspectValue;
      continue;
    case '<':
      flags |= LessValue;
      continue;
    case '>':
      flags |= GreaterValue;
      continue;
    case '@':
      flags |= AreaValue;
      continue;
    default:
      break;
    }
    if (c == ' ' || (c >= '\t' && c <= '\r'))
      continue;
    copy[n++] = static_cast<char>(c);
  }
  copy[n] = '\0';
  return flags;
}
} // namespace

unsigned int GetGeometry(const char *geometry, long *x, long *y, unsigned long *width,
                         unsigned long *height)
{
  if (geometry == nullptr || *geometry == '\0')
    return NoValue;
  long x_scratch, y_scratch;
  unsigned long width_scratch, height_scratch;
  // Outputs the caller does not want go to locals, so the steps below can write without testing
  // for null.
  x = x != nullptr ? x : &x_scratch;
  y = y != nullptr ? y : &y_scratch;
  width = width != nullptr ? width : &width_scratch;
  height = height != nullptr ? height : &height_scratch;

  char copy[MaxTextSize];
  unsigned int flags = CleanGeometry(geometry, copy);
  // A text of modifiers alone, such as "%", still reports its flags; the outputs stay untouched.
  if (*copy == '\0')
    return flags;
  const char *p = copy;
  // A leading integer is a width only when the text ends or an "x" follows. In "+5+7" a sign
  // follows the 5, so both numbers are left for the offsets; "+5" alone is a width of 5.
  const char *q = SkipInteger(copy);
  if (*q == '\0' || *q == 'x' || *q == 'X')
  {
    // For "x20" there is no number here: *width becomes 0 and WidthValue stays clear. Callers must
    // go by the flag, not by the value.
    const char *start = p;
    *width = ClampSize(std::floor(ReadReal(&p) + 0.5));
    if (p != start)
      flags |= WidthValue;
  }
  if (*p == 'x' || *p == 'X')
  {
    p++;
    // A sign right after the "x" begins the offsets: "100x-5" is width 100 and x offset -5, with
    // *height left as it was.
    if (*p != '+' && *p != '-')
    {
      const char *start = p;
      *height = ClampSize(std::floor(ReadReal(&p) + 0.5));
      if (p != start)
        flags |= HeightValue;
    }
  }
  if (*p == '+' || *p == '-')
  {
    // The sign gets its own flag because the value can lose it: "-0" gives offset 0 with XNegative
    // set.
    if (*p == '-')
      flags |= XNegative;
    // Offsets round halves down, unlike sizes, which round them up: 2.5 becomes 2 and -2.5 becomes
    // -3. A sign without a number stores 0 and leaves XValue clear.
    const char *start = p;
    *x = ClampOffset(std::ceil(ReadReal(&p) - 0.5));
    if (p != start)
      flags |= XValue;
    if (*p == '+' || *p == '-')
    {
      if (*p == '-')
        flags |= YNegative;
      start = p;
      *y = ClampOffset(std::ceil(ReadReal(&p) - 0.5));
      if (p != start)
        flags |= YValue;
    }
  }
  // A text without geometry is not taken as a file name: geometry texts come
  // from options and from data, and are never opened.
  return flags;
}

unsigned int ParseGeometry(const char *geometry, GeometryInfo *geometry_info)
{
  if (geometry == nullptr || *geometry == '\0')
    return NoValue;
  GeometryInfo scratch;
  geometry_info = geometry_info != nullptr ? geometry_info : &scratch;

  char copy[MaxTextSize];
  unsigned int flags = CleanGeometry(geometry, copy);
  if (*copy == '\0')
    return flags;
  const auto is_separator = [](char c) { return c == ',' || c == '/' || c == 'x' || c == 'X'; };
  const char *p = copy;
  // The first value is taken only when the text ends or a separator follows it. In "+5+7" neither
  // is the case, so rho keeps its old value and the numbers become xi and psi.
  const char *q = SkipReal(copy);
  if (*q == '\0' || is_separator(*q))
  {
    const char *start = p;
    geometry_info->rho = ClampReal(ReadReal(&p));
    if (p != start)
      flags |= WidthValue;
  }
  if (is_separator(*p))
  {
    p++;
    // Unlike in GetGeometry, a sign here belongs to the second value: "1x-2" gives sigma -2. With
    // no number, sigma is set to 0 without HeightValue.
    const char *start = p;
    geometry_info->sigma = ClampReal(ReadReal(&p));
    if (p != start)
      flags |= HeightValue;
  }
  // The third and fourth values: after "," or "/", or starting at their sign.
  const auto read_value = [&p](double *value, unsigned int present,
                               unsigned int negative) -> unsigned int
  {
    if (*p == ',' || *p == '/')
      p++;
    else if (*p != '+' && *p != '-')
      return NoValue;
    // p is captured by reference, so each call goes on where the last one stopped. The sign is
    // taken from the text, which makes "-0" count as negative.
    const char *start = p;
    *value = ClampReal(ReadReal(&p));
    if (p == start)
      return NoValue;
    return *start == '-' ? present | negative : present;
  };
  const auto at_value = [&p]() { return *p == ',' || *p == '/' || *p == '+' || *p == '-'; };
  if (at_value())
  {
    // The fourth value is looked for even when the third is empty: "1,2,,4" sets xi to 0 without
    // its flag, then psi to 4.
    flags |= read_value(&geometry_info->xi, YValue, XNegative);
    if (at_value())
      flags |= read_value(&geometry_info->psi, XValue, YNegative);
  }
  return flags;
}

unsigned int ParseAbsoluteGeometry(const char *geometry, RectangleInfo *region)
{
  // region must not be null, and fields the text does not mention keep what they held.
  return GetGeometry(geometry, &region->x, &region->y, &region->width, &region->height);
}

char *GetPageGeometry(const char *page_geometry)
{
  char *page = AllocateString(page_geometry);
  if (page_geometry == nullptr)
    return page;
  const PageSize *found = nullptr;
  std::size_t found_length = 0;
  for (const PageSize &entry : page_sizes)
  {
    const std::size_t length = std::strlen(entry.name);
    // The longest matching name wins: "A4SMALL" takes over from "A4" wherever the two stand in the
    // table.
    if (length <= found_length || LocaleNCompare(entry.name, page_geometry, length) != 0)
      continue;
    // A name followed by a digit or a point is the start of a number, as in
    // "4x60" or "10x130": that text is a geometry, not a page name.
    const char next = page_geometry[length];
    if (IsDigit(next) || next == '.')
      continue;
    // For "A10", the entry "A1" has been passed over by the digit test above, so only the full
    // name gets here.
    found = &entry;
    found_length = length;
  }
  if (found == nullptr)
    return page;
  // AllocateString leaves room for MaxTextSize more characters than the text.
  char buffer[MaxTextSize];
  // The rest of the text is kept: "A4+10+20" becomes "595x842+10+20", and then gains its ">"
  // below.
  FormatString(buffer, "%s%.*s", found->size, static_cast<int>(MaxTextSize - 1),
               page_geometry + found_length);
  std::strcpy(page, buffer);
  // Parses only for the flags, so that a text already holding ">" does not get a second one.
  if ((GetGeometry(page, nullptr, nullptr, nullptr, nullptr) & GreaterValue) == 0)
  {
    const std::size_t length = std::strlen(page);
    // Leaves room for the ">" and the terminator within MaxTextSize; a longer text goes without
    // the modifier.
    if (length < MaxTextSize - 1)
    {
      page[length] = '>';
      page[length + 1] = '\0';
    }
  }
  return page;
}

unsigned int ParseMetaGeometry(const char *geometry, long *x, long *y, unsigned long *width,
                               unsigned long *height)
{
  if (geometry == nullptr || *geometry == '\0')
    return NoValue;
  // The four pointers are read at once, so unlike in GetGeometry none may be null. The copies are
  // for unchanged().
  const long x0 = *x, y0 = *y;
  const unsigned long width0 = *width, height0 = *height;
  double w0 = static_cast<double>(*width);
  double h0 = static_cast<double>(*height);
  // Needed because GetGeometry may already have written: the text "x" sets width and height to 0
  // yet returns no flag.
  const auto unchanged = [&]()
  {
    *x = x0;
    *y = y0;
    *width = width0;
    *height = height0;
    return static_cast<unsigned int>(NoValue);
  };
  const unsigned int flags = GetGeometry(geometry, x, y, width, height);
  if (flags == NoValue)
    return unchanged();
  if ((flags & PercentValue) != 0)
  {
    // Percentages are read again as reals, since the integer parser takes no width from "12.5%". A
    // single value serves both directions: 12.5 on 200x100 gives 25x13.
    GeometryInfo scale = {0.0, 0.0, 0.0, 0.0};
    if ((ParseGeometry(geometry, &scale) & HeightValue) == 0)
      scale.sigma = scale.rho;
    *width = ClampSize(std::floor(w0 * scale.rho / 100.0 + 0.5));
    *height = ClampSize(std::floor(h0 * scale.sigma / 100.0 + 0.5));
    // The scaled size becomes the reference for the steps below, so the aspect, ">" and "<" rules
    // find nothing left to change.
    w0 = static_cast<double>(*width);
    h0 = static_cast<double>(*height);
  }
  if ((flags & AreaValue) != 0)
  {
    GeometryInfo area = {0.0, 0.0, 0.0, 0.0};
    ParseGeometry(geometry, &area);
    // An area of 0 (or none, or a negative one) names no size at all.
    if (!(area.rho > 0.0))
      return unchanged();
    if (w0 > 0.0 && h0 > 0.0)
    {
      // Both sides are divided by the same factor, which keeps the proportions: "10000@" on
      // 400x100 gives 200 / 100 = 2, hence 200x50. A size below the area is enlarged the same way.
      // Truncation, not rounding, keeps the result from growing past the area.
      const double scale = std::sqrt(w0 * h0) / std::sqrt(area.rho);
      *width = ClampSize(std::trunc(w0 / scale));
      *height = ClampSize(std::trunc(h0 / scale));
    }
    else
    {
      // An empty size stays empty whatever the area.
      *width = static_cast<unsigned long>(w0);
      *height = static_cast<unsigned long>(h0);
    }
    w0 = static_cast<double>(*width);
    h0 = static_cast<double>(*height);
  }
  const double width_wanted = static_cast<double>(*width);
  const double height_wanted = static_cast<double>(*height);
  // Without "!", the size asked for is a box to fit the current size into, not the result itself.
  if ((flags & AspectValue) == 0 && (width_wanted != w0 || height_wanted != h0))
  {
    // Stays 1 when a side is 0, which avoids a division by zero and gives back the current size.
    double scale = 1.0;
    if (w0 != 0.0 && h0 != 0.0)
    {
      // On 400x200, "100x100" gives scales 0.25 and 0.5; the smaller one fits the box and yields
      // 100x50. For "x100" the width was stored as 0, so only the height's 0.5 may count, and the
      // result is 200x100.
      const double x_scale = width_wanted / w0;
      const double y_scale = height_wanted / h0;
      if ((flags & WidthValue) == 0)
        scale = y_scale;
      else if ((flags & HeightValue) == 0)
        scale = x_scale;
      else
        scale = x_scale < y_scale ? x_scale : y_scale;
    }
    *width = ClampSize(std::floor(w0 * scale + 0.5));
    *height = ClampSize(std::floor(h0 * scale + 0.5));
  }
  // Each side is capped by itself, which shows when "!" has skipped the fit: "500x100!>" on
  // 400x200 gives 400x100.
  if ((flags & GreaterValue) != 0)
  {
    if (static_cast<double>(*width) > w0)
      *width = static_cast<unsigned long>(w0);
    if (static_cast<double>(*height) > h0)
      *height = static_cast<unsigned long>(h0);
  }
  // The mirror of the rule above, raising each side to at least its reference. With both ">" and
  // "<" present the result is the reference size.
  if ((flags & LessValue) != 0)
  {
    if (static_cast<double>(*width) < w0)
      *width = static_cast<unsigned long>(w0);
    if (static_cast<double>(*height) < h0)
      *height = static_cast<unsigned long>(h0);
  }
  return flags;
}

void SetGeometryInfo(GeometryInfo *geometry_info)
{
  geometry_info->rho = 0.0;
  geometry_info->sigma = 0.0;
  geometry_info->xi = 0.0;
  geometry_info->psi = 0.0;
}

unsigned int ParsePageRegion(unsigned long columns, unsigned long rows, const char *geometry,
                             RectangleInfo *region)
{
  *region = {columns, rows, 0, 0};
  if (geometry == nullptr || *geometry == '\0')
    return NoValue;
  char exact[MaxTextSize];
  // The added "!" switches off the proportional fit, so "50x50" on a 100x200 canvas stays 50x50.
  // Percent and area rules still apply.
  FormatString(exact, "%.1024s!", geometry);
  return ParseMetaGeometry(exact, &region->x, &region->y, &region->width, &region->height);
}

unsigned int ParseGravityRegion(unsigned long columns, unsigned long rows, GravityType gravity,
                                const char *geometry, RectangleInfo *region)
{
  const unsigned int flags = ParsePageRegion(columns, rows, geometry, region);
  // In 64 bits: the sizes are up to 32 bits wide, their differences signed.
  const int64_t width = static_cast<int64_t>(columns);
  const int64_t height = static_cast<int64_t>(rows);
  const int64_t w = static_cast<int64_t>(region->width);
  const int64_t h = static_cast<int64_t>(region->height);
  int64_t x = region->x;
  int64_t y = region->y;
  // The offset moves the region away from the centred position: width 100, region 30 and offset 5
  // give 5 + 50 - 15 = 40. A region wider than the canvas comes out negative.
  const int64_t center_x = x + width / 2 - w / 2;
  const int64_t center_y = y + height / 2 - h / 2;
  // East and south offsets count inward from the far edge: the same numbers give 100 - 5 - 30 =
  // 65.
  const int64_t east_x = width - x - w;
  const int64_t south_y = height - y - h;
  switch (gravity)
  {
  // Offsets already count from the top left corner, so they stand as parsed.
  case ForgetGravity:
  case NorthWestGravity:
    break;
  case NorthGravity:
    x = center_x;
    break;
  case NorthEastGravity:
    x = east_x;
    break;
  case WestGravity:
    y = center_y;
    break;
  case EastGravity:
    x = east_x;
    y = center_y;
    break;
  case SouthWestGravity:
    y = south_y;
    break;
  case SouthGravity:
    x = center_x;
    y = south_y;
    break;
  case SouthEastGravity:
    x = east_x;
    y = south_y;
    break;
  case CenterGravity:
  case StaticGravity:
  // A value outside the enumeration, possible through a cast, is placed as centred.
  default:
    x = center_x;
    y = center_y;
    break;
  }
  // The sum can leave the signed 32-bit range: a small region at the east edge of a canvas
  // 4000000000 wide is held at 2147483647.
  region->x = ClampOffset(static_cast<double>(x));
  region->y = ClampOffset(static_cast<double>(y));
  return flags;
}

bool IsGeometry(const char *geometry)
{
  if (geometry == nullptr)
    return false;
  GeometryInfo scratch = {0.0, 0.0, 0.0, 0.0};
  // A lone modifier such as "%" is enough. "12abc" is not a geometry, but "12xabc" is, because the
  // first value is complete at the "x".
  return ParseGeometry(geometry, &scratch) != NoValue;
}

bool IsSubimageSpecification(const char *geometry, bool pedantic)
{
  if (geometry == nullptr)
    return false;
  // Only these characters are tested, not the form of the text, so an empty text or any word
  // without an "x" passes too.
  if (std::strchr(geometry, 'x') != nullptr || std::strchr(geometry, 'X') != nullptr)
    return false;
  if (pedantic && std::strchr(geometry, ',') != nullptr)
    return false;
  return true;
}
