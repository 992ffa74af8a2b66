// Printer Control Language writer.
#include <cstddef>
#include <cstring>

#include <array>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/document_encode.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/image_utility.h"
#include "quarle/base_types.h"
#include "quarle/utility.h"

namespace
{
// A printer reset followed by another escape.
bool IsPCL(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\033E\033", 3) == 0;
}
} // namespace

namespace
{
// The configure-image-data block of the colour raster: RGB, direct by
// pixel, 8 bits for each primary.
constexpr unsigned char kConfigureImageData[6] = {0, 3, 0, 8, 8, 8};

// Emits the job in the order a printer takes it: reset, page set-up, raster parameters, start of
// raster, one counted transfer for each row, end of raster, reset. It may change the image's
// colourspace and type in place, so it must be given a copy, as WritePCLImage does.
bool WritePCLPage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  if (!WriterColorspaceIsRGB(image))
  {
    // The blob is already open here, so this exit closes it before reporting failure.
    CloseBlob(image);
    return false;
  }
  (void)WriteBlobString(image, "\033E");
  (void)WriteBlobString(image, "\033&l0E");
  // 75 dots per inch stays in force unless the density string has a width of at least 1. The range
  // test comes before the cast, so 0.5 keeps 75 instead of becoming 0, and 300.7 becomes 300.
  unsigned long resolution = 75;
  if (image_info->density != nullptr)
  {
    GeometryInfo density{};
    if ((ParseGeometry(image_info->density, &density) & WidthValue) != 0 && density.rho >= 1.0)
      resolution = static_cast<unsigned long>(density.rho);
  }
  const unsigned long columns = image->columns;
  if (IsMonochromeImage(image, &image->exception))
  {
    // A black-and-white DirectClass image gets its colormap and indexes first.
    if (image->storage_class != PseudoClass || image->colormap == nullptr)
      if (!SetImageType(image, BilevelType) || image->colormap == nullptr)
      {
        // The colormap is tested again after the conversion because the ink table below reads it
        // directly.
        ThrowException(&image->exception, ImageError, "UnableToTransformColorspace",
                       image->filename);
        CloseBlob(image);
        return false;
      }
    (void)WriteDocumentText(image, "\033*t%luR", resolution);
    (void)WriteBlobString(image, "\033*r1A");
    (void)WriteBlobString(image, "\033*b0M");
    // Set bits print: the dark entries of the colormap.
    std::array<unsigned char, 256> ink{};
    // Entries beyond the colormap keep 0 and so leave the paper blank. An intensity of 0 gives ink
    // 1, an intensity of 200 gives 0.
    for (unsigned i = 0; i < image->colors && i < 256; i++)
      ink[i] = PixelIntensityToQuantum(image->colormap[i]) < 128 ? 1 : 0;
    // Rounds up to whole bytes: 10 columns take 2 bytes, with the last 6 bits unused.
    std::vector<unsigned char> row((columns + 7) / 8);
    for (unsigned long y = 0; y < image->rows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, static_cast<long>(y), columns, 1, &image->exception);
      // Indexes belong to the row just acquired, so they are asked for only after that call
      // succeeds. The single null test then covers both failures.
      const IndexPacket *indexes = p != nullptr ? GetIndexes(image) : nullptr;
      if (indexes == nullptr)
        return ThrowWriterStop(image, WriterStop::UnreadableRow);
      // The loop below only sets bits, so ink from the row before would remain without this.
      std::fill(row.begin(), row.end(), 0);
      // The mask keeps the index inside the 256-entry table. The leftmost pixel is the top bit:
      // pixel 10 sets 0x80 >> 2 = 0x20 in byte 1.
      for (unsigned long x = 0; x < columns; x++)
        if (ink[indexes[x] & 0xff] != 0)
          row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
      (void)WriteDocumentText(image, "\033*b%luW", static_cast<unsigned long>(row.size()));
      (void)WriteBlob(image, row.size(), row.data());
      if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(y), &image->exception))
        return ThrowWriterStop(image, WriterStop::Cancelled);
    }
    (void)WriteBlobString(image, "\033*rB");
  }
  else
  {
    std::vector<unsigned char> row;
    try
    {
      // Three bytes for each pixel, so 100 columns need 300. The buffer is made before any raster
      // escape is written.
      row.resize(3 * static_cast<std::size_t>(columns));
    }
    catch (const std::bad_alloc &)
    {
      return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
    }
    (void)WriteBlobString(image, "\033*r3F");
    (void)WriteDocumentText(image, "\033*t%luR", resolution);
    (void)WriteDocumentText(image, "\033*r%luT", image->rows);
    (void)WriteDocumentText(image, "\033*r%luS", columns);
    (void)WriteBlobString(image, "\033*v6W");
    (void)WriteBlob(image, sizeof(kConfigureImageData), kConfigureImageData);
    (void)WriteBlobString(image, "\033*r1A");
    (void)WriteBlobString(image, "\033*b0Y");
    (void)WriteBlobString(image, "\033*b0M");
    // The 6 in the \033*v6W escape is the byte count of kConfigureImageData, so the two must
    // change together.
    for (unsigned long y = 0; y < image->rows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, static_cast<long>(y), columns, 1, &image->exception);
      if (p == nullptr)
        return ThrowWriterStop(image, WriterStop::UnreadableRow);
      for (unsigned long x = 0; x < columns; x++)
      {
        // Samples are interleaved by pixel: pixel 2 fills bytes 6, 7 and 8.
        row[3 * x] = p[x].red;
        row[3 * x + 1] = p[x].green;
        row[3 * x + 2] = p[x].blue;
      }
      (void)WriteDocumentText(image, "\033*b%luW", static_cast<unsigned long>(row.size()));
      (void)WriteBlob(image, row.size(), row.data());
      if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(y), &image->exception))
        return ThrowWriterStop(image, WriterStop::Cancelled);
    }
    (void)WriteBlobString(image, "\033*r0C");
  }
  (void)WriteBlobString(image, "\033E");
  CloseBlob(image);
  return true;
}
} // namespace

// Writes the image as a PCL raster job: 1 bit per pixel for a monochrome
// image, else 24-bit colour. True, or false with the reason in the image's
// exception record.
bool WritePCLImage(const ImageInfo *image_info, Image *image)
{
  // The copy takes the colourspace and type changes, which leaves the caller's pixels as they
  // were.
  Image *copy = CloneWriterFrames(image, false);
  if (copy == nullptr)
    return false;
  // The result is kept so that the copy is destroyed after success and failure alike.
  const bool status = WritePCLPage(image_info, copy);
  DestroyWriterFrames(copy, image);
  return status;
}

namespace
{
// There is no decoder, so this row offers writing only. WritePCLPage has no loop over frames,
// which fits adjoin being false.
const FormatRow format_rows[] = {
    {.tag = "PCL",
     .description = "Page Control Language",
     .encoder = WritePCLImage,
     .magic = IsPCL,
     .adjoin = false},
};
} // namespace

void RegisterPCLImage()
{
  RegisterFormatRows("PCL", format_rows);
}

void UnregisterPCLImage()
{
  UnregisterFormatRows(format_rows);
}
