// ZSoft PCX and multi-page DCX coder: run-length pages of 1 to 8 bits per
// plane, palette and true-colour, and the DCX page table.
#include "coders/pcx_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// Compared as a little-endian value, so the file starts with the bytes B1 68 DE 3A, the same four
// that IsDCX tests.
constexpr std::uint32_t kDCXMagic = 0x3ADE68B1;
// A DCX page table holds at most 1024 offsets, the last one 0.
constexpr std::size_t kDCXPages = 1024;

// Holds the header fields that follow the identifier byte. ReadPCXImage fills in the version,
// ReadPCXHeader the rest.
struct PCXHeader
{
  int version = 0;
  int encoding = 0;
  int bits = 0;
  // Corners of the window, both inclusive: left 0 and right 9 make 10 columns.
  long left = 0, top = 0, right = 0, bottom = 0;
  unsigned horizontal_resolution = 0, vertical_resolution = 0;
  unsigned char palette[48] = {};
  int planes = 0;
  // Bytes in one plane of one row. It is stored apart from the width and may be larger, so rows
  // are stepped by this value and not by the column count.
  unsigned bytes_per_line = 0;
};

// Gives a 16-bit field its sign back, so 0xFFFF becomes -1 and a window may start left of or above
// zero.
long SignedShort(std::uint16_t value)
{
  return static_cast<std::int16_t>(value);
}

// The order of the calls is the file layout, so none can be moved or dropped. With the identifier
// and version read by the caller, the fields add up to 128 bytes, and the pixel data starts right
// after them.
void ReadPCXHeader(Image *image, PCXHeader *header)
{
  header->encoding = ReadBlobByte(image);
  header->bits = ReadBlobByte(image);
  header->left = SignedShort(ReadBlobLSBShort(image));
  header->top = SignedShort(ReadBlobLSBShort(image));
  header->right = SignedShort(ReadBlobLSBShort(image));
  header->bottom = SignedShort(ReadBlobLSBShort(image));
  header->horizontal_resolution = ReadBlobLSBShort(image);
  header->vertical_resolution = ReadBlobLSBShort(image);
  (void)ReadBlob(image, sizeof(header->palette), header->palette);
  (void)ReadBlobByte(image); // reserved
  header->planes = ReadBlobByte(image);
  header->bytes_per_line = ReadBlobLSBShort(image);
  (void)ReadBlobLSBShort(image); // palette information
  unsigned char filler[58];
  (void)ReadBlob(image, sizeof(filler), filler);
}

// Expands run-length data (a byte with both top bits set counts the byte
// after it) into pixels until it is full or the data end; a run is cut
// where the buffer is complete. Missing bytes stay 0.
void ReadPCXPixels(Image *image, bool encoded, unsigned char *pixels, std::size_t length)
{
  // Data without runs is already in its final layout and is copied straight in.
  if (!encoded)
  {
    (void)ReadBlob(image, length, pixels);
    return;
  }
  std::size_t done = 0;
  // The whole page is one stretch of bytes here, so a run may cross from one plane or row into the
  // next. For example, C5 20 puts out five bytes of 20, while a plain 41 stands for itself. A
  // count of 0 uses up two bytes and writes nothing, and the loop still ends because the input
  // does.
  while (done < length)
  {
    int c = ReadBlobByte(image);
    if (c < 0)
      return;
    std::size_t count = 1;
    if ((c & 0xC0) == 0xC0)
    {
      count = static_cast<std::size_t>(c & 0x3F);
      c = ReadBlobByte(image);
      if (c < 0)
        return;
    }
    // Without this limit a run that starts near the end would write past the buffer: with 10 bytes
    // left, a run of 63 is cut to 10.
    count = std::min(count, length - done);
    std::memset(pixels + done, c, count);
    done += count;
  }
}

// Writes one plane of a row with runs of at most 63 equal bytes.
void WritePCXPlane(Image *image, const unsigned char *p, std::size_t length,
                   std::vector<unsigned char> *out)
{
  // The caller's vector is reused for each plane, which saves an allocation each time. Only its
  // contents are dropped.
  out->clear();
  for (std::size_t i = 0; i < length;)
  {
    const unsigned char c = p[i];
    std::size_t count = 1;
    // The count has six bits, so 63 is the longest run. 130 equal bytes become runs of 63, 63 and
    // 4.
    while (i + count < length && count < 63 && p[i + count] == c)
      count++;
    // A lone byte with both top bits set would be read back as a count, so it is sent as a run of
    // one: C3 becomes C1 C3. A lone 40 goes out unchanged.
    if (count > 1 || (c & 0xC0) == 0xC0)
      out->push_back(static_cast<unsigned char>(0xC0 | count));
    out->push_back(c);
    i += count;
  }
  WriteBlob(image, out->size(), out->data());
}
} // namespace

