// TIFF and pyramid TIFF coder (libtiff): registration, the libtiff handle over
// the blob, and the decoder, which makes one frame of every directory.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <tiff.h>
#include <tiffio.h>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/tiff_private.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/packed_row.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kModule = "coders/tiff";
// The largest single block libtiff may allocate for one handle: far above any
// strip or tile of a real file, small enough that a forged byte count cannot
// take the machine's memory.
constexpr tmsize_t kTIFFMaxSingleAlloc = tmsize_t{1} << 30;

#define LogTIFF(...) LogEvent(CoderEvent, kModule, "ReadTIFFImage", __LINE__, __VA_ARGS__)

// An exception record as it stood, put back whole (texts too) by Restore:
// what a trial recorded goes with it.
class SavedRecord
{
public:
  explicit SavedRecord(const ExceptionInfo *record)
      : severity_(record->severity), error_number_(record->error_number),
        reason_(record->reason != nullptr ? record->reason : ""),
        description_(record->description != nullptr ? record->description : "")
  {
  }
  bool Unchanged(const ExceptionInfo *record) const
  {
    return record->severity == severity_ &&
           reason_ == (record->reason != nullptr ? record->reason : "") &&
           description_ == (record->description != nullptr ? record->description : "");
  }
  void Restore(ExceptionInfo *record) const
  {
    Clear(record);
    if (severity_ != UndefinedException)
      ThrowSystemException(record, severity_, reason_.c_str(),
                           description_.empty() ? nullptr : description_.c_str(), error_number_);
  }
  // Puts the record as it stood back beside what was recorded since it was
  // cleared: the first reason of the highest severity stays, as it would in
  // one record kept throughout.
  void Merge(ExceptionInfo *record) const
  {
    if (record->severity <= severity_)
      Restore(record);
  }
  // Empties the record, texts and all.
  static void Clear(ExceptionInfo *record)
  {
    DestroyExceptionInfo(record);
    InitializeExceptionInfo(record);
  }

private:
  ExceptionType severity_;
  int error_number_;
  std::string reason_, description_;
};

// ------------------------------------------------------------ client procedures

tmsize_t ReadTIFFBlob(thandle_t handle, void *data, tmsize_t size)
{
  if (size <= 0)
    return 0;
  return static_cast<tmsize_t>(
      ReadBlob(static_cast<Image *>(handle), static_cast<std::size_t>(size), data));
}

tmsize_t WriteTIFFBlob(thandle_t handle, void *data, tmsize_t size)
{
  if (size <= 0)
    return 0;
  return static_cast<tmsize_t>(
      WriteBlob(static_cast<Image *>(handle), static_cast<std::size_t>(size), data));
}

toff_t SeekTIFFBlob(thandle_t handle, toff_t offset, int whence)
{
  // toff_t is 64 bits without sign; a relative move backwards arrives wrapped.
  const SignedSize result =
      SeekBlob(static_cast<Image *>(handle), static_cast<SignedSize>(offset), whence);
  return static_cast<toff_t>(result);
}

// The frame closes the blob itself, once, on every path.
int CloseTIFFBlob(thandle_t)
{
  return 0;
}

toff_t GetTIFFBlobSize(thandle_t handle)
{
  const SignedSize size = GetBlobSize(static_cast<Image *>(handle));
  return size < 0 ? 0 : static_cast<toff_t>(size);
}

// A blob that already lies in memory (bytes in memory, or a file the blob
// brings into memory, here whole) is shown to libtiff whole: it then decodes
// strips and tiles where they lie instead of copying each through
// ReadTIFFBlob first. A regular file too small for the blob to hold in memory
// is read into memory here for the handle's life (never mapped: a file cut
// short by another process must not fault): libtiff's RGBA interface fails on
// uncompressed tiles it has to read through the client procedures, so every
// file reaches libtiff the same way whatever its size. libtiff only reads
// that area, and never past the size given here. Any other blob (a pipe, a
// compressed stream) is read through ReadTIFFBlob.
// The areas MapTIFFBlob read itself, with the working memory each is charged,
// which UnmapTIFFBlob gives back.
std::mutex own_areas_mutex;
[[maybe_unused]] const bool own_areas_mutex_registered = RegisterLibraryLock(&own_areas_mutex);
std::map<void *, std::size_t> own_areas;

