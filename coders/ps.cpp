// PostScript coder: language level 1 writer, reader through Ghostscript.
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/document_encode.h"
#include "coders/format_rows.h"
#include "coders/ghostscript_render.h"
#include "coders/ps_document.h"
#include "coders/ps_prolog.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/cache.h"
#include "quarle/utility.h"

namespace
{
// "%!", the same after a Ctrl-D, or the EPT signature.
bool IsPS(const unsigned char *magic, const std::size_t length)
{
  // The length test comes first and covers the longest signature, so no memcmp reads past the
  // data. Input under four bytes is refused even if it starts with "%!".
  return length >= 4 && (std::memcmp(magic, "%!", 2) == 0 || std::memcmp(magic, "\004%!", 3) == 0 ||
                         std::memcmp(magic, "\305\320\323\306", 4) == 0);
}
} // namespace

namespace
{
Image *ReadPSImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // All the tags share this decoder, and the document kind passed here is the same whichever tag
  // was asked for.
  return ReadGhostscriptDocument(image_info, exception, GhostscriptDocument::PostScript);
}
} // namespace

namespace
{
// Hexadecimal digits of every byte value, looked up rather than formatted.
constexpr std::array<std::array<char, 2>, 256> MakeHexTable()
{
  std::array<std::array<char, 2>, 256> table{};
  const char digits[] = "0123456789ABCDEF";
  // The high four bits choose the first digit and the low four the second: 0xAB gives 'A' and 'B'.
  for (unsigned i = 0; i < 256; i++)
    table[i] = {digits[i >> 4], digits[i & 15]};
  return table;
}
constexpr std::array<std::array<char, 2>, 256> kHex = MakeHexTable();

// Text gathered in memory and written to the blob in large pieces.
class HexText
{
public:
  // The extra 64 bytes leave room for what Text and Newline add without checking the size; the
  // next Byte sees the limit and flushes. The image is borrowed and must outlive this object.
  explicit HexText(Image *image) : image_(image) { text_.reserve(kFlushSize + 64); }
  // A last resort for early exits, where the result is lost. Normal paths call Flush themselves to
  // return its status.
  ~HexText() { (void)Flush(); }
  HexText(const HexText &) = delete;
  HexText &operator=(const HexText &) = delete;
  void Byte(unsigned value)
  {
    // The mask keeps the table index in range whatever upper bits the caller leaves in value.
    text_.append(kHex[value & 0xff].data(), 2);
    if (text_.size() >= kFlushSize)
      (void)Flush();
  }
  void Text(const char *text) { text_ += text; }
  void Newline() { text_ += '\n'; }
  // Call this before anything else writes to the same blob, such as WriteDocumentText, or the
  // gathered text would land after it. Empty text succeeds without a write, and the buffer is
  // cleared even when the write fails.
  bool Flush()
  {
    const std::size_t length = text_.size();
    const bool ok = length == 0 || WriteBlob(image_, length, text_.data()) == length;
    text_.clear();
    return ok;
  }

private:
  static constexpr std::size_t kFlushSize = 1U << 16;
  Image *image_;
  std::string text_;
};

// True for the encapsulated tags (every tag but PS).
bool IsEncapsulated(const ImageInfo *image_info)
{
  // The comparison ignores case, so "ps" is also the plain form.
  return LocaleCompare(image_info->format, "PS") != 0;
}

// The tags that carry a bitmap preview in their comments.
bool HasPreview(const ImageInfo *image_info)
{
  return LocaleCompare(image_info->format, "EPI") == 0 ||
         LocaleCompare(image_info->format, "EPT") == 0 ||
         LocaleCompare(image_info->format, "EPSI") == 0;
}

bool SamePixel(const PixelPacket &a, const PixelPacket &b)
{
  // Opacity counts as well, because a fully transparent pixel is written as white: two pixels of
  // equal colour but different opacity must not share a run.
  return a.red == b.red && a.green == b.green && a.blue == b.blue && a.opacity == b.opacity;
}

// The bit of each colormap entry in a 1-bit row: 1 for the light entries
// when light is set (white where the image is white), else for the dark ones.
std::array<unsigned char, 256> ShadeBits(const Image *image, bool light)
{
  // Entries past the colormap stay 0. With light set, an entry of intensity 200 gives 1 and one of
  // 50 gives 0; with light clear the two results swap.
  std::array<unsigned char, 256> bits{};
  for (unsigned i = 0; i < image->colors && i < 256; i++)
    bits[i] = (PixelIntensityToQuantum(image->colormap[i]) >= 128) == light ? 1 : 0;
  return bits;
}

// The 1-bit preview of the encapsulated interchange tags, black set.
bool WritePreview(Image *image)
{
  // The reduction to two colours is done on a clone, so the page's own pixels keep their colours
  // for WritePixels.
  ImagePtr bilevel(CloneImage(image, 0, 0, true, &image->exception));
  if (bilevel == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    return false;
  }
  if (!SetImageType(bilevel.get(), BilevelType) || bilevel->colormap == nullptr)
  {
    ThrowException(&image->exception, ImageError, "UnableToTransformColorspace", image->filename);
    return false;
  }
  const std::array<unsigned char, 256> bits = ShadeBits(bilevel.get(), false);
  // Whole bytes per row times rows, divided by 36 bytes per line and rounded up. At 100x50 that is
  // 13 * 50 = 650 bytes, hence 19 lines. The 36 must match the line break in put below.
  const unsigned long lines = ((bilevel->columns + 7) / 8 * bilevel->rows + 35) / 36;
  (void)WriteDocumentText(image, "%%%%BeginPreview: %lu %lu %lu %lu\n%%  ", bilevel->columns,
                          bilevel->rows, 1UL, lines);
  HexText text(image);
  unsigned long count = 0;
  auto put = [&](unsigned byte)
  {
    text.Byte(byte);
    // Each new line opens with a percent sign, so that a PostScript interpreter skips the preview
    // as comments.
    if (++count % 36 == 0)
      text.Text("\n%  ");
  };
  for (unsigned long y = 0; y < bilevel->rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(bilevel.get(), 0, static_cast<long>(y),
                                              bilevel->columns, 1, &image->exception);
    const IndexPacket *indexes = p != nullptr ? GetIndexes(bilevel.get()) : nullptr;
    if (indexes == nullptr)
      break;
    unsigned byte = 0, bit = 0;
    for (unsigned long x = 0; x < bilevel->columns; x++)
    {
      // The leftmost pixel ends up in the highest bit. The mask keeps the index within the 256
      // entries of bits.
      byte = (byte << 1) | bits[indexes[x] & 0xff];
      if (++bit == 8)
      {
        put(byte);
        byte = bit = 0;
      }
    }
    // Rows start on a byte boundary, so a partial byte is filled with zeros on the right. With 10
    // columns, two last bits of 11 become 0xC0.
    if (bit != 0)
      put(byte << (8 - bit));
  }
  // Text copies its argument as it stands, so the percent signs are not doubled as in the format
  // string of the BeginPreview line.
  text.Text("\n%%EndPreview\n");
  return text.Flush();
}

// The pixel rows of one page. False when a row could not be read or the
// progress hook asked to stop.
bool WritePixels(const ImageInfo *image_info, Image *image)
{
  const long rows = static_cast<long>(image->rows);
  const unsigned long columns = image->columns;
  // Applies to the direct and colormap layouts; the gray layout below is written without runs.
  const bool rle = image_info->compression == RLECompression;
  // Row progress is reported for an image that stands alone. In a list the lambda below answers
  // true without calling the hook.
  const bool single = image->previous == nullptr && image->next == nullptr;
  auto progress = [&](long y)
  { return !single || ReportRowProgress(image, SaveImageTag, y, &image->exception); };
  HexText text(image);
  // Chooses among three layouts: gray (1 or 8 bits per pixel), direct colour, and colormap
  // indexes. Asking for TrueColorType skips the gray test, so a gray image is then written in one
  // of the other two.
  if (image_info->type != TrueColorType && IsGrayImage(image, &image->exception))
  {
    const bool mono = IsMonochromeImage(image, &image->exception);
    (void)text.Flush();
    (void)WriteDocumentText(image, "%lu %lu\n1\n1\n1\n%d\n", columns, image->rows, mono ? 1 : 8);
    std::array<unsigned char, 256> bits{};
    if (mono)
    {
      // Unlike WritePreview, this converts the frame itself, since the rows below are read from it
      // as colormap indexes.
      if (!SetImageType(image, BilevelType) || image->colormap == nullptr)
      {
        ThrowException(&image->exception, ImageError, "UnableToTransformColorspace",
                       image->filename);
        return false;
      }
      bits = ShadeBits(image, true);
    }
    // Counts the bytes on the current line and carries over from row to row, so line breaks do not
    // follow the rows. In the 8-bit form it starts at 1: the first line ends after 35 bytes, later
    // ones after 36.
    unsigned long count = mono ? 0 : 1;
    for (long y = 0; y < rows; y++)
    {
      const PixelPacket *p = AcquireImagePixels(image, 0, y, columns, 1, &image->exception);
      // GetIndexes belongs to the row just acquired, so it must follow AcquireImagePixels. The
      // 8-bit form works from the pixels and needs no indexes.
      const IndexPacket *indexes = p != nullptr && mono ? GetIndexes(image) : nullptr;
      // The comma expression writes out what was gathered, records why the writer stopped, and
      // yields false.
      if (p == nullptr || (mono && indexes == nullptr))
        return (void)text.Flush(), RecordWriterStop(image, WriterStop::UnreadableRow), false;
      if (!mono)
        for (unsigned long x = 0; x < columns; x++)
        {
          text.Byte(PixelIntensityToQuantum(p[x]));
          if (++count == 36)
          {
            text.Newline();
            count = 0;
          }
        }
      else
      {
        // Bits start afresh on every row while count goes on, so no byte mixes pixels of two rows.
        unsigned byte = 0, bit = 0;
        auto put = [&](unsigned value)
        {
          text.Byte(value);
          if (++count == 36)
          {
            text.Newline();
            count = 0;
          }
        };
        for (unsigned long x = 0; x < columns; x++)
        {
          byte = (byte << 1) | bits[indexes[x] & 0xff];
          if (++bit == 8)
          {
            put(byte);
            byte = bit = 0;
          }
        }
        if (bit != 0)
          put(byte << (8 - bit));
      }
      if (!progress(y))
        return (void)text.Flush(), RecordWriterStop(image, WriterStop::Cancelled), false;
    }
    // Ends a partly filled line; a count of 0 means that the line was just ended.
    if (count != 0)
      text.Newline();
    return text.Flush();
  }
  // A colormap of more than 256 entries has no two-digit index.
  const bool direct =
      image->storage_class == DirectClass || image->colors > 256 || image->colormap == nullptr;
  if (direct)
  {
    (void)text.Flush();
    (void)WriteDocumentText(image, "%lu %lu\n0\n%d\n", columns, image->rows, rle ? 1 : 0);
    unsigned long count = 0;
    auto pixel = [&](const PixelPacket &q)
    {
      // White stands in for fully transparent pixels; partly transparent ones keep their colour
      // and lose their opacity.
      if (image->matte && q.opacity == FullyTransparent)
        text.Text("ffffff");
      else
      {
        text.Byte(q.red);
        text.Byte(q.green);
        text.Byte(q.blue);
      }
    };
    for (long y = 0; y < rows; y++)
    {
      const PixelPacket *p = AcquireImagePixels(image, 0, y, columns, 1, &image->exception);
      if (p == nullptr)
        return (void)text.Flush(), RecordWriterStop(image, WriterStop::UnreadableRow), false;
      if (!rle)
        for (unsigned long x = 0; x < columns; x++)
        {
          pixel(p[x]);
          // Twelve pixels of six digits make lines of 72 characters.
          if (++count % 12 == 0)
            text.Newline();
        }
      else
      {
        // Runs of at most 256 equal pixels; the row's last pixel is a run of
        // its own, which does not count towards the line breaks.
        PixelPacket run = p[0];
        // Holds the repeats after the first pixel, so 0 stands for one pixel and 255 for 256. Five
        // equal pixels give a run with length 3 (four pixels), then the last pixel with length 0.
        unsigned length = 0;
        for (unsigned long x = 1; x < columns; x++)
        {
          if (SamePixel(p[x], run) && length < 255 && x + 1 < columns)
          {
            length++;
            continue;
          }
          pixel(run);
          text.Byte(length);
          // Nine runs of eight digits, six for the colour and two for the length, again make 72
          // characters.
          if (++count % 9 == 0)
            text.Newline();
          run = p[x];
          length = 0;
        }
        // Closes the row, so a run never crosses into the next one. For a one-column image this is
        // the row's sole output.
        pixel(run);
        text.Byte(length);
      }
      if (!progress(y))
        return (void)text.Flush(), RecordWriterStop(image, WriterStop::Cancelled), false;
    }
    text.Newline();
    return text.Flush();
  }
  (void)text.Flush();
  (void)WriteDocumentText(image, "%lu %lu\n%d\n%d\n0\n", columns, image->rows,
                          image->storage_class == PseudoClass ? 1 : 0, rle ? 1 : 0);
  (void)WriteDocumentText(image, "%u\n", image->colors);
  // The palette goes out before the indexes, one RGB entry of six digits per line, as many as the
  // count just written.
  for (unsigned long i = 0; i < image->colors; i++)
  {
    text.Byte(image->colormap[i].red);
    text.Byte(image->colormap[i].green);
    text.Byte(image->colormap[i].blue);
    text.Newline();
  }
  unsigned long count = 0;
  for (long y = 0; y < rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, columns, 1, &image->exception);
    const IndexPacket *indexes = p != nullptr ? GetIndexes(image) : nullptr;
    if (indexes == nullptr)
      return (void)text.Flush(), RecordWriterStop(image, WriterStop::UnreadableRow), false;
    if (!rle)
      for (unsigned long x = 0; x < columns; x++)
      {
        // Keeps an index beyond the colormap from reaching the output, where the palette has no
        // entry for it.
        text.Byte(ConstrainColormapIndex(image, indexes[x], &image->exception));
        if (++count % 36 == 0)
          text.Newline();
      }
    else
    {
      IndexPacket run = indexes[0];
      unsigned length = 0;
      for (unsigned long x = 1; x < columns; x++)
      {
        // The same run rule as for direct pixels, but on the raw indexes: two entries of equal
        // colour still make separate runs.
        if (indexes[x] == run && length < 255 && x + 1 < columns)
        {
          length++;
          continue;
        }
        text.Byte(ConstrainColormapIndex(image, run, &image->exception));
        text.Byte(length);
        // Eighteen runs of four digits, index and length, fill 72 characters.
        if (++count % 18 == 0)
          text.Newline();
        run = indexes[x];
        length = 0;
      }
      text.Byte(ConstrainColormapIndex(image, run, &image->exception));
      text.Byte(length);
    }
    if (!progress(y))
      return (void)text.Flush(), RecordWriterStop(image, WriterStop::Cancelled), false;
  }
  text.Newline();
  return text.Flush();
}
} // namespace