bool IsDCX(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\261\150\336\072", 4) == 0;
}

bool IsPCX(const unsigned char *magic, const std::size_t length)
{
  // The identifier 0x0A followed by version 2 or 5.
  return length >= 2 &&
         (std::memcmp(magic, "\012\002", 2) == 0 || std::memcmp(magic, "\012\005", 2) == 0);
}

// Reads a PCX page, or the pages of a DCX file by way of its offset table, into a list of frames.
// Each turn of the loop checks the header, sets up the colormap, expands the whole page into a
// buffer and then turns its planes into pixels. The identifier byte is always read ahead of the
// turn that needs it.
Image *ReadPCXImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::vector<std::uint32_t> pages;
  // The requested format name, not the signature, decides whether an offset table is expected.
  if (LocaleCompare(image_info->format, "DCX") == 0)
  {
    if (ReadBlobLSBLong(image) != kDCXMagic)
      return FailReader(exception, CorruptImageError, "NotADCXImageFile", image);
    // The table ends at a zero offset, at the end of the file or after 1024 entries, whichever
    // comes first.
    while (pages.size() < kDCXPages)
    {
      const std::uint32_t offset = ReadBlobLSBLong(image);
      if (EOFBlob(image) || offset == 0)
        break;
      pages.push_back(offset);
    }
    if (pages.empty())
      return FailReader(exception, CorruptImageError, "NotADCXImageFile", image);
    if (SeekBlob(image, pages[0], SEEK_SET) < 0)
      return FailReader(exception, CorruptImageError, "NotAPCXImageFile", image);
  }
  std::size_t page = 0;
  // Shared with next_page below, which reads the identifier of each later page. The loop itself
  // therefore starts at the version byte.
  int identifier = ReadBlobByte(image);
  for (;;)
  {
    PCXHeader header;
    header.version = ReadBlobByte(image);
    if (identifier != 0x0A)
      return FailReader(exception, CorruptImageError, "NotAPCXImageFile", image);
    ReadPCXHeader(image, &header);
    if (header.planes <= 0 || header.bits <= 0 ||
        (header.bits != 1 && header.bits != 2 && header.bits != 4 && header.bits != 8))
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    const long columns = header.right - header.left + 1;
    const long rows = header.bottom - header.top + 1;
    // A reversed window becomes size 0 here, since a negative value cast to unsigned would turn
    // into a huge one.
    image->columns = columns > 0 ? static_cast<unsigned long>(columns) : 0;
    image->rows = rows > 0 ? static_cast<unsigned long>(rows) : 0;
    image->depth = 8;
    image->units = PixelsPerInchResolution;
    image->x_resolution = header.horizontal_resolution;
    image->y_resolution = header.vertical_resolution;
    const int bits_per_pixel = header.bits * header.planes;
    // 16 is the default. One bit in four planes gives 1 << 4 = 16, and 8 bits in one plane give
    // 256 for version 3 or 5. A version 2 page with 8 bits in one plane keeps 16.
    unsigned long colors = 16;
    if ((header.bits != 8 || header.planes == 1) &&
        (header.version == 3 || header.version == 5 || bits_per_pixel == 1))
      colors = bits_per_pixel >= 8 ? 256 : 1UL << bits_per_pixel;
    // More than one plane of 8 bits holds colour samples, not parts of an index.
    const bool direct = header.bits >= 8 && header.planes > 1;
    image->storage_class = direct ? DirectClass : PseudoClass;
    image->colors = static_cast<unsigned int>(colors);
    // A true-colour page takes red, green and blue from three planes; a row
    // must hold every pixel's bits.
    if ((direct && header.planes < 3) ||
        static_cast<std::uint64_t>(header.bytes_per_line) * 8 <
            static_cast<std::uint64_t>(image->columns) * header.bits)
    {
      // An empty image is left to CheckImageHeader below, which has its own message for that case.
      // Otherwise 10 columns of 1 bit with 1 byte per line fail, since 8 bits are fewer than 10.
      if (image->columns != 0 && image->rows != 0)
        return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    }
    // Runs of 63 bytes in two: a byte of data holds at most 31.5 bytes of rows.
    const bool encoded = header.encoding != 0;
    // 31.5 bytes are 252 bits. Doubling both the bits per pixel and the limit keeps the ratio in
    // whole numbers: 504 against twice the depth.
    if (!CheckImageHeader(image, static_cast<std::uint64_t>(bits_per_pixel) * (encoded ? 2 : 1),
                          encoded ? 8 * 63 : 8, "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    if (!AllocateImageColormap(image, colors))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // The header has room for 16 entries of three bytes, so a larger colormap gets only its first
    // 16 from here.
    for (unsigned long i = 0; i < std::min(colors, 16UL); i++)
    {
      image->colormap[i].red = header.palette[3 * i];
      image->colormap[i].green = header.palette[3 * i + 1];
      image->colormap[i].blue = header.palette[3 * i + 2];
    }
    // Set again after the colormap is allocated, so that the class does not depend on what that
    // call leaves behind.
    if (direct)
      image->storage_class = DirectClass;
    // A ping needs no pixels from the last wanted frame, so the loop ends before they are read.
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;

    // The planes of a row follow one another, so a full row is the line length times the plane
    // count.
    const std::size_t row_bytes =
        static_cast<std::size_t>(header.bytes_per_line) * static_cast<std::size_t>(header.planes);
    std::size_t length;
    if (!CheckedMultiply(row_bytes, image->rows, &length))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // Bytes per line and planes come from the header apart from the width: the
    // rows must fit in what the file still holds (a run of two bytes gives at
    // most 63) before a buffer of their size is made.
    const SignedSize size = GetBlobSize(image);
    // Without a positive blob size there is nothing to compare with, and the test is skipped.
    if (size > 0)
    {
      const SignedSize position = TellBlob(image);
      const std::uint64_t left = size > position ? static_cast<std::uint64_t>(size - position) : 0;
      // Rounds an odd byte up to a full pair: 5 bytes left allow 3 * 63 = 189 bytes of rows. A
      // palette or further pages also count as bytes left, so the limit is generous.
      const std::uint64_t most = encoded ? (left + 1) / 2 * 63 : left;
      if (length > most)
        return FailReader(exception, CorruptImageError, "InsufficientImageDataInFile", image);
    }
    CoderBuffer<unsigned char> pixels = AcquireCoderBuffer<unsigned char>(length);
    if (pixels == nullptr)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // ReadPCXPixels returns early when the data end, and the rest of the page must then read as 0.
    std::memset(pixels.get(), 0, length);
    ReadPCXPixels(image, header.encoding != 0, pixels.get(), length);

    // A fourth plane carries alpha.
    if (direct)
      image->matte = header.planes > 3;
    else if (header.version == 5 || bits_per_pixel == 1)
    {
      if (bits_per_pixel == 1)
      {
        // One-bit pages are always black for 0 and white for 1, whatever the header palette said.
        image->colormap[0] = PixelPacket{0, 0, 0, FullyOpaque};
        image->colormap[1] = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
      }
      else if (colors > 16)
      {
        (void)ReadBlobByte(image); // the 0x0C marker
        // This palette lies behind the pixel data, so it can be read only once the rows are
        // consumed. The colour count is at most 256 here, so the buffer is large enough.
        unsigned char palette[3 * 256];
        const std::size_t read = ReadBlob(image, 3 * colors, palette);
        // Only complete triples are used. After a short read the remaining entries keep their
        // earlier colours.
        for (std::size_t i = 0; i < read / 3; i++)
        {
          image->colormap[i].red = palette[3 * i];
          image->colormap[i].green = palette[3 * i + 1];
          image->colormap[i].blue = palette[3 * i + 2];
        }
      }
    }

    const unsigned bpl = header.bytes_per_line;
    const RowsEnd end = DecodeRows(
        image, image->rows, exception,
        [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
        {
          const unsigned char *row = pixels.get() + y * row_bytes;
          if (direct)
          {
            for (unsigned long x = 0; x < image->columns; x++)
            {
              // With 100 bytes per line, pixel 5 has red at 5, green at 105, blue at 205 and alpha
              // at 305.
              q[x].red = row[x];
              q[x].green = row[bpl + x];
              q[x].blue = row[2 * bpl + x];
              // The file stores 255 for opaque while opacity counts the other way, hence the
              // subtraction.
              q[x].opacity = image->matte ? static_cast<Quantum>(MaxSample - row[3 * bpl + x]) : 0;
            }
          }
          else
          {
            for (unsigned long x = 0; x < image->columns; x++)
            {
              unsigned index = 0;
              // A single plane packs whole indexes, leftmost pixel in the high bits. For pixel 5
              // at 2 bits that is byte 1 shifted right by 4, and for pixel 3 at 4 bits it is the
              // low half of byte 1.
              if (header.planes == 1)
              {
                switch (header.bits)
                {
                case 1:
                  index = (row[x >> 3] >> (7 - (x & 7))) & 0x01;
                  break;
                case 2:
                  index = (row[x >> 2] >> (6 - 2 * (x & 3))) & 0x03;
                  break;
                case 4:
                  index = (row[x >> 1] >> (4 - 4 * (x & 1))) & 0x0F;
                  break;
                default:
                  index = row[x];
                  break;
                }
              }
              else
                for (int k = 0; k < header.planes && k < 8; k++)
                  index |= ((row[k * bpl + (x >> 3)] >> (7 - (x & 7))) & 0x01U) << k;
              // A sample can exceed the colormap, for example 200 on a version 2 page with 16
              // colours, so the index is constrained before it is used for a lookup. With several
              // planes, plane k supplies bit k: planes 0 and 2 set give index 5.
              const IndexPacket constrained = ConstrainColormapIndex(image, index, exception);
              indexes[x] = constrained;
              q[x] = image->colormap[constrained];
            }
          }
          return true;
        });
    // A row the pixel cache refused fails the read with the cache's reason.
    if (end == RowsEnd::Refused)
      return RefuseReader(exception, image);
    // The next page of a DCX file, which must start as PCX does.
    auto next_page = [&]
    {
      // A plain PCX file has no table and stops here. When the table runs out or the seek fails,
      // identifier keeps its old 0x0A, and that is how the check after EndReaderFrame tells a
      // normal end from a bad page.
      if (pages.empty() || ++page >= pages.size() || SeekBlob(image, pages[page], SEEK_SET) < 0)
        return false;
      identifier = ReadBlobByte(image);
      return identifier == 0x0A;
    };
    // The image pointer is passed by address, and the next turn works on whatever frame it then
    // points to.
    const NextFrameStatus next = EndReaderFrame(image_info, &image, exception, next_page);
    // A page that is not PCX fails the whole read.
    if (identifier != 0x0A)
      return FailReader(exception, CorruptImageError, "NotAPCXImageFile", image);
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

// Writes each frame as a version 5 page with runs, followed by a palette block. With adjoin set,
// the pages go into a DCX container whose offset table is reserved first and filled in last, so
// the output must allow seeking back.
bool WritePCXImage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  const bool dcx = image_info->adjoin != 0;
  std::vector<std::uint32_t> pages;
  if (dcx)
  {
    // The magic and 1024 zero offsets take 4 + 4096 = 4100 bytes, which puts the first page at
    // offset 4100.
    WriteBlobLSBLong(image, kDCXMagic);
    for (std::size_t i = 0; i < kDCXPages; i++)
      WriteBlobLSBLong(image, 0);
  }
  WriterFrameEnd end = WriterFrameEnd::Last;
  std::vector<unsigned char> packed;
  for (unsigned long scene = 0;; scene++)
  {
    if (!WriterColorspaceIsRGB(image))
      return FailWriter(image, ImageError, "UnableToTransformColorspace");
    // The window's corners are 16-bit fields.
    if (image->columns > 65535 || image->rows > 65535)
      return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
    if (dcx)
      pages.push_back(static_cast<std::uint32_t>(TellBlob(image)));
    // A palette keeps no alpha: an image with transparency is written with
    // four planes.
    const bool pseudo =
        image->storage_class == PseudoClass && image->colormap != nullptr && !image->matte;
    const bool bilevel = pseudo && IsMonochromeImage(image, &image->exception);
    const int bits = bilevel ? 1 : 8;
    const int planes = pseudo ? 1 : (image->matte ? 4 : 3);
    // Rounds up to whole bytes: 10 columns take 2 bytes at 1 bit and 10 bytes at 8 bits.
    const std::size_t bytes_per_line = (static_cast<std::size_t>(bits) * image->columns + 7) / 8;
    WriteBlobByte(image, 0x0A);
    WriteBlobByte(image, 5);
    WriteBlobByte(image, 1);
    WriteBlobByte(image, bits);
    WriteBlobLSBShort(image, 0);
    WriteBlobLSBShort(image, 0);
    // The corner is inclusive, so the size less one is stored and the reader adds the one back.
    WriteBlobLSBShort(image, image->columns - 1);
    WriteBlobLSBShort(image, image->rows - 1);
    // Without a known unit the image size stands in for the resolution. Values per centimetre are
    // multiplied by 2.54 to give dots per inch.
    double x_resolution = image->columns, y_resolution = image->rows;
    if (image->units == PixelsPerInchResolution)
    {
      x_resolution = image->x_resolution;
      y_resolution = image->y_resolution;
    }
    else if (image->units == PixelsPerCentimeterResolution)
    {
      x_resolution = image->x_resolution * 2.54;
      y_resolution = image->y_resolution * 2.54;
    }
    WriteBlobLSBShort(image, static_cast<unsigned long>(x_resolution) & 0xffff);
    WriteBlobLSBShort(image, static_cast<unsigned long>(y_resolution) & 0xffff);
    // Unused entries stay 0, and so does the whole table for a true-colour page. The first 48
    // bytes go into the header and all 768 are written again after the rows.
    unsigned char palette[3 * 256] = {};
    if (pseudo)
      for (unsigned i = 0; i < image->colors && i < 256; i++)
      {
        palette[3 * i] = image->colormap[i].red;
        palette[3 * i + 1] = image->colormap[i].green;
        palette[3 * i + 2] = image->colormap[i].blue;
      }
    WriteBlob(image, 48, palette);
    WriteBlobByte(image, 0);
    WriteBlobByte(image, planes);
    WriteBlobLSBShort(image, bytes_per_line);
    WriteBlobLSBShort(image, 1);
    const unsigned char filler[58] = {};
    WriteBlob(image, sizeof(filler), filler);

    const std::array<unsigned char, 256> bit_of = BilevelBits(image);
    std::vector<unsigned char> row(bytes_per_line * static_cast<std::size_t>(planes));
    const bool rows = EncodeRows(
        image, {.indexes = pseudo},
        [&](unsigned long, const PixelPacket *p, const IndexPacket *indexes, unsigned char *)
        {
          // Bilevel pixels are only ORed in, so bits of the row before must be cleared first.
          std::fill(row.begin(), row.end(), 0);
          for (unsigned long x = 0; x < image->columns; x++)
          {
            if (!pseudo)
            {
              row[x] = p[x].red;
              row[bytes_per_line + x] = p[x].green;
              row[2 * bytes_per_line + x] = p[x].blue;
              if (planes == 4)
                row[3 * bytes_per_line + x] = static_cast<unsigned char>(MaxSample - p[x].opacity);
            }
            else if (bilevel)
            {
              if (bit_of[indexes[x]])
                row[x >> 3] |= static_cast<unsigned char>(0x80 >> (x & 7));
            }
            else
              row[x] = indexes[x];
          }
          // Each plane is packed by itself, so no run crosses a plane or row boundary.
          for (int k = 0; k < planes; k++)
            WritePCXPlane(image, row.data() + k * bytes_per_line, bytes_per_line, &packed);
        });
    if (!rows)
      return false;
    WriteBlobByte(image, 0x0C);
    WriteBlob(image, sizeof(palette), palette);
    // Another page is allowed only while fewer than 1023 are recorded, which keeps at least one
    // zero offset to end the table.
    end = EndWriterFrame(&image, dcx && pages.size() < kDCXPages - 1, scene);
    if (end != WriterFrameEnd::Next)
      break;
  }
  if (dcx)
  {
    // The offsets are known only now, so the table is written over its placeholder. Entries that
    // are not overwritten stay 0 and mark the end.
    SeekBlob(image, 0, SEEK_SET);
    WriteBlobLSBLong(image, kDCXMagic);
    for (const std::uint32_t offset : pages)
      WriteBlobLSBLong(image, offset);
  }
  return CloseWriter(image, end);
}

namespace
{
// Both formats share one reader and one writer. The reader tells them apart by the format name,
// the writer by adjoin.
const FormatRow format_rows[] = {
    {.tag = "DCX",
     .description = "ZSoft IBM PC multi-page Paintbrush",
     .decoder = ReadPCXImage,
     .encoder = WritePCXImage,
     .magic = IsDCX,
     .seekable_stream = true},
    {.tag = "PCX",
     .description = "ZSoft IBM PC Paintbrush",
     .decoder = ReadPCXImage,
     .encoder = WritePCXImage,
     .magic = IsPCX,
     .adjoin = false,
     .seekable_stream = true,
     .sequential_read = true},
};
} // namespace

void RegisterPCXImage()
{
  RegisterFormatRows("PCX", format_rows);
}

void UnregisterPCXImage()
{
  UnregisterFormatRows(format_rows);
}
