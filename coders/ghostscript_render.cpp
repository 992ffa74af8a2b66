// Reading PostScript, PDF and EPT documents through Ghostscript.
#include "coders/ghostscript_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "coders/coder_frame.h"
#include "quarle/blob.h"
#include "quarle/read_write.h"
#include "quarle/delegate.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/resource.h"
#include "quarle/spawn.h"
#include "quarle/utility.h"

namespace
{
// The copy starts with a translate line of this many bytes; the line found
// by the scan is written over it, blanks filling the rest.
constexpr std::size_t kTranslateLineSize = 64;

// The longest chunk the scan examines; a longer run is cut there.
constexpr std::size_t kChunkSize = MaxTextSize - 1;

bool IsEPTSignature(const unsigned char *bytes)
{
  return std::memcmp(bytes, "\305\320\323\306", 4) == 0;
}

// A word of the Ghostscript command that the command splitter keeps whole.
bool IsQuotable(const char *text)
{
  for (const char *p = text; *p != '\0'; p++)
    if (*p == '"' || *p == '\\' || *p == '\'' || static_cast<unsigned char>(*p) < 0x20)
      return false;
  return true;
}

Image *FailRead(ExceptionInfo *exception, ExceptionType severity, const char *reason,
                const char *description)
{
  ThrowException(exception, severity, reason, description);
  return nullptr;
}

// The first error line Ghostscript wrote, such as "Error: /undefined in
// foo", or "".
std::string GhostscriptMessage(const char *path)
{
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr)
    return "";
  char line[MaxTextSize];
  std::string message;
  while (message.empty() && std::fgets(line, sizeof(line), file) != nullptr)
    if (std::strncmp(line, "Error:", 6) == 0 || std::strstr(line, "Unrecoverable error") != nullptr)
    {
      message = line;
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    }
  std::fclose(file);
  return message;
}

// The number of pages of the PDF file, from Ghostscript's own page count
// (run bounded like the render), or 0 when it could not be found.
unsigned long CountPDFPages(const char *path, const DelegateLimits &limits)
{
  char program[MaxTextSize];
  if (!FindGhostscriptProgram(program, sizeof(program)))
    return 0;
  TemporaryFile answer;
  const int descriptor = answer.Create();
  if (descriptor == -1)
    return 0;
  close(descriptor);
  // The name is a PostScript string: its backslashes and parentheses are
  // escaped.
  std::string name;
  for (const char *p = path; *p != '\0'; p++)
  {
    if (*p == '\\' || *p == '(' || *p == ')')
      name += '\\';
    name += *p;
  }
  DelegateLimits query = limits;
  query.standard_output = answer.path();
  const DelegateRun run =
      RunBoundedProgram({program, "-q", "-dSAFER", "-dNODISPLAY", "-dNOPAUSE", "-dBATCH",
                         std::string("--permit-file-read=") + path, "-c",
                         "(" + name + ") (r) file runpdfbegin pdfpagecount = quit"},
                        query);
  if (!run.succeeded())
    return 0;
  std::FILE *file = std::fopen(answer.path(), "rb");
  if (file == nullptr)
    return 0;
  unsigned long count = 0;
  if (std::fscanf(file, "%lu", &count) != 1)
    count = 0;
  std::fclose(file);
  return count;
}

void UpdatePostScriptPage(PostScriptPageScan *scan)
{
  if (scan->x1 > scan->x2 || scan->y1 > scan->y2)
    return;
  const double w = std::floor(scan->x2 - scan->x1 + 0.5);
  const double h = std::floor(scan->y2 - scan->y1 + 0.5);
  if (!(w >= 0.0 && w < 1e9 && h >= 0.0 && h < 1e9))
    return;
  scan->translated = true;
  scan->tx = -scan->x1;
  scan->ty = -scan->y1;
  const auto width = static_cast<unsigned long>(w);
  const auto height = static_cast<unsigned long>(h);
  if (scan->largest_width_first)
  {
    if (width > scan->width || height > scan->height)
    {
      scan->width = width;
      scan->height = height;
    }
    return;
  }
  scan->width = std::max(scan->width, width);
  scan->height = std::max(scan->height, height);
}
} // namespace

