// The PNM codec: header numbers with comments, text and binary samples,
// maximum-value scaling, several images per file, and the writer's choice of
// variant.
#include "coders/pnm_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/raster_common.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
// netpbm's largest maximum value: samples are at most 16 bits wide.
constexpr std::uint32_t kMaximumValue = 65535;
// About this many bytes of binary rows per read: one read of many rows takes
// far fewer system calls than one read per row, and the rows stay in the
// processor's cache until they are converted.
constexpr std::size_t kReadBatchBytes = 256 * 1024;

// Reader state between numbers of one image.
struct NumberReader
{
  Image *image = nullptr;
  int terminator = EOF;    // the byte that ended the last number
  bool ended = false;      // the data ended before a digit
  AttributeBatch comments; // "#" comments not yet stored on the image
};

// The next decimal number (base 10) or digit (base 2), after blanks and
// "#" comments, which are gathered for the image's "comment" attribute. Numbers
// saturate at 2^32 - 1; 0 when the data end before a digit.
std::uint32_t ReadPNMInteger(NumberReader *reader, unsigned base)
{
  Image *image = reader->image;
  int c;
  do
  {
    c = ReadBlobByte(image);
    if (c == EOF)
    {
      reader->ended = true;
      reader->terminator = EOF;
      return 0;
    }
    if (c == '#')
    {
      std::string comment;
      while (c != EOF && c != '\n')
      {
        c = ReadBlobByte(image);
        if (c != EOF)
          comment.push_back(static_cast<char>(c));
      }
      if (LocaleCompare(comment.c_str(), "END_OF_COMMENTS\n") != 0 && !comment.empty())
        reader->comments.Append("comment", comment);
      if (c == EOF)
      {
        reader->ended = true;
        reader->terminator = EOF;
        return 0;
      }
    }
  } while (!std::isdigit(c));
  if (base == 2)
  {
    reader->terminator = c;
    return static_cast<std::uint32_t>(c - '0');
  }
  std::uint64_t value = 0;
  do
  {
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), UINT32_MAX);
    c = ReadBlobByte(image);
  } while (c != EOF && std::isdigit(c));
  reader->terminator = c;
  return static_cast<std::uint32_t>(value);
}

// The 3-3-2 colormap of the thumbnail variant.
void SetThumbnailColormap(Image *image)
{
  for (unsigned r = 0; r < 8; r++)
    for (unsigned g = 0; g < 8; g++)
      for (unsigned b = 0; b < 4; b++)
      {
        PixelPacket &entry = image->colormap[r * 32 + g * 4 + b];
        entry.red = static_cast<Quantum>(r * 255.0 / 7.0 + 0.5);
        entry.green = static_cast<Quantum>(g * 255.0 / 7.0 + 0.5);
        entry.blue = static_cast<Quantum>(b * 255.0 / 3.0 + 0.5);
        entry.opacity = FullyOpaque;
      }
}

// The bytes of one binary row of the format; 0 for the text formats.
std::size_t PNMRowBytes(int format, std::size_t columns, std::uint32_t max_value)
{
  const std::size_t width = max_value > 255 ? 2 : 1;
  if (format == '4')
    return (columns + 7) / 8;
  if (format == '5' || format == '7')
    return columns * width;
  if (format == '6')
    return columns * 3 * width;
  return 0;
}

