// Photo CD coder: image packs of one picture at several resolutions (three
// base levels of luma and half-resolution chroma planes, two higher levels of
// Huffman-coded residuals on top of the enlarged lower level), overview packs
// of thumbnails read as a labelled montage, and a writer of the base levels.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/command.h"
#include "quarle/decorate.h"
#include "quarle/format.h"
#include "quarle/color_noise.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/monitor.h"
#include "quarle/montage.h"
#include "quarle/resize.h"
#include "quarle/shear.h"
#include "quarle/transform.h"
#include "quarle/utility.h"

namespace
{
constexpr std::size_t kHeaderSize = 6144;
constexpr std::size_t kSectorSize = 2048;
// The base level sizes; each level above 3 doubles both sides.
constexpr unsigned long kBaseColumns[] = {192, 384, 768};
constexpr unsigned long kBaseRows[] = {128, 256, 512};
constexpr unsigned kMaxLevel = 6;
constexpr const char *kDecodeImageTag = "Decode/Image";

// One code of a residual table.
struct PCDCodeEntry
{
  unsigned length;    // bits, 1 to 16
  std::uint32_t code; // aligned at the top of the word
  std::uint32_t mask; // the top length bits
  int delta;          // -128 to 127
};

// A residual table with a lookup on the window's top 16 bits: entry number
// + 1 of the first entry whose code matches, 0 for none. Filled once per
// table, so decoding a code is one lookup.
struct PCDTable
{
  std::vector<PCDCodeEntry> entries;
  std::vector<std::uint16_t> lookup;

  void Index()
  {
    lookup.assign(65536, 0);
    for (std::size_t i = 0; i < entries.size(); i++)
    {
      const PCDCodeEntry &entry = entries[i];
      // A code with bits below its length never equals the masked window.
      if ((entry.code & ~entry.mask) != 0)
        continue;
      const std::uint32_t first = entry.code >> 16;
      const std::uint32_t span = std::uint32_t{1} << (16 - entry.length);
      for (std::uint32_t v = first; v < first + span; v++)
        if (lookup[v] == 0)
          lookup[v] = static_cast<std::uint16_t>(i + 1);
    }
  }
  const PCDCodeEntry *Find(std::uint32_t window) const
  {
    const std::uint16_t index = lookup[window >> 16];
    return index == 0 ? nullptr : &entries[index - 1];
  }
};

// The bit window over the residual data: 32 bits, the most significant the
// next to decode, refilled from 2048-byte reads of the blob.
class ResidualBits
{
public:
  explicit ResidualBits(Image *image) : image_(image) {}
  std::uint32_t window() const { return window_; }
  bool exhausted() const { return exhausted_; }
  void Advance(unsigned count)
  {
    window_ <<= count;
    bits_ -= static_cast<int>(count);
    while (bits_ <= 24)
    {
      window_ |= static_cast<std::uint32_t>(NextByte()) << (24 - bits_);
      bits_ += 8;
    }
  }
  // Moves to the next sync pattern (23 one bits, then a zero); false when
  // the data end first.
  bool FindSync()
  {
    while ((window_ & 0x00FFF000) != 0x00FFF000)
    {
      Advance(8);
      if (exhausted_)
        return false;
    }
    while ((window_ & 0xFFFFFF00) != 0xFFFFFE00)
    {
      Advance(1);
      if (exhausted_)
        return false;
    }
    return true;
  }
  bool AtSync() const { return (window_ & 0xFFFFFF00) == 0xFFFFFE00; }

private:
  unsigned NextByte()
  {
    if (position_ == length_)
    {
      length_ = ReadBlob(image_, buffer_.size(), buffer_.data());
      position_ = 0;
      if (length_ == 0)
      {
        exhausted_ = true;
        return 0;
      }
    }
    return buffer_[position_++];
  }

