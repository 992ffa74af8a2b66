// TIFF and pyramid TIFF encoders (libtiff): one directory per frame, the
// layout chosen from the image and the options.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tiff.h>
#include <tiffio.h>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/raster_common.h"
#include "coders/tiff_private.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/quantize.h"
#include "quarle/quantum.h"
#include "quarle/resize.h"
#include "quarle/startup.h"
#include "quarle/utility.h"

namespace
{
// The private tags are plain text; registering them on the handle lets
// libtiff write them without an "unknown tag" error.
const TIFFFieldInfo kPrivateFields[] = {
    {TIFFTagKodak33423, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("Kodak33423")},
    {TIFFTagKodak36867, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("Kodak36867")},
};

// The layout of one directory.
struct TIFFWriteLayout
{
  uint16_t photometric = PHOTOMETRIC_RGB;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t bits = 8;
  uint16_t samples = 3;
  uint16_t planar = PLANARCONFIG_CONTIG;
  bool bilevel = false;
};

// The libtiff compression of an option, or 0 for one that does not choose.
uint16_t TIFFCompressionOf(CompressionType compression)
{
  switch (compression)
  {
  case NoCompression:
    return COMPRESSION_NONE;
  case FaxCompression:
    return COMPRESSION_CCITTFAX3;
  case Group4Compression:
    return COMPRESSION_CCITTFAX4;
  case JPEGCompression:
    return COMPRESSION_JPEG;
  case LZWCompression:
    return COMPRESSION_LZW;
  case RLECompression:
    return COMPRESSION_PACKBITS;
  case ZipCompression:
    return COMPRESSION_ADOBE_DEFLATE;
  default:
    return 0;
  }
}

bool IsCCITT(uint16_t compression)
{
  return compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// Chooses the photometric interpretation, samples, depth and compression of
// a frame, converting the frame (a copy) where the layout needs it. False with
// the reason in the frame's exception.
bool ChooseTIFFLayout(const ImageInfo *image_info, Image *image, TIFFWriteLayout *layout)
{
  ExceptionInfo *exception = &image->exception;
  uint16_t compression = TIFFCompressionOf(image->compression);
  if (compression == 0)
    compression = COMPRESSION_NONE;
  if (IsCCITT(compression) && !SetImageType(image, BilevelType))
    return false;
  layout->bits = image->depth > 8 ? 16 : 8;
  if (compression == COMPRESSION_JPEG)
    layout->bits = 8;
  if (image_info->colorspace == CMYKColorspace ||
      (image_info->colorspace == UndefinedColorspace && image->colorspace == CMYKColorspace))
  {
    if (!SetImageColorspace(image, CMYKColorspace))
      return false;
    layout->photometric = PHOTOMETRIC_SEPARATED;
    layout->samples = 4;
  }
  else
  {
    if (!SetImageColorspace(image, RGBColorspace))
      return false;
    layout->photometric = PHOTOMETRIC_RGB;
    layout->samples = 3;
    const bool rgb_compression = compression == COMPRESSION_ADOBE_DEFLATE ||
                                 compression == COMPRESSION_JPEG || compression == COMPRESSION_LZW;
    if (image_info->type != TrueColorType && !rgb_compression)
    {
      if (image_info->type != PaletteType && IsGrayImage(image, exception))
      {
        layout->samples = 1;
        layout->photometric = PHOTOMETRIC_MINISBLACK;
        // Bilevel rows cannot carry alpha: an image with matte stays gray.
        if (image->storage_class == PseudoClass && !image->matte &&
            IsMonochromeImage(image, exception))
        {
          layout->bilevel = true;
          layout->bits = 1;
          layout->photometric = PHOTOMETRIC_MINISWHITE;
          compression = COMPRESSION_CCITTFAX4;
        }
      }
      else if (image->storage_class == PseudoClass)
      {
        layout->samples = 1;
        layout->photometric = PHOTOMETRIC_PALETTE;
        layout->bits = 8;
      }
    }
  }
  if (const uint16_t option = TIFFCompressionOf(image_info->compression);
      option != 0 || image_info->compression == NoCompression)
    compression = option;
  // CCITT coding holds 1-bit rows only; JPEG holds neither 1-bit rows nor
  // palettes: the frame is brought to a layout the coding can hold.
  if (IsCCITT(compression) && !layout->bilevel)
  {
    if (!SetImageType(image, BilevelType))
      return false;
    *layout = TIFFWriteLayout{PHOTOMETRIC_MINISWHITE, compression, 1, 1, PLANARCONFIG_CONTIG, true};
  }
  if (compression == COMPRESSION_JPEG)
  {
    layout->bits = 8;
    if (layout->bilevel)
    {
      layout->bilevel = false;
      layout->photometric = PHOTOMETRIC_MINISBLACK;
    }
    else if (layout->photometric == PHOTOMETRIC_PALETTE)
    {
      layout->photometric = PHOTOMETRIC_RGB;
      layout->samples = 3;
    }
  }
  layout->compression = compression;
  if (image->matte && !layout->bilevel)
    layout->samples++;
  if (layout->photometric == PHOTOMETRIC_RGB &&
      (image_info->interlace == PlaneInterlace || image_info->interlace == PartitionInterlace))
    layout->planar = PLANARCONFIG_SEPARATE;
  return true;
}

// Copies the IPTC profile into the Photoshop tag, padded to an even length.
void WriteTIFFPhotoshopProfile(TIFF *tiff, const Image *image)
{
  const std::size_t length = image->iptc_profile.length;
  if (length == 0 || image->iptc_profile.info == nullptr || length > UINT32_MAX - 1)
    return;
  std::vector<unsigned char> buffer(length + (length & 1), 0);
  std::memcpy(buffer.data(), image->iptc_profile.info, length);
  TIFFSetField(tiff, TIFFTAG_PHOTOSHOP, static_cast<uint32_t>(buffer.size()), buffer.data());
}

// The attribute texts written as ASCII tags, each when the frame has it.
void WriteTIFFTexts(TIFF *tiff, const Image *image)
{
  struct Text
  {
    ttag_t tag;
    const char *key;
  };
  static const Text before[] = {{TIFFTAG_ARTIST, "artist"},
                                {TIFFTAG_DATETIME, "timestamp"},
                                {TIFFTAG_MAKE, "make"},
                                {TIFFTAG_MODEL, "model"}};
  static const Text after[] = {{TIFFTAG_COPYRIGHT, "copyright"},
                               {TIFFTagKodak33423, "kodak-33423"},
                               {TIFFTagKodak36867, "kodak-36867"},
                               {TIFFTAG_PAGENAME, "label"},
                               {TIFFTAG_IMAGEDESCRIPTION, "comment"}};
  auto put = [&](const Text &text)
  {
    const ImageAttribute *attribute = GetImageAttribute(image, text.key);
    if (attribute != nullptr && attribute->value != nullptr)
      TIFFSetField(tiff, text.tag, attribute->value);
  };
  for (const Text &text : before)
    put(text);
  TIFFSetField(tiff, TIFFTAG_SOFTWARE, GetQuarleVersion(nullptr));
  TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, image->filename);
  for (const Text &text : after)
    put(text);
}

// The tags of one directory.
void WriteTIFFTags(TIFF *tiff, const ImageInfo *image_info, const Image *image,
                   const TIFFWriteLayout &layout, unsigned long index, unsigned long length)
{
  const bool pages = image_info->adjoin && length > 1;
  if (LocaleCompare(image_info->format, "PTIF") == 0)
  {
    if (index > 0)
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  }
  else if (pages)
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image->rows));
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image->columns));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  if (layout.photometric == PHOTOMETRIC_SEPARATED)
    TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  if (image->matte && !layout.bilevel)
  {
    // The samples are not premultiplied: unassociated alpha.
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  if (layout.compression == COMPRESSION_JPEG)
    TIFFSetField(tiff, TIFFTAG_JPEGQUALITY,
                 static_cast<int>(std::clamp<unsigned long>(image_info->quality, 1, 100)));
  // Horizontal differencing works on whole bytes only.
  if ((layout.compression == COMPRESSION_LZW || layout.compression == COMPRESSION_ADOBE_DEFLATE) &&
      layout.bits >= 8 && layout.photometric != PHOTOMETRIC_PALETTE)
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (layout.compression == COMPRESSION_ADOBE_DEFLATE)
    TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, 9);
  TIFFSetField(tiff, TIFFTAG_FILLORDER,
               image_info->endian == LSBEndian ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planar);
  const tmsize_t line = TIFFScanlineSize(tiff);
  uint32_t rows_per_strip =
      std::max<uint32_t>(1, static_cast<uint32_t>(8192 / std::max<tmsize_t>(line, 1)));
  if (layout.compression == COMPRESSION_CCITTFAX4 ||
      layout.compression == COMPRESSION_ADOBE_DEFLATE)
    rows_per_strip = static_cast<uint32_t>(image->rows);
  else if (layout.compression == COMPRESSION_JPEG)
    rows_per_strip = rows_per_strip - (rows_per_strip % 16) + 16;
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  if (image->x_resolution != 0.0 && image->y_resolution != 0.0)
  {
    uint16_t units = RESUNIT_NONE;
    if (image->units == PixelsPerInchResolution)
      units = RESUNIT_INCH;
    else if (image->units == PixelsPerCentimeterResolution)
      units = RESUNIT_CENTIMETER;
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, units);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(image->x_resolution));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(image->y_resolution));
  }
  if (image->chromaticity.white_point.x != 0.0)
  {
    const ChromaticityInfo &c = image->chromaticity;
    float primaries[6] = {
        static_cast<float>(c.red_primary.x),   static_cast<float>(c.red_primary.y),
        static_cast<float>(c.green_primary.x), static_cast<float>(c.green_primary.y),
        static_cast<float>(c.blue_primary.x),  static_cast<float>(c.blue_primary.y)};
    float white[2] = {static_cast<float>(c.white_point.x), static_cast<float>(c.white_point.y)};
    TIFFSetField(tiff, TIFFTAG_PRIMARYCHROMATICITIES, primaries);
    TIFFSetField(tiff, TIFFTAG_WHITEPOINT, white);
  }
  if (image->color_profile.length != 0 && image->color_profile.info != nullptr &&
      image->color_profile.length <= UINT32_MAX)
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(image->color_profile.length),
                 image->color_profile.info);
  WriteTIFFPhotoshopProfile(tiff, image);
  if (pages && image->scene != 0)
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(image->scene),
                 static_cast<uint16_t>(length));
  WriteTIFFTexts(tiff, image);
}

