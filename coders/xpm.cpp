// X Windows pixmap and personal icon coder: C text declaring an array of
// strings with the size, one line per colour and one line of keys per row.
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/pixmap_keys.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/pixels.h"
#include "quarle/quantize.h"
#include "quarle/resource.h"
#include "quarle/resize.h"
#include "quarle/utility.h"

namespace
{
// The "/* XPM */" comment that opens the C text.
bool IsXPM(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  // The compare starts at the second byte, so the opening slash is not tested. It reads bytes 1 to
  // 7, which the length test puts inside the buffer.
  return length > 8 && LocaleNCompare(text + 1, "* XPM *", 7) == 0;
}

// The visual keys of a colour line, in the order they are looked for.
constexpr std::array<std::string_view, 6> kVisualKeys = {"c ", "g ", "g4 ", "m ", "b ", "s "};

// The rest of the file's text, read in pieces: the lines up to one that
// begins with "};", joined without their line ends, leading "#" lines
// dropped. The reason when the text would pass what working memory leaves,
// or the time limit passes first (an endless stream); null otherwise.
const char *ReadXPMText(Image *image, std::string *text)
{
  std::string data;
  std::vector<char> chunk(65536);
  // Asked once, before the loop. The test below takes a negative value as no limit.
  const SignedSize available = GetWorkingMemoryAvailable();
  for (;;)
  {
    // Tested before each read, so a stream that never ends still leaves the loop.
    if (TimeLimitReached())
      return "TimeLimitExceeded";
    const std::size_t count = ReadBlob(image, chunk.size(), chunk.data());
    if (count == 0)
      break;
    // Tested before the append, so data never grows past the limit. It is the raw text that counts
    // here, line ends and dropped lines included.
    if (available >= 0 && data.size() + count > static_cast<std::uint64_t>(available))
      return "MemoryAllocationFailed";
    data.append(chunk.data(), count);
  }
  std::size_t start = 0;
  while (start < data.size())
  {
    // A last line without a line end runs to the end of the data; start then lies past the end and
    // the loop stops.
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos)
      end = data.size();
    std::string_view line(data.data() + start, end - start);
    start = end + 1;
    // Files with CR LF line ends leave a CR here, which would otherwise land inside the joined
    // text.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.starts_with("};"))
      break;
    // Lines starting with "#" are dropped only while nothing has been kept. Blank lines keep
    // nothing, so they do not end this phase.
    if (text->empty() && line.starts_with("#"))
      continue;
    // Nothing is put between the lines, so a quoted string broken over two lines comes out as one.
    text->append(line);
  }
  return nullptr;
}
// The position in text of the first visual key found, trying the keys in
// their order; a key counts only after white space. npos when none occurs.
std::size_t ParseXPMColor(std::string_view text, std::size_t *key_length)
{
  // The order of the keys wins over their place in the text: " m black c red" gives 9, the "c ",
  // although "m " stands at 1. The search starts at 1 so that text[at - 1] exists; the test on
  // that character rejects a word that merely ends in a key's letter, as "magic " does.
  for (const std::string_view key : kVisualKeys)
    for (std::size_t at = text.find(key, 1); at != std::string_view::npos;
         at = text.find(key, at + 1))
      if (std::isspace(static_cast<unsigned char>(text[at - 1])))
      {
        if (key_length != nullptr)
          *key_length = key.size();
        return at;
      }
  return std::string_view::npos;
}

// The colour name of a colour line after its key: the text after the first
// visual key up to the next one, trimmed; "gray" without a visual key.
std::string ColorNameOf(std::string_view rest)
{
  // With " c red m white" the first search finds "c " at 1, which leaves "red m white". The second
  // finds "m " at 4, which leaves "red ", and trimming gives "red". A name of several words stays
  // whole, since only a key ends it.
  std::size_t key_length = 0;
  const std::size_t at = ParseXPMColor(rest, &key_length);
  if (at == std::string_view::npos)
    return "gray";
  std::string_view name = rest.substr(at + key_length);
  const std::size_t next = ParseXPMColor(name, nullptr);
  if (next != std::string_view::npos)
    name = name.substr(0, next);
  std::string text(name);
  // Strip works on the characters in place, so the string's own length is then set to where the
  // terminator now stands.
  Strip(text.data());
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The contents of every double-quoted string from position start on.
std::vector<std::string_view> QuotedStrings(std::string_view text, std::size_t start)
{
  // The views point into the caller's text, which must outlive them and stay unchanged.
  std::vector<std::string_view> lines;
  while (start < text.size())
  {
    const std::size_t open = text.find('"', start);
    if (open == std::string_view::npos)
      break;
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos)
    {
      // A string that is never closed takes the rest of the text and is the last one.
      lines.push_back(text.substr(open + 1));
      break;
    }
    lines.push_back(text.substr(open + 1, close - open - 1));
    // The search goes on after the closing quote; otherwise that quote would open the next string
    // and the commas between strings would be returned as contents.
    start = close + 1;
  }
  return lines;
}