  Image *image_;
  std::array<unsigned char, kSectorSize> buffer_{};
  std::size_t length_ = 0, position_ = 0;
  std::uint32_t window_ = 0;
  int bits_ = 32;
  bool exhausted_ = false;
};

// The three planes of a read, each stride x rows bytes (plus one).
struct PCDPlanes
{
  unsigned long stride = 0;
  std::vector<unsigned char> luma, chroma1, chroma2;
};

// The level being refined by residuals: luma is width x rows, chroma half of
// both, all at the planes' stride.
struct ResidualLevel
{
  unsigned long width;
  unsigned long rows;
};

// Adds one level of residuals to the planes. False when the data are corrupt
// (a code longer than 16 bits, plane 1, a chroma row without its table) or
// the progress hook asked to stop; true otherwise, also when the data end.
bool DecodePCDResiduals(Image *image, PCDPlanes *planes, const ResidualLevel &level)
{
  ResidualBits bits(image);
  const std::size_t table_count = image->columns > 1536 ? 3 : 1;
  PCDTable tables[3];
  for (std::size_t t = 0; t < table_count; t++)
  {
    bits.Advance(8);
    if (bits.exhausted())
      return true;
    const unsigned count = (bits.window() & 0xFF) + 1;
    for (unsigned i = 0; i < count && !bits.exhausted(); i++)
    {
      PCDCodeEntry entry;
      bits.Advance(8);
      entry.length = (bits.window() & 0xFF) + 1;
      if (entry.length > 16)
        return false;
      bits.Advance(16);
      entry.code = (bits.window() & 0xFFFF) << 16;
      bits.Advance(8);
      entry.delta = static_cast<std::int8_t>(bits.window() & 0xFF);
      entry.mask = ~std::uint32_t{0} << (32 - entry.length);
      tables[t].entries.push_back(entry);
    }
    tables[t].Index();
    if (bits.exhausted())
      return true;
  }
  bits.Advance(16);
  bits.Advance(16);
  if (bits.exhausted() || !bits.FindSync())
    return true;
  const unsigned long stride = planes->stride;
  unsigned long row = 0;
  unsigned char *q = nullptr;
  std::size_t left = 0;
  const PCDTable *table = nullptr;
  for (;;)
  {
    if (bits.AtSync())
    {
      bits.Advance(16);
      row = (bits.window() >> 9) & 0x1FFF;
      if (row == level.rows)
        return true;
      bits.Advance(8);
      const unsigned plane = bits.window() >> 30;
      bits.Advance(16);
      q = nullptr;
      left = 0;
      if (plane == 1)
      {
        ThrowException(&image->exception, CorruptImageError, "CorruptPCDImage", image->filename);
        return false;
      }
      // A chroma row in a level read with the luma table alone has no
      // table to decode it.
      if (plane != 0 && table_count == 1)
      {
        ThrowException(&image->exception, CorruptImageError, "CorruptPCDImage", image->filename);
        return false;
      }
      if (row < level.rows)
      {
        const std::size_t offset = (plane == 0 ? row : row / 2) * static_cast<std::size_t>(stride);
        q = (plane == 0   ? planes->luma
             : plane == 2 ? planes->chroma1
                          : planes->chroma2)
                .data() +
            offset;
        left = plane == 0 ? level.width : level.width / 2;
        table = &tables[plane == 0 ? 0 : plane - 1];
      }
      if (QuantumTick(static_cast<long>(row), level.rows) &&
          !ReportProgress(kDecodeImageTag, static_cast<std::int64_t>(row), level.rows,
                          &image->exception))
        return false;
      if (bits.exhausted())
        return true;
      continue;
    }
    const PCDCodeEntry *entry = table != nullptr ? table->Find(bits.window()) : nullptr;
    if (row > level.rows || entry == nullptr)
    {
      // A row past the image, or a code of no table entry: the data resume
      // at the next row header.
      if (row > level.rows)
        ThrowException(&image->exception, CorruptImageWarning, "SkipToSyncByte", image->filename);
      if (!bits.FindSync())
        return true;
      continue;
    }
    // Writes stop at the row's end; the codes past it are still read.
    if (left > 0)
    {
      *q = static_cast<unsigned char>(std::clamp(*q + entry->delta, 0, 255));
      q++;
      left--;
    }
    bits.Advance(entry->length);
    if (bits.exhausted())
      return true;
  }
}

// Skips count bytes of the blob; false when the data end first.
bool SkipBlobBytes(Image *image, std::size_t count)
{
  unsigned char buffer[kSectorSize];
  while (count > 0)
  {
    const std::size_t chunk = std::min(count, sizeof(buffer));
    if (ReadBlob(image, chunk, buffer) != chunk)
      return false;
    count -= chunk;
  }
  return true;
}

// Reads a base plane set of width x rows (two luma rows, then one row of
// each chroma at half width, per pair of rows) into the planes; false when
// the data end first.
bool ReadPCDBasePlanes(Image *image, PCDPlanes *planes, unsigned long width, unsigned long rows)
{
  const std::size_t stride = planes->stride;
  unsigned char *luma = planes->luma.data();
  unsigned char *chroma1 = planes->chroma1.data();
  unsigned char *chroma2 = planes->chroma2.data();
  bool whole = true;
  for (unsigned long y = 0; y < rows && whole; y += 2)
    whole = ReadBlob(image, width, luma + y * stride) == width &&
            ReadBlob(image, width, luma + (y + 1) * stride) == width &&
            ReadBlob(image, width / 2, chroma1 + y / 2 * stride) == width / 2 &&
            ReadBlob(image, width / 2, chroma2 + y / 2 * stride) == width / 2;
  return whole;
}

// Stores the planes (chroma still at half size) as the pixels of image; how
// the row loop ended (Refused: the cache's reason is in the image's record).
RowsEnd StorePCDPixels(Image *image, PCDPlanes *planes, ExceptionInfo *exception)
{
  const unsigned long columns = image->columns, rows = image->rows;
  Upsample(columns / 2, rows / 2, planes->stride, planes->chroma1.data());
  Upsample(columns / 2, rows / 2, planes->stride, planes->chroma2.data());
  auto fill = [&](unsigned long y, PixelPacket *q, IndexPacket *)
  {
    const std::size_t offset = y * static_cast<std::size_t>(planes->stride);
    const unsigned char *yy = planes->luma.data() + offset;
    const unsigned char *c1 = planes->chroma1.data() + offset;
    const unsigned char *c2 = planes->chroma2.data() + offset;
    for (unsigned long x = 0; x < columns; x++)
      q[x] = PixelPacket{c2[x], c1[x], yy[x], FullyOpaque};
    return true;
  };
  return DecodeRows(image, rows, exception, fill);
}

// Gamma and primaries of Photo CD.
void SetPCDChromaticity(Image *image)
{
  image->gamma = static_cast<float>(1.0 / 2.2);
  const auto primary = [](double x, double y) {
    return PrimaryInfo{static_cast<float>(x), static_cast<float>(y), 0.0};
  };
  image->chromaticity.red_primary = primary(0.64, 0.33);
  image->chromaticity.green_primary = primary(0.30, 0.60);
  image->chromaticity.blue_primary = primary(0.15, 0.06);
  image->chromaticity.white_point = primary(0.3127, 0.3290);
}

// Gamma and primaries of Photo CD, then the conversion to RGB.
bool FinishPCDImage(Image *image, bool srgb)
{
  SetPCDChromaticity(image);
  return TransformRGBImage(image, srgb ? sRGBColorspace : YCCColorspace);
}

// Labels every thumbnail with its name, size and file size and lays them out
// as one montage; null with the reason recorded.
Image *MontagePCDOverview(const ImageInfo *image_info, Image *images, ExceptionInfo *exception)
{
  ImageListPtr list(images);
  ImageInfoPtr montage_options(CloneImageInfo(image_info));
  const char *argv[] = {SetClientName(nullptr), "-label", "%f\n%wx%h\n%b"};
  Image *labelled = list.release();
  (void)VarnateImages(montage_options.get(), 3, argv, &labelled);
  list.reset(labelled);
  MontageInfoPtr montage_info(CloneMontageInfo(montage_options.get(), nullptr));
  CopyFixedText(montage_info->filename, image_info->filename);
  Image *montage = MontageImageList(list.get(), montage_info.get(), exception);
  if (montage == nullptr)
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image_info->filename);
  return montage;
}

