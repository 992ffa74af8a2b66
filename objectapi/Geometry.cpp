// The object API's geometry value: a size and an offset with the flags of a
// geometry text, parsed from and printed back to text.
#include "objectapi/Geometry.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "quarle/handles.h"
#include "quarle/memory.h"
#include "quarle/base_types.h"

namespace Quarle
{
namespace
{
// Values past the 32-bit fields are held at the largest one.
std::uint32_t toField(unsigned long value)
{
  // Without the test a 64-bit 4294967296 would be cut to 0 by the cast; here it becomes
  // 4294967295. Where unsigned long has 32 bits the test never holds.
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

// Drops the sign, which the callers keep in a separate flag. The negation runs in unsigned
// arithmetic because negating the lowest long would overflow: -20 becomes 0 - (2^N - 20), which
// wraps to 20.
std::uint32_t magnitude(long value)
{
  const unsigned long size =
      value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  return toField(size);
}

// Both text assignments end here. Fields are set only under their flag and the bool flags are only
// switched on, so an earlier "!" outlives a later text without one.
void parseInto(Geometry &geometry, const char *text, std::size_t length)
{
  char buffer[MaxTextSize];
  CopyFixedText(buffer, std::string_view(text, length));
  const unsigned char first = static_cast<unsigned char>(buffer[0]);
  // Text that starts with a sign, a digit or "x" skips the page lookup. Anything else is tried as
  // a name, even an empty text, whose first character is the terminator.
  if (first != '+' && first != '-' && first != 'x' && !(first >= '0' && first <= '9'))
  {
    // A page-size name ("A4", "letter") stands for its size.
    char *page = GetPageGeometry(buffer);
    if (page != nullptr)
    {
      // The page's text replaces the name before its memory is released, so the parse below reads
      // only the local buffer.
      CopyFixedText(buffer, page);
      ReleaseMemory(&page);
    }
  }
  long x = 0;
  long y = 0;
  unsigned long width = 0;
  unsigned long height = 0;
  const unsigned int flags = GetGeometry(buffer, &x, &y, &width, &height);
  if (flags & WidthValue)
  {
    geometry.width(toField(width));
    geometry.isValid(true);
  }
  // Unlike the width and the offsets, a height does not mark the geometry valid: on its own it
  // leaves the validity as it was.
  if (flags & HeightValue)
    geometry.height(toField(height));
  if (flags & XValue)
  {
    // Only the size of the offset is stored here; its sign comes from XNegative below, so "-20"
    // ends as 20 with the negative flag set.
    geometry.xOff(magnitude(x));
    geometry.isValid(true);
  }
  if (flags & YValue)
  {
    geometry.yOff(magnitude(y));
    geometry.isValid(true);
  }
  if (flags & XNegative)
    geometry.xNegative(true);
  if (flags & YNegative)
    geometry.yNegative(true);
  if (flags & PercentValue)
    geometry.percent(true);
  if (flags & AspectValue)
    geometry.aspect(true);
  if (flags & LessValue)
    geometry.less(true);
  if (flags & GreaterValue)
    geometry.greater(true);
}
} // namespace

Geometry::Geometry() = default;

Geometry::Geometry(std::uint32_t width, std::uint32_t height, std::uint32_t xOff,
                   std::uint32_t yOff, bool xNegative, bool yNegative)
    : _width(width), _height(height), _xOff(xOff), _yOff(yOff), _xNegative(xNegative),
      _yNegative(yNegative), _isValid(true)
{
}

Geometry::Geometry(const std::string &geometry)
{
  *this = geometry;
}

Geometry::Geometry(const char *geometry)
{
  *this = geometry;
}

Geometry::Geometry(const RectangleInfo &rectangle)
    : _width(toField(rectangle.width)), _height(toField(rectangle.height)),
      _xOff(magnitude(rectangle.x)), _yOff(magnitude(rectangle.y)), _xNegative(rectangle.x < 0),
      _yNegative(rectangle.y < 0), _isValid(true)
{
}

Geometry &Geometry::operator=(const std::string &geometry)
{
  parseInto(*this, geometry.c_str(), geometry.size());
  return *this;
}

Geometry &Geometry::operator=(const char *geometry)
{
  if (geometry != nullptr)
    parseInto(*this, geometry, std::strlen(geometry));
  return *this;
}

Geometry::operator std::string() const
{
  std::string text;
  // The longest piece is one sign or "x", ten digits and the terminator: 12 bytes.
  char number[16];
  // The height is printed only behind a width other than 0, so a width of 0 with a height of 480
  // prints no size.
  if (_width != 0)
  {
    std::snprintf(number, sizeof(number), "%u", _width);
    text += number;
    if (_height != 0)
    {
      std::snprintf(number, sizeof(number), "x%u", _height);
      text += number;
    }
  }
  // One offset other than 0 prints both, which keeps their positions clear: 0 and a negative 20
  // give "+0-20".
  if (_xOff != 0 || _yOff != 0)
  {
    std::snprintf(number, sizeof(number), "%c%u", _xNegative ? '-' : '+', _xOff);
    text += number;
    std::snprintf(number, sizeof(number), "%c%u", _yNegative ? '-' : '+', _yOff);
    text += number;
  }
  if (_percent)
    text += '%';
  if (_aspect)
    text += '!';
  if (_greater)
    text += '>';
  if (_less)
    text += '<';
  return text;
}

Geometry::operator RectangleInfo() const
{
  RectangleInfo rectangle;
  rectangle.width = _width;
  rectangle.height = _height;
  // The cast comes before the minus, since negating the unsigned 20 would give 4294967276.
  rectangle.x = _xNegative ? -static_cast<long>(_xOff) : static_cast<long>(_xOff);
  rectangle.y = _yNegative ? -static_cast<long>(_yOff) : static_cast<long>(_yOff);
  return rectangle;
}

bool operator==(const Geometry &left, const Geometry &right)
{
  // Validity counts too: Geometry() and Geometry(0, 0) hold the same numbers but differ.
  return left.width() == right.width() && left.height() == right.height() &&
         left.xOff() == right.xOff() && left.yOff() == right.yOff() &&
         left.xNegative() == right.xNegative() && left.yNegative() == right.yNegative() &&
         left.isValid() == right.isValid() && left.percent() == right.percent() &&
         left.aspect() == right.aspect() && left.greater() == right.greater() &&
         left.less() == right.less();
}

bool operator!=(const Geometry &left, const Geometry &right)
{
  return !(left == right);
}

bool operator<(const Geometry &left, const Geometry &right)
{
  // Two 32-bit sides multiply exactly in 64 bits: large areas do not wrap.
  const std::uint64_t left_area = std::uint64_t{left.width()} * left.height();
  const std::uint64_t right_area = std::uint64_t{right.width()} * right.height();
  return left_area < right_area;
}

bool operator>(const Geometry &left, const Geometry &right)
{
  return !(left < right) && !(left == right);
}

bool operator<=(const Geometry &left, const Geometry &right)
{
  // 2x6 and 3x4 share the area 12 but are not equal, so this is false whichever stands on the
  // left.
  return left < right || left == right;
}

bool operator>=(const Geometry &left, const Geometry &right)
{
  return left > right || left == right;
}
} // namespace Quarle
