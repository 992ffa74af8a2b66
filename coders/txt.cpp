// Plain text coder: text files typeset onto pages, and every pixel listed as
// a line of text.
#include <cmath>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/text_image.h"
#include "quarle/annotate.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Draws one page: the texture first, then its lines.
bool DrawTextPage(Image *image, const Image *texture, const DrawInfo *draw_info,
                  const std::string &text)
{
  if (texture != nullptr)
  {
    // The texture is part of drawing the page: it reports no progress of its own.
    ProgressPause pause;
    if (!TextureImage(image, texture))
      return false;
  }
  if (text.empty())
    return true;
  // The settings are shared by all pages, so the page's text goes into a copy and never into
  // draw_info.
  DrawInfoPtr page(CloneDrawInfo(nullptr, draw_info));
  (void)CloneString(&page->text, text.c_str());
  // The file's text is data: drawn as it stands.
  return AnnotateImageText(image, page.get(), AnnotateTextMode::Verbatim);
}

// Works out the page size, measures one line height, then gathers lines until a page is full,
// draws them and appends a frame for the rest. A file without lines still gives one page, with the
// texture if there is one.
Image *ReadTXTImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // Every line measured and drawn for this image counts against one bound.
  const PostScriptTextScope postscript_runs;
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  // One missing resolution resets both, so a lone x value is replaced too.
  if (image->x_resolution == 0.0 || image->y_resolution == 0.0)
  {
    image->x_resolution = 72.0;
    image->y_resolution = 72.0;
  }
  // US Letter in points, with an offset of 43 on each axis; a page option overrides it.
  RectangleInfo page{612, 792, 43, 43};
  if (image_info->page != nullptr)
    (void)ParseAbsoluteGeometry(image_info->page, &page);
  // Points become pixels, rounded to the nearest with halves going down: 612 points at 75 dpi are
  // 637.5, which gives 637.
  const double columns = std::ceil(page.width * image->x_resolution / 72.0 - 0.5);
  const double rows = std::ceil(page.height * image->y_resolution / 72.0 - 0.5);
  // The range is tested before the cast, since converting a NaN or an oversized double to an
  // integer is undefined. Such values become 0 and are left to the header check.
  image->columns =
      columns >= 1.0 && columns < 2147483648.0 ? static_cast<unsigned long>(columns) : 0;
  image->rows = rows >= 1.0 && rows < 2147483648.0 ? static_cast<unsigned long>(rows) : 0;
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  ImageListPtr texture;
  if (image_info->texture != nullptr)
  {
    // The copied settings may still point at the text's own bytes in memory; clearing them makes
    // ReadImage go by the texture's name.
    ImageInfoPtr info(CloneImageInfo(image_info));
    info->blob = nullptr;
    info->length = 0;
    // A name too long for the field is refused, never cut: no texture then.
    if (CopyFileName(info->filename, image_info->texture, exception))
      texture.reset(ReadImage(info.get(), exception));
  }
  if (!SetImage(image, FullyOpaque))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  DrawInfoPtr draw_info(CloneDrawInfo(image_info, nullptr));
  draw_info->fill = image_info->pen;
  (void)CloneString(&draw_info->text, image_info->filename);
  char geometry[MaxTextSize];
  // The plus flag writes the sign that geometry offsets need: 43 and 43 give "0x0+43+43".
  FormatString(geometry, "0x0%+ld%+ld", page.x, page.y);
  (void)CloneString(&draw_info->geometry, geometry);
  TypeMetric metrics;
  // The file name serves only as text to measure; it is cleared afterwards so that it is not
  // drawn.
  if (!GetTypeMetrics(image, draw_info.get(), &metrics))
  {
    PassImageException(exception, image);
    return FailReader(exception, TypeError, "UnableToGetTypeMetrics", image);
  }
  (void)CloneString(&draw_info->text, nullptr);
  // Descent is subtracted as a negative number: 12.4 and -3.2 give 15.6, floored to 15. The
  // minimum of 1 keeps the offset growing, so a page always fills up.
  const double line_height = std::max(1.0, std::floor(metrics.ascent - metrics.descent));
  const double page_rows = static_cast<double>(image->rows);
  char line[MaxTextSize];
  // One line is read ahead, so that a file ending just as a page fills does not start an empty
  // page.
  bool have = ReadBlobString(image, line) != nullptr;
  bool first_page = true;
  while (true)
  {
    std::string text;
    double offset = 2.0 * page.y;
    bool stopped = false;
    while (have)
    {
      // An endless stream (a device, a text with no end in sight) makes page
      // after page: the time limit ends it.
      if (CheckTimeLimit(exception, image->filename))
        return AbortReader(image);
      text += line;
      text += '\n';
      offset += line_height;
      // Only the first page reports progress. A refusal does not drop the lines gathered so far:
      // the page is still drawn, and reading ends after it.
      if (first_page && offset < page_rows &&
          !ReportRowProgress(image, LoadImageTag, static_cast<long>(offset), exception))
        stopped = true;
      have = ReadBlobString(image, line) != nullptr;
      // Tested after a line is added, so each page takes at least one. The line just read stays in
      // the buffer and opens the next page.
      if (stopped || offset >= page_rows)
        break;
    }
    if (!DrawTextPage(image, texture.get(), draw_info.get(), text))
    {
      PassImageException(exception, image);
      return AbortReader(image);
    }
    if (!have || stopped)
      break;
    // Kept before AppendNextFrame moves image on to the new frame. The line height and page rows
    // were worked out once, so later pages must have the first page's size and resolution.
    const unsigned long width = image->columns;
    const unsigned long height = image->rows;
    const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
    if (status == NextFrameStatus::Failed)
      return nullptr;
    if (status == NextFrameStatus::Stop)
      break;
    image->columns = width;
    image->rows = height;
    image->x_resolution = image->previous->x_resolution;
    image->y_resolution = image->previous->y_resolution;
    if (!SetImage(image, FullyOpaque))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    first_page = false;
  }
  return CloseReader(image);
}

