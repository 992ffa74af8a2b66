// Windows metafiles (old, placeable and enhanced) built record by record for
// the metafile coders' tests and fuzz seeds.
#ifndef TESTS_CODERS_METAFILE_BUILDER_H
#define TESTS_CODERS_METAFILE_BUILDER_H

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/common/byte_words.h"

namespace metafile_builder
{
using Bytes = std::vector<unsigned char>;

using byte_words::PutLE16;
using byte_words::PutLE32;

// Windows colour references: red in the low byte.
constexpr std::uint32_t RGB(unsigned r, unsigned g, unsigned b)
{
  // RGB(1, 2, 3) is 0x030201. The parts are not masked, so each must be 0 to 255 or it spills into
  // the next.
  return r | g << 8 | b << 16;
}

// An old Windows metafile: records of 16-bit words after the 9-word header,
// optionally behind the 22-byte placeable header.
class WmfBuilder
{
public:
  // Without bounds, placeable_ stays false and Build starts directly with the 9-word header.
  WmfBuilder() = default;
  // The placeable header with its bounds and units per inch.
  WmfBuilder(int left, int top, int right, int bottom, int inch)
      : placeable_(true), bounds_{left, top, right, bottom}, inch_(inch)
  {
  }

  // A record of the function with its parameter words.
  WmfBuilder &Record(int function, std::initializer_list<int> words)
  {
    // The explicit vector selects the overload below; passing the list on as it is would call this
    // function again.
    return Record(function, std::vector<int>(words));
  }
  WmfBuilder &Record(int function, const std::vector<int> &words)
  {
    // The size counts words and includes itself: two for the size, one for the function, then the
    // parameters. A rectangle with four parameters has size 7.
    PutLE32(records_, 3 + static_cast<std::int64_t>(words.size()));
    PutLE16(records_, function);
    for (const int word : words)
      PutLE16(records_, word);
    // Build states the largest record in the file header, so the maximum is kept as records
    // arrive.
    max_record_ = std::max<std::size_t>(max_record_, 3 + words.size());
    return *this;
  }

