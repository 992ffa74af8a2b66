// Group 3 fax coder: raw CCITT Group 3 rows without a header, coded by the
// core's Huffman fax routines around a two-colour image of fax size.
#include <cstddef>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/colorspace.h"
#include "quarle/compress.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// Fax size when the options name none: the width of a B4 line at 8 dots per
// millimetre (2592) and the rows of an A4 page at fine resolution.
constexpr unsigned long kFaxColumns = 2592;
constexpr unsigned long kFaxRows = 3508;
// A "DFAX" header.
bool IsFAX(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 3 && LocaleNCompare(text, "DFAX", 4) == 0;
}
} // namespace

Image *ReadFAXImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  image->storage_class = PseudoClass;
  if (image->columns == 0)
    image->columns = kFaxColumns;
  if (image->rows == 0)
    image->rows = kFaxRows;
  image->depth = 8;
  if (!AllocateImageColormap(image, 2))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  image->colormap[0] = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
  image->colormap[1] = PixelPacket{0, 0, 0, FullyOpaque};
  // Group 3 rows take at least a byte for every row's end-of-line code.
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  if (!HuffmanDecodeImage(image))
  {
    GetImageException(image, exception);
    if (exception->severity == UndefinedException)
      ThrowException(exception, CorruptImageError, "UnableToReadImageData", image->filename);
    return AbortReader(image);
  }
  if (EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}

bool WriteFAXImage(const ImageInfo *image_info, Image *image)
{
  // The format "FAX" makes the Huffman encoder write bare rows of at least
  // 1728 pixels.
  ImageInfoPtr options(CloneImageInfo(image_info));
  CopyFixedText(options->format, "FAX");
  const bool adjoin = options->adjoin != 0;
  return EncodeFrames(image_info, image, {.more = adjoin, .close_first = true},
                      [&options, adjoin](Image *image)
                      {
                        if (!SetImageColorspace(image, RGBColorspace))
                          return FailWriter(image, ImageError, "UnableToTransformColorspace");
                        if (HuffmanEncodeImage(options.get(), image))
                          return true;
                        if (image->exception.severity == UndefinedException)
                          RecordWriterStop(image, WriterStop::UnreadableRow);
                        CloseBlob(adjoin ? GetFirstImageInList(image) : image);
                        return false;
                      });
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "FAX",
     .description = "Group 3 FAX",
     .note = "See TIFF format.  Note that FAX machines use non-square pixels\n"
             "which are 1.5 times wider than they are tall but computer displays\n"
             "use square pixels, so FAX images may appear to be narrow unless\n"
             "they are explicitly resized using a resize specification of\n"
             "\"150x100%\".",
     .decoder = ReadFAXImage,
     .encoder = WriteFAXImage,
     .magic = IsFAX},
    {.tag = "G3",
     .description = "Group 3 FAX",
     .decoder = ReadFAXImage,
     .encoder = WriteFAXImage,
     .magic = IsFAX,
     .adjoin = false},
};
} // namespace

void RegisterFAXImage()
{
  RegisterFormatRows("FAX", format_rows);
}

void UnregisterFAXImage()
{
  UnregisterFormatRows(format_rows);
}