int MapTIFFBlob(thandle_t handle, void **base, toff_t *size)
{
  Image *image = static_cast<Image *>(handle);
  unsigned char *data = GetBlobStreamData(image);
  if (GetBlobStreamType(image) == MemoryStream && data != nullptr)
  {
    // A file that cannot be held whole under the memory limit is read
    // through the client procedures, as a stream is, and costs what libtiff
    // reads of it: the view refused is no error of the read. A time limit met
    // meanwhile stays recorded.
    const std::size_t extent = GetBlobExtent(image->blob);
    const SavedRecord before(&image->exception);
    if (!LoadBlobBytes(image, 0, extent))
    {
      if (!TimeLimitReached())
        before.Restore(&image->exception);
      return 0;
    }
    *base = data;
    *size = static_cast<toff_t>(GetBlobExtent(image->blob));
    return 1;
  }
  const int file = GetBlobFileDescriptor(image);
  struct stat attributes;
  if (file == -1 || fstat(file, &attributes) != 0 || !S_ISREG(attributes.st_mode) ||
      attributes.st_size <= 0)
    return 0;
  const auto length = static_cast<std::size_t>(attributes.st_size);
  WorkingMemoryCharge charge;
  if (!charge.Acquire(length))
    return 0;
  auto *area = static_cast<unsigned char *>(AcquireMemory(length));
  std::size_t read = 0;
  while (area != nullptr && read < length)
  {
    const ssize_t n = pread(file, area + read, length - read, static_cast<off_t>(read));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      ReleaseMemory(&area);
    else if (n == 0)
      break;
    else
      read += static_cast<std::size_t>(n);
  }
  if (area == nullptr || read == 0)
  {
    ReleaseMemory(&area);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(own_areas_mutex);
    own_areas[area] = length;
  }
  (void)charge.Detach(); // held with the area, until UnmapTIFFBlob
  // A file cut short since it was measured shows what it still holds.
  *base = area;
  *size = static_cast<toff_t>(read);
  return 1;
}

// Only an area read by MapTIFFBlob is the handle's own to free. The handle
// is not asked: a reader that fails between frames has freed its frames
// before libtiff closes and unmaps.
void UnmapTIFFBlob(thandle_t, void *base, toff_t)
{
  std::size_t charged = 0;
  {
    std::lock_guard<std::mutex> lock(own_areas_mutex);
    const auto own = own_areas.find(base);
    if (own == own_areas.end())
      return;
    charged = own->second;
    own_areas.erase(own);
  }
  auto *area = static_cast<unsigned char *>(base);
  ReleaseMemory(&area);
  WorkingMemoryCharge::Adopt(charged).Release();
}

// libtiff's messages, formatted into the handle's own exception record. Each
// names the file: libtiff starts some messages with the name and not others
// (a directory read from a mapped file says only "Can not read TIFF
// directory count"), so the name is put in front where it is missing.
void RecordTIFFMessage(TIFF *tiff, ExceptionInfo *exception, ExceptionType severity,
                       const char *module, const char *format, va_list arguments)
{
  char text[2053];
  const int length = std::vsnprintf(text, sizeof(text) - 1, format, arguments);
  if (length < 0)
    text[0] = '\0';
  std::string message;
  const char *name = tiff != nullptr ? TIFFFileName(tiff) : nullptr;
  if (name != nullptr && *name != '\0')
  {
    const std::string prefix = std::string(name) + ": ";
    if (std::strncmp(text, prefix.c_str(), prefix.size()) != 0)
      message = prefix;
  }
  message.append(text);
  message.push_back('.');
  ThrowException(exception, severity, message.c_str(), module);
}