// Writes a level-1 PostScript document (tag PS) or an encapsulated one (the
// other tags); true, or false with the reason in the image's exception record.
bool WritePSImage(const ImageInfo *image_info, Image *image)
{
  const bool eps = IsEncapsulated(image_info);
  const PSDocumentForm form{.comments = {eps ? "%!PS-Adobe-3.0 EPSF-3.0\n" : "%!PS-Adobe-3.0\n",
                                         "Times-Roman", "%%DocumentData: Clean7Bit\n", 1, eps},
                            .keep_cmyk = false,
                            .userdict = true,
                            .trailers = true,
                            .trailer_bounds_pages = 2};
  // Runs the steps in document order: defaults, the preview for the tags that carry one, then the
  // prolog. A failed preview returns false before any prolog is written.
  auto prolog = [&](Image *frame, const DocumentPage &page)
  {
    WritePSDefaults(frame);
    if (HasPreview(image_info) && !WritePreview(frame))
      return false;
    WritePSProlog(image_info, frame, page, PSPrologLines, PSEpilogLines, nullptr, eps);
    return true;
  };
  auto page_body = [&](Image *frame, const DocumentPage &page)
  {
    WritePSDisplayCall(image_info, frame, page);
    return WritePixels(image_info, frame);
  };
  // The two lambdas capture this function's locals by reference, so they are valid just for this
  // call. WritePixels' result goes back through page_body, and a false from it marks a page that
  // stopped early.
  return WritePSDocument(image_info, image, form, prolog, page_body);
}