// The pixel memory the thumbnails of an overview may hold. They stay until
// the montage is made of them, which takes about as much again (a tile each):
// half of what the memory limit leaves, and at least half the working memory
// floor (over a thousand thumbnails), so that a small limit sends them to
// disk rather than refusing an ordinary overview. No bound without a memory
// limit.
std::uint64_t PCDThumbnailBudget()
{
  const SignedSize available = GetQuarleResourceAvailable(MemoryResource);
  if (available < 0)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(std::max(available, WorkingMemoryFloor)) / 2;
}

// The thumbnails of an overview pack, as one labelled montage.
Image *ReadPCDOverview(const ImageInfo *image_info, Image *image, unsigned count, bool srgb,
                       PCDPlanes *planes, ExceptionInfo *exception)
{
  if (count == 0)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  // A ping decodes the thumbnails all the same: the montage, whose size it
  // gives, is made of their pixels, which a ping's pixel stream does not keep.
  // They go into images of their own, sharing the blob.
  ImageInfoPtr pixels_info;
  if (image_info->ping)
  {
    pixels_info.reset(CloneImageInfo(image_info));
    pixels_info->ping = 0;
    pixels_info->stream = nullptr;
    if (pixels_info->cache != nullptr)
      DestroyCacheInfo(pixels_info->cache);
    pixels_info->cache = nullptr;
    AllocateNextImage(pixels_info.get(), image);
    if (image->next == nullptr)
      return AbortReader(image);
    DeleteImageFromList(&image);
    image_info = pixels_info.get();
  }
  // The header's count is only a claim, and a stream may keep giving
  // thumbnails: at the time limit or past its memory the read fails with the
  // limit's reason, making no montage of what came (which would take as long
  // and as much again).
  const std::uint64_t budget = PCDThumbnailBudget();
  // A thumbnail holds its pixels and its frame's records.
  const std::uint64_t thumbnail_bytes = kBaseColumns[0] * kBaseRows[0] * sizeof(PixelPacket) +
                                        static_cast<std::uint64_t>(GetImageRecordBytes());
  std::uint64_t held = 0;
  for (unsigned j = 1; j <= count; j++)
  {
    if (CheckTimeLimit(exception, image->filename))
      return AbortReader(image);
    held += thumbnail_bytes;
    if (held > budget)
      return FailReader(exception, ResourceLimitError, "CacheResourcesExhausted", image);
    ProgressPause pause;
    char name[MaxTextSize];
    std::snprintf(name, sizeof(name), "images/img%04ld.pcd", static_cast<long>(j));
    CopyFixedText(image->filename, name);
    CopyFixedText(image->read_filename, name);
    image->scene = j;
    image->columns = kBaseColumns[0];
    image->rows = kBaseRows[0];
    image->depth = 8;
    // The header's count is only a claim: a thumbnail whose planes are not
    // all in the data (known before from a file's size, from a stream only
    // as they arrive) ends the list, before its pixels are made.
    bool present = CheckImageHeader(image, 3, 2, "NegativeOrZeroImageSize", exception);
    if (present && !ReadPCDBasePlanes(image, planes, image->columns, image->rows))
    {
      // Data a limit cut (a stream past the time limit) end the read with
      // the limit's reason.
      if (ReportReadLimit(image, exception))
        return AbortReader(image);
      ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
      present = false;
    }
    if (!present)
    {
      pause.Resume();
      if (image->previous == nullptr || exception->severity == ResourceLimitError)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    const RowsEnd stored = StorePCDPixels(image, planes, exception);
    const bool converted = stored == RowsEnd::Done && FinishPCDImage(image, srgb);
    pause.Resume();
    if (stored == RowsEnd::Refused)
      return RefuseReader(exception, image);
    if (!converted)
      return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
    // Asked before the next frame is made, so that a stop leaves no empty
    // frame in the montage.
    if (!ReportProgress(LoadImageTag, static_cast<std::int64_t>(j - 1), count, exception))
      break;
    if (j < count)
    {
      AllocateNextImage(image_info, image);
      if (image->next == nullptr)
        return AbortReader(image);
      image = image->next;
    }
  }
  CloseBlob(image);
  return MontagePCDOverview(image_info, GetFirstImageInList(image), exception);
}

// The level a read builds: the smallest that covers the size asked for (6
// when none does), the subimage number when one is given, else 3.
unsigned ChoosePCDLevel(const ImageInfo *image_info, const Image *image)
{
  unsigned level = 3;
  if (image->columns != 0 && image->rows != 0)
  {
    unsigned long columns = kBaseColumns[0], rows = kBaseRows[0];
    for (level = 1; level < kMaxLevel; level++)
    {
      if (columns >= image->columns && rows >= image->rows)
        break;
      columns *= 2;
      rows *= 2;
    }
  }
  if (image_info->subrange != 0)
    level = static_cast<unsigned>(std::clamp<unsigned long>(image_info->subimage, 1, kMaxLevel));
  return level;
}

// The quarter turn that sets a pack's picture upright, in degrees: rotation
// code 1 (in the low two bits) turns it to the left, 3 to the right, the
// others leave it as stored.
double PCDRotation(const std::vector<unsigned char> &header)
{
  const unsigned code = header[3586] & 0x03;
  return code == 1 ? -90.0 : code == 3 ? 90.0 : 0.0;
}

// "PCD_" at the start of the image pack's second sector.
bool IsPCD(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 2051 && LocaleNCompare(text + 2048, "PCD_", 4) == 0;
}

Image *ReadPCDImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::vector<unsigned char> header(kHeaderSize);
  const std::size_t count = ReadBlob(image, header.size(), header.data());
  const char *text = reinterpret_cast<const char *>(header.data());
  const bool overview = count >= 7 && LocaleNCompare(text, "PCD_OPA", 7) == 0;
  if (count < kHeaderSize || (!overview && LocaleNCompare(text + 2048, "PCD", 3) != 0))
    return FailReader(exception, CorruptImageError, "NotAPCDImageFile", image);
  const bool srgb = LocaleCompare(image_info->format, "PCDS") == 0;
  const unsigned level = overview ? 1 : ChoosePCDLevel(image_info, image);
  const unsigned base = std::min(level, 3U);
  image->columns = kBaseColumns[base - 1];
  image->rows = kBaseRows[base - 1];
  image->depth = 8;
  for (unsigned i = 3; i < level; i++)
  {
    image->columns *= 2;
    image->rows *= 2;
  }
  // Skip to the planes of the base level (10240 for the thumbnails of an
  // overview, 8192, 47104 or 196608 for levels 1, 2 and 3).
  const std::size_t skip = overview ? 4096 : level <= 1 ? 2048 : level == 2 ? 40960 : 190464;
  if (!SkipBlobBytes(image, skip))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  // The base planes must lie in the data: 3 bytes per 2 pixels of the base
  // level, which is 1/4 of the pixels per level above it.
  if (!overview && !CheckImageHeader(image, 3, std::uint64_t{2} << (2 * (level - base)),
                                     "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  // A ping of an image pack gives the size a read gives, the level's size
  // turned upright, and reads no planes.
  if (image_info->ping && !overview)
  {
    if (PCDRotation(header) != 0.0)
      std::swap(image->columns, image->rows);
    SetPCDChromaticity(image);
    CloseBlob(image);
    return image;
  }
  PCDPlanes planes;
  planes.stride = image->columns;
  std::size_t plane_size;
  if (!CheckedMultiply(image->columns, image->rows, &plane_size) || plane_size > UINT32_MAX)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  try
  {
    planes.luma.assign(plane_size + 1, 0);
    planes.chroma1.assign(plane_size + 1, 0);
    planes.chroma2.assign(plane_size + 1, 0);
  }
  catch (const std::bad_alloc &)
  {
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  if (overview)
    return ReadPCDOverview(image_info, image, static_cast<unsigned>(header[10] << 8 | header[11]),
                           srgb, &planes, exception);
  // A pack cut in its planes keeps the rows read, and says so below.
  (void)ReadPCDBasePlanes(image, &planes, kBaseColumns[base - 1], kBaseRows[base - 1]);
  // Each level above 3 doubles the planes and, for levels 4 and 5, adds its
  // residuals; after a failed residual level the enlargement goes on without
  // them, so the image keeps the size asked for.
  bool residuals = true;
  unsigned long width = kBaseColumns[2], rows = kBaseRows[2];
  for (unsigned next = 4; next <= level; next++)
  {
    Upsample(width, rows, planes.stride, planes.luma.data());
    Upsample(width / 2, rows / 2, planes.stride, planes.chroma1.data());
    Upsample(width / 2, rows / 2, planes.stride, planes.chroma2.data());
    width *= 2;
    rows *= 2;
    if (!residuals || next > 5)
      continue;
    if (next == 4)
      residuals = SkipBlobBytes(image, 8192);
    else
    {
      const SignedSize offset = TellBlob(image);
      residuals = offset >= 0 && SeekBlob(image,
                                          (offset / static_cast<SignedSize>(kSectorSize) + 12) *
                                              static_cast<SignedSize>(kSectorSize),
                                          SEEK_SET) >= 0;
    }
    residuals = residuals && DecodePCDResiduals(image, &planes, ResidualLevel{width, rows});
  }
  const RowsEnd stored = StorePCDPixels(image, &planes, exception);
  planes = PCDPlanes();
  if (stored == RowsEnd::Refused)
    return RefuseReader(exception, image);
  if (EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  CloseBlob(image);
  if (stored != RowsEnd::Done)
    return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
  if (const double rotation = PCDRotation(header); rotation != 0.0)
    if (Image *rotated = RotateImage(image, rotation, exception))
    {
      DestroyImage(image);
      image = rotated;
    }
  if (!FinishPCDImage(image, srgb))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  return image;
}

// Writes one base level of image to the blob of target: the picture fitted
// into 768x512 (centred on a border), zoomed to the tile size and stored as
// luma rows and half-size chroma rows, then a zero sector.
bool WritePCDResolution(const ImageInfo *image_info, Image *image, const char *fit,
                        const char *tile, Image *target)
{
  (void)image_info;
  long x = 0, y = 0;
  unsigned long width = image->columns, height = image->rows;
  (void)ParseMetaGeometry(fit, &x, &y, &width, &height);
  width -= width % 2;
  height -= height % 2;
  if (width == 0 || height == 0)
    return false;
  ImagePtr fitted(ResizeImage(image, width, height, TriangleFilter, 1.0, &image->exception));
  if (fitted == nullptr)
    return false;
  GeometryInfo geometry;
  const unsigned int flags = ParseGeometry(fit, &geometry);
  const unsigned long fit_width = static_cast<unsigned long>(geometry.rho);
  const unsigned long fit_height =
      (flags & HeightValue) != 0 ? static_cast<unsigned long>(geometry.sigma) : fit_width;
  if (fitted->columns != fit_width || fitted->rows != fit_height)
  {
    RectangleInfo border{};
    border.width = (fit_width - std::min(fit_width, fitted->columns) + 1) / 2;
    border.height = (fit_height - std::min(fit_height, fitted->rows) + 1) / 2;
    Image *bordered = BorderImage(fitted.get(), &border, &image->exception);
    if (bordered == nullptr)
      return false;
    fitted.reset(bordered);
  }
  Image *zoomed = fitted.release();
  TransformImage(&zoomed, nullptr, tile);
  ImageListPtr tile_image(zoomed);
  // Each level's planes must have the tile's size: the next level's planes
  // follow at a fixed offset.
  unsigned long tile_width = 0, tile_height = 0;
  (void)GetGeometry(tile, nullptr, nullptr, &tile_width, &tile_height);
  if (tile_image == nullptr || tile_image->columns != tile_width ||
      tile_image->rows != tile_height || !RGBTransformImage(tile_image.get(), YCCColorspace))
    return false;
  const unsigned long columns = tile_image->columns, rows = tile_image->rows;
  ImagePtr half(
      ResizeImage(tile_image.get(), columns / 2, rows / 2, TriangleFilter, 1.0, &image->exception));
  if (half == nullptr)
    return false;
  std::vector<unsigned char> line(columns);
  ScopedException exception;
  for (unsigned long row = 0; row + 1 < rows; row += 2)
  {
    for (unsigned long k = 0; k < 2; k++)
    {
      const PixelPacket *p = AcquireImagePixels(tile_image.get(), 0, static_cast<long>(row + k),
                                                columns, 1, exception.get());
      if (p == nullptr)
        return false;
      for (unsigned long i = 0; i < columns; i++)
        line[i] = p[i].red;
      (void)WriteBlob(target, columns, line.data());
    }
    const PixelPacket *p = AcquireImagePixels(half.get(), 0, static_cast<long>(row / 2),
                                              columns / 2, 1, exception.get());
    if (p == nullptr)
      return false;
    for (unsigned long i = 0; i < columns / 2; i++)
      line[i] = p[i].green;
    (void)WriteBlob(target, columns / 2, line.data());
    for (unsigned long i = 0; i < columns / 2; i++)
      line[i] = p[i].blue;
    (void)WriteBlob(target, columns / 2, line.data());
    if (QuantumTick(static_cast<long>(row), rows) || row + 2 >= rows)
      if (!ReportProgress(SaveImageTag, static_cast<std::int64_t>(row), rows, &image->exception))
        return false;
  }
  const std::vector<unsigned char> zeros(kSectorSize, 0);
  return WriteBlob(target, zeros.size(), zeros.data()) == zeros.size();
}

bool WritePCDImage(const ImageInfo *image_info, Image *image)
{
  // A portrait picture is stored turned a quarter, with rotation code 1.
  ImagePtr source;
  const bool rotate = image->rows > image->columns;
  if (rotate)
    source.reset(RotateImage(image, 90.0, &image->exception));
  else
    source.reset(CloneImage(image, 0, 0, true, &image->exception));
  if (source == nullptr)
    return false;
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  if (!SetImageColorspace(source.get(), RGBColorspace))
    return FailWriter(image, ImageError, "UnableToTransformColorspace");
  std::vector<unsigned char> header(8192, 0);
  std::fill_n(header.begin(), 32, 0xFF);
  const std::pair<std::size_t, unsigned char> fields[] = {
      {32, 0x0E}, {44, 0x01}, {48, 0x05}, {60, 0x0A}, {100, 0x01}};
  for (const auto &[offset, value] : fields)
    std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(offset), 4, value);
  std::memcpy(header.data() + 2048, "PCD_IPI", 7);
  header[2055] = 0x06;
  header[3586] = rotate ? 1 : 0;
  (void)WriteBlob(image, header.size(), header.data());
  // A level that fails leaves the levels after it at the wrong offsets, so
  // the pack is written only when all three are.
  bool written = true;
  for (const char *tile : {"192x128", "384x256", "768x512"})
    written = written && WritePCDResolution(image_info, source.get(), "768x512>", tile, image);
  if (source->exception.severity > image->exception.severity)
    ThrowException(&image->exception, source->exception.severity, source->exception.reason,
                   source->exception.description);
  if (!written && image->exception.severity == UndefinedException)
    ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData", image->filename);
  CloseBlob(image);
  return written;
}

const FormatRow format_rows[] = {
    {.tag = "PCD",
     .description = "Photo CD",
     .decoder = ReadPCDImage,
     .encoder = WritePCDImage,
     .magic = IsPCD,
     .adjoin = false},
    {.tag = "PCDS",
     .description = "Photo CD",
     .decoder = ReadPCDImage,
     .encoder = WritePCDImage,
     .adjoin = false},
};
} // namespace

void RegisterPCDImage()
{
  RegisterFormatRows("PCD", format_rows);
}

void UnregisterPCDImage()
{
  UnregisterFormatRows(format_rows);
}
