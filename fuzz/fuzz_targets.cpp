// Fuzz targets: every registered decoder fed through BlobToImage (and PingBlob),
// and the parsers of colour, geometry and configuration texts. Built as the
// libFuzzer program and as the plain replay program.
#include "fuzz/harness.h"
#include "fuzz/sized_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "quarle/catalogue.h"
#include "quarle/color.h"
#include "quarle/delegate.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/image.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/resource.h"
#include "quarle/startup.h"
#include "quarle/type.h"
#if __has_include("quarle/cache.h")
#include "quarle/cache.h"
#endif
#if __has_include("quarle/render.h")
#include "quarle/drawing_wand.h"
#include "quarle/image_utility.h"
#include "quarle/render.h"
#include "quarle/utility.h"
#define QUARLE_FUZZ_DRAWING 1
#endif
#if __has_include("quarle/convert_blob.h")
#include "quarle/read_write.h"
#define QUARLE_FUZZ_DECODERS 1
#endif

namespace
{
// Library limits in megabytes: a decoder that asks for more must fail through
// the normal error path long before the fuzzer's 2048 MB memory cap. No pixel
// cache may spill to disk, which would only make a size bomb slow.
constexpr unsigned long kMemoryLimit = 256;
constexpr unsigned long kMapLimit = 256;
constexpr unsigned long kDiskLimit = 0;
// Text inputs are cut here: every parser works on texts far shorter.
constexpr std::size_t kMaxTextInput = 8192;

using TargetFunction = void (*)(const std::uint8_t *data, std::size_t size);

struct TextTarget
{
  const char *name;
  TargetFunction run;
};

std::string selected_tag;
TargetFunction selected = nullptr;
std::string work_folder;
std::FILE *null_file = nullptr;

[[noreturn]] void Fail(const char *what, const char *detail)
{
  std::fprintf(stderr, "fuzz harness: %s (%s)\n", what, detail != nullptr ? detail : "");
  std::abort();
}

void QuietHook(const ExceptionType, const char *, const char *) {}

// The input as a text: up to its first NUL, cut to kMaxTextInput bytes.
std::string InputText(const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return std::string();
  const std::size_t length =
      strnlen(reinterpret_cast<const char *>(data), size < kMaxTextInput ? size : kMaxTextInput);
  return std::string(reinterpret_cast<const char *>(data), length);
}

#ifdef QUARLE_FUZZ_DECODERS
// Reads every row back through the cache and checks the colormap rule: no
// index of a PseudoClass frame is at or past its colour count.
void CheckFrame(const Image *image, bool pinged)
{
  if (pinged)
    return;
  if (image->columns == 0 || image->rows == 0)
    Fail("decoder returned a frame without pixels", image->format);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *row =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    if (row == nullptr)
      break;
    const IndexPacket *indexes = GetIndexes(image);
    if (image->storage_class != PseudoClass || indexes == nullptr)
      continue;
    for (unsigned long x = 0; x < image->columns; x++)
      if (indexes[x] >= image->colors)
        Fail("colormap index at or past the colour count", image->format);
  }
  DestroyExceptionInfo(&exception);
}

// PNG and its relatives guard every chunk with a CRC that random mutation
// almost never gets right, so the decoder would stop at the first chunk: the
// harness writes the right CRC into each whole chunk of a copy first.
bool IsChunkedTag(const std::string &tag)
{
  for (const char *chunked : {"PNG", "PNG8", "PNG24", "PNG32", "MNG", "JNG"})
    if (tag == chunked)
      return true;
  return false;
}