// Looks keys up: the first colour (of all but the last) holding a key, any
// key matching none taking the last colour.
class KeyTable
{
public:
  // The table has one entry for each possible key: 256 for one character, 65536 for two. It grows
  // 256 times with each further character, which is bearable because the reader refuses three or
  // more. At least one key is needed for the last colour to exist.
  KeyTable(const std::vector<std::string> &keys, unsigned int characters)
      : characters_(characters), first_(std::size_t{1} << (8 * characters), -1)
  {
    const long count = static_cast<long>(keys.size());
    last_ = count - 1;
    // Running downwards lets an earlier colour overwrite a later one with the same key, so the
    // first one wins. The last colour is left out because Find falls back to it anyway; with a
    // single colour the loop does not run and each key gives 0.
    for (long i = count - 2; i >= 0; i--)
      first_[Code(keys[static_cast<std::size_t>(i)].data())] = i;
  }
  // Reads exactly characters_ bytes from key, which needs no terminator, so callers can point
  // straight into a row of text.
  long Find(const char *key) const
  {
    const long index = first_[Code(key)];
    return index >= 0 ? index : last_;
  }

private:
  std::size_t Code(const char *key) const
  {
    // The characters become the bytes of one number, the first one highest: "ab" gives 0x61 << 8 |
    // 0x62 = 0x6162. The cast keeps characters above 127 from turning negative, so the result
    // stays inside first_.
    std::size_t code = 0;
    for (unsigned int i = 0; i < characters_; i++)
      code = code << 8 | static_cast<unsigned char>(key[i]);
    return code;
  }
  unsigned int characters_;
  // Colour index by key code, -1 where no colour but possibly the last has that key.
  std::vector<long> first_;
  long last_ = 0;
};