// The ColorMap of a palette frame: 2^bits entries of 16-bit values, those past
// the colour count black. False when the arrays cannot be had.
bool WriteTIFFColormap(TIFF *tiff, const Image *image, const TIFFWriteLayout &layout)
{
  const std::size_t entries = std::size_t{1} << layout.bits;
  std::vector<uint16_t> red(entries, 0), green(entries, 0), blue(entries, 0);
  for (std::size_t i = 0; i < image->colors && i < entries; i++)
  {
    red[i] = ScaleQuantumToShort(image->colormap[i].red);
    green[i] = ScaleQuantumToShort(image->colormap[i].green);
    blue[i] = ScaleQuantumToShort(image->colormap[i].blue);
  }
  return TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data()) == 1;
}

// How the rows of a frame went.
enum class RowsResult
{
  Done,
  WriteFailed,
  UnreadableRow,
  Cancelled
};

// Writes the frame's rows: bilevel bits, or samples of the layout's quantum
// at its depth (host order for libtiff), plane by plane for separate planes.
RowsResult WriteTIFFRows(TIFF *tiff, Image *image, const TIFFWriteLayout &layout)
{
  ExceptionInfo *exception = &image->exception;
  const tmsize_t line = TIFFScanlineSize(tiff);
  if (line <= 0)
    return RowsResult::WriteFailed;
  // Room for a full contiguous row whatever the planes: 8 bytes a sample.
  std::size_t size = 0;
  if (!CheckedMultiply(static_cast<std::size_t>(image->columns), 10, &size))
    return RowsResult::WriteFailed;
  CoderBuffer<unsigned char> buffer =
      AcquireCoderBuffer<unsigned char>(std::max(size, static_cast<std::size_t>(line)));
  if (buffer == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return RowsResult::WriteFailed;
  }
  image->depth = layout.bits == 16 ? 16 : 8;
  const std::size_t length = std::max(size, static_cast<std::size_t>(line));
  const auto to_host = [&](std::size_t bytes)
  {
    if (layout.bits == 16 && std::endian::native == std::endian::little)
      SwapShortBytes(buffer.get(), bytes);
  };
  if (layout.planar == PLANARCONFIG_SEPARATE)
  {
    const QuantumType planes[] = {RedQuantum, GreenQuantum, BlueQuantum, AlphaQuantum};
    const unsigned count = image->matte ? 4 : 3;
    for (unsigned plane = 0; plane < count; plane++)
    {
      for (unsigned long y = 0; y < image->rows; y++)
      {
        if (AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception) ==
            nullptr)
          return RowsResult::UnreadableRow;
        if (!ExportPixelQuantum(image, planes[plane], buffer.get(), length))
          return RowsResult::WriteFailed;
        to_host(static_cast<std::size_t>(line));
        if (TIFFWriteScanline(tiff, buffer.get(), static_cast<uint32_t>(y),
                              static_cast<uint16_t>(plane)) < 0)
          return RowsResult::WriteFailed;
      }
      if (!ReportProgress(SaveImageTag, 100 * (plane + 1), 100 * count, exception))
        return RowsResult::Cancelled;
    }
    return RowsResult::Done;
  }
  QuantumType quantum = RGBQuantum;
  switch (layout.photometric)
  {
  case PHOTOMETRIC_SEPARATED:
    quantum = image->matte ? CMYKAQuantum : CMYKQuantum;
    break;
  case PHOTOMETRIC_PALETTE:
    quantum = image->matte ? IndexAlphaQuantum : IndexQuantum;
    break;
  case PHOTOMETRIC_MINISBLACK:
  case PHOTOMETRIC_MINISWHITE:
    quantum = image->matte ? GrayAlphaQuantum : GrayQuantum;
    break;
  default:
    quantum = image->matte ? RGBAQuantum : RGBQuantum;
    break;
  }
  // Bilevel rows: BilevelBits marks the light entry, so MINISWHITE sets the
  // bit of every other one.
  const std::array<unsigned char, 256> bits = BilevelBits(image);
  const unsigned char set = layout.photometric == PHOTOMETRIC_MINISWHITE ? 0 : 1;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
    if (p == nullptr)
      return RowsResult::UnreadableRow;
    if (layout.bilevel)
    {
      const IndexPacket *indexes = GetIndexes(image);
      if (indexes == nullptr)
        return RowsResult::UnreadableRow;
      unsigned char *q = buffer.get();
      std::memset(q, 0, static_cast<std::size_t>(line));
      for (unsigned long x = 0; x < image->columns; x++)
        if (bits[indexes[x]] == set)
          q[x >> 3] |= static_cast<unsigned char>(0x80U >> (x & 7));
    }
    else
    {
      if (!ExportPixelQuantum(image, quantum, buffer.get(), length))
        return RowsResult::WriteFailed;
      to_host(static_cast<std::size_t>(line));
    }
    if (TIFFWriteScanline(tiff, buffer.get(), static_cast<uint32_t>(y), 0) < 0)
      return RowsResult::WriteFailed;
    if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(y), exception))
      return RowsResult::Cancelled;
  }
  return RowsResult::Done;
}