namespace
{
// All rows share one decoder, encoder and signature test; WritePSImage tells the variants apart by
// the format tag in the options. PS alone leaves adjoin at its default, while the encapsulated
// tags turn it off.
const FormatRow format_rows[] = {
    {.tag = "EPI",
     .description = "Adobe Encapsulated PostScript Interchange format",
     .decoder = ReadPSImage,
     .encoder = WritePSImage,
     .magic = IsPS,
     .adjoin = false},
    {.tag = "EPS",
     .description = "Adobe Encapsulated PostScript",
     .decoder = ReadPSImage,
     .encoder = WritePSImage,
     .magic = IsPS,
     .adjoin = false},
    {.tag = "EPSF",
     .description = "Adobe Encapsulated PostScript",
     .decoder = ReadPSImage,
     .encoder = WritePSImage,
     .magic = IsPS,
     .adjoin = false},
    {.tag = "EPSI",
     .description = "Adobe Encapsulated PostScript Interchange format",
     .decoder = ReadPSImage,
     .encoder = WritePSImage,
     .magic = IsPS,
     .adjoin = false},
    {.tag = "PS",
     .description = "Adobe PostScript",
     .decoder = ReadPSImage,
     .encoder = WritePSImage,
     .magic = IsPS},
};
} // namespace

void RegisterPSImage()
{
  RegisterFormatRows("PS", format_rows);
}

void UnregisterPSImage()
{
  UnregisterFormatRows(format_rows);
}
