// Attribute values computed from an image's profiles: IPTC datasets,
// Photoshop resources (clipping paths traced as SVG) and Exif tags.
#include "quarle/attribute_profile.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
// Answers a text key with a text value read from the raw bytes of an image's profiles. The IPTC
// and 8BIM generators both scan iptc_profile, the second handing resources 2000 to 2998 to
// TraceClipPath. The EXIF generator picks a generic profile, has FindExifBlock check the TIFF
// header and lets WalkExif collect entries, each printed by FormatExifValue. The small readers
// check no bounds, so their callers compare offsets and sizes with the bytes left first. Nothing
// is kept between calls, and *value is set only when the answer is true.
std::uint32_t ReadBig16(const unsigned char *p)
{
  return (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
}

std::uint32_t ReadBig32(const unsigned char *p)
{
  // The first byte is the highest: 00 00 01 2c gives 300. The casts come before the shifts because
  // a byte of 0x80 or more moved up by 24 does not fit a signed int.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// A text of at most length bytes, ending at the first zero byte.
std::string TextOf(const unsigned char *data, std::size_t length)
{
  const void *zero = std::memchr(data, 0, length);
  if (zero != nullptr)
    length = static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - data);
  return std::string(reinterpret_cast<const char *>(data), length);
}

// Appends printf output to text.
void Append(std::string *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string *text, const char *format, ...)
{
  // Output past 2052 characters is cut, so text of open length, such as an entry's characters, is
  // added with += instead.
  char buffer[MaxTextSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  *text += buffer;
}

struct ExifTag
{
  unsigned int number;
  const char *name;
};

// Searched from the front in both directions, by number in ExifTagName and by name in
// GenerateEXIFValue, so the order carries no meaning. A tag missing here is listed as "unknown"
// and can be asked for only by its number, as #hhhh.
const ExifTag kExifTags[] = {
    {0x100, "ImageWidth"},
    {0x101, "ImageLength"},
    {0x102, "BitsPerSample"},
    {0x103, "Compression"},
    {0x106, "PhotometricInterpretation"},
    {0x10a, "FillOrder"},
    {0x10d, "DocumentName"},
    {0x10e, "ImageDescription"},
    {0x10f, "Make"},
    {0x110, "Model"},
    {0x111, "StripOffsets"},
    {0x112, "Orientation"},
    {0x115, "SamplesPerPixel"},
    {0x116, "RowsPerStrip"},
    {0x117, "StripByteCounts"},
    {0x11a, "XResolution"},
    {0x11b, "YResolution"},
    {0x11c, "PlanarConfiguration"},
    {0x128, "ResolutionUnit"},
    {0x12d, "TransferFunction"},
    {0x131, "Software"},
    {0x132, "DateTime"},
    {0x13b, "Artist"},
    {0x13e, "WhitePoint"},
    {0x13f, "PrimaryChromaticities"},
    {0x156, "TransferRange"},
    {0x200, "JPEGProc"},
    {0x201, "JPEGInterchangeFormat"},
    {0x202, "JPEGInterchangeFormatLength"},
    {0x211, "YCbCrCoefficients"},
    {0x212, "YCbCrSubSampling"},
    {0x213, "YCbCrPositioning"},
    {0x214, "ReferenceBlackWhite"},
    {0x828d, "CFARepeatPatternDim"},
    {0x828e, "CFAPattern"},
    {0x828f, "BatteryLevel"},
    {0x8298, "Copyright"},
    {0x829a, "ExposureTime"},
    {0x829d, "FNumber"},
    {0x83bb, "IPTC/NAA"},
    {0x8769, "ExifOffset"},
    {0x8773, "InterColorProfile"},
    {0x8822, "ExposureProgram"},
    {0x8824, "SpectralSensitivity"},
    {0x8825, "GPSInfo"},
    {0x8827, "ISOSpeedRatings"},
    {0x8828, "OECF"},
    {0x9000, "ExifVersion"},
    {0x9003, "DateTimeOriginal"},
    {0x9004, "DateTimeDigitized"},
    {0x9101, "ComponentsConfiguration"},
    {0x9102, "CompressedBitsPerPixel"},
    {0x9201, "ShutterSpeedValue"},
    {0x9202, "ApertureValue"},
    {0x9203, "BrightnessValue"},
    {0x9204, "ExposureBiasValue"},
    {0x9205, "MaxApertureValue"},
    {0x9206, "SubjectDistance"},
    {0x9207, "MeteringMode"},
    {0x9208, "LightSource"},
    {0x9209, "Flash"},
    {0x920a, "FocalLength"},
    {0x927c, "MakerNote"},
    {0x9286, "UserComment"},
    {0x9290, "SubSecTime"},
    {0x9291, "SubSecTimeOriginal"},
    {0x9292, "SubSecTimeDigitized"},
    {0xa000, "FlashPixVersion"},
    {0xa001, "ColorSpace"},
    {0xa002, "ExifImageWidth"},
    {0xa003, "ExifImageLength"},
    {0xa005, "InteroperabilityOffset"},
    {0xa20b, "FlashEnergy"},
    {0xa20c, "SpatialFrequencyResponse"},
    {0xa20e, "FocalPlaneXResolution"},
    {0xa20f, "FocalPlaneYResolution"},
    {0xa210, "FocalPlaneResolutionUnit"},
    {0xa214, "SubjectLocation"},
    {0xa215, "ExposureIndex"},
    {0xa217, "SensingMethod"},
    {0xa300, "FileSource"},
    {0xa301, "SceneType"},
};

const char *ExifTagName(unsigned int number)
{
  for (const ExifTag &tag : kExifTags)
    if (tag.number == number)
      return tag.name;
  return "unknown";
}

// Bytes of one value of the Exif formats 1 to 12.
constexpr unsigned int kFormatBytes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// The TIFF structure of an Exif block; every read is checked by its caller.
class ExifBlock
{
public:
  // Borrows the bytes, so the profile must outlive the block and its copies. Offsets count from
  // the byte-order mark, not from the start of the profile.
  ExifBlock(const unsigned char *data, std::uint64_t length, bool little)
      : data_(data), length_(length), little_(little)
  {
  }
  std::uint64_t Length() const { return length_; }
  bool Holds(std::uint64_t offset, std::uint64_t size) const
  {
    // Subtracts rather than adding offset and size, so a huge size cannot wrap around. With a
    // length of 100, offset 98 and size 4 fail, since only 2 bytes remain.
    return offset <= length_ && size <= length_ - offset;
  }
  std::uint32_t U16(std::uint64_t offset) const
  {
    const unsigned char *p = data_ + offset;
    return little_ ? (p[0] | (static_cast<std::uint32_t>(p[1]) << 8)) : ReadBig16(p);
  }
  std::uint32_t U32(std::uint64_t offset) const
  {
    const unsigned char *p = data_ + offset;
    return little_ ? (p[0] | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16) |
                      (static_cast<std::uint32_t>(p[3]) << 24))
                   : ReadBig32(p);
  }
  std::uint64_t U64(std::uint64_t offset) const
  {
    // Each half is read in the block's byte order, but which half comes first depends on that
    // order too: the low one in little-endian data.
    const std::uint64_t a = U32(offset), b = U32(offset + 4);
    return little_ ? (b << 32) | a : (a << 32) | b;
  }
  const unsigned char *At(std::uint64_t offset) const { return data_ + offset; }

private:
  const unsigned char *data_;
  std::uint64_t length_;
  bool little_;
};

// The first value of an entry, as its format shows it.
std::string FormatExifValue(const ExifBlock &block, unsigned int format, std::uint64_t offset,
                            std::uint64_t size)
{
  std::string text;
  // The walk has checked that size bytes lie inside the block and that count is not 0, so one
  // whole value can be read here. Numeric formats print that first value and ignore the others.
  switch (format)
  {
  case 1:
    Append(&text, "%u", static_cast<unsigned int>(*block.At(offset)));
    break;
  case 6:
    Append(&text, "%d", static_cast<int>(static_cast<std::int8_t>(*block.At(offset))));
    break;
  case 3:
    Append(&text, "%hu", static_cast<unsigned short>(block.U16(offset)));
    break;
  case 8:
    Append(&text, "%hd", static_cast<short>(static_cast<std::int16_t>(block.U16(offset))));
    break;
  case 4:
    Append(&text, "%" PRIu32, block.U32(offset));
    break;
  case 9:
    Append(&text, "%" PRId32, static_cast<std::int32_t>(block.U32(offset)));
    break;
  case 5:
    // Both parts are printed as stored, like 10/600. Nothing is divided, so a zero denominator
    // needs no special case.
    Append(&text, "%" PRIu32 "/%" PRIu32, block.U32(offset), block.U32(offset + 4));
    break;
  case 10:
    Append(&text, "%" PRId32 "/%" PRId32, static_cast<std::int32_t>(block.U32(offset)),
           static_cast<std::int32_t>(block.U32(offset + 4)));
    break;
  case 11:
  {
    const std::uint32_t bits = block.U32(offset);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    Append(&text, "%f", static_cast<double>(value));
    break;
  }
  case 12:
  {
    const std::uint64_t bits = block.U64(offset);
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    Append(&text, "%f", value);
    break;
  }
  default: // 2 and 7: characters
    // Ends at the first zero byte or after size bytes. A byte that does not print becomes a dot:
    // 41 01 42 gives "A.B".
    for (std::uint64_t i = 0; i < size; i++)
    {
      const unsigned char c = *block.At(offset + i);
      if (c == 0)
        break;
      text += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    break;
  }
  return text;
}

enum class ExifSelection
{
  Named,  // every tag as name=value
  Number, // every tag as #hhhh=value
  One     // the values of one tag
};

// Walks the directories depth first from the first one, following the Exif and
// interoperability sub-directories, and collects the selected entries. Each
// directory is walked once, so a directory that points at itself (or at an
// ancestor) ends; the stack holds 16 levels. Directories of sound data do not
// overlap, so all of them together hold no more entries than the data has
// room for side by side: the walk stops there, or directories that overlap
// would read each entry once per directory and the listing would grow with the
// square of the data.
std::string WalkExif(const ExifBlock &block, std::uint64_t first, ExifSelection selection,
                     unsigned int wanted)
{
  struct Level
  {
    // A directory's offset and the index of its next entry, which is where the walk resumes after
    // a sub-directory.
    std::uint64_t directory;
    std::uint32_t entry;
  };
  Level stack[16];
  int depth = 0;
  std::set<std::uint64_t> visited{first};
  stack[depth++] = Level{first, 0};
  std::uint64_t entries_left = block.Length() / 12;
  std::string result;
  while (depth > 0 && entries_left > 0)
  {
    Level &level = stack[depth - 1];
    // A finished directory is popped, and its parent goes on with the entry after the one that led
    // here, as the index is raised before any descent.
    if (!block.Holds(level.directory, 2) || level.entry >= block.U16(level.directory))
    {
      depth--;
      continue;
    }
    // Two bytes of entry count come before the entries: in a directory at 8, entry 2 starts at 8 +
    // 2 + 24 = 34.
    const std::uint64_t entry = level.directory + 2 + 12ULL * level.entry;
    level.entry++;
    if (!block.Holds(entry, 12))
    {
      depth--;
      continue;
    }
    // Counted before the checks on format and value, so skipped entries use up the allowance too.
    entries_left--;
    const unsigned int tag = block.U16(entry);
    const unsigned int format = block.U16(entry + 2);
    const std::uint64_t count = block.U32(entry + 4);
    // An unknown format gives up the rest of this directory. The test also keeps the index into
    // kFormatBytes within the table.
    if (format < 1 || format > 12)
    {
      depth--;
      continue;
    }
    const std::uint64_t size = count * kFormatBytes[format];
    // A value of up to 4 bytes sits in the entry itself, a larger one at the offset stored there:
    // two 16-bit numbers are inline, one 8-byte rational is not. The product is 64 bits wide, so a
    // 32-bit count cannot overflow it.
    const std::uint64_t offset = size <= 4 ? entry + 8 : block.U32(entry + 8);
    if (count == 0 || !block.Holds(offset, size))
      continue;
    if (selection != ExifSelection::One || tag == wanted)
    {
      if (!result.empty())
        result += '\n';
      if (selection == ExifSelection::Named)
        Append(&result, "%.1024s=", ExifTagName(tag));
      else if (selection == ExifSelection::Number)
        Append(&result, "#%04x=", tag);
      result += FormatExifValue(block, format, offset, size);
    }
    // The entry that points to a sub-directory is itself listed above when selected, then its
    // target is walked before the entries that follow it. The depth test lets at most 14 levels be
    // in use. The insert stands last, so a directory is marked visited only when it is really
    // entered.
    if (tag == 0x8769 || tag == 0xa005)
    {
      const std::uint64_t directory = block.U32(entry + 8);
      if (block.Holds(directory, 2) && depth < 14 && visited.insert(directory).second)
        stack[depth++] = Level{directory, 0};
    }
  }
  return result;
}

const ProfileInfo *FindProfile(const Image *image, const char *name)
{
  // Empty profiles are passed over, so among several of the same name the first one with data is
  // taken. The result points into the image's own array.
  for (unsigned long i = 0; i < image->generic_profiles; i++)
  {
    const ProfileInfo &profile = image->generic_profile[i];
    if (profile.length != 0 && profile.info != nullptr && profile.name != nullptr &&
        LocaleCompare(profile.name, name) == 0)
      return &profile;
  }
  return nullptr;
}

// A knot point of a clipping path: fixed-point fractions of the size, vertical first.
struct Knot
{
  // Held in pixels once TraceClipPath has scaled them. The in and out points are the curve's
  // control points before and after the knot.
  double in_x, in_y, x, y, out_x, out_y;
};

double Fixed(const unsigned char *p)
{
  // A signed number with 24 fraction bits: 0x00800000 gives 0.5 and 0xff800000 gives -0.5, a point
  // outside the image.
  return static_cast<double>(static_cast<std::int32_t>(ReadBig32(p))) / 16777216.0;
}
} // namespace

// Tries every byte position for 0x1c, the record and the dataset, without stepping over datasets
// by their sizes. "IPTC:2:120" thus looks for 1c 02 78, reads a two-byte size after it and takes
// the text behind that. Numbers above 255 or below 0 match no byte and give false.
bool GenerateIPTCValue(const Image *image, const char *key, std::string *value)
{
  const ProfileInfo &profile = image->iptc_profile;
  if (profile.length == 0 || profile.info == nullptr)
    return false;
  long record = 0, dataset = 0;
  if (std::sscanf(key, "IPTC:%ld:%ld", &record, &dataset) != 2)
    return false;
  const unsigned char *data = profile.info;
  const std::size_t length = profile.length;
  for (std::size_t i = 0; i + 3 <= length; i++)
  {
    if (data[i] != 0x1c || data[i + 1] != record || data[i + 2] != dataset)
      continue;
    if (length - i < 5)
      return false;
    // A declared size beyond the data is cut to what is left: 200 with 50 bytes remaining gives
    // 50.
    const std::size_t size = std::min<std::size_t>(ReadBig16(data + i + 3), length - i - 5);
    *value = TextOf(data + i + 5, size);
    return true;
  }
  return false;
}

// Searches for each "8BIM" marker, then reads the id, the padded name, a 32-bit size and the body.
// Data that ends inside a header ends the loop, and what was joined up to then is still returned.
bool Generate8BIMValue(const Image *image, const char *key, std::string *value)
{
  const ProfileInfo &profile = image->iptc_profile;
  if (profile.length == 0 || profile.info == nullptr)
    return false;
  long start = 0, stop = 0;
  if (std::sscanf(key, "8BIM:%ld,%ld", &start, &stop) != 2)
    return false;
  const unsigned char *data = profile.info;
  const std::uint64_t length = profile.length;
  std::uint64_t i = 0;
  // The resources in range are joined here and stored once: appending each to
  // the stored value would copy the value so far every time.
  std::string joined;
  static const char kMarker[] = "8BIM";
  while (i < length)
  {
    int matched = 0;
    while (i < length && matched < 4)
      matched = data[i++] == static_cast<unsigned char>(kMarker[matched]) ? matched + 1 : 0;
    if (matched < 4 || length - i < 2)
      break;
    const long id = static_cast<long>(ReadBig16(data + i));
    i += 2;
    // An unwanted resource has neither name nor size parsed; the search for the next marker goes
    // on right behind its id.
    if (id < start || id > stop)
      continue;
    if (i >= length)
      break;
    // The name's length byte and characters take an even number of bytes.
    const unsigned int name_length = data[i];
    // A name of 3 characters takes 1 + 3 = 4 bytes, an empty one 1 + 0 + 1 = 2.
    i += 1 + name_length + ((name_length & 1) == 0 ? 1 : 0);
    if (i > length || length - i < 4)
      break;
    const std::uint64_t size = std::min<std::uint64_t>(ReadBig32(data + i), length - i - 4);
    i += 4;
    if (id >= 2000 && id <= 2998)
    {
      // The tracer answers a new heap text on every call, which is copied into joined and must be
      // released here.
      char *path = TraceClipPath(data + i, size, image->columns, image->rows);
      joined += path;
      ReleaseMemory(&path);
    }
    else
      joined += TextOf(data + i, size);
    // The size was cut to the data, so i stays within length. A padding zero after an odd body
    // needs no step of its own, as the marker search passes over it.
    i += size;
  }
  if (joined.empty())
    return false;
  *value = std::move(joined);
  return true;
}

// First skips 26-byte records until one with selector 6 has been passed, then reads subpaths: a
// record with the knot count, followed by the knots. Each subpath becomes one closed run of cubic
// curves in a single SVG path element.
char *TraceClipPath(const unsigned char *data, std::size_t length, unsigned long columns,
                    unsigned long rows)
{
  std::string path;
  std::size_t i = 0;
  bool found = false;
  // i moves on by 26 only when that many bytes are left, so the unsigned difference never wraps.
  while (length - i >= 26)
  {
    const std::uint32_t selector = ReadBig16(data + i);
    i += 26;
    if (selector == 6)
    {
      found = true;
      break;
    }
  }
  if (!found)
    return AcquireString("");
  Append(&path, "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n");
  Append(&path, "<svg width=\"%lu\" height=\"%lu\">\n", columns, rows);
  path += "<g>\n<path style=\"fill:#ffffff;stroke:none\" d=\"\n";
  const double width = static_cast<double>(columns), height = static_cast<double>(rows);
  while (length - i >= 2)
  {
    const std::uint32_t selector = ReadBig16(data + i);
    i += 2;
    if (selector > 8 || length - i < 24)
      break;
    std::uint32_t knots = ReadBig16(data + i);
    i += 24;
    Knot first{}, last{};
    std::uint32_t written = 0;
    while (knots > 0 && length - i >= 2)
    {
      const std::uint32_t kind = ReadBig16(data + i);
      i += 2;
      if (kind != 1 && kind != 2 && kind != 4 && kind != 5)
        continue;
      if (length - i < 24)
      {
        // A knot cut short ends the outer loop as well, but the subpath read so far is still
        // closed below.
        i = length;
        break;
      }
      Knot knot;
      // Vertical comes first in the data, so y is scaled by the height and x by the width: 0.5 on
      // 200 rows gives y = 100.
      knot.in_y = Fixed(data + i) * height;
      knot.in_x = Fixed(data + i + 4) * width;
      knot.y = Fixed(data + i + 8) * height;
      knot.x = Fixed(data + i + 12) * width;
      knot.out_y = Fixed(data + i + 16) * height;
      knot.out_x = Fixed(data + i + 20) * width;
      i += 24;
      // The first knot only moves the pen; each later one draws a curve from the previous knot's
      // out point to its own in point. Knots A and B give "M A", a curve to B, and the closing
      // curve from B back to A, which needs first kept.
      if (written == 0)
      {
        Append(&path, "M %.1f,%.1f\n", knot.x, knot.y);
        first = knot;
      }
      else
        Append(&path, "C %.1f,%.1f %.1f,%.1f %.1f,%.1f\n", last.out_x, last.out_y, knot.in_x,
               knot.in_y, knot.x, knot.y);
      last = knot;
      written++;
      knots--;
    }
    if (written > 0)
      Append(&path, "C %.1f,%.1f %.1f,%.1f %.1f,%.1f Z\n", last.out_x, last.out_y, first.in_x,
             first.in_y, first.x, first.y);
  }
  path += "\"/>\n</g>\n</svg>\n";
  return AcquireString(path.c_str());
}

// The TIFF structure of the Exif block of profile: after the first "Exif", 0,
// 0, at least 16 bytes with a byte-order mark, 42 and the offset of a first
// directory that lies inside the data (read by the caller at 4). None when
// the profile holds no such block.
std::optional<ExifBlock> FindExifBlock(const ProfileInfo &profile)
{
  static const unsigned char kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  const unsigned char *data = profile.info;
  const std::size_t length = profile.length;
  std::size_t start = 0;
  bool found = false;
  // The length test guards the unsigned subtraction for profiles shorter than the header. Only the
  // first match is tried: if what follows it is no TIFF structure, the search does not go on.
  for (; length >= sizeof(kHeader) && start <= length - sizeof(kHeader); start++)
    if (std::memcmp(data + start, kHeader, sizeof(kHeader)) == 0)
    {
      found = true;
      break;
    }
  if (!found)
    return std::nullopt;
  start += sizeof(kHeader);
  // Sixteen bytes cover the mark, the 42 and the directory offset, which are read below without
  // further checks.
  if (length - start < 16)
    return std::nullopt;
  const unsigned char *tiff = data + start;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I')
    little = true;
  else if (tiff[0] == 'M' && tiff[1] == 'M')
    little = false;
  else
    return std::nullopt;
  const ExifBlock block(tiff, length - start, little);
  if (block.U16(2) != 42 || !block.Holds(block.U32(4), 2))
    return std::nullopt;
  return block;
}

// Settles what is wanted from the key before looking at the profiles, so a malformed key or an
// unlisted name gives false even when Exif data is present.
bool GenerateEXIFValue(const Image *image, const char *key, std::string *value)
{
  if (LocaleNCompare(key, "EXIF:", 5) != 0)
    return false;
  const char *selector = key + 5;
  while (std::isspace(static_cast<unsigned char>(*selector)))
    selector++;
  if (*selector == '\0')
    return false;
  ExifSelection selection = ExifSelection::One;
  unsigned int wanted = 0;
  if (*selector == '*')
    selection = ExifSelection::Named;
  else if (*selector == '!')
    selection = ExifSelection::Number;
  else if (*selector == '#')
  {
    const char *digits = selector + 1;
    // Exactly four hex digits are required, leading zeros included: "#010e" asks for 0x10e, "#10e"
    // gives false.
    if (std::strlen(digits) != 4)
      return false;
    for (const char *p = digits; *p != '\0'; p++)
      if (!std::isxdigit(static_cast<unsigned char>(*p)))
        return false;
    wanted = static_cast<unsigned int>(std::strtoul(digits, nullptr, 16));
  }
  else
  {
    bool known = false;
    for (const ExifTag &tag : kExifTags)
      if (LocaleCompare(tag.name, selector) == 0)
      {
        wanted = tag.number;
        known = true;
        break;
      }
    if (!known)
      return false;
  }
  // The block a decoder stored: a profile named APP1, or EXIF as the JPEG
  // reader names an APP1 segment that begins with "Exif".
  for (const char *name : {"APP1", "EXIF"})
  {
    // A missing profile and one without a usable block are treated alike: the next name is tried.
    // The first usable block settles the answer, even if the tag is absent from it.
    const ProfileInfo *profile = FindProfile(image, name);
    const std::optional<ExifBlock> block =
        profile != nullptr ? FindExifBlock(*profile) : std::nullopt;
    if (!block)
      continue;
    *value = WalkExif(*block, block->U32(4), selection, wanted);
    if (value->empty())
      *value = "unknown";
    return true;
  }
  return false;
}