int HandleTIFFError(TIFF *tiff, void *user_data, const char *module, const char *format,
                    va_list arguments)
{
  RecordTIFFMessage(tiff, static_cast<ExceptionInfo *>(user_data), CoderError, module, format,
                    arguments);
  return 1;
}

int HandleTIFFWarning(TIFF *tiff, void *user_data, const char *module, const char *format,
                      va_list arguments)
{
  RecordTIFFMessage(tiff, static_cast<ExceptionInfo *>(user_data), DelegateWarning, module, format,
                    arguments);
  return 1;
}
} // namespace

void RecordTIFFError(TIFF *tiff, ExceptionInfo *exception, const char *module, const char *format,
                     ...)
{
  va_list arguments;
  va_start(arguments, format);
  RecordTIFFMessage(tiff, exception, CoderError, module, format, arguments);
  va_end(arguments);
}

TIFFPtr OpenTIFFBlob(Image *image, const char *mode, ExceptionInfo *exception)
{
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                           TIFFOpenOptionsFree);
  if (options == nullptr)
    return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), HandleTIFFError, exception);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), HandleTIFFWarning, exception);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kTIFFMaxSingleAlloc);
  return TIFFPtr(TIFFClientOpenExt(image->filename, mode, image, ReadTIFFBlob, WriteTIFFBlob,
                                   SeekTIFFBlob, CloseTIFFBlob, GetTIFFBlobSize, MapTIFFBlob,
                                   UnmapTIFFBlob, options.get()));
}

namespace
{
// ------------------------------------------------------------ directory facts

using namespace tiff_detail;

// Replaces the image's ICC profile by a copy of the bytes.
bool ReadTIFFICCProfile(std::span<const unsigned char> data, Image *image)
{
  if (data.empty())
    return true;
  ReleaseMemory(&image->color_profile.name);
  ReleaseMemory(&image->color_profile.info);
  image->color_profile.length = 0;
  image->color_profile.info = static_cast<unsigned char *>(AcquireMemory(data.size()));
  if (image->color_profile.info == nullptr)
    return false;
  std::memcpy(image->color_profile.info, data.data(), data.size());
  image->color_profile.length = data.size();
  image->color_profile.name = AcquireString("icm");
  return true;
}

// Replaces the image's IPTC profile by the Photoshop resources of the tag,
// skipping the 2-byte steps some writers put before the first "8BIM".
bool ReadTIFFPhotoshopProfile(std::span<const unsigned char> data, Image *image)
{
  if (data.empty())
    return true;
  ReleaseMemory(&image->iptc_profile.name);
  ReleaseMemory(&image->iptc_profile.info);
  image->iptc_profile.length = 0;
  while (data.size() >= 4 &&
         LocaleNCompare(reinterpret_cast<const char *>(data.data()), "8BIM", 4) != 0)
    data = data.subspan(2);
  if (data.size() < 4)
    return true;
  image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(data.size()));
  if (image->iptc_profile.info == nullptr)
    return false;
  std::memcpy(image->iptc_profile.info, data.data(), data.size());
  image->iptc_profile.length = data.size();
  image->iptc_profile.name = AcquireString("8bim");
  return true;
}

// The text of an ASCII tag, known to libtiff or read as an anonymous field;
// null when the directory lacks it. The text is stored as it stands.
const char *GetTIFFText(TIFF *tiff, ttag_t tag)
{
  const TIFFField *field = TIFFFindField(tiff, tag, TIFF_ANY);
  if (field == nullptr)
    return nullptr;
  if (TIFFFieldPassCount(field))
  {
    void *data = nullptr;
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2)
    {
      uint32_t count = 0;
      if (TIFFGetField(tiff, tag, &count, &data) != 1 || count == 0)
        return nullptr;
    }
    else
    {
      uint16_t count = 0;
      if (TIFFGetField(tiff, tag, &count, &data) != 1 || count == 0)
        return nullptr;
    }
    if (TIFFFieldDataType(field) != TIFF_ASCII)
      return nullptr;
    return static_cast<const char *>(data);
  }
  if (TIFFFieldDataType(field) != TIFF_ASCII)
    return nullptr;
  char *text = nullptr;
  if (TIFFGetField(tiff, tag, &text) != 1)
    return nullptr;
  return text;
}

