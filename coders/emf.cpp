// Windows enhanced and old metafile readers. An enhanced metafile's header
// sizes the canvas (its frame is in hundredths of a millimetre) and its common
// drawing records are played through a drawing context; old and placeable
// Windows metafiles take the libwmf path of the WMF reader.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/emf_player.h"
#include "coders/format_rows.h"
#include "coders/text_image.h"
#include "coders/wmf_reader.h"
#include "quarle/annotate.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/utility.h"

namespace
{
// The " EMF" signature and version 0x00010000 of the enhanced metafile header.
bool IsEMF(const unsigned char *magic, const std::size_t length)
{
  return length >= 48 && std::memcmp(magic + 40, "\040\105\115\106\000\000\001\000", 8) == 0;
}

// The placeable-metafile key, or a metafile header of type 1 and 9 words.
bool IsWMF(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "\327\315\306\232", 4) == 0 ||
                         std::memcmp(magic, "\001\000\011\000", 4) == 0);
}

// Canvas sizes past this are refused before any conversion to an integer.
constexpr double kMaxCanvasSize = 2147483647.0;
constexpr double kHundredthsOfMillimetrePerInch = 2540.0;

// The rest of the blob, in pieces, so a short file never makes a large block.
bool ReadRest(Image *image, std::vector<unsigned char> *data)
{
  unsigned char buffer[65536];
  for (;;)
  {
    const std::size_t count = ReadBlob(image, sizeof(buffer), buffer);
    if (count == 0)
      return true;
    data->insert(data->end(), buffer, buffer + count);
  }
}

Image *ReadEnhancedMetafile(const ImageInfo *image_info, Image *image,
                            std::vector<unsigned char> data, ExceptionInfo *exception)
{
  if (!ReadRest(image, &data))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  EMFHeader header;
  if (!ReadEMFHeader(data, &header))
    return FailReader(exception, CorruptImageError, "NotAnEMFImageFile", image);
  if (image->columns == 0 || image->rows == 0)
  {
    double resolution_x = 72.0, resolution_y = 72.0;
    if (image->x_resolution > 0.0)
      resolution_x = image->x_resolution;
    if (image->y_resolution > 0.0)
      resolution_y = image->y_resolution;
    if (image->units == PixelsPerCentimeterResolution)
    {
      resolution_x *= 2.54;
      resolution_y *= 2.54;
    }
    const double columns = std::ceil(static_cast<double>(header.frame_right - header.frame_left) /
                                     kHundredthsOfMillimetrePerInch * resolution_x);
    const double rows = std::ceil(static_cast<double>(header.frame_bottom - header.frame_top) /
                                  kHundredthsOfMillimetrePerInch * resolution_y);
    if (!(columns >= 1.0 && rows >= 1.0 && columns <= kMaxCanvasSize && rows <= kMaxCanvasSize))
      return FailReader(exception, CorruptImageError, "NotAnEMFImageFile", image);
    image->columns = static_cast<unsigned long>(columns);
    image->rows = static_cast<unsigned long>(rows);
  }
  if (!CheckImageHeader(image, 0, 1, "NotAnEMFImageFile", exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  image->background_color = image_info->background_color;
  // A translucent background gives the canvas matte; the fill stops quietly at
  // a row the pixel cache refuses.
  (void)SetImage(image, FullyOpaque);
  std::string skipped;
  if (!PlayEMFRecords(data, header, image, &skipped))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // A resource limit that refused part of the drawing fails the read.
  if (image->exception.severity == ResourceLimitError)
  {
    PassImageException(exception, image);
    return AbortReader(image);
  }
  if (!skipped.empty())
    ThrowException(exception, CoderWarning, "UnsupportedEMFRecords", skipped.c_str());
  else if (image->exception.severity != UndefinedException)
    ThrowException(exception, CoderWarning, image->exception.reason, image->exception.description);
  return CloseReader(image);
}

// Enhanced metafiles are played here; old and placeable Windows metafiles go
// the libwmf way.
Image *ReadEMFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // Every text record measured and drawn for this picture counts against one
  // bound of Ghostscript runs.
  const PostScriptTextScope postscript_runs;
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::vector<unsigned char> data(48);
  const std::size_t count = ReadBlob(image, data.size(), data.data());
  data.resize(count);
  if (IsEMF(data.data(), data.size()))
    return ReadEnhancedMetafile(image_info, image, std::move(data), exception);
  if (IsWMF(data.data(), data.size()))
  {
    if (SeekBlob(image, 0, SEEK_SET) != 0)
      return FailReader(exception, CorruptImageError, "NotAnEMFImageFile", image);
    return ReadWMFFromBlob(image_info, image, exception);
  }
  return FailReader(exception, CorruptImageError, "NotAnEMFImageFile", image);
}

const FormatRow format_rows[] = {
    {.tag = "EMF",
     .description = "Windows WIN32 API rendered Enhanced Meta File",
     .decoder = ReadEMFImage,
     .magic = IsEMF,
     .blob_support = false},
    {.tag = "WMFWIN32",
     .description = "Windows WIN32 API rendered Meta File",
     .module = "WMFWIN32",
     .decoder = ReadEMFImage,
     .magic = IsWMF,
     .blob_support = false},
};
} // namespace

void RegisterEMFImage()
{
  RegisterFormatRows("WMF", format_rows);
}

void UnregisterEMFImage()
{
  UnregisterFormatRows(format_rows);
}