// One line per pixel: "x,y: red,green,blue,opacity " with a matte channel,
// else "x,y: red,green,blue " and the colour's name.
bool WriteTXTImage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  unsigned long index = 0;
  WriterFrameEnd end = WriterFrameEnd::Last;
  do
  {
    ImageListPtr converted;
    const Image *frame = image;
    // Values are written as RGB. Another colorspace is converted in a clone, which lasts for this
    // frame only, and the caller's image keeps its own pixels.
    if (image->colorspace != RGBColorspace)
    {
      converted.reset(CloneImage(image, 0, 0, true, &image->exception));
      if (converted == nullptr || !SetImageColorspace(converted.get(), RGBColorspace))
      {
        CloseBlob(image);
        return false;
      }
      frame = converted.get();
    }
    std::string text;
    char cell[MaxTextSize];
    char name[MaxTextSize];
    for (long y = 0; y < static_cast<long>(frame->rows); y++)
    {
      const PixelPacket *p = AcquireImagePixels(frame, 0, y, frame->columns, 1, &image->exception);
      if (p == nullptr)
        return ThrowWriterStop(image, WriterStop::UnreadableRow);
      text.clear();
      for (long x = 0; x < static_cast<long>(frame->columns); x++)
      {
        if (frame->matte)
          FormatString(cell, "%ld,%ld: %u,%u,%u,%u \n", x, y, p[x].red, p[x].green, p[x].blue,
                       p[x].opacity);
        else
        {
          (void)QueryColorname(frame, &p[x], SVGCompliance, name, &image->exception);
          FormatString(cell, "%ld,%ld: %u,%u,%u %s\n", x, y, p[x].red, p[x].green, p[x].blue, name);
        }
        text += cell;
      }
      // A row goes out in one write, and a short count fails the whole file.
      if (WriteBlob(image, text.size(), text.data()) != text.size())
        return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
      // Only the first frame reports progress; unlike in the reader, a refusal here fails the
      // operation.
      if (index == 0 && !ReportRowProgress(image, SaveImageTag, y, &image->exception))
        return ThrowWriterStop(image, WriterStop::Cancelled);
    }
    // Passes the number of the frame just written, then counts it. Image is handed over by address
    // so that it can move to the next frame before the loop repeats.
    end = EndWriterFrame(&image, image_info->adjoin != 0, index++);
  } while (end == WriterFrameEnd::Next);
  return CloseWriter(image, end);
}

// Both names share one reader and one writer; the entries differ only in the raw flag.
const FormatRow format_rows[] = {
    {.tag = "TEXT",
     .description = "Text",
     .decoder = ReadTXTImage,
     .encoder = WriteTXTImage,
     .raw = true,
     .draws_text = true},
    {.tag = "TXT",
     .description = "Text",
     .decoder = ReadTXTImage,
     .encoder = WriteTXTImage,
     .draws_text = true},
};
} // namespace

void RegisterTXTImage()
{
  RegisterFormatRows("TXT", format_rows);
}

// Takes the same table as RegisterTXTImage, so a row added there is covered here too.
void UnregisterTXTImage()
{
  UnregisterFormatRows(format_rows);
}