// Reads the samples of one image into its rows. False ends the read with the
// reason recorded; a short text image only sets reader.ended.
bool ReadPNMRows(Image *image, int format, std::uint32_t max_value, const Quantum *scale,
                 NumberReader &reader, ExceptionInfo *exception)
{
  const std::size_t columns = image->columns;
  const std::size_t width = max_value > 255 ? 2 : 1;
  const std::size_t row_bytes = PNMRowBytes(format, columns, max_value);
  // Binary rows are read a batch at a time while the blob holds the whole
  // batch (or cannot tell), else row by row, so that short data fail at the
  // same row either way.
  const std::size_t batch_rows =
      row_bytes == 0 ? 1 : std::clamp<std::size_t>(kReadBatchBytes / row_bytes, 1, image->rows);
  CoderBuffer<unsigned char> row = AcquireCoderBuffer<unsigned char>(row_bytes * batch_rows);
  if (row == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  const unsigned char *batch = nullptr;
  std::size_t batch_left = 0; // rows of the batch not yet converted
  // A sample above the maximum is taken as the maximum.
  auto scaled = [&](std::uint32_t value) -> std::uint32_t
  {
    value = std::min(value, max_value);
    return scale != nullptr ? scale[value] : value;
  };
  auto sample = [&](const unsigned char *p) -> std::uint32_t
  { return width == 2 ? (std::uint32_t(p[0]) << 8) | p[1] : p[0]; };
  RowWriter target(image);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = target.Begin(y);
    if (q == nullptr)
    {
      GetImageException(image, exception);
      break;
    }
    IndexPacket *indexes = target.Indexes();
    if (indexes == nullptr && image->storage_class == PseudoClass)
      break;
    const unsigned char *p = row.get();
    if (row_bytes != 0 && batch_left == 0)
    {
      std::size_t rows = std::min<std::size_t>(batch_rows, image->rows - y);
      if (!BlobHoldsBytes(image, rows * row_bytes))
        rows = 1;
      if ((batch = ReadBlobRow(image, rows * row_bytes, row.get())) == nullptr)
      {
        ThrowException(exception, CorruptImageError, "UnableToReadImageData", image->filename);
        return false;
      }
      batch_left = rows;
    }
    if (row_bytes != 0)
    {
      p = batch;
      batch += row_bytes;
      batch_left--;
    }
    switch (format)
    {
    case '1':
      for (std::size_t x = 0; x < columns; x++)
        indexes[x] = ReadPNMInteger(&reader, 2) == 0 ? 1 : 0;
      break;
    case '2':
      for (std::size_t x = 0; x < columns; x++)
      {
        const std::uint32_t value = ReadPNMInteger(&reader, 10);
        indexes[x] =
            ConstrainColormapIndex(image, scale != nullptr ? scaled(value) : value, exception);
      }
      break;
    case '3':
      for (std::size_t x = 0; x < columns; x++)
      {
        const Quantum red = static_cast<Quantum>(scaled(ReadPNMInteger(&reader, 10)));
        const Quantum green = static_cast<Quantum>(scaled(ReadPNMInteger(&reader, 10)));
        const Quantum blue = static_cast<Quantum>(scaled(ReadPNMInteger(&reader, 10)));
        q[x] = PixelPacket{blue, green, red, FullyOpaque};
      }
      break;
    case '4':
      for (std::size_t x = 0; x < columns; x++)
        indexes[x] = (p[x >> 3] & (0x80 >> (x & 7))) != 0 ? 0 : 1;
      break;
    case '5':
    case '7':
      // Bytes below the 256 colours are their own indexes.
      if (scale == nullptr && width == 1 && image->colors == 256)
      {
        static_assert(sizeof(IndexPacket) == 1, "8-bit samples are their indexes");
        std::memcpy(indexes, p, columns);
        break;
      }
      for (std::size_t x = 0; x < columns; x++, p += width)
      {
        const std::uint32_t value = sample(p);
        indexes[x] =
            ConstrainColormapIndex(image, scale != nullptr ? scaled(value) : value, exception);
      }
      break;
    case '6':
      if (scale == nullptr)
        ImportRGBRow(p, columns, q);
      else
        for (std::size_t x = 0; x < columns; x++, p += 3 * width)
          q[x] = PixelPacket{static_cast<Quantum>(scaled(sample(p + 2 * width))),
                             static_cast<Quantum>(scaled(sample(p + width))),
                             static_cast<Quantum>(scaled(sample(p))), FullyOpaque};
      break;
    default:
      break;
    }
    if (image->storage_class == PseudoClass)
      for (std::size_t x = 0; x < columns; x++)
        q[x] = image->colormap[indexes[x]];
    if (!target.End())
    {
      GetImageException(image, exception);
      break;
    }
    if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
      break;
  }
  return true;
}
} // namespace

bool IsPNM(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && magic[0] == 'P' && std::isdigit(magic[1]);
}