// Bytes of an UNDEFINED or BYTE tag whose count libtiff passes (the ICC and
// Photoshop tags).
std::span<const unsigned char> GetTIFFBytes(TIFF *tiff, ttag_t tag)
{
  uint32_t length = 0;
  void *data = nullptr;
  if (TIFFGetField(tiff, tag, &length, &data) != 1 || data == nullptr)
    return {};
  return {static_cast<const unsigned char *>(data), length};
}

struct TIFFTextTag
{
  ttag_t tag;
  const char *key;
};

constexpr TIFFTextTag kTextTags[] = {{TIFFTAG_ARTIST, "artist"},
                                     {TIFFTAG_DATETIME, "timestamp"},
                                     {TIFFTAG_SOFTWARE, "software"},
                                     {TIFFTAG_DOCUMENTNAME, "document"},
                                     {TIFFTAG_MAKE, "make"},
                                     {TIFFTAG_MODEL, "model"},
                                     {TIFFTAG_COPYRIGHT, "copyright"},
                                     {TIFFTagKodak33423, "kodak-33423"},
                                     {TIFFTagKodak36867, "kodak-36867"},
                                     {TIFFTAG_PAGENAME, "label"},
                                     {TIFFTAG_IMAGEDESCRIPTION, "comment"}};

const char *PhotometricName(uint16_t photometric)
{
  switch (photometric)
  {
  case PHOTOMETRIC_MINISBLACK:
    return "MINISBLACK";
  case PHOTOMETRIC_RGB:
    return "RGB";
  case PHOTOMETRIC_PALETTE:
    return "PALETTE";
  case PHOTOMETRIC_SEPARATED:
    return "SEPARATED";
  case PHOTOMETRIC_CIELAB:
    return "CIELAB";
  default:
    return nullptr;
  }
}

CompressionType CompressionOf(uint16_t compression)
{
  switch (compression)
  {
  case COMPRESSION_NONE:
    return NoCompression;
  case COMPRESSION_CCITTRLE:
    return RLECompression;
  case COMPRESSION_CCITTFAX3:
    return FaxCompression;
  case COMPRESSION_CCITTFAX4:
    return Group4Compression;
  case COMPRESSION_LZW:
    return LZWCompression;
  case COMPRESSION_OJPEG:
  case COMPRESSION_JPEG:
    return JPEGCompression;
  case COMPRESSION_ADOBE_DEFLATE:
  case COMPRESSION_DEFLATE:
    return ZipCompression;
  default:
    return RLECompression;
  }
}