// Reads the whole text first, then checks the sizes it states against the text it holds, builds
// the colours, and decodes the rows last. A ping stops before the rows, but the colour lines have
// been checked by then.
Image *ReadXPMImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::string text;
  if (const char *reason = ReadXPMText(image, &text))
    return FailReader(exception, ResourceLimitError, reason, image);
  // The values line: the first string that reads as four numbers.
  unsigned long columns = 0, rows = 0, colors = 0, characters = 0;
  // Other quoted text may come before the values, for example inside a comment, so each quote is
  // tried in turn until four numbers follow one.
  std::size_t values = text.find('"');
  for (; values != std::string::npos; values = text.find('"', values + 1))
    if (std::sscanf(text.c_str() + values + 1, "%lu %lu %lu %lu", &columns, &rows, &colors,
                    &characters) == 4)
      break;
  // Only one or two characters per pixel are accepted, which keeps the size of KeyTable down. With
  // at least one colour, keys[0] exists for the row loop.
  if (values == std::string::npos || characters == 0 || characters >= 3 || columns == 0 ||
      rows == 0 || colors == 0)
    return FailReader(exception, CorruptImageError, "NotAXPMImageFile", image);
  // Element 0 is the values line, elements 1 to colors are the colour lines, and the pixel rows
  // follow. The views stay valid because text is not changed from here on.
  const std::vector<std::string_view> lines = QuotedStrings(text, values);
  image->columns = columns;
  image->rows = rows;
  image->depth = 16;
  // The colormap holds 256 entries; more colours are read as true colour.
  image->storage_class = colors <= 256 ? PseudoClass : DirectClass;
  // The text is read already; every pixel takes at least its key's
  // characters of it.
  if (!CheckImageHeader(image, 0, 1, "NotAXPMImageFile", exception))
    return AbortReader(image);
  // A 100x100 image with two characters per pixel needs at least 20000 bytes of text. A header
  // that states far more than the file holds is refused here, before colours or rows are handled.
  if (static_cast<std::uint64_t>(columns) * rows * characters > text.size())
    return FailReader(exception, CorruptImageError, "InsufficientImageDataInFile", image);
  // The values line takes one string as well, so 5 colours need at least 6 strings. This keeps
  // lines[1 + i] in range below.
  if (colors >= lines.size())
    return FailReader(exception, CorruptImageError, "CorruptXPMImage", image);
  std::vector<std::string> keys;
  std::vector<PixelPacket> palette;
  // The index of the colour named "none", or -1, which no pixel's index can equal. If several have
  // that name, the last one is kept.
  long transparent = -1;
  for (unsigned long i = 0; i < colors; i++)
  {
    const std::string_view line = lines[1 + i];
    // Leaving the loop early leaves palette short, and the size test after the loop turns that
    // into the error.
    if (line.size() < characters)
      break;
    std::string name = ColorNameOf(line.substr(characters));
    if (LocaleCompare(name.c_str(), "none") == 0)
    {
      // Transparency is kept in each pixel's opacity, so the image can no longer be a colormapped
      // one. "black" gives the lookup a real colour to find.
      image->storage_class = DirectClass;
      image->matte = 1;
      transparent = static_cast<long>(i);
      name = "black";
    }
    PixelPacket color;
    if (!QueryColorDatabase(name.c_str(), &color, exception))
      break;
    // The palette itself is opaque throughout; the row loop sets the transparent pixels by
    // comparing indexes.
    color.opacity = FullyOpaque;
    // Keys and colours are added together, so one index serves both lists.
    keys.emplace_back(line.substr(0, characters));
    palette.push_back(color);
  }
  if (palette.size() < colors)
    return FailReader(exception, CorruptImageError, "CorruptXPMImage", image);
  // Done only after all colour lines are read, since a "none" among them changes the storage
  // class. At most 256 colours get here.
  if (image->storage_class == PseudoClass)
  {
    if (!AllocateImageColormap(image, colors))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    std::memcpy(image->colormap, palette.data(), colors * sizeof(PixelPacket));
  }
  if (image_info->ping)
    return CloseReader(image);
  const KeyTable table(keys, static_cast<unsigned int>(characters));
  const std::size_t row_text = static_cast<std::size_t>(columns) * characters;
  // The loop only notes why it stopped. The error is raised after the block, once the RowWriter
  // has gone out of scope and the image may be given up.
  enum class RowsStop
  {
    None,
    Short,
    Refused
  } stop = RowsStop::None;
  {
    RowWriter target(image);
    for (unsigned long y = 0; y < rows && stop == RowsStop::None; y++)
    {
      // Row y follows the values line and the colour lines: with 3 colours, row 0 is string 4. A
      // longer string is accepted and its surplus ignored.
      const std::size_t at = 1 + colors + y;
      if (at >= lines.size() || lines[at].size() < row_text)
      {
        stop = RowsStop::Short;
        break;
      }
      const char *keys_of_row = lines[at].data();
      PixelPacket *q = target.Begin(y);
      if (q == nullptr)
      {
        stop = RowsStop::Refused;
        break;
      }
      IndexPacket *indexes = target.Indexes();
      long previous = 0;
      for (unsigned long x = 0; x < columns; x++, keys_of_row += characters)
      {
        // Neighbouring pixels often share a colour, so the last key is compared before the table
        // is asked. Starting at 0 agrees with the table, where the first colour owns its key.
        const std::string &previous_key = keys[static_cast<std::size_t>(previous)];
        const long index = std::memcmp(previous_key.data(), keys_of_row, characters) == 0
                               ? previous
                               : table.Find(keys_of_row);
        previous = index;
        q[x] = palette[static_cast<std::size_t>(index)];
        q[x].opacity = index == transparent ? FullyTransparent : FullyOpaque;
        // Indexes are stored only for a colormapped image, whose 256 colours at most match the
        // colormap filled above.
        if (indexes != nullptr && image->storage_class == PseudoClass)
          indexes[x] = static_cast<IndexPacket>(index);
      }
      if (!target.End())
        stop = RowsStop::Refused;
    }
  }
  if (stop == RowsStop::Short)
    return FailReader(exception, CorruptImageError, "NotEnoughPixelData", image);
  if (stop == RowsStop::Refused)
    return RefuseReader(exception, image);
  return CloseReader(image);
}