Image *ReadPNMImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  if (ReadBlobByte(image) != 'P')
    return FailReader(exception, CorruptImageError, "NotAPNMImageFile", image);
  for (;;)
  {
    const int format = ReadBlobByte(image);
    if (format < '1' || format > '7')
      return FailReader(exception, CorruptImageError, "NotAPNMImageFile", image);
    NumberReader reader;
    reader.image = image;
    if (format == '7')
      ReadPNMInteger(&reader, 10);
    image->columns = ReadPNMInteger(&reader, 10);
    image->rows = ReadPNMInteger(&reader, 10);
    std::uint32_t max_value = 1;
    if (format != '1' && format != '4')
      max_value = ReadPNMInteger(&reader, 10);
    if (image->columns == 0 || image->rows == 0)
      return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
    // A maximum of 0 has no samples to scale, and one past 16 bits no
    // sample width.
    if (max_value == 0 || max_value > kMaximumValue)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    image->depth = 8;
    const bool direct = format == '3' || format == '6';
    if (!direct)
      image->storage_class = PseudoClass;
    // The least data the samples take: one byte per text sample, binary
    // samples at their width, bilevel rows at one bit per pixel.
    const std::uint64_t width = max_value > 255 ? 2 : 1;
    std::uint64_t numerator = 1, denominator = 1;
    if (format == '3')
      numerator = 3;
    else if (format == '4')
      denominator = 8;
    else if (format == '5')
      numerator = width;
    else if (format == '6')
      numerator = 3 * width;
    if (!CheckImageHeader(image, numerator, denominator, "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    if (!direct)
    {
      // The thumbnail's samples are 3-3-2 colours, whatever its maximum says.
      const std::uint32_t colors =
          format == '7' ? 256 : std::min<std::uint32_t>(max_value, 255) + 1;
      if (!AllocateImageColormap(image, colors))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      if (format == '7')
        SetThumbnailColormap(image);
    }
    // Samples of the quantum's own range need no table.
    CoderBuffer<Quantum> scale;
    if ((direct && max_value != MaxSample) || max_value > 255)
    {
      scale = AcquireCoderBuffer<Quantum>(static_cast<std::size_t>(max_value) + 1);
      if (scale == nullptr)
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      for (std::uint32_t i = 0; i <= max_value; i++)
        scale[i] = static_cast<Quantum>(255ULL * i / max_value);
    }
    (void)reader.comments.Store(image);
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    // A ping passes over binary rows the blob holds (a file, memory): it
    // reads the headers of the frames alone.
    const std::size_t row_bytes = PNMRowBytes(format, image->columns, max_value);
    std::size_t pixel_bytes = 0;
    const SignedSize position = TellBlob(image);
    const bool pass_over = image_info->ping && row_bytes != 0 && position >= 0 &&
                           CheckedMultiply(row_bytes, image->rows, &pixel_bytes) &&
                           pixel_bytes <= INT64_MAX &&
                           GetBlobAvailable(image) >= static_cast<SignedSize>(pixel_bytes);
    const bool rows_read =
        pass_over ? SeekBlob(image, position + static_cast<SignedSize>(pixel_bytes), SEEK_SET) >= 0
                  : ReadPNMRows(image, format, max_value, scale.get(), reader, exception);
    // Text rows may hold comments too.
    (void)reader.comments.Store(image);
    if (!rows_read)
    {
      (void)ReportReadLimit(image, exception);
      return AbortReader(image);
    }
    const bool text = format == '1' || format == '2' || format == '3';
    if ((text && reader.ended) || (!text && EOFBlob(image)))
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      break;
    }
    if (IsLastFrameInRange(image_info, image))
      break;
    // The rest of the last text line, unless its line feed ended the last number.
    if (text && reader.terminator != '\n')
    {
      int c;
      do
        c = ReadBlobByte(image);
      while (c != EOF && c != '\n');
    }
    if (ReadBlobByte(image) != 'P')
      break;
    const NextFrameStatus next = AppendNextFrame(image_info, &image, exception);
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

// ---------------------------------------------------------------------------
// Writer.

namespace
{
// The per-position offsets of the 3-3-2 dither, by row parity and column.
constexpr int kDitherRed[2][16] = {{-16, 4, -1, 11, -14, 6, -3, 9, -15, 5, -2, 10, -13, 7, -4, 8},
                                   {15, -5, 0, -12, 13, -7, 2, -10, 14, -6, 1, -11, 12, -8, 3, -9}};
constexpr int kDitherGreen[2][16] = {
    {11, -15, 7, -3, 8, -14, 4, -2, 10, -16, 6, -4, 9, -13, 5, -1},
    {-12, 14, -8, 2, -9, 13, -5, 1, -11, 15, -7, 3, -10, 12, -6, 0}};
constexpr int kDitherBlue[2][16] = {
    {-3, 9, -13, 7, -1, 11, -15, 5, -4, 8, -14, 6, -2, 10, -16, 4},
    {2, -10, 12, -8, 0, -12, 14, -6, 3, -9, 13, -7, 1, -11, 15, -5}};

int Clamp(int value)
{
  return value < 0 ? 0 : value > 255 ? 255 : value;
}

int DitherRedGreen(int value, int offset)
{
  return Clamp((value < 48 ? value / 2 + 8 : value - 16) + offset);
}

int DitherBlue(int value, int offset)
{
  return Clamp((value < 112 ? value / 2 + 24 : value - 32) + 2 * offset);
}

// True when every pixel (a PseudoClass image: every colormap entry) is gray,
// and with monochrome also black or white. False when a row cannot be read.
bool IsGrayLevels(const Image *image, bool monochrome)
{
  auto check = [monochrome](const PixelPacket &p)
  {
    return p.red == p.green && p.green == p.blue &&
           (!monochrome || p.red == 0 || p.red == MaxSample);
  };
  if (image->storage_class == PseudoClass && image->colormap != nullptr)
    return std::all_of(image->colormap, image->colormap + image->colors, check);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  bool gray = true;
  for (unsigned long y = 0; y < image->rows && gray; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    gray = p != nullptr && std::all_of(p, p + image->columns, check);
  }
  DestroyExceptionInfo(&exception);
  return gray;
}

int ChooseVariant(const ImageInfo *image_info, const Image *image)
{
  const char *tag = image_info->format;
  if (LocaleCompare(tag, "P7") == 0)
    return 7;
  int format = 6;
  if (LocaleCompare(tag, "PGM") == 0)
    format = 5;
  else if (LocaleCompare(tag, "PBM") == 0)
    format = 4;
  else if (LocaleCompare(tag, "PNM") == 0 && image_info->type != TrueColorType &&
           IsGrayLevels(image, false))
    format = IsGrayLevels(image, true) ? 4 : 5;
  if (image_info->compression == NoCompression)
    format -= 3;
  return format;
}

// Per pixel of a bilevel row: 1 for black. A two-colour palette image is
// written through its polarity; any other image by its intensity.
void BilevelRow(const PixelPacket *p, const IndexPacket *indexes, bool palette, bool polarity,
                std::size_t columns, unsigned char *bits)
{
  for (std::size_t x = 0; x < columns; x++)
    bits[x] = palette ? (indexes[x] != (polarity ? 1 : 0))
                      : PixelIntensityToQuantum(p[x]) < (MaxSample + 1) / 2;
}

void AppendNumber(std::string &text, unsigned value, const char *before, const char *after)
{
  text += before;
  text += std::to_string(value);
  text += after;
}

// Writes the header and rows of one image; false with the reason recorded.
bool WritePNMFrame(const ImageInfo *image_info, Image *image, int format)
{
  char buffer[MaxTextSize];
  if (format == 7)
    WriteBlobString(image, "P7 332\n");
  else
  {
    FormatString(buffer, "P%d\n", format);
    WriteBlobString(image, buffer);
  }
  if (const ImageAttribute *comment = GetImageAttribute(image, "comment"))
  {
    std::string text = "#";
    for (const char *p = comment->value; *p != '\0'; p++)
    {
      text.push_back(*p);
      if (*p == '\n' && p[1] != '\0')
        text.push_back('#');
    }
    text.push_back('\n');
    WriteBlob(image, text.size(), text.data());
  }
  if (format != 7)
  {
    FormatString(buffer, "%lu %lu\n", image->columns, image->rows);
    WriteBlobString(image, buffer);
  }
  const bool wide = image->depth > 8;
  if (format == 2 || format == 3 || format == 5 || format == 6)
    WriteBlobString(image, wide ? "65535\n" : "255\n");
  if (format == 7)
  {
    WriteBlobString(image, "#END_OF_COMMENTS\n");
    FormatString(buffer, "%lu %lu 255\n", image->columns, image->rows);
    WriteBlobString(image, buffer);
  }
  const std::size_t columns = image->columns;
  const bool palette =
      image->storage_class == PseudoClass && image->colors <= 2 && image->colormap != nullptr;
  const bool polarity = palette && GetBilevelPolarity(image);
  std::size_t row_bytes = 0;
  if (!CheckedMultiply(columns, 6, &row_bytes))
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  // Binary rows are gathered into large writes; text lines go out per row.
  const bool binary = format >= 4;
  CoderBuffer<unsigned char> row = AcquireCoderBuffer<unsigned char>(binary ? 0 : row_bytes);
  if (row == nullptr)
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  std::string text;
  unsigned count = 0; // values on the current text line
  unsigned dither_column = 0;
  // A bilevel row of a colormap without indexes fails as an unreadable row
  // does.
  const EncoderRows rows = {.row_bytes = binary ? row_bytes : 0,
                            .indexes = palette && (format == 1 || format == 4),
                            .flush_always = true};
  return EncodeRows(
      image, rows,
      [&](unsigned long y, const PixelPacket *p, const IndexPacket *indexes,
          unsigned char *space) -> std::size_t
      {
        unsigned char *const start = binary ? space : row.get();
        unsigned char *q = start;
        std::size_t bytes = 0;
        text.clear();
        switch (format)
        {
        case 1:
        case 4:
        {
          BilevelRow(p, indexes, palette, polarity, columns, q);
          if (format == 1)
            for (std::size_t x = 0; x < columns; x++)
            {
              text += q[x] ? "1 " : "0 ";
              if (++count == 36)
              {
                text.push_back('\n');
                count = 0;
              }
            }
          else
          {
            for (std::size_t i = 0; i < (columns + 7) / 8; i++)
            {
              unsigned char byte = 0;
              for (std::size_t bit = 0; bit < 8 && i * 8 + bit < columns; bit++)
                byte |= static_cast<unsigned char>(q[i * 8 + bit] << (7 - bit));
              q[i] = byte;
            }
            bytes = (columns + 7) / 8;
          }
          break;
        }
        case 2:
          for (std::size_t x = 0; x < columns; x++)
          {
            const unsigned level = PixelIntensityToQuantum(p[x]);
            AppendNumber(text, wide ? level * 257 : level, " ", "");
            if (++count == 12)
            {
              text.push_back('\n');
              count = 0;
            }
          }
          break;
        case 3:
          for (std::size_t x = 0; x < columns; x++)
          {
            const unsigned scale = wide ? 257 : 1;
            AppendNumber(text, p[x].red * scale, "", " ");
            AppendNumber(text, p[x].green * scale, "", " ");
            AppendNumber(text, p[x].blue * scale, "", " ");
            if (++count == 4)
            {
              text.push_back('\n');
              count = 0;
            }
          }
          break;
        case 5:
          for (std::size_t x = 0; x < columns; x++)
          {
            const Quantum level = static_cast<Quantum>(PixelIntensityToQuantum(p[x]));
            *q++ = level;
            if (wide)
              *q++ = level;
          }
          bytes = static_cast<std::size_t>(q - start);
          break;
        case 6:
          if (!wide)
          {
            ExportRGBRow(p, columns, q);
            q += 3 * columns;
          }
          else
            for (std::size_t x = 0; x < columns; x++, q += 6)
            {
              q[0] = q[1] = p[x].red;
              q[2] = q[3] = p[x].green;
              q[4] = q[5] = p[x].blue;
            }
          bytes = static_cast<std::size_t>(q - start);
          break;
        case 7:
        {
          const unsigned parity = y & 1;
          for (std::size_t x = 0; x < columns; x++)
          {
            int red = p[x].red, green = p[x].green, blue = p[x].blue;
            if (image_info->dither)
            {
              red = DitherRedGreen(red, kDitherRed[parity][dither_column]);
              green = DitherRedGreen(green, kDitherGreen[parity][dither_column]);
              blue = DitherBlue(blue, kDitherBlue[parity][dither_column]);
              dither_column = (dither_column + 1) & 15;
              q[x] = static_cast<unsigned char>((red & 0xE0) | ((green >> 3) & 0x1C) | (blue >> 6));
            }
            else
              q[x] = static_cast<unsigned char>((red & 0xE0) | ((green & 0xE0) >> 3) | (blue >> 6));
          }
          bytes = columns;
          break;
        }
        default:
          break;
        }
        if (y + 1 == image->rows && count != 0 && format <= 3)
        {
          text.push_back('\n');
          count = 0;
        }
        if (!text.empty())
          WriteBlob(image, text.size(), text.data());
        return bytes;
      });
}
} // namespace

bool WritePNMImage(const ImageInfo *image_info, Image *image)
{
  const bool adjoin = image_info->adjoin != 0;
  const auto encode = [image_info, adjoin](Image *frames)
  {
    return EncodeFrames(image_info, frames, {.more = adjoin},
                        [image_info](Image *frame)
                        {
                          if (!WriterColorspaceIsRGB(frame))
                            return FailWriter(frame, ImageError, "UnableToTransformColorspace");
                          return WritePNMFrame(image_info, frame, ChooseVariant(image_info, frame));
                        });
  };
  // Samples in another colourspace (CMYK above all) are brought to RGB on
  // copies, so that the caller's frames stay as they are.
  bool convert = false;
  for (const Image *p = image; p != nullptr && !convert; p = adjoin ? p->next : nullptr)
    convert = !ColorspaceHoldsRGBSamples(p->colorspace);
  if (!convert)
    return encode(image);
  Image *copies = CloneWriterFrames(image, adjoin);
  if (copies == nullptr)
    return false;
  const bool status = encode(copies);
  DestroyWriterFrames(copies, image);
  return status;
}
