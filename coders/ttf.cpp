// Font sample sheets of TrueType and Type 1 fonts.
#include <cstddef>
#include <cstring>

#include <string>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/text_image.h"
#include "quarle/annotate.h"
#include "quarle/blob.h"
#include "quarle/convert_blob.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/utility.h"

namespace
{
// The TrueType version number 1.0 and the first byte of the table count.
bool IsTTF(const unsigned char *magic, const std::size_t length)
{
  return length >= 5 && std::memcmp(magic, "\000\001\000\000\000", 5) == 0;
}

// The first 14 characters of the "%!PS-AdobeFont-1.0" header.
bool IsPFA(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 13 && LocaleNCompare(text, "%!PS-AdobeFont", 14) == 0;
}
} // namespace

namespace
{
// The sample sheet: the text at size 18, then a sentence at each size.
const char sample_text[] = "The quick brown fox jumps over the lazy dog 0123456789\n"
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ &#~\"'(-`_^@)=+\xb0\n"
                           "$\xa3^\xa8*\xb5\xf9%!\xa7:/;.,?<> "
                           "\xe2\xea\xee\xfb\xf4\xe4\xeb\xef\xf6\xfc\xff\xe0\xf9\xe9\xe8\xe7 ";
constexpr int kSampleLines = 3;
const char sample_sentence[] = "That which does not destroy me, only makes me stronger.";

bool DrawSample(Image *image, const DrawInfo *settings, double pointsize, double x, double y,
                const char *text)
{
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, settings));
  draw_info->pointsize = pointsize;
  (void)CloneString(&draw_info->text, text);
  char geometry[MaxTextSize];
  FormatString(geometry, "%+g%+g", x, y);
  (void)CloneString(&draw_info->geometry, geometry);
  return AnnotateImageText(image, draw_info.get(), AnnotateTextMode::Verbatim);
}

Image *ReadTTFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  image->columns = 800;
  image->rows = 480;
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  image->background_color = image_info->background_color;
  if (!SetImage(image, FullyOpaque))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  CopyFixedText(image->format, image_info->format);
  CopyFixedText(image->filename, image_info->filename);
  // The font renderer loads fonts from files only: bytes that come from
  // memory (a ping of a blob hands them over so) are copied to a temporary
  // file first, which goes when the sheet is drawn.
  TemporaryFile copy;
  const char *path = image_info->filename;
  if (GetBlobStreamType(image) != FileStream)
  {
    char temporary[MaxTextSize] = "";
    const bool copied = ImageToFile(image, temporary, exception);
    copy.Adopt(temporary);
    if (!copied)
    {
      if (exception->severity == UndefinedException)
        ThrowException(exception, BlobError, "UnableToWriteBlob", temporary);
      return AbortReader(image);
    }
    path = copy.path();
  }
  DrawInfoPtr draw_info(CloneDrawInfo(image_info, nullptr));
  // The font is the file itself, never a registered name or an X font.
  const std::string font = std::string("@") + path;
  (void)CloneString(&draw_info->font, font.c_str());
  draw_info->fill = image_info->pen;
  draw_info->gravity = NorthWestGravity;
  bool status = DrawSample(image, draw_info.get(), 18.0, 10.0, 20.0, sample_text);
  double y = 20.0 * kSampleLines + 40.0;
  for (int size = 12; status && size <= 72; size += size > 23 ? 12 : 6)
  {
    y += size + 12;
    char number[MaxTextSize];
    FormatString(number, "%d", size);
    status = DrawSample(image, draw_info.get(), 18.0, 10.0, y, number) &&
             DrawSample(image, draw_info.get(), size, 50.0, y, sample_sentence);
  }
  if (!status)
  {
    PassImageException(exception, image);
    return AbortReader(image);
  }
  return CloseReader(image);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "TTF",
     .description = "TrueType font",
     .decoder = ReadTTFImage,
     .magic = IsTTF,
     .adjoin = false,
     .blob_support = false},
    {.tag = "PFA",
     .description = "Postscript Type 1 font (ASCII)",
     .decoder = ReadTTFImage,
     .magic = IsPFA,
     .adjoin = false,
     .blob_support = false},
    {.tag = "PFB",
     .description = "Postscript Type 1 font (binary)",
     .decoder = ReadTTFImage,
     .magic = IsPFA,
     .adjoin = false,
     .blob_support = false},
};
} // namespace

void RegisterTTFImage()
{
  RegisterFormatRows("TTF", format_rows);
}

void UnregisterTTFImage()
{
  UnregisterFormatRows(format_rows);
}