// Reads the fields of the current directory into the frame. False after
// recording why the directory cannot be read.
bool ReadTIFFDirectory(TIFF *tiff, const ImageInfo *image_info, Image *image, TIFFLayout *layout,
                       ExceptionInfo *exception)
{
  const bool logging = IsEventLogged(CoderEvent);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &layout->compression);
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout->columns) != 1 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout->rows) != 1)
  {
    ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
    return false;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout->planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout->bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &layout->sample_format);
  uint16_t min_sample = 0, max_sample = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_MINSAMPLEVALUE, &min_sample);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_MAXSAMPLEVALUE, &max_sample);
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout->photometric) != 1)
    layout->photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout->samples);
  layout->tiled = TIFFIsTiled(tiff) != 0;
  if (logging)
  {
    LogTIFF("Geometry: %ux%u", layout->columns, layout->rows);
    LogTIFF("Interlace: %u", layout->planar);
    LogTIFF("Bits per sample: %u", layout->bits);
    LogTIFF("Min sample value: %u", min_sample);
    LogTIFF("Max sample value: %u", max_sample);
    if (const char *name = PhotometricName(layout->photometric))
      LogTIFF("Photometric: %s", name);
    else
      LogTIFF("Photometric interpretation: %u", layout->photometric);
  }
  if (layout->photometric == PHOTOMETRIC_CIELAB)
  {
    ThrowException(exception, CoderError, "UnableToReadCIELABImages", image->filename);
    return false;
  }
  if (layout->bits == 0 || layout->bits > 16 || layout->samples == 0)
  {
    ThrowException(exception, CoderError, "ImageTypeNotSupported", image->filename);
    return false;
  }
  if (layout->photometric == PHOTOMETRIC_SEPARATED)
    image->colorspace = CMYKColorspace;
  // JPEG data in YCbCr come out of libtiff as RGB.
  if (layout->compression == COMPRESSION_JPEG && layout->photometric == PHOTOMETRIC_YCBCR)
  {
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    layout->photometric = PHOTOMETRIC_RGB;
  }
  uint16_t units = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &units);
  float x_resolution = static_cast<float>(image->x_resolution);
  float y_resolution = static_cast<float>(image->y_resolution);
  (void)TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x_resolution);
  (void)TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y_resolution);
  image->x_resolution = x_resolution;
  image->y_resolution = y_resolution;
  float *chromaticity = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_WHITEPOINT, &chromaticity) == 1 && chromaticity != nullptr)
  {
    image->chromaticity.white_point.x = chromaticity[0];
    image->chromaticity.white_point.y = chromaticity[1];
  }
  chromaticity = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_PRIMARYCHROMATICITIES, &chromaticity) == 1 &&
      chromaticity != nullptr)
  {
    image->chromaticity.red_primary.x = chromaticity[0];
    image->chromaticity.red_primary.y = chromaticity[1];
    image->chromaticity.green_primary.x = chromaticity[2];
    image->chromaticity.green_primary.y = chromaticity[3];
    image->chromaticity.blue_primary.x = chromaticity[4];
    image->chromaticity.blue_primary.y = chromaticity[5];
  }
  if (!ReadTIFFICCProfile(GetTIFFBytes(tiff, TIFFTAG_ICCPROFILE), image) ||
      !ReadTIFFPhotoshopProfile(GetTIFFBytes(tiff, TIFFTAG_PHOTOSHOP), image))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  image->compression = CompressionOf(layout->compression);
  image->columns = layout->columns;
  image->rows = layout->rows;
  image->depth = layout->bits > 8 ? 16 : 8;
  if (logging)
    LogTIFF("Image depth: %lu", static_cast<unsigned long>(image->depth));
  uint16_t extra_count = 0;
  uint16_t *extra = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  // One extra sample of alpha, associated or not, and only when the pixel
  // holds a sample past its colours: a tag naming an extra sample the file
  // does not have is ignored. Colours premultiplied by associated alpha are
  // made straight as they are read.
  const bool single = layout->photometric == PHOTOMETRIC_MINISWHITE ||
                      layout->photometric == PHOTOMETRIC_MINISBLACK ||
                      layout->photometric == PHOTOMETRIC_PALETTE;
  const unsigned colour_samples = image->colorspace == CMYKColorspace ? 4U : single ? 1U : 3U;
  image->matte = extra_count == 1 && extra != nullptr && layout->samples > colour_samples &&
                 (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  if (layout->samples >= (image->colorspace == CMYKColorspace ? 5 : 4))
    image->matte = 1;
  layout->associated = extra_count >= 1 && extra != nullptr && extra[0] == EXTRASAMPLE_ASSOCALPHA &&
                       layout->samples > colour_samples;
  if (layout->samples <= 2 && !layout->tiled &&
      (layout->photometric == PHOTOMETRIC_MINISWHITE ||
       layout->photometric == PHOTOMETRIC_MINISBLACK || layout->photometric == PHOTOMETRIC_PALETTE))
  {
    // Gray of more than 8 bits maps onto 256 levels; palettes keep at most
    // 256 entries.
    image->storage_class = PseudoClass;
    image->colors = layout->bits > 8 ? 256U : 1U << layout->bits;
    if (layout->samples == 2)
      image->matte = 1;
  }
  if (units == RESUNIT_INCH)
    image->units = PixelsPerInchResolution;
  else if (units == RESUNIT_CENTIMETER)
    image->units = PixelsPerCentimeterResolution;
  uint16_t page = 0, pages = 0;
  if (TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &pages) == 1)
    image->scene = page;
  AttributeBatch texts;
  for (const TIFFTextTag &text : kTextTags)
    if (const char *value = GetTIFFText(tiff, text.tag))
      texts.Append(text.key, value);
  if (!texts.Store(image))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  (void)image_info;
  return true;
}