// Writes the frames (copies the encoder may change) as directories of one
// file: the frames' file, or the caller's stream, memory or handler. A stream
// that cannot seek back over what libtiff wrote (standard output, a command,
// a gzip or bzip2 file) is served through a temporary file that the write
// dispatch hands the encoder. libtiff's messages go to a record of this
// write, so that an error recorded earlier in a frame never fails it; they
// reach the first frame at the end.
bool WriteTIFFFrames(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, IOBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  Image *first = image;
  ScopedException messages;
  const auto keep_messages = [&]
  {
    if (messages.record.severity != UndefinedException)
      ThrowException(&first->exception, messages.record.severity, messages.record.reason,
                     messages.record.description);
  };
  TIFFPtr tiff = OpenTIFFBlob(image, "w", messages.get());
  if (tiff == nullptr)
  {
    keep_messages();
    CloseBlob(image);
    return false;
  }
  TIFFMergeFieldInfo(tiff.get(), kPrivateFields, 2);
  const unsigned long length = GetImageListLength(image);
  WriterFrameEnd end = WriterFrameEnd::Last;
  for (unsigned long index = 0;; index++)
  {
    TIFFWriteLayout layout;
    if (!ChooseTIFFLayout(image_info, image, &layout))
    {
      tiff.reset();
      keep_messages();
      CloseBlob(image);
      return false;
    }
    WriteTIFFTags(tiff.get(), image_info, image, layout, index, length);
    if (layout.photometric == PHOTOMETRIC_PALETTE && !WriteTIFFColormap(tiff.get(), image, layout))
    {
      tiff.reset();
      keep_messages();
      return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
    }
    const RowsResult rows = WriteTIFFRows(tiff.get(), image, layout);
    if (rows != RowsResult::Done)
    {
      tiff.reset();
      keep_messages();
      if (rows == RowsResult::WriteFailed)
        return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
      return ThrowWriterStop(image, rows == RowsResult::Cancelled ? WriterStop::Cancelled
                                                                  : WriterStop::UnreadableRow);
    }
    if (image_info->verbose == 1)
      TIFFPrintDirectory(tiff.get(), stdout, 0);
    if (TIFFWriteDirectory(tiff.get()) != 1)
    {
      tiff.reset();
      keep_messages();
      return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
    }
    end = EndWriterFrame(&image, image_info->adjoin != 0, index);
    if (end != WriterFrameEnd::Next)
      break;
  }
  tiff.reset();
  keep_messages();
  // A libtiff error during the write means the file is not what was asked.
  if (messages.record.severity >= ErrorException)
  {
    CloseBlob(first);
    return false;
  }
  return CloseWriter(first, end);
}

} // namespace