std::vector<std::uint8_t> FixChunkChecksums(const std::uint8_t *data, std::size_t size)
{
  std::vector<std::uint8_t> bytes(data, data + size);
  std::size_t offset = 8; // the signature
  while (offset + 12 <= bytes.size())
  {
    const std::uint64_t length = (std::uint64_t{bytes[offset]} << 24) |
                                 (std::uint64_t{bytes[offset + 1]} << 16) |
                                 (std::uint64_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
    if (length > bytes.size() - offset - 12)
      break;
    const std::size_t end = offset + 8 + static_cast<std::size_t>(length);
    const uLong crc = crc32(0L, bytes.data() + offset + 4, static_cast<uInt>(length + 4));
    bytes[end] = static_cast<std::uint8_t>(crc >> 24);
    bytes[end + 1] = static_cast<std::uint8_t>(crc >> 16);
    bytes[end + 2] = static_cast<std::uint8_t>(crc >> 8);
    bytes[end + 3] = static_cast<std::uint8_t>(crc);
    offset = end + 4;
  }
  return bytes;
}

// One decode (or ping) of the input with the format forced by its prefix; a
// format that needs a size takes it from the input's first bytes.
void Decode(const std::uint8_t *data, std::size_t size, bool ping)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, sizeof(info->filename), "%s:", selected_tag.c_str());
  std::snprintf(info->format, sizeof(info->format), "%s", selected_tag.c_str());
  if (fuzz::IsSizedTag(selected_tag))
  {
    fuzz::ApplySizedInput(fuzz::ReadSizedPrefix(data, size), info);
    const std::size_t skip = size < fuzz::kSizedPrefix ? size : fuzz::kSizedPrefix;
    data += skip;
    size -= skip;
  }
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  Image *images =
      ping ? PingBlob(info, data, size, &exception) : BlobToImage(info, data, size, &exception);
  if (images == nullptr && size != 0 && exception.severity == UndefinedException)
    Fail("decoder failed without recording why", selected_tag.c_str());
  for (const Image *p = images; p != nullptr; p = GetNextImageInList(p))
    CheckFrame(p, ping);
  if (images != nullptr)
    DestroyImageList(images);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
}

void FuzzDecoder(const std::uint8_t *data, std::size_t size)
{
  std::vector<std::uint8_t> fixed;
  if (IsChunkedTag(selected_tag) && size != 0)
  {
    fixed = FixChunkChecksums(data, size);
    data = fixed.data();
  }
  Decode(data, size, true);
  Decode(data, size, false);
}
#endif

void FuzzColor(const std::uint8_t *data, std::size_t size)
{
  const std::string text = InputText(data, size);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  PixelPacket color{};
  (void)QueryColorDatabase(text.c_str(), &color, &exception);
  DestroyExceptionInfo(&exception);
}

void FuzzGeometry(const std::uint8_t *data, std::size_t size)
{
  static Image *image = nullptr;
  if (image == nullptr)
  {
    // A frame of a common size for the parsers that measure against one.
    image = AllocateImage(nullptr);
    image->columns = 640;
    image->rows = 480;
  }
  const std::string text = InputText(data, size);
  const char *geometry = text.c_str();
  long x = 0;
  long y = 0;
  unsigned long width = 640;
  unsigned long height = 480;
  (void)GetGeometry(geometry, &x, &y, &width, &height);
  GeometryInfo info;
  SetGeometryInfo(&info);
  (void)ParseGeometry(geometry, &info);
  RectangleInfo region{};
  (void)ParseAbsoluteGeometry(geometry, &region);
  width = 640;
  height = 480;
  (void)ParseMetaGeometry(geometry, &x, &y, &width, &height);
  region = RectangleInfo{};
  (void)ParsePageGeometry(image, geometry, &region);
  region = RectangleInfo{};
  (void)ParseSizeGeometry(image, geometry, &region);
  region = RectangleInfo{};
  (void)ParseGravityGeometry(image, geometry, &region);
  (void)IsGeometry(geometry);
  (void)IsSubimageSpecification(geometry, false);
  (void)IsSubimageSpecification(geometry, true);
  char *page = GetPageGeometry(geometry);
  ReleaseMemory(&page);
}

// Writes the input to the harness's private configuration file; its path.
std::string WriteConfigureInput(const std::uint8_t *data, std::size_t size)
{
  const std::string path = work_folder + "/input.qrl";
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file == -1)
    Fail("cannot write the configuration input", path.c_str());
  std::size_t written = 0;
  while (written < size)
  {
    const ssize_t n = write(file, data + written, size - written);
    if (n <= 0)
      Fail("cannot write the configuration input", path.c_str());
    written += static_cast<std::size_t>(n);
  }
  close(file);
  return path;
}

// Each registry reads the input as an included file (depth 1 reads the path
// itself instead of searching), lists what it kept and is freed again.
void FuzzColorConfigure(const std::uint8_t *data, std::size_t size)
{
  const std::string path = WriteConfigureInput(data, size);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  (void)ReadColorConfigureFile(path.c_str(), 1, &exception);
  (void)ListColorInfo(null_file, &exception);
  DestroyColorInfo();
  DestroyExceptionInfo(&exception);
}

void FuzzDelegateConfigure(const std::uint8_t *data, std::size_t size)
{
  const std::string path = WriteConfigureInput(data, size);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  (void)ReadDelegateConfigureFile(path.c_str(), 1, &exception);
  (void)ListDelegateInfo(null_file, &exception);
  DestroyDelegateInfo();
  DestroyExceptionInfo(&exception);
}