// Whether every strip of the directory lies inside the file: a file cut
// short is left to libtiff, which says where its data end.
bool StripsLieInFile(TIFF *tiff, Image *image)
{
  const SignedSize size = GetBlobSize(image);
  const uint32_t strips = TIFFNumberOfStrips(tiff);
  for (uint32_t strip = 0; strip < strips; strip++)
  {
    int error = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, strip, &error);
    const std::uint64_t bytes = error == 0 ? TIFFGetStrileByteCountWithErr(tiff, strip, &error) : 0;
    if (error != 0 || size < 0 || offset > static_cast<std::uint64_t>(size) ||
        bytes > static_cast<std::uint64_t>(size) - offset)
      return false;
  }
  return true;
}

// Whether the file holds one directory, whose rows the decoder reads itself.
bool ReadsRowsOfOneDirectory(TIFF *tiff, Image *image)
{
  if (TIFFNumberOfDirectories(tiff) != 1)
    return false;
  TIFFLayout layout;
  layout.unmapped = true;
  uint16_t samples_per_pixel = 1;
  return TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &layout.compression) == 1 &&
         TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout.planar) == 1 &&
         TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits) == 1 &&
         TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &layout.sample_format) == 1 &&
         TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel) == 1 &&
         TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric) == 1 &&
         samples_per_pixel >= 3 && (layout.tiled = TIFFIsTiled(tiff) != 0, true) &&
         ReadsStripRowsItself(tiff, layout, image) && StripsLieInFile(tiff, image);
}

// The most bytes one byte of data in the compression can decode to, or 0 when
// there is no useful bound: a PackBits run gives 128 bytes from 2; an LZW code
// of at least 9 bits gives a string of at most 4096 bytes; a Deflate match of
// 258 bytes takes at least two bits.
std::uint64_t MostBytesPerByte(uint16_t compression)
{
  switch (compression)
  {
  case COMPRESSION_NONE:
    return 1;
  case COMPRESSION_PACKBITS:
    return 64;
  case COMPRESSION_LZW:
    return 4096;
  case COMPRESSION_ADOBE_DEFLATE:
  case COMPRESSION_DEFLATE:
    return 1032;
  default:
    return 0;
  }
}

// The gate of a directory's data before anything is allocated for it: the
// smallest piece the reader decodes (a row of a strip, a row of a tile) must
// be one the file's bytes can hold in the directory's compression. A file
// whose pieces are merely cut short passes (its rows read up to the cut);
// the buffers themselves are asked of the limits where they are allocated.
// False after recording CorruptImageError "InsufficientImageDataInFile".
bool CheckTIFFData(TIFF *tiff, const TIFFLayout &layout, Image *image, ExceptionInfo *exception)
{
  const std::uint64_t most = MostBytesPerByte(layout.compression);
  const SignedSize size = GetBlobSize(image);
  if (most == 0 || size < 0)
    return true;
  const std::uint64_t row = layout.tiled ? TIFFTileRowSize64(tiff) : TIFFScanlineSize64(tiff);
  const unsigned __int128 decodable = static_cast<unsigned __int128>(size) * most;
  if (row != 0 && row <= decodable)
    return true;
  ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
  return false;
}

// Whether a failed read of a page was stopped by a limit (memory, disk, the
// pixel cache) or worse, which ends the whole read: exception holds the
// page's own reasons alone.
bool IsLimitFailure(const ExceptionInfo *exception)
{
  return exception->severity == ResourceLimitError || exception->severity == CacheError ||
         exception->severity >= FatalErrorException;
}