void ScanPostScriptChunk(const char *chunk, PostScriptPageScan *scan)
{
  auto starts = [chunk](const char *keyword)
  { return LocaleNCompare(chunk, keyword, std::strlen(keyword)) == 0; };
  if (starts("BeginDocument:"))
    scan->inside_document = true;
  if (starts("EndDocument:"))
    scan->inside_document = false;
  else if (scan->inside_document)
    return;
  int count = 0;
  if (starts("BoundingBox:"))
    count = std::sscanf(chunk, "BoundingBox: %lf %lf %lf %lf", &scan->x1, &scan->y1, &scan->x2,
                        &scan->y2);
  else if (starts("DocumentMedia:"))
    count = std::sscanf(chunk, "DocumentMedia: %*s %lf %lf", &scan->x2, &scan->y2) + 2;
  else if (starts("HiResBoundingBox:"))
    count = std::sscanf(chunk, "HiResBoundingBox: %lf %lf %lf %lf", &scan->x1, &scan->y1, &scan->x2,
                        &scan->y2);
  else if (starts("PageBoundingBox:"))
    count = std::sscanf(chunk, "PageBoundingBox: %lf %lf %lf %lf", &scan->x1, &scan->y1, &scan->x2,
                        &scan->y2);
  else if (starts("PageMedia:"))
    count = std::sscanf(chunk, "PageMedia: %*s %lf %lf", &scan->x2, &scan->y2) + 2;
  if (count == 4)
    UpdatePostScriptPage(scan);
}

void ScanPDFChunk(const char *chunk, PDFPageScan *scan)
{
  if (LocaleNCompare(chunk, "MediaBox", 8) == 0)
    scan->count =
        std::sscanf(chunk, "MediaBox [%lf %lf %lf %lf", &scan->x1, &scan->y1, &scan->x2, &scan->y2);
  if (scan->count != 4)
  {
    scan->count =
        std::sscanf(chunk, "MediaBox[%lf %lf %lf %lf", &scan->x1, &scan->y1, &scan->x2, &scan->y2);
    if (scan->count != 4)
      return;
  }
  if (scan->x1 > scan->x2 || scan->y1 > scan->y2)
    return;
  const double w = scan->x2 - scan->x1 + 0.5;
  const double h = scan->y2 - scan->y1 + 0.5;
  if (!(w >= 0.0 && w < 1e9 && h >= 0.0 && h < 1e9))
    return;
  const auto width = static_cast<unsigned long>(w);
  const auto height = static_cast<unsigned long>(h);
  if (width > scan->width || height > scan->height)
  {
    scan->width = width;
    scan->height = height;
  }
}