bool WriteTIFFImage(const ImageInfo *image_info, Image *image)
{
  // Layout choice converts colourspace, type and depth: the encoder works on
  // copies, so the caller's frames stay as they were.
  Image *copies = CloneWriterFrames(image, image_info->adjoin != 0);
  if (copies == nullptr)
    return false;
  const bool status = WriteTIFFFrames(image_info, copies);
  DestroyWriterFrames(copies, image);
  return status;
}

bool WritePTIFImage(const ImageInfo *image_info, Image *image)
{
  ExceptionInfo *exception = &image->exception;
  // A failed copy or resize is reported as FileOpenError with its own reason.
  const auto fail = [&]
  {
    const std::string reason =
        exception->reason != nullptr ? exception->reason : "UnableToOpenFile";
    return FailWriter(image, FileOpenError, reason.c_str());
  };
  // The levels share the blob of the caller's frame, as the copies the
  // writer makes do.
  Image *pyramid = CloneWriterFrames(image, false);
  if (pyramid == nullptr)
    return fail();
  Image *last = pyramid;
  // Halves until a side is 64 pixels or fewer; the first halving is always made.
  do
  {
    Image *level =
        ResizeImage(image, last->columns / 2, last->rows / 2, TriangleFilter, 1.0, exception);
    if (level == nullptr)
    {
      DestroyImageList(pyramid);
      return fail();
    }
    DestroyBlobInfo(level);
    level->blob = ReferenceBlob(image->blob);
    CopyFixedText(level->filename, image->filename);
    AppendImageToList(&last, level);
    last = level;
  } while (last->columns > 64 && last->rows > 64);
  ImageInfoPtr options(CloneImageInfo(image_info));
  options->adjoin = 1;
  const bool status = WriteTIFFFrames(options.get(), pyramid);
  DestroyWriterFrames(pyramid, image);
  return status;
}