// The pixels of the current directory, by the method its layout asks for. A
// ping sets what the method says of the frame (matte, colorspace) and reads
// the samples of colormapped frames alone, whose colormap comes with them.
ReadResult ReadTIFFPixels(TIFF *tiff, const TIFFLayout &layout, Image *image, bool ping,
                          ExceptionInfo *exception)
{
  if (image->storage_class == PseudoClass)
  {
    if (!AllocateImageColormap(image, image->colors))
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return ReadResult::Failed;
    }
    return ReadColormappedPixels(tiff, layout, image, exception);
  }
  const bool cmyk = image->colorspace == CMYKColorspace;
  const bool gray =
      layout.photometric == PHOTOMETRIC_MINISBLACK || layout.photometric == PHOTOMETRIC_MINISWHITE;
  const unsigned colors = cmyk ? 4 : gray ? 1 : 3;
  if ((layout.bits == 8 || layout.bits == 16) && layout.sample_format == SAMPLEFORMAT_UINT &&
      layout.samples >= colors && (cmyk || gray || layout.photometric == PHOTOMETRIC_RGB))
  {
    const SampleLayout samples{layout.bits,
                               layout.samples,
                               colors,
                               image->matte != 0 && layout.samples > colors,
                               layout.photometric == PHOTOMETRIC_MINISWHITE,
                               layout.associated};
    if (!samples.matte)
      image->matte = 0;
    return ping ? ReadResult::Done : ReadSamplePixels(tiff, layout, samples, image, exception);
  }
  // libtiff's RGBA interface gives RGB samples.
  image->colorspace = RGBColorspace;
  return ping ? ReadResult::Done : ReadRGBAPixels(tiff, layout, image, exception);
}
} // namespace