// Writes the palette copy as XPM text; the added transparent colour is named
// transparent_name.
bool WritePixmapText(Image *image, Image *palette, bool transparent, const char *transparent_name)
{
  const unsigned int characters = PixmapCharactersPerPixel(palette->colors);
  const std::string name = CIdentifierOf(image->filename);
  std::string text = "/* XPM */\nstatic char *" + name +
                     "[] = {\n/* columns rows colors chars-per-pixel */\n\"" +
                     std::to_string(palette->columns) + " " + std::to_string(palette->rows) + " " +
                     std::to_string(palette->colors) + " " + std::to_string(characters) + "\",\n";
  // The keys are built once and kept, since the row loop needs one for each pixel.
  std::vector<std::string> keys(palette->colors);
  for (unsigned int i = 0; i < palette->colors; i++)
  {
    keys[i] = PixmapKey(i, characters);
    char color_name[MaxTextSize];
    // The transparent colour is the last entry of the colormap, so it is known by its position and
    // its stored value is not used.
    if (transparent && i + 1 == palette->colors)
      CopyFixedText(color_name, transparent_name);
    else
    {
      PixelPacket color = palette->colormap[i];
      // Made opaque first, so that the name describes the colour alone.
      color.opacity = FullyOpaque;
      QueryColorname(palette, &color, XPMCompliance, color_name, &image->exception);
    }
    text += "\"" + keys[i] + " c " + color_name + "\",\n";
  }
  text += "/* pixels */\n";
  // A line the blob took short of fails as an unreadable row does.
  const bool rows = EncodeRows(
      image, {.source = palette, .indexes = true},
      [&](unsigned long y, const PixelPacket *, const IndexPacket *indexes, unsigned char *)
      {
        // In the first row text still holds the header and the colour lines, so they go out in the
        // same write as that row.
        text += '"';
        // An index past the colormap takes the first key instead of reading outside keys.
        for (unsigned long x = 0; x < palette->columns; x++)
          text += keys[indexes[x] < palette->colors ? indexes[x] : 0];
        // The last row gets no comma, as it ends the array.
        text += y + 1 < palette->rows ? "\",\n" : "\"\n";
        const bool written = WriteBlob(image, text.size(), text.data()) == text.size();
        // Emptied after each write, so text holds one row at a time and the closing line below
        // starts from nothing.
        text.clear();
        return written;
      });
  if (!rows)
    return false;
  text += "};\n";
  if (WriteBlob(image, text.size(), text.data()) != text.size())
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  return true;
}

// Each frame is reduced to a palette copy and written as text. "None" is the name that
// ReadXPMImage turns back into transparent pixels.
bool WriteXPMImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(image_info, image, {},
                      [](Image *image)
                      {
                        bool transparent = false;
                        ImagePtr palette = MakePixmapPalette(image, true, true, &transparent);
                        if (palette == nullptr)
                        {
                          CloseBlob(image);
                          return false;
                        }
                        return WritePixmapText(image, palette.get(), transparent, "None");
                      });
}