  // Old metafiles store a call's parameters last one first, so y comes before x here and bottom
  // before left in the shapes below.
  WmfBuilder &WindowOrg(int x, int y) { return Record(0x020B, {y, x}); }
  WmfBuilder &WindowExt(int width, int height) { return Record(0x020C, {height, width}); }
  WmfBuilder &Pen(int style, int width, std::uint32_t color)
  {
    // The pen's width is a point of which only x is used, hence the zero after it.
    return Record(0x02FA, {style, width, 0, Low(color), High(color)});
  }
  WmfBuilder &Brush(int style, std::uint32_t color, int hatch = 0)
  {
    return Record(0x02FC, {style, Low(color), High(color), hatch});
  }
  // The index is an object's slot, counted from 0. Build announces 16 slots, so indexes should
  // stay below 16.
  WmfBuilder &Select(int index) { return Record(0x012D, {index}); }
  WmfBuilder &Delete(int index) { return Record(0x01F0, {index}); }
  WmfBuilder &Rectangle(int left, int top, int right, int bottom)
  {
    return Record(0x041B, {bottom, right, top, left});
  }
  WmfBuilder &RoundRect(int left, int top, int right, int bottom, int width, int height)
  {
    return Record(0x061C, {height, width, bottom, right, top, left});
  }
  WmfBuilder &Ellipse(int left, int top, int right, int bottom)
  {
    return Record(0x0418, {bottom, right, top, left});
  }
  // Arc 0x0817, pie 0x081A and chord 0x0830 share their parameters.
  WmfBuilder &ArcLike(int function, int left, int top, int right, int bottom, int xs, int ys,
                      int xe, int ye)
  {
    return Record(function, {ye, xe, ys, xs, bottom, right, top, left});
  }
  WmfBuilder &MoveTo(int x, int y) { return Record(0x0214, {y, x}); }
  WmfBuilder &LineTo(int x, int y) { return Record(0x0213, {y, x}); }
  WmfBuilder &Poly(int function, std::initializer_list<int> xy)
  {
    // The points keep their natural x, y order behind the count. Six numbers give a count of 3 and
    // a record of 3 + 1 + 6 = 10 words. The list must have an even length, or the count would miss
    // its last number.
    std::vector<int> words{static_cast<int>(xy.size() / 2)};
    words.insert(words.end(), xy.begin(), xy.end());
    return Record(function, words);
  }
  WmfBuilder &Polyline(std::initializer_list<int> xy) { return Poly(0x0325, xy); }
  WmfBuilder &Polygon(std::initializer_list<int> xy) { return Poly(0x0324, xy); }
  WmfBuilder &BkMode(int mode) { return Record(0x0102, {mode}); }
  WmfBuilder &BkColor(std::uint32_t color) { return Record(0x0201, {Low(color), High(color)}); }
  WmfBuilder &TextColor(std::uint32_t color) { return Record(0x0209, {Low(color), High(color)}); }
  WmfBuilder &TextAlign(int align) { return Record(0x012E, {align}); }
  WmfBuilder &PolyFillMode(int mode) { return Record(0x0106, {mode}); }
  WmfBuilder &ClipRect(int left, int top, int right, int bottom)
  {
    return Record(0x0416, {bottom, right, top, left});
  }
  WmfBuilder &PatBlt(int x, int y, int width, int height, std::uint32_t rop)
  {
    // The raster operation is one 32-bit value and keeps its low word first, while the other
    // parameters are reversed.
    return Record(0x061D, {Low(rop), High(rop), height, width, y, x});
  }
  WmfBuilder &Font(const std::string &face, int height, int weight = 400, int escapement = 0,
                   bool italic = false, bool underline = false, bool strikeout = false)
  {
    // These nine words are the fixed part of the font. Italic and underline are single bytes that
    // share a word, so both together give 0x0101.
    std::vector<int> words{height,
                           0,
                           escapement,
                           escapement,
                           weight,
                           (italic ? 1 : 0) | (underline ? 1 : 0) << 8,
                           strikeout ? 1 : 0,
                           0,
                           0};
    AppendText(&words, face);
    return Record(0x02FB, words);
  }
  WmfBuilder &TextOut(int x, int y, const std::string &text)
  {
    // The count is that of the text itself, without padding: "abc" states 3 but takes two words.
    // The position follows the text, y first.
    std::vector<int> words{static_cast<int>(text.size())};
    AppendText(&words, text, false);
    words.push_back(y);
    words.push_back(x);
    return Record(0x0521, words);
  }

  // Build leaves the builder unchanged, so it can be called again after more records. All sizes
  // are worked out here from records_ and max_record_.
  Bytes Build() const
  {
    Bytes out;
    if (placeable_)
    {
      Bytes header;
      PutLE32(header, 0x9AC6CDD7);
      PutLE16(header, 0);
      for (const int value : bounds_)
        PutLE16(header, value);
      PutLE16(header, inch_);
      PutLE32(header, 0);
      // The checksum is the exclusive or of the ten words before it, so it must be computed after
      // they are all in place. It brings the header to 22 bytes.
      int checksum = 0;
      for (std::size_t i = 0; i < header.size(); i += 2)
        checksum ^= header[i] | header[i + 1] << 8;
      PutLE16(header, checksum);
      out = header;
    }
    // The file size is in words and covers the 9-word header, the records and the 3-word end
    // record, but not the placeable header. A single rectangle gives 9 + 7 + 3 = 19.
    const std::size_t words = 9 + records_.size() / 2 + 3;
    PutLE16(out, 1);      // on disk
    PutLE16(out, 9);      // header words
    PutLE16(out, 0x0300); // Windows 3.0
    PutLE32(out, static_cast<std::int64_t>(words));
    PutLE16(out, 16); // object slots
    // The end record has 3 words, so the largest record is never smaller than that, even with no
    // records added.
    PutLE32(out, static_cast<std::int64_t>(std::max<std::size_t>(max_record_, 3)));
    PutLE16(out, 0);
    out.insert(out.end(), records_.begin(), records_.end());
    PutLE32(out, 3); // end of file
    PutLE16(out, 0);
    return out;
  }

private:
  // Low and High split a 32-bit value for storing low word first: 0x030201 becomes 0x0201 and
  // 0x0003.
  static int Low(std::uint32_t value) { return static_cast<int>(value & 0xFFFF); }
  static int High(std::uint32_t value) { return static_cast<int>(value >> 16); }
  // Text bytes two to a word; a NUL ends a face name; odd lengths are padded.
  static void AppendText(std::vector<int> *words, const std::string &text, bool terminate = true)
  {
    std::string bytes = text;
    if (terminate)
      bytes += '\0';
    if (bytes.size() % 2 != 0)
      bytes += '\0';
    // The first byte goes into the low half, so the little-endian output keeps the text in reading
    // order. The casts stop bytes above 127 from being sign-extended over their neighbour.
    for (std::size_t i = 0; i < bytes.size(); i += 2)
      words->push_back(static_cast<unsigned char>(bytes[i]) |
                       static_cast<unsigned char>(bytes[i + 1]) << 8);
  }