Image *ReadTIFFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  // A ping reads the directories through the blob, which brings in only the
  // blocks they lie in, rather than have the whole file held for libtiff.
  // So does a read of a file whose one directory holds rows the decoder
  // reads itself (ReadsStripRowsItself). Any other file, and one that
  // libtiff finds fault with while it opens it so (its reasons differ), is
  // held whole when it fits under the memory limit (MapTIFFBlob), but a ping
  // that libtiff refuses fails at once.
  bool unmapped = image_info->ping || IsBlobFileView(image);
  TIFFPtr tiff;
  if (unmapped)
  {
    const SavedRecord before(exception);
    tiff = OpenTIFFBlob(image, "rm", exception);
    // A ping that libtiff refuses so fails with its reason: it reads the
    // directories alone, and holding the file whole to be refused again
    // would cost what the file's size claims (a sparse file of gigabytes).
    if (tiff == nullptr && image_info->ping)
      return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
    unmapped = tiff != nullptr && before.Unchanged(exception) &&
               (image_info->ping || ReadsRowsOfOneDirectory(tiff.get(), image)) &&
               before.Unchanged(exception);
    if (!unmapped)
    {
      // What the trial recorded goes, texts and all.
      tiff.reset();
      before.Restore(exception);
    }
    unmapped = unmapped && !image_info->ping;
  }
  if (tiff == nullptr && SeekBlob(image, 0, SEEK_SET) == 0)
    tiff = OpenTIFFBlob(image, "r", exception);
  if (tiff == nullptr)
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  // The directory number counts the frames for the scene range, whatever
  // page numbers the file claims.
  unsigned long directory = 0;
  if (image_info->subrange != 0 && image_info->subimage != 0)
  {
    if (image_info->subimage > UINT32_MAX ||
        TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(image_info->subimage)) != 1)
    {
      tiff.reset();
      return FailReader(exception, CorruptImageError, "UnableToReadSubimage", image);
    }
    directory = image_info->subimage;
  }
  const auto last_in_range = [&]
  {
    return image_info->subrange != 0 &&
           directory >= image_info->subimage + image_info->subrange - 1;
  };
  // A page the reader cannot take (a sample format it does not read, data
  // that do not decode) is left out and the pages that read are returned with
  // its reason, as a cut file returns its pages; a limit ends the whole read
  // with the limit's reason, whatever pages failed before.
  // The first frame holds the blob libtiff reads through: left out, it stays
  // in the list until libtiff is closed.
  bool first_left_out = false;
  for (;;)
  {
    image->scene = directory;
    if (image_info->verbose)
      TIFFPrintDirectory(tiff.get(), stdout, 0);
    // The page's reasons are recorded apart from those of the pages before
    // it, so that what stopped the page is told by its own reasons: a limit
    // ranks below the errors of damaged data.
    const SavedRecord pages_before(exception);
    SavedRecord::Clear(exception);
    TIFFLayout layout;
    layout.unmapped = unmapped;
    bool read = ReadTIFFDirectory(tiff.get(), image_info, image, &layout, exception) &&
                CheckTIFFData(tiff.get(), layout, image, exception) &&
                CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception);
    const bool header_only = read && image_info->ping && last_in_range();
    read = read && (header_only || ReadTIFFPixels(tiff.get(), layout, image, image_info->ping != 0,
                                                  exception) != ReadResult::Failed);
    if (!read && (ReportReadLimit(image, exception) || IsLimitFailure(exception)))
    {
      tiff.reset();
      return AbortReader(image);
    }
    pages_before.Merge(exception);
    if (header_only)
      break;
    const bool more = !last_in_range() && TIFFReadDirectory(tiff.get()) == 1;
    if (!read && image->previous == nullptr)
      first_left_out = true;
    if (!more)
    {
      if (!read && image->previous != nullptr)
        DeleteImageFromList(&image);
      break;
    }
    directory++;
    const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
    if (status == NextFrameStatus::Failed)
      return nullptr;
    if (!read && image->previous != nullptr && image->previous->previous != nullptr)
    {
      Image *left_out = image->previous;
      DeleteImageFromList(&left_out);
    }
    if (status == NextFrameStatus::Stop)
    {
      if (!read && image->previous != nullptr)
        DeleteImageFromList(&image);
      break;
    }
  }
  tiff.reset();
  if (first_left_out)
  {
    Image *first = GetFirstImageInList(image);
    if (first == image)
      return AbortReader(image);
    DeleteImageFromList(&first);
  }
  return CloseReader(image);
}

namespace
{
// The byte-order mark and the version, big- or little-endian: 42 for a
// classic file, 43 for a BigTIFF.
bool IsTIFF(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "\115\115\000\052", 4) == 0 ||
                         std::memcmp(magic, "\111\111\052\000", 4) == 0 ||
                         std::memcmp(magic, "\115\115\000\053", 4) == 0 ||
                         std::memcmp(magic, "\111\111\053\000", 4) == 0);
}

// The records of the module; version is the TIFF version number, 42.
std::array<FormatRow, 3> FormatRows(const char *version)
{
  return {{{.tag = "PTIF",
            .description = "Pyramid encoded TIFF",
            .decoder = ReadTIFFImage,
            .encoder = WritePTIFImage,
            .adjoin = false,
            .seekable_stream = true,
            .sequential_read = true},
           {.tag = "TIF",
            .description = "Tagged Image File Format",
            .version = version,
            .decoder = ReadTIFFImage,
            .encoder = WriteTIFFImage,
            .seekable_stream = true,
            .sequential_read = true},
           {.tag = "TIFF",
            .description = "Tagged Image File Format",
            .version = version,
            .decoder = ReadTIFFImage,
            .encoder = WriteTIFFImage,
            .magic = IsTIFF,
            .seekable_stream = true,
            .sequential_read = true}}};
}
} // namespace

void RegisterTIFFImage()
{
  char version[MaxTextSize];
  FormatString(version, "%d", TIFF_VERSION_CLASSIC);
  RegisterFormatRows("TIFF", FormatRows(version));
}

void UnregisterTIFFImage()
{
  UnregisterFormatRows(FormatRows(nullptr));
}