void FuzzTypeConfigure(const std::uint8_t *data, std::size_t size)
{
  const std::string path = WriteConfigureInput(data, size);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // No listing here: it would scan the installed fonts on every input.
  (void)ReadTypeConfigureFile(path.c_str(), 1, &exception);
  DestroyTypeInfo();
  DestroyExceptionInfo(&exception);
}

void FuzzLocaleConfigure(const std::uint8_t *data, std::size_t size)
{
  const std::string path = WriteConfigureInput(data, size);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  (void)ReadLocaleConfigureFile(path.c_str(), "C", 1, &exception);
  (void)ListLocaleInfo(null_file, &exception);
  DestroyLocaleInfo();
  DestroyExceptionInfo(&exception);
}

void FuzzLogConfigure(const std::uint8_t *data, std::size_t size)
{
  const std::string path = WriteConfigureInput(data, size);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  (void)ReadLogConfigureFile(path.c_str(), 1, &exception);
  // Freeing the settings also turns logging off for good, so no log file that
  // the input names is ever written.
  DestroyLogInfo();
  DestroyExceptionInfo(&exception);
}

#ifdef QUARLE_FUZZ_DRAWING
// A QVG drawing text on a small canvas. The text is the data's, so it never
// names a file to read instead ("@"): a space goes in front.
void FuzzDrawing(const std::uint8_t *data, std::size_t size)
{
  const std::string text = std::string(" ").append(InputText(data, size));
  Image *image = AllocateImage(nullptr);
  image->columns = 64;
  image->rows = 64;
  (void)SetImage(image, FullyOpaque);
  DrawInfo *draw_info = CloneDrawInfo(nullptr, nullptr);
  CloneString(&draw_info->primitive, text.c_str());
  (void)DrawImage(image, draw_info);
  DestroyDrawInfo(draw_info);
  DestroyImage(image);
}

// The drawing context driven by the input: pieces split at NUL bytes, the
// first byte of each choosing a call, the rest its string. Whatever the
// strings, the text the context writes must read back statement by statement:
// the interpreter parses it with drawing turned off.
void FuzzDrawingWand(const std::uint8_t *data, std::size_t size)
{
  Image *image = AllocateImage(nullptr);
  image->columns = 16;
  image->rows = 16;
  (void)SetImage(image, FullyOpaque);
  DrawInfo *settings = CloneDrawInfo(nullptr, nullptr);
  settings->render = 0;
  DrawingWand *wand = AllocateDrawingWand(settings, image);
  DestroyDrawInfo(settings);
  std::size_t start = 0;
  for (int calls = 0; start < size && calls < 64; calls++)
  {
    std::size_t end = start;
    while (end < size && data[end] != 0)
      end++;
    const std::uint8_t call = data[start];
    const std::string value(reinterpret_cast<const char *>(data) + start + (end > start ? 1 : 0),
                            reinterpret_cast<const char *>(data) + end);
    const char *text = value.c_str();
    switch (call % 16)
    {
    case 0:
      DrawSetFont(wand, text);
      break;
    case 1:
      DrawSetFontFamily(wand, text);
      break;
    case 2:
      DrawSetTextEncoding(wand, text);
      break;
    case 3:
      DrawComment(wand, text);
      break;
    case 4:
      DrawAnnotation(wand, 1, 2, text);
      break;
    case 5:
      DrawSetClipPath(wand, text);
      break;
    case 6:
      DrawPushClipPath(wand, text);
      DrawRectangle(wand, 0, 0, 4, 4);
      DrawPopClipPath(wand);
      break;
    case 7:
      DrawPushPattern(wand, text, 0, 0, 2, 2);
      DrawPoint(wand, 1, 1);
      DrawPopPattern(wand);
      break;
    case 8:
      DrawSetFillPatternURL(wand, text);
      break;
    case 9:
      DrawSetStrokePatternURL(wand, text);
      break;
    case 10:
      DrawSetFillColorString(wand, text);
      break;
    case 11:
      DrawSetStrokeColorString(wand, text);
      break;
    case 12:
      DrawSetTextUnderColorString(wand, text);
      break;
    case 13:
      DrawPushGraphicContext(wand);
      break;
    case 14:
      DrawPopGraphicContext(wand);
      break;
    default:
      DrawSetTextDecoration(wand, static_cast<DecorationType>(value.size() % 4));
      break;
    }
    start = end + 1;
  }
  DrawLine(wand, 0, 0, 3, 3);
  SetExceptionInfo(&image->exception, UndefinedException);
  if (!DrawRender(wand) && image->exception.reason != nullptr &&
      std::strcmp(image->exception.reason, "NonconformingDrawingPrimitiveDefinition") == 0)
    Fail("the drawing context wrote a text its interpreter refuses", wand->text);
  DestroyDrawingWand(wand);
  DestroyImage(image);
}
#endif

