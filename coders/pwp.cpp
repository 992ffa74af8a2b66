// Seattle Film Works multi-image PWP reader: each slide, an SFW picture, is
// cut out into a temporary file and decoded by the SFW reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/embedded_image.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/monitor.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Each slide is introduced by these bytes; its length stands 12 to 10 bytes
// before them.
constexpr char kSlideMark[] = "SFW94A";
constexpr std::size_t kMarkLength = 6;
constexpr std::size_t kWindowLength = 18;

// Reads through the blob with a window of the last 18 bytes until its last
// six are the slide mark; the slide's length from the window, or -1 at the
// end of the data.
std::int64_t FindPWPSlide(Image *image)
{
  unsigned char window[kWindowLength] = {};
  for (;;)
  {
    const int c = ReadBlobByte(image);
    if (c == EOF)
      return -1;
    std::memmove(window, window + 1, kWindowLength - 1);
    window[kWindowLength - 1] = static_cast<unsigned char>(c);
    if (LocaleNCompare(reinterpret_cast<const char *>(window + kWindowLength - kMarkLength),
                       kSlideMark, kMarkLength) == 0)
      return static_cast<std::int64_t>(window[0]) | static_cast<std::int64_t>(window[1]) << 8 |
             static_cast<std::int64_t>(window[2]) << 16;
  }
}

Image *ReadPWPImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *pwp = AllocateImage(image_info);
  if (!OpenBlob(image_info, pwp, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", pwp);
  char magic[5];
  if (ReadBlob(pwp, sizeof(magic), magic) != sizeof(magic) ||
      LocaleNCompare(magic, "SFW95", sizeof(magic)) != 0)
    return FailReader(exception, CorruptImageError, "NotAPWPImageFile", pwp);
  ImageListPtr images;
  Image *last = nullptr;
  ScopedException slide_exception;
  for (;;)
  {
    const std::int64_t length = FindPWPSlide(pwp);
    if (length < 0)
      break;
    // Each slide's records count as working memory as every frame's do,
    // whatever its size, and the slides share the read's time limit: a
    // package of many tiny slides is bounded like one of a few large ones.
    // The refusal goes on the package's record, so that a limit its blob met
    // first is the one reported.
    if (!FrameRecordFits(pwp->filename, &pwp->exception))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", pwp);
    if (CheckTimeLimit(exception, image_info->filename))
      return AbortReader(pwp);
    const std::vector<unsigned char> slide_data =
        ReadBlobPart(pwp, static_cast<std::uint64_t>(length));
    const auto mark = reinterpret_cast<const unsigned char *>(kSlideMark);
    ProgressPause pause;
    const char *file_failure = nullptr;
    Image *slide = ReadEmbeddedImage(image_info, "sfw", {std::span(mark, kMarkLength), slide_data},
                                     slide_exception.get(), &file_failure);
    pause.Resume();
    if (file_failure != nullptr)
      return FailReader(exception, FileOpenError, file_failure, pwp);
    if (slide == nullptr)
      break;
    if (last == nullptr)
    {
      slide->scene = 0;
      images.reset(slide);
    }
    else
    {
      slide->scene = last->scene + 1;
      last->next = slide;
      slide->previous = last;
    }
    // A slide decodes to one picture; anything after it is dropped.
    if (slide->next != nullptr)
      DestroyImageList(SplitImageList(slide));
    last = slide;
    FormatString(slide->filename, "slide_%02ld.sfw", static_cast<long>(slide->scene));
    if (image_info->subrange != 0 &&
        slide->scene >= image_info->subimage + image_info->subrange - 1)
      break;
    if (!ReportProgress(LoadImagesTag, TellBlob(pwp), static_cast<std::uint64_t>(GetBlobSize(pwp)),
                        &images->exception))
      break;
  }
  CloseBlob(pwp);
  DestroyImageList(pwp);
  if (images == nullptr)
  {
    // No slide was found or the first would not decode.
    if (slide_exception.record.severity != UndefinedException)
      ThrowException(exception, slide_exception.record.severity, slide_exception.record.reason,
                     slide_exception.record.description);
    else
      ThrowException(exception, CorruptImageError, "NotAPWPImageFile", image_info->filename);
    return nullptr;
  }
  return images.release();
}

// A multi-image file's "SFW95" header.
bool IsPWP(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text, "SFW95", 5) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PWP", .description = "Seattle Film Works", .decoder = ReadPWPImage, .magic = IsPWP},
};
} // namespace

void RegisterPWPImage()
{
  RegisterFormatRows("PWP", format_rows);
}

void UnregisterPWPImage()
{
  UnregisterFormatRows(format_rows);
}