  bool placeable_ = false;
  int bounds_[4] = {0, 0, 0, 0};
  int inch_ = 0;
  // Holds only the added records, as bytes; headers and the end record are made in Build.
  Bytes records_;
  std::size_t max_record_ = 0;
};

// An enhanced metafile: the 88-byte header with its bounds (device units),
// frame (hundredths of a millimetre) and reference device, the records, and
// the end-of-file record.
class EmfBuilder
{
public:
  // A reference device of 2540 x 2540 pixels on 254 x 254 millimetres: one
  // device pixel is a tenth of a millimetre, 10 frame units.
  EmfBuilder(int frame_left, int frame_top, int frame_right, int frame_bottom)
      : frame_{frame_left, frame_top, frame_right, frame_bottom}
  {
  }
  EmfBuilder &Device(int width, int height, int millimetres_width, int millimetres_height)
  {
    // The order is that of the header, pixels before millimetres, because Build writes the array
    // straight through.
    device_[0] = width;
    device_[1] = height;
    device_[2] = millimetres_width;
    device_[3] = millimetres_height;
    return *this;
  }

  // A record of the type with its 32-bit parameters.
  EmfBuilder &Record(std::uint32_t type, std::initializer_list<std::int64_t> values)
  {
    Bytes parameters;
    // The 64-bit values let negative coordinates and full unsigned 32-bit values share one list
    // without narrowing.
    for (const std::int64_t value : values)
      PutLE32(parameters, value);
    return RecordBytes(type, parameters);
  }
  EmfBuilder &RecordBytes(std::uint32_t type, Bytes parameters)
  {
    // Records must be a multiple of four bytes long, so the next one starts aligned. The padding
    // is included in the size.
    while (parameters.size() % 4 != 0)
      parameters.push_back(0);
    PutLE32(records_, type);
    // The size is in bytes and includes the type and size fields: four parameters give 16 + 8 =
    // 24.
    PutLE32(records_, static_cast<std::int64_t>(parameters.size() + 8));
    records_.insert(records_.end(), parameters.begin(), parameters.end());
    count_++;
    return *this;
  }