// Lower-case names with a dash cannot clash with a format tag.
constexpr TextTarget kTextTargets[] = {
#ifdef QUARLE_FUZZ_DRAWING
    {"qvg-text", FuzzDrawing},
    {"drawing-wand", FuzzDrawingWand},
#endif
    {"color-text", FuzzColor},
    {"geometry-text", FuzzGeometry},
    {"colors-config", FuzzColorConfigure},
    {"delegates-config", FuzzDelegateConfigure},
    {"type-config", FuzzTypeConfigure},
    {"locale-config", FuzzLocaleConfigure},
    {"log-config", FuzzLogConfigure},
};

// The tags whose format record has a decoder, in registry order.
std::vector<std::string> DecoderTags()
{
  std::vector<std::string> tags;
#ifdef QUARLE_FUZZ_DECODERS
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (const QuarleInfo *p = GetQuarleInfo("*", &exception); p != nullptr; p = p->next)
    if (p->decoder != nullptr && p->tag != nullptr)
      tags.emplace_back(p->tag);
  DestroyExceptionInfo(&exception);
#endif
  return tags;
}
} // namespace

void InitializeFuzzHarness(const char *program)
{
  static bool started = false;
  if (started)
    return;
  started = true;
  // A fault that aborts must reach the fuzzer's own handler, which saves the
  // input: the library's handler would end the process first.
  (void)SetQuarleSignalHandling(false);
  InitializeQuarle(program);
  (void)SetWarningHandler(QuietHook);
  (void)SetErrorHandler(QuietHook);
  SetQuarleResourceLimit(MemoryResource, kMemoryLimit);
  SetQuarleResourceLimit(MapResource, kMapLimit);
  SetQuarleResourceLimit(DiskResource, kDiskLimit);
  char folder[MaxTextSize];
  GetTemporaryFileTemplate(folder);
  if (mkdtemp(folder) == nullptr)
    Fail("cannot make a private folder", folder);
  work_folder = folder;
  null_file = std::fopen("/dev/null", "we");
  if (null_file == nullptr)
    Fail("cannot open /dev/null", "");
  std::atexit(
      []
      {
        (void)unlink((work_folder + "/input.qrl").c_str());
        (void)rmdir(work_folder.c_str());
      });
}

std::vector<std::string> ListFuzzTargets()
{
  std::vector<std::string> names = DecoderTags();
  for (const TextTarget &target : kTextTargets)
    names.emplace_back(target.name);
  return names;
}

bool SelectFuzzTarget(const std::string &name)
{
  for (const TextTarget &target : kTextTargets)
    if (name == target.name)
    {
      selected = target.run;
      return true;
    }
#ifdef QUARLE_FUZZ_DECODERS
  for (const std::string &tag : DecoderTags())
    if (tag == name)
    {
      selected_tag = tag;
      selected = FuzzDecoder;
      return true;
    }
#endif
  return false;
}

void FuzzOneInput(const std::uint8_t *data, std::size_t size)
{
  if (selected == nullptr)
    Fail("no fuzz target selected", "");
  selected(data, size);
}

#ifdef QUARLE_LIBFUZZER
// libFuzzer's entry points. The target comes from "QUARLE_FUZZ_TARGET";
// "--list" prints every target name and exits.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
  InitializeFuzzHarness((*argv)[0]);
  for (int i = 1; i < *argc; i++)
    if (std::strcmp((*argv)[i], "--list") == 0)
    {
      for (const std::string &name : ListFuzzTargets())
        std::printf("%s\n", name.c_str());
      std::exit(0);
    }
  const char *name = std::getenv("QUARLE_FUZZ_TARGET");
  if (name == nullptr || !SelectFuzzTarget(name))
  {
    std::fprintf(stderr,
                 "fuzz harness: set QUARLE_FUZZ_TARGET to one of the names --list prints\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  FuzzOneInput(data, size);
  return 0;
}
#endif