// The personal-icon palettes: 16 gray levels and 30 colours.
ImagePtr PiconMap(bool gray, ExceptionInfo *exception)
{
  static constexpr unsigned char kGrayLevels[] = {0x00, 0x12, 0x21, 0x33, 0x45, 0x54, 0x66, 0x78,
                                                  0x87, 0x99, 0xAB, 0xBA, 0xCC, 0xDE, 0xED, 0xFF};
  // Each value packs red, green and blue from the high byte down: 0x2F4F4F becomes the samples 47,
  // 79, 79.
  static constexpr unsigned int kColors[] = {
      0x000000, 0x2F4F4F, 0x708090, 0x7E7E7E, 0xDCDCDC, 0xFFFFFF, 0x000080, 0x0000FF,
      0x1E90FF, 0x87CEEB, 0xE6E6FA, 0x00FFFF, 0x800080, 0xB22222, 0x2E8B57, 0x32CD32,
      0x00FF00, 0x98FB98, 0xFF00FF, 0xFF0000, 0xFF6347, 0xFFA500, 0xFFD700, 0xFFFF00,
      0xEE82EE, 0xA0522D, 0xCD853F, 0xD2B48C, 0xF5DEB3, 0xFFFACD};
  std::vector<unsigned char> samples;
  if (gray)
    for (const unsigned char level : kGrayLevels)
      samples.insert(samples.end(), {level, level, level});
  else
    for (const unsigned int color : kColors)
      samples.insert(samples.end(),
                     {static_cast<unsigned char>(color >> 16),
                      static_cast<unsigned char>(color >> 8), static_cast<unsigned char>(color)});
  // The palette is an image one row high with one pixel per colour, 16 or 30 wide, the form
  // MapImage takes its colours from. The result can be null, which the caller tests.
  return ImagePtr(
      ConstituteImage(samples.size() / 3, 1, "RGB", CharPixel, samples.data(), exception));
}

// Shrinks a frame to icon size, maps it to one of the two fixed palettes and writes it through the
// same text writer as XPM.
bool WritePICONImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(
      image_info, image, {},
      [image_info](Image *image)
      {
        // At most 48x48, only shrinking, keeping the aspect.
        long x = 0, y = 0;
        // The size is passed in and comes back fitted: 96x64 becomes 48x32, while 20x10 stays as
        // it is.
        unsigned long columns = image->columns, rows = image->rows;
        (void)ParseMetaGeometry("48x48>", &x, &y, &columns, &rows);
        ImagePtr icon(ResizeImage(image, columns, rows, TriangleFilter, 1.0, &image->exception));
        if (icon == nullptr)
        {
          CloseBlob(image);
          return false;
        }
        // The icon's own failures go to the caller's image.
        const auto fail = [&]()
        {
          // An error held by the icon is copied over, as the icon goes away with this function.
          // Without one, an error already on the image stands, and only if both are empty is a
          // memory error reported.
          if (icon->exception.severity != UndefinedException)
            ThrowException(&image->exception, icon->exception.severity, icon->exception.reason,
                           icon->exception.description);
          else if (image->exception.severity == UndefinedException)
            ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                           image->filename);
          CloseBlob(image);
          return false;
        };
        if (!SetImageColorspace(icon.get(), RGBColorspace))
          return fail();
        // Asking for true colour rules out the gray palette even if the icon has only grays.
        const bool gray =
            image_info->type != TrueColorType && IsGrayImage(icon.get(), &image->exception);
        ImagePtr map = PiconMap(gray, &image->exception);
        if (map == nullptr || !MapImage(icon.get(), map.get(), image_info->dither != 0))
          return fail();
        bool transparent = false;
        ImagePtr palette = MakePixmapPalette(icon.get(), true, true, &transparent);
        if (palette == nullptr)
          return fail();
        // The text goes to the blob of image, while size, colours and indexes come from the icon's
        // palette copy. Transparent pixels are named "grey75", so reading the file back gives them
        // as an opaque gray.
        return WritePixmapText(image, palette.get(), transparent, "grey75");
      });
}

// The three formats share one reader. Only the XPM row has a content test, so the other two are
// not recognised by their first bytes.
const FormatRow format_rows[] = {
    {.tag = "PICON",
     .description = "Personal Icon",
     .module = "PICON",
     .decoder = ReadXPMImage,
     .encoder = WritePICONImage,
     .adjoin = false},
    {.tag = "PM",
     .description = "X Windows system pixmap (color)",
     .decoder = ReadXPMImage,
     .encoder = WriteXPMImage,
     .adjoin = false},
    {.tag = "XPM",
     .description = "X Windows system pixmap (color)",
     .decoder = ReadXPMImage,
     .encoder = WriteXPMImage,
     .magic = IsXPM,
     .adjoin = false},
};
} // namespace

void RegisterXPMImage()
{
  RegisterFormatRows("XPM", format_rows);
}

void UnregisterXPMImage()
{
  UnregisterFormatRows(format_rows);
}