  EmfBuilder &Pen(int handle, int style, int width, std::uint32_t color)
  {
    // The caller picks the handle, unlike in the old format. Handle 0 belongs to the metafile
    // itself and Build announces 8, which leaves 1 to 7.
    return Record(38, {handle, style, width, 0, color});
  }
  EmfBuilder &Brush(int handle, int style, std::uint32_t color, int hatch = 0)
  {
    return Record(39, {handle, style, color, hatch});
  }
  // The handle is unsigned because stock objects are selected with the top bit set.
  EmfBuilder &Select(std::uint32_t handle) { return Record(37, {handle}); }
  EmfBuilder &Rectangle(int left, int top, int right, int bottom)
  {
    // Enhanced records keep the natural order, left and top first.
    return Record(43, {left, top, right, bottom});
  }
  EmfBuilder &Ellipse(int left, int top, int right, int bottom)
  {
    return Record(42, {left, top, right, bottom});
  }
  EmfBuilder &MoveTo(int x, int y) { return Record(27, {x, y}); }
  EmfBuilder &LineTo(int x, int y) { return Record(54, {x, y}); }
  // EMR_POLYLINE 4 and EMR_POLYGON 3 with 32-bit points.
  EmfBuilder &Poly(std::uint32_t type, std::initializer_list<int> xy)
  {
    Bytes parameters;
    for (int i = 0; i < 4; i++)
      PutLE32(parameters, 0); // bounds, not read
    // The count is in points, so xy needs an even length. A triangle has 16 + 4 + 24 bytes of
    // parameters and a record size of 52.
    PutLE32(parameters, static_cast<std::int64_t>(xy.size() / 2));
    for (const int value : xy)
      PutLE32(parameters, value);
    return RecordBytes(type, parameters);
  }
  // EMR_EXTCREATEFONTINDIRECTW with a LOGFONTW.
  EmfBuilder &Font(int handle, int height, int weight, int escapement, const std::u16string &face)
  {
    Bytes parameters;
    PutLE32(parameters, handle);
    PutLE32(parameters, height);
    PutLE32(parameters, 0);
    PutLE32(parameters, escapement);
    PutLE32(parameters, escapement);
    PutLE32(parameters, weight);
    PutLE32(parameters, 0);
    PutLE32(parameters, 0);
    // The face name has a fixed field of 32 characters, filled up with zeros. It should have at
    // most 31, or no terminator remains.
    for (std::size_t i = 0; i < 32; i++)
      PutLE16(parameters, i < face.size() ? face[i] : 0);
    return RecordBytes(82, parameters);
  }
  EmfBuilder &TextOut(int x, int y, const std::u16string &text)
  {
    Bytes parameters;
    for (int i = 0; i < 4; i++)
      PutLE32(parameters, 0); // bounds
    PutLE32(parameters, 1);   // graphics mode
    PutLE32(parameters, 0);   // scales
    PutLE32(parameters, 0);
    PutLE32(parameters, x);
    PutLE32(parameters, y);
    PutLE32(parameters, static_cast<std::int64_t>(text.size()));
    // The offset counts from the start of the record: 8 bytes of type and size, 28 of bounds, mode
    // and scales, then the 40 of the text record, 76 in all.
    PutLE32(parameters, 36 + 40); // the string follows the text record
    PutLE32(parameters, 0);       // options
    for (int i = 0; i < 4; i++)
      PutLE32(parameters, 0); // rectangle
    PutLE32(parameters, 0);   // no spacing
    // An odd number of characters leaves a half-filled 32-bit unit, which RecordBytes pads; the
    // stated count stays that of the text.
    for (const char16_t c : text)
      PutLE16(parameters, c);
    return RecordBytes(84, parameters);
  }

  Bytes Build() const
  {
    Bytes out;
    PutLE32(out, 1);
    PutLE32(out, 88);
    for (int i = 0; i < 4; i++)
      PutLE32(out, 0); // bounds
    for (const int value : frame_)
      PutLE32(out, value);
    PutLE32(out, 0x464D4520);
    PutLE32(out, 0x10000);
    // The file size is the 88-byte header, the records and the 20-byte end record; one rectangle
    // gives 132.
    PutLE32(out, static_cast<std::int64_t>(88 + records_.size() + 20));
    // The two extra records are the header and the end record, which count_ leaves out.
    PutLE32(out, static_cast<std::int64_t>(count_ + 2));
    PutLE16(out, 8); // handles
    PutLE16(out, 0);
    PutLE32(out, 0); // description
    PutLE32(out, 0);
    PutLE32(out, 0); // palette entries
    for (const int value : device_)
      PutLE32(out, value);
    out.insert(out.end(), records_.begin(), records_.end());
    PutLE32(out, 14); // end of file
    PutLE32(out, 20);
    PutLE32(out, 0);
    PutLE32(out, 16);
    // The end record repeats its size in its last field, so the two values of 20 must agree.
    PutLE32(out, 20);
    return out;
  }

private:
  int frame_[4];
  int device_[4] = {2540, 2540, 254, 254};
  Bytes records_;
  std::size_t count_ = 0;
};
} // namespace metafile_builder

#endif
