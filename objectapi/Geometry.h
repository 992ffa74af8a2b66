// The object API's geometry value: a size and an offset with the flags of a
// geometry text, parsed from and printed back to text.
#ifndef QUARLE_OBJECTAPI_GEOMETRY_H
#define QUARLE_OBJECTAPI_GEOMETRY_H

#include <cstdint>
#include <string>

#include "quarle/geometry.h"

namespace Quarle
{
class Geometry
{
public:
  // Every field 0 or false: an invalid geometry.
  Geometry();
  // The given size and offsets; valid, with no flag set.
  Geometry(std::uint32_t width, std::uint32_t height, std::uint32_t xOff = 0,
           std::uint32_t yOff = 0, bool xNegative = false, bool yNegative = false);
  // An invalid geometry that then takes the text (see operator=).
  Geometry(const std::string &geometry);
  Geometry(const char *geometry);
  Geometry(const Geometry &geometry) = default;
  // The rectangle's size and offsets; valid.
  Geometry(const RectangleInfo &rectangle);
  ~Geometry() = default;

  Geometry &operator=(const Geometry &geometry) = default;
  // Parses a geometry text ("640x480+10-20!" or a page name such as "A4") and
  // adds what it finds to this geometry: fields the text does not give keep
  // their values, and a text that gives nothing changes nothing. The text is
  // only ever parsed, never opened as a file; at most 2052 characters count.
  // A null pointer is taken as an empty text.
  Geometry &operator=(const std::string &geometry);
  Geometry &operator=(const char *geometry);

  // "WxH", then "+X+Y" (signs as set) when an offset is not 0, then the flags
  // "%", "!", ">" and "<"; the parts that are 0 or unset are left out.
  operator std::string() const;
  // Width, height and the signed offsets.
  operator RectangleInfo() const;

  std::uint32_t width() const { return _width; }
  void width(std::uint32_t width) { _width = width, _isValid = true; }
  std::uint32_t height() const { return _height; }
  void height(std::uint32_t height) { _height = height; }
  std::uint32_t xOff() const { return _xOff; }
  void xOff(std::uint32_t xOff) { _xOff = xOff, _isValid = true; }
  std::uint32_t yOff() const { return _yOff; }
  void yOff(std::uint32_t yOff) { _yOff = yOff, _isValid = true; }
  bool xNegative() const { return _xNegative; }
  void xNegative(bool xNegative) { _xNegative = xNegative; }
  bool yNegative() const { return _yNegative; }
  void yNegative(bool yNegative) { _yNegative = yNegative; }
  bool isValid() const { return _isValid; }
  void isValid(bool isValid) { _isValid = isValid; }
  bool percent() const { return _percent; }
  void percent(bool percent) { _percent = percent; }
  bool aspect() const { return _aspect; }
  void aspect(bool aspect) { _aspect = aspect; }
  bool greater() const { return _greater; }
  void greater(bool greater) { _greater = greater; }
  bool less() const { return _less; }
  void less(bool less) { _less = less; }

private:
  std::uint32_t _width = 0;
  std::uint32_t _height = 0;
  std::uint32_t _xOff = 0;
  std::uint32_t _yOff = 0;
  bool _xNegative = false;
  bool _yNegative = false;
  bool _isValid = false;
  bool _percent = false;
  bool _aspect = false;
  bool _greater = false;
  bool _less = false;
};

// == compares every field; < compares areas (width x height); > is neither <
// nor ==, so two different geometries of one area are each greater.
bool operator==(const Geometry &left, const Geometry &right);
bool operator!=(const Geometry &left, const Geometry &right);
bool operator<(const Geometry &left, const Geometry &right);
bool operator>(const Geometry &left, const Geometry &right);
bool operator<=(const Geometry &left, const Geometry &right);
bool operator>=(const Geometry &left, const Geometry &right);
} // namespace Quarle

#endif