Image *ReadGhostscriptDocument(const ImageInfo *image_info, ExceptionInfo *exception,
                               GhostscriptDocument document)
{
  if (!MayRunDelegate("gs", exception))
    return nullptr;
  const DelegateInfo *delegate =
      GetDelegateInfo(image_info->monochrome ? "gs-mono" : "gs-color", nullptr, exception);
  if (delegate == nullptr || delegate->commands == nullptr)
    return FailRead(exception, MissingDelegateError, "PostscriptDelegateFailed",
                    image_info->monochrome ? "gs-mono" : "gs-color");
  const bool pdf = document == GhostscriptDocument::PDF;
  // One deadline for everything Ghostscript does for this read.
  const std::int64_t deadline = DelegateDeadline();
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  TemporaryFile copy;
  const int descriptor = copy.Create();
  std::FILE *file = descriptor == -1 ? nullptr : fdopen(descriptor, "wb");
  if (file == nullptr)
  {
    if (descriptor != -1)
      close(descriptor);
    CopyFixedText(image->filename, copy.path());
    return FailReader(exception, FileOpenError, "UnableToCreateTemporaryFile", image);
  }
  bool write_error = false;
  if (!pdf)
  {
    std::string placeholder = "0 0 translate\n";
    placeholder.resize(kTranslateLineSize, ' ');
    write_error =
        std::fwrite(placeholder.data(), 1, placeholder.size(), file) != placeholder.size();
  }
  double x_resolution = image->x_resolution;
  double y_resolution = image->y_resolution;
  if (x_resolution == 0.0 || y_resolution == 0.0)
  {
    x_resolution = 72.0;
    y_resolution = 72.0;
  }
  // The leading bytes: an EPT header is found by its signature (PostScript
  // files reach this reader with it too, as the PostScript test accepts it).
  unsigned char head[4] = {0, 0, 0, 0};
  std::size_t head_length = ReadBlob(image, sizeof(head), head);
  const bool encapsulated = document == GhostscriptDocument::Encapsulated ||
                            (document == GhostscriptDocument::PostScript &&
                             (LocaleCompare(image_info->format, "EPT") == 0 ||
                              (head_length == 4 && IsEPTSignature(head))));
  std::uint64_t section = UINT64_MAX;
  if (encapsulated)
  {
    if (head_length != 4 || !IsEPTSignature(head))
    {
      std::fclose(file);
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    }
    const std::uint32_t offset = ReadBlobLSBLong(image);
    const std::uint32_t length = ReadBlobLSBLong(image);
    if (offset < 12 || length == 0 || EOFBlob(image))
    {
      std::fclose(file);
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    }
    for (std::uint32_t skip = offset - 12; skip != 0; skip--)
      if (ReadBlobByte(image) == EOF)
      {
        std::fclose(file);
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
      }
    section = length;
    head_length = 0;
  }
  const bool scan_comments = image_info->page == nullptr;
  PostScriptPageScan ps_scan;
  ps_scan.largest_width_first = encapsulated;
  PDFPageScan pdf_scan;
  std::string chunk;
  chunk.reserve(kChunkSize + 1);
  const char chunk_end = pdf ? '/' : '%';
  unsigned char buffer[16384];
  std::uint64_t copied = 0;
  bool first_block = true;
  while (copied < section)
  {
    // An endless stream (a device) ends at the time limit.
    if (CheckTimeLimit(exception, image->filename))
    {
      std::fclose(file);
      return AbortReader(image);
    }
    std::size_t have = 0;
    if (first_block && head_length != 0)
    {
      std::memcpy(buffer, head, head_length);
      have = head_length;
    }
    else
    {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(buffer), section - copied));
      have = ReadBlob(image, want, buffer);
    }
    first_block = false;
    if (have == 0)
      break;
    // The copy counts against the disk limit as it grows.
    if (!ChargeTemporaryFile(copy.path(), static_cast<SignedSize>(have)))
    {
      std::fclose(file);
      return FailReader(exception, ResourceLimitError, "DiskLimitExceeded", image);
    }
    copied += have;
    if (std::fwrite(buffer, 1, have, file) != have)
      write_error = true;
    if (!scan_comments)
      continue;
    for (std::size_t i = 0; i < have; i++)
    {
      chunk.push_back(static_cast<char>(buffer[i]));
      if (buffer[i] != static_cast<unsigned char>(chunk_end) && chunk.size() < kChunkSize)
        continue;
      if (pdf)
        ScanPDFChunk(chunk.c_str(), &pdf_scan);
      else
        ScanPostScriptChunk(chunk.c_str(), &ps_scan);
      chunk.clear();
    }
  }
  // The last comment may end the data without a "%" after it.
  if (scan_comments && !chunk.empty())
  {
    if (pdf)
      ScanPDFChunk(chunk.c_str(), &pdf_scan);
    else
      ScanPostScriptChunk(chunk.c_str(), &ps_scan);
  }
  RectangleInfo page{0, 0, 0, 0};
  page.width = pdf ? pdf_scan.width : ps_scan.width;
  page.height = pdf ? pdf_scan.height : ps_scan.height;
  if (page.width == 0 || page.height == 0)
    (void)ParseAbsoluteGeometry("612x792>", &page);
  if (image_info->page != nullptr)
    (void)ParseAbsoluteGeometry(image_info->page, &page);
  const double width = std::ceil(page.width * x_resolution * 0.013888888888888888 - 0.5);
  const double height = std::ceil(page.height * y_resolution * 0.013888888888888888 - 0.5);
  if (!(width >= 1.0 && height >= 1.0 && width < 2147483648.0 && height < 2147483648.0))
  {
    std::fclose(file);
    return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
  }
  page.width = static_cast<unsigned long>(width);
  page.height = static_cast<unsigned long>(height);
  // The page Ghostscript renders must fit the resource limits like any frame.
  image->columns = page.width;
  image->rows = page.height;
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
  {
    std::fclose(file);
    return AbortReader(image);
  }
  char geometry[MaxTextSize];
  FormatString(geometry, "%lux%lu", page.width, page.height);
  if (!write_error && !pdf && ps_scan.translated)
  {
    char line[MaxTextSize];
    FormatString(line, "%g %g translate\n", ps_scan.tx, ps_scan.ty);
    const std::size_t length = std::strlen(line);
    write_error = length > kTranslateLineSize || std::fseek(file, 0, SEEK_SET) != 0 ||
                  std::fwrite(line, 1, length, file) != length;
  }
  if (std::ferror(file) != 0)
    write_error = true;
  if (std::fclose(file) != 0)
    write_error = true;
  if (write_error)
    return FailReader(exception, CorruptImageError, "AnErrorHasOccurredWritingToFile", image);
  // The pages come from the rendered file: the record of the input goes.
  char input_name[MaxTextSize];
  CopyFixedText(input_name, image->filename);
  CloseBlob(image);
  DestroyImageList(image);
  image = nullptr;
  // A PDF says how many pages it has: all of them must fit the limits
  // before any is rendered. PostScript pages are known only as they are
  // rendered, and the render stops when its output passes the disk limit.
  if (pdf)
  {
    unsigned long pages = CountPDFPages(copy.path(), CurrentDelegateLimits(deadline));
    if (pages != 0 && image_info->subrange != 0)
      pages = image_info->subimage >= pages
                  ? 0
                  : std::min<unsigned long>(pages - image_info->subimage, image_info->subrange);
    // A raw PBM row holds eight pixels a byte, a PPM pixel three bytes;
    // each page has a header of at most 32 bytes.
    const std::uint64_t row =
        image_info->monochrome != 0 ? (page.width + 7) / 8 : std::uint64_t(page.width) * 3;
    if (!CheckDelegateFrames(std::max<unsigned long>(pages, 1), page.width, page.height,
                             row * page.height + 32, input_name, exception))
      return nullptr;
  }
  ImageInfoPtr clone(CloneImageInfo(image_info));
  std::string options;
  if (clone->subrange != 0)
  {
    char range[MaxTextSize];
    FormatString(range, "-dFirstPage=%lu -dLastPage=%lu", clone->subimage + 1,
                 clone->subimage + clone->subrange);
    options = range;
  }
  if (pdf && clone->authenticate != nullptr && *clone->authenticate != '\0')
  {
    // The password is one quoted word of the command, never more.
    if (!IsQuotable(clone->authenticate) || std::strlen(clone->authenticate) > 1024)
      return FailRead(exception, OptionError, "InvalidPassword", input_name);
    options += std::string(" \"-sPDFPassword=") + clone->authenticate + "\"";
  }
  // The rendered file holds only the pages asked for, and its format is
  // found from its content.
  clone->subimage = 0;
  clone->subrange = 0;
  (void)CloneString(&clone->scenes, nullptr);
  clone->affirm = 0;
  // The rendered file is held here (target), and a render that drew nothing
  // is run again into it: a read of a caller's stream, copied first, marks
  // its options temporary, and a read of the rendered file must not take
  // that mark and delete the file.
  clone->temporary = 0;
  TemporaryFile target;
  char target_name[MaxTextSize];
  if (!CreateTemporaryFileName(target_name))
    return FailRead(exception, FileOpenError, "UnableToCreateTemporaryFile", input_name);
  target.Adopt(target_name);
  // Ghostscript's own messages go to a file of ours, for the reason of a
  // failure.
  TemporaryFile messages;
  char messages_name[MaxTextSize];
  if (!CreateTemporaryFileName(messages_name))
    return FailRead(exception, FileOpenError, "UnableToCreateTemporaryFile", input_name);
  messages.Adopt(messages_name);
  options += std::string(" \"-sstdout=") + messages.path() + "\"";
  CopyFixedText(clone->filename, target.path());
  const int alpha_bits = clone->antialias ? 4 : 1;
  char density[MaxTextSize];
  FormatString(density, "%gx%g", x_resolution, y_resolution);
  // The command template is configuration data with seven printf values.
  const std::string command_template = delegate->commands;
  std::string command(command_template.size() + 3 * MaxTextSize + options.size(), '\0');
  const int written =
      std::snprintf(command.data(), command.size(), command_template.c_str(), alpha_bits,
                    alpha_bits, geometry, density, options.c_str(), target.path(), copy.path());
  if (written < 0 || static_cast<std::size_t>(written) >= command.size())
    return FailRead(exception, DelegateError, "PostscriptDelegateFailed", input_name);
  command.resize(static_cast<std::size_t>(written));
  (void)ReportProgress("  Rendering postscript...  ", 0, 8, exception);
  DelegateRun run;
  SignedSize charged = 0;
  auto render = [&]() -> Image *
  {
    run = InvokeBoundedGhostscriptDelegate(clone->verbose != 0, command.c_str(),
                                           CurrentDelegateLimits(deadline));
    if (run.end == DelegateEnd::TimeLimit || run.end == DelegateEnd::OutputLimit ||
        run.end == DelegateEnd::Refused)
      return nullptr;
    // What was rendered counts against the disk limit while it is read.
    struct stat attributes;
    if (stat(target.path(), &attributes) == 0 && attributes.st_size > charged)
    {
      if (!ChargeTemporaryFile(target.path(), attributes.st_size - charged))
      {
        run.end = DelegateEnd::OutputLimit;
        return nullptr;
      }
      charged = attributes.st_size;
    }
    clone->blob = nullptr;
    clone->length = 0;
    clone->format[0] = '\0';
    CopyFixedText(clone->filename, target.path());
    ScopedException read_exception;
    return ReadImage(clone.get(), read_exception.get());
  };
  Image *frames = render();
  if (frames == nullptr && !pdf && run.end != DelegateEnd::TimeLimit &&
      run.end != DelegateEnd::OutputLimit && run.end != DelegateEnd::Refused)
  {
    std::FILE *append = std::fopen(copy.path(), "ab");
    if (append == nullptr)
      return FailRead(exception, FileOpenError, "UnableToWriteFile", nullptr);
    const bool appended = std::fputs("showpage\n", append) >= 0;
    if (std::fclose(append) == 0 && appended)
      frames = render();
  }
  copy.Relinquish();
  (void)ReportProgress("  Rendering postscript...  ", 7, 8, exception);
  target.Relinquish();
  if (run.end == DelegateEnd::TimeLimit)
    return FailRead(exception, ResourceLimitError, "TimeLimitExceeded", input_name);
  if (run.end == DelegateEnd::OutputLimit)
    return FailRead(exception, ResourceLimitError, "DiskLimitExceeded", input_name);
  if (run.end == DelegateEnd::Refused)
    return FailRead(exception, DelegateError, "PostscriptDelegateFailed", GhostscriptRefusal());
  if (frames == nullptr)
  {
    const std::string message = GhostscriptMessage(messages.path());
    return FailRead(exception, DelegateError, "PostscriptDelegateFailed",
                    message.empty() ? input_name : message.c_str());
  }
  for (Image *frame = frames; frame != nullptr; frame = SyncNextImageInList(frame))
  {
    CopyFixedText(frame->format, pdf ? "PDF" : "PS");
    CopyFixedText(frame->filename, input_name);
    frame->page = page;
  }
  return GetFirstImageInList(frames);
}
