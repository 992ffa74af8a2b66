// Text annotation and measuring: lines placed by gravity or alignment, the
// undercolour box and decorations through the QVG interpreter, and the
// FreeType, PostScript and X font renderers.
#include "quarle/annotate.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_GLYPH_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "quarle/cache.h"
#include "quarle/composite.h"
#include "quarle/read_write.h"
#include "quarle/error.h"
#include "quarle/color_noise.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/polygon.h"
#include "quarle/render.h"
#include "quarle/token.h"
#include "quarle/transform.h"
#include "quarle/translate.h"
#include "quarle/type.h"
#include "quarle/utility.h"

namespace
{
#define LogAnnotate(...)                                                                           \
  LogEvent(AnnotateEvent, "quarle/annotate", "unknown", __LINE__, __VA_ARGS__)

// The lines of a StringToList result, freed at scope end.
class LineList
{
public:
  explicit LineList(char **lines) : lines_(lines) {}
  ~LineList()
  {
    if (lines_ == nullptr)
      return;
    for (char **p = lines_; *p != nullptr; p++)
      ReleaseMemory(p);
    ReleaseMemory(&lines_);
  }
  LineList(const LineList &) = delete;
  LineList &operator=(const LineList &) = delete;
  char **get() const { return lines_; }

private:
  char **lines_;
};

// A new text owned by the caller, freed at scope end.
struct TextDestroyer
{
  void operator()(char *text) const
  {
    char *p = text;
    ReleaseMemory(&p);
  }
};
using TextPtr = std::unique_ptr<char, TextDestroyer>;

struct CodeDestroyer
{
  void operator()(std::uint32_t *codes) const
  {
    std::uint32_t *p = codes;
    ReleaseMemory(&p);
  }
};
using CodePtr = std::unique_ptr<std::uint32_t, CodeDestroyer>;

bool IsVisible(const PixelPacket &colour, const Image *pattern)
{
  return colour.opacity != FullyTransparent || pattern != nullptr;
}

// Draws a QVG text of our own making with the settings.
bool DrawSettingsText(Image *image, DrawInfo *draw_info, const char *text)
{
  if (!CloneString(&draw_info->primitive, text))
    return false;
  return DrawImage(image, draw_info);
}

// The resolution of the settings' density text, 72 x 72 without one.
PointInfo TextResolution(const DrawInfo *draw_info)
{
  PointInfo resolution{72.0, 72.0};
  if (draw_info->density != nullptr)
  {
    GeometryInfo geometry{};
    const unsigned int flags = ParseGeometry(draw_info->density, &geometry);
    if ((flags & WidthValue) != 0 && geometry.rho > 0.0)
    {
      resolution.x = geometry.rho;
      resolution.y = geometry.rho;
      if ((flags & HeightValue) != 0 && geometry.sigma > 0.0)
        resolution.y = geometry.sigma;
    }
  }
  return resolution;
}

// The source colour at (x, y): the fill, or the fill pattern's pixel there.
PixelPacket FillColour(const DrawInfo *draw_info, long x, long y)
{
  const Image *pattern = draw_info->fill_pattern;
  if (pattern == nullptr || pattern->columns == 0 || pattern->rows == 0)
    return draw_info->fill;
  return GetPatternPixel(pattern, x, y);
}

// The family of the default face, after the default families of the font
// registry: the DejaVu faces are installed wherever the library is built.
const char *const default_family = "DejaVu Sans";

// The Ghostscript runs of the outermost open PostScriptTextScope of this
// thread.
struct PostScriptTextRuns
{
  unsigned long depth = 0;
  unsigned long used = 0;
  unsigned long limit = 0;
};
thread_local PostScriptTextRuns postscript_text_runs;

// Whether the font may be read as a file: always unless drawing text named
// it, and then only when the caller allows unsafe references.
bool MayOpenFontFile(const char *font)
{
  return font == nullptr || UnsafeReferencesAllowed() || !IsFontNamedByDrawing(font);
}

// ---------------------------------------------------------------- FreeType

struct OutlineCollector
{
  std::string path;
  double tx;
  double ty;
};

void AppendPoint(OutlineCollector *collector, const FT_Vector *point)
{
  char text[MaxTextSize];
  FormatString(text, "%g,%g", collector->tx + point->x / 64.0, collector->ty - point->y / 64.0);
  collector->path += text;
}

int OutlineMoveTo(const FT_Vector *to, void *user)
{
  auto *collector = static_cast<OutlineCollector *>(user);
  collector->path += "M";
  AppendPoint(collector, to);
  return 0;
}

int OutlineLineTo(const FT_Vector *to, void *user)
{
  auto *collector = static_cast<OutlineCollector *>(user);
  collector->path += "L";
  AppendPoint(collector, to);
  return 0;
}

int OutlineConicTo(const FT_Vector *control, const FT_Vector *to, void *user)
{
  auto *collector = static_cast<OutlineCollector *>(user);
  collector->path += "Q";
  AppendPoint(collector, control);
  collector->path += " ";
  AppendPoint(collector, to);
  return 0;
}

int OutlineCubicTo(const FT_Vector *control1, const FT_Vector *control2, const FT_Vector *to,
                   void *user)
{
  auto *collector = static_cast<OutlineCollector *>(user);
  collector->path += "C";
  AppendPoint(collector, control1);
  collector->path += " ";
  AppendPoint(collector, control2);
  collector->path += " ";
  AppendPoint(collector, to);
  return 0;
}

// The FreeType library and the last face opened, kept per thread: measuring
// a caption or fitting a label asks for the same face many times, and
// opening it is most of the work of a short line. A face is opened again when
// its file changed.
class FaceCache
{
public:
  FaceCache() = default;
  ~FaceCache()
  {
    if (face_ != nullptr)
      FT_Done_Face(face_);
    if (library_ != nullptr)
      FT_Done_FreeType(library_);
  }
  FaceCache(const FaceCache &) = delete;
  FaceCache &operator=(const FaceCache &) = delete;

  bool Initialize()
  {
    if (library_ == nullptr && FT_Init_FreeType(&library_) != 0)
      library_ = nullptr;
    return library_ != nullptr;
  }

  // The face of the font file, or null.
  FT_Face Open(const char *path)
  {
    struct stat status;
    if (stat(path, &status) != 0)
      return nullptr;
    if (face_ != nullptr && path_ == path && size_ == status.st_size &&
        modified_ == status.st_mtime)
      return face_;
    if (face_ != nullptr)
      FT_Done_Face(face_);
    face_ = nullptr;
    path_.clear();
    FT_Open_Args arguments{};
    arguments.flags = FT_OPEN_PATHNAME;
    arguments.pathname = const_cast<char *>(path);
    if (FT_Open_Face(library_, &arguments, 0, &face_) != 0)
    {
      face_ = nullptr;
      return nullptr;
    }
    path_ = path;
    size_ = status.st_size;
    modified_ = status.st_mtime;
    return face_;
  }

private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  std::string path_;
  off_t size_ = 0;
  time_t modified_ = 0;
};

thread_local FaceCache face_cache;

// Releases the glyph kept from one character to the next.
class GlyphHolder
{
public:
  GlyphHolder() = default;
  ~GlyphHolder()
  {
    if (previous_ != nullptr)
      FT_Done_Glyph(previous_);
  }
  GlyphHolder(const GlyphHolder &) = delete;
  GlyphHolder &operator=(const GlyphHolder &) = delete;

  FT_Glyph previous_ = nullptr;
};

struct EncodingName
{
  const char *name;
  FT_Encoding encoding;
};

const EncodingName encoding_names[] = {
    {"AdobeCustom", FT_ENCODING_ADOBE_CUSTOM},
    {"AdobeExpert", FT_ENCODING_ADOBE_EXPERT},
    {"AdobeStandard", FT_ENCODING_ADOBE_STANDARD},
    {"AppleRoman", FT_ENCODING_APPLE_ROMAN},
    {"BIG5", FT_ENCODING_BIG5},
    {"GB2312", FT_ENCODING_PRC},
    {"None", FT_ENCODING_NONE},
    {"SJIScode", FT_ENCODING_SJIS},
    {"Symbol", FT_ENCODING_MS_SYMBOL},
    {"Unicode", FT_ENCODING_UNICODE},
    {"Wansung", FT_ENCODING_WANSUNG},
};

// Composites one 8-bit coverage bitmap with its top-left corner at corner.
void CompositeGlyphBitmap(Image *image, const DrawInfo *draw_info, const FT_Bitmap &bitmap,
                          const PointInfo &corner)
{
  const long width = static_cast<long>(bitmap.width);
  const long pitch = bitmap.pitch;
  if (bitmap.buffer == nullptr || width == 0 || bitmap.pixel_mode != FT_PIXEL_MODE_GRAY)
    return;
  const long start_column = static_cast<long>(std::ceil(corner.x - 0.5));
  for (unsigned int r = 0; r < bitmap.rows; r++)
  {
    // Rows lie pitch bytes apart; a negative pitch stores them bottom up.
    const unsigned char *row =
        pitch >= 0 ? bitmap.buffer + static_cast<long>(r) * pitch
                   : bitmap.buffer + static_cast<long>(bitmap.rows - 1 - r) * (-pitch);
    const double y = corner.y + r;
    const long image_row = static_cast<long>(std::ceil(y - 0.5));
    if (image_row < 0 || image_row >= static_cast<long>(image->rows))
      continue;
    long first = std::max(0L, start_column);
    long last = std::min(static_cast<long>(image->columns), start_column + width);
    if (first >= last)
      continue;
    PixelPacket *q =
        GetImagePixels(image, first, image_row, static_cast<unsigned long>(last - first), 1);
    if (q == nullptr)
      continue;
    for (long column = first; column < last; column++)
    {
      const unsigned char byte = row[column - start_column];
      if (byte == 0)
        continue;
      unsigned int coverage = byte;
      if (!draw_info->text_antialias)
        coverage = byte < 127 ? 0 : 255;
      if (coverage == 0)
        continue;
      const PixelPacket source = FillColour(draw_info, column, image_row);
      const double opacity =
          MaxSample - (MaxSample - static_cast<double>(source.opacity)) * coverage / MaxSample;
      PixelPacket *pixel = q + (column - first);
      const double destination_opacity = image->matte ? pixel->opacity : FullyOpaque;
      PixelPacket result;
      AlphaCompositePixel(&source, opacity, pixel, destination_opacity, &result);
      if (!image->matte)
        result.opacity = FullyOpaque;
      *pixel = result;
    }
    if (!SyncImagePixels(image))
      return;
  }
}

// The coverage FreeType hands back a row at a time, written into a bitmap
// whose top row is the raster row top - 1 and whose first column is the
// raster column left.
struct CoverageTarget
{
  FT_Bitmap *bitmap;
  long left;
  long top;
};

void StoreCoverageSpans(int y, int count, const FT_Span *spans, void *user)
{
  const auto *target = static_cast<const CoverageTarget *>(user);
  const long row = target->top - 1 - y;
  if (row < 0 || row >= static_cast<long>(target->bitmap->rows))
    return;
  unsigned char *line = target->bitmap->buffer + row * target->bitmap->pitch;
  const long width = static_cast<long>(target->bitmap->width);
  for (int i = 0; i < count; i++)
  {
    const long first = std::max(0L, spans[i].x - target->left);
    const long last = std::min(width, spans[i].x - target->left + spans[i].len);
    if (first < last)
      std::memset(line + first, spans[i].coverage, static_cast<std::size_t>(last - first));
  }
}

// Fills a glyph's outline (26.6 pixels, y up, its origin at offset) where it
// covers the image: the pixels off the image are never rasterised, so a glyph
// far larger than the image costs no more than the image does. The coverage
// is pixel for pixel that of the whole glyph's bitmap: the outline moves by
// whole pixels to where the whole bitmap would have it, with no coordinate
// below 0 (the rasteriser halves the sum of two control points toward zero,
// so a negative one would move the curve), and the rasteriser's clip box
// keeps to the image.
void FillGlyphOutline(Image *image, const DrawInfo *draw_info, FT_Library library,
                      FT_Outline *outline, const PointInfo &offset)
{
  FT_BBox box;
  FT_Outline_Get_CBox(outline, &box);
  // The pixel [x, x + 1) x [y, y + 1) lands on image column cx + x and row
  // cy - 1 - y, as the bitmap of the whole glyph would put it.
  const double cx = std::ceil(offset.x - 0.5);
  const double cy = std::ceil(offset.y - 0.5);
  const double left = std::floor(static_cast<double>(box.xMin) / 64.0);
  const double bottom = std::floor(static_cast<double>(box.yMin) / 64.0);
  const double x0 = std::max(left, -cx);
  const double x1 = std::min(std::ceil(static_cast<double>(box.xMax) / 64.0),
                             static_cast<double>(image->columns) - cx);
  const double y0 = std::max(bottom, cy - static_cast<double>(image->rows));
  const double y1 = std::min(std::ceil(static_cast<double>(box.yMax) / 64.0), cy);
  if (!(x0 < x1 && y0 < y1))
    return;
  std::vector<unsigned char> pixels;
  FT_Bitmap bitmap{};
  bitmap.width = static_cast<unsigned int>(x1 - x0);
  bitmap.rows = static_cast<unsigned int>(y1 - y0);
  bitmap.pitch = static_cast<int>(bitmap.width);
  try
  {
    pixels.assign(static_cast<std::size_t>(bitmap.width) * bitmap.rows, 0);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToAnnotateImage");
    return;
  }
  bitmap.buffer = pixels.data();
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  bitmap.num_grays = 256;
  bool drawn;
  // A glyph cut on the left or below is rasterised where it stands, through
  // a clip box, which hands its coverage back a span at a time; one that is
  // not (the common case) goes straight into the bitmap, the same pixels
  // sooner. The spans hold columns in 16 bits: a glyph larger than that is
  // drawn into the bitmap with its corner moved to the bitmap's, where a
  // curve off the image to the left or below may land a level apart.
  constexpr double kMaxSpanColumn = 32767.0;
  if ((x0 != left || y0 != bottom) && x1 - left <= kMaxSpanColumn && y1 - bottom <= kMaxSpanColumn)
  {
    const FT_Pos dx = static_cast<FT_Pos>(left) * 64;
    const FT_Pos dy = static_cast<FT_Pos>(bottom) * 64;
    FT_Outline_Translate(outline, -dx, -dy);
    CoverageTarget target{&bitmap, static_cast<long>(x0 - left), static_cast<long>(y1 - bottom)};
    FT_Raster_Params parameters{};
    parameters.source = outline;
    parameters.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    parameters.gray_spans = StoreCoverageSpans;
    parameters.user = &target;
    parameters.clip_box.xMin = static_cast<FT_Pos>(x0 - left);
    parameters.clip_box.yMin = static_cast<FT_Pos>(y0 - bottom);
    parameters.clip_box.xMax = static_cast<FT_Pos>(x1 - left);
    parameters.clip_box.yMax = static_cast<FT_Pos>(y1 - bottom);
    drawn = FT_Outline_Render(library, outline, &parameters) == 0;
    FT_Outline_Translate(outline, dx, dy);
  }
  else
  {
    const FT_Pos dx = static_cast<FT_Pos>(x0) * 64;
    const FT_Pos dy = static_cast<FT_Pos>(y0) * 64;
    FT_Outline_Translate(outline, -dx, -dy);
    drawn = FT_Outline_Get_Bitmap(library, outline, &bitmap) == 0;
    FT_Outline_Translate(outline, dx, dy);
  }
  if (drawn)
    CompositeGlyphBitmap(image, draw_info, bitmap, PointInfo{cx + x0, cy - y1});
}

// The box around a glyph's origin that its ink can reach, in pixels (y up),
// through the text's matrix: the face's box, widened for hinting. Unknown
// for faces that are not scalable.
struct GlyphReach
{
  bool known = false;
  double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
};

GlyphReach ReachOfFace(FT_Face face, const FT_Matrix &matrix)
{
  GlyphReach reach;
  if (!FT_IS_SCALABLE(face))
    return reach;
  const FT_Size_Metrics &size = face->size->metrics;
  const double x_scale = static_cast<double>(size.x_scale) / 65536.0 / 64.0;
  const double y_scale = static_cast<double>(size.y_scale) / 65536.0 / 64.0;
  const double margin = 2.0 + std::max(size.x_ppem, size.y_ppem) / 8.0;
  const double left = face->bbox.xMin * x_scale - margin;
  const double right = face->bbox.xMax * x_scale + margin;
  const double bottom = face->bbox.yMin * y_scale - margin;
  const double top = face->bbox.yMax * y_scale + margin;
  const double xx = matrix.xx / 65536.0, xy = matrix.xy / 65536.0;
  const double yx = matrix.yx / 65536.0, yy = matrix.yy / 65536.0;
  bool first = true;
  for (const double x : {left, right})
    for (const double y : {bottom, top})
    {
      const double u = xx * x + xy * y, v = yx * x + yy * y;
      reach.x1 = first ? u : std::min(reach.x1, u);
      reach.x2 = first ? u : std::max(reach.x2, u);
      reach.y1 = first ? v : std::min(reach.y1, v);
      reach.y2 = first ? v : std::max(reach.y2, v);
      first = false;
    }
  reach.known = std::isfinite(reach.x1) && std::isfinite(reach.x2) && std::isfinite(reach.y1) &&
                std::isfinite(reach.y2);
  return reach;
}

// Whether a glyph whose origin is at pen (26.6 pixels along the line) may
// put ink on the image, the line's origin being at offset.
bool MayReachImage(const Image *image, const GlyphReach &reach, const FT_Matrix &matrix, FT_Pos pen,
                   const PointInfo &offset)
{
  if (!reach.known)
    return true;
  const double along = static_cast<double>(pen) / 64.0;
  const double x = offset.x + matrix.xx / 65536.0 * along;
  const double y = offset.y - matrix.yx / 65536.0 * along;
  const double columns = static_cast<double>(image->columns);
  const double rows = static_cast<double>(image->rows);
  // Image rows grow downwards, the glyph's y upwards.
  return !(x + reach.x2 < -1.0 || x + reach.x1 > columns + 1.0 || y - reach.y1 < -1.0 ||
           y - reach.y2 > rows + 1.0);
}

// Which code conversion applies, from the map in use and the settings.
std::uint32_t *ConvertForEncoding(const DrawInfo *draw_info, FT_Encoding in_use, std::size_t *count)
{
  const char *text = draw_info->text;
  if (in_use == FT_ENCODING_SJIS)
    return ConvertSJISText(text, count);
  if (in_use == FT_ENCODING_UNICODE)
    return ConvertUTF8Text(text, count);
  if (draw_info->encoding == nullptr || LocaleCompare(draw_info->encoding, "None") == 0)
    return ConvertByteText(text, count);
  if (LocaleCompare(draw_info->encoding, "SJIS") == 0)
    return ConvertSJISText(text, count);
  if (LocaleCompare(draw_info->encoding, "UTF-8") == 0 || in_use != FT_ENCODING_NONE)
    return ConvertUTF8Text(text, count);
  return ConvertByteText(text, count);
}

// A PostScript name: printable ASCII without white space or delimiters.
bool IsPostScriptName(const char *name)
{
  if (name == nullptr || *name == '\0' || std::strlen(name) > 127)
    return false;
  for (const char *p = name; *p != '\0'; p++)
  {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>[]{}/%\\", c) != nullptr)
      return false;
  }
  return true;
}

// Expands the text as mode asks; a new text or null.
char *PrepareText(Image *image, const char *text, AnnotateTextMode mode)
{
  switch (mode)
  {
  case AnnotateTextMode::Expand:
    return TranslateText(nullptr, image, text);
  case AnnotateTextMode::NoFileExpansion:
    return TranslateTextWithOptions(nullptr, image, text, TranslateNoFileExpansion);
  case AnnotateTextMode::Verbatim:
    return AllocateString(text);
  }
  return nullptr;
}
} // namespace

PostScriptTextScope::PostScriptTextScope(unsigned long limit)
{
  if (postscript_text_runs.depth++ == 0)
  {
    postscript_text_runs.used = 0;
    postscript_text_runs.limit = limit;
  }
}

PostScriptTextScope::~PostScriptTextScope()
{
  postscript_text_runs.depth--;
}

bool AnnotateImage(Image *image, const DrawInfo *draw_info)
{
  return AnnotateImageText(image, draw_info, AnnotateTextMode::Expand);
}

bool AnnotateImageText(Image *image, const DrawInfo *draw_info, AnnotateTextMode mode)
{
  if (image == nullptr || draw_info == nullptr || draw_info->text == nullptr ||
      *draw_info->text == '\0')
    return false;
  TextPtr text(PrepareText(image, draw_info->text, mode));
  if (text == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToAnnotateImage");
    return false;
  }
  LineList lines(StringToList(text.get()));
  text.reset();
  const PostScriptTextScope postscript_runs;
  if (lines.get() == nullptr)
    return false;
  std::size_t count = 0;
  while (lines.get()[count] != nullptr)
    count++;
  RectangleInfo geometry;
  SetGeometry(image, &geometry);
  if (draw_info->geometry != nullptr && *draw_info->geometry != '\0')
    (void)ParsePageGeometry(image, draw_info->geometry, &geometry);
  const double W = static_cast<double>(geometry.width);
  const double H = static_cast<double>(geometry.height);
  const double X = static_cast<double>(geometry.x);
  const double Y = static_cast<double>(geometry.y);
  const double half_width = static_cast<double>(geometry.width / 2);
  const double half_height = static_cast<double>(geometry.height / 2);
  const double right = geometry.width == 0 ? W + X : W - X;
  const double bottom = geometry.height == 0 ? H + Y : H - Y;
  DrawInfoPtr annotate(CloneDrawInfo(nullptr, draw_info));
  DrawInfoPtr box(CloneDrawInfo(nullptr, draw_info));
  const unsigned int matte = image->matte;
  const AffineMatrix &affine = draw_info->affine;
  TypeMetric metrics{};
  bool status = true;
  const double n = static_cast<double>(count);
  for (std::size_t line = 0; line < count; line++)
  {
    if (!CloneString(&annotate->text, lines.get()[line]))
    {
      status = false;
      break;
    }
    if (line == 0 || draw_info->gravity != NorthWestGravity)
      if (!GetTypeMetrics(image, annotate.get(), &metrics))
      {
        status = false;
        break;
      }
    const double i = static_cast<double>(line);
    const double a = metrics.ascent;
    const double d = metrics.descent;
    const double w = metrics.width;
    const double m = metrics.max_advance;
    const double u = metrics.underline_position;
    const double t = metrics.underline_thickness;
    const double hd = a - d;
    const double h = hd > 0.0 && hd < 4294967295.0 ? std::floor(hd) : 0.0;
    const double D = a + d - (n - 1.0) * h;
    const double sx = affine.sx, rx = affine.rx, ry = affine.ry, sy = affine.sy;
    // The South family's baseline, from the bottom along the line direction.
    const double lift = d + (i - (n - 1.0)) * h;
    PointInfo offset{0.0, 0.0};
    switch (draw_info->gravity)
    {
    case NorthGravity:
      offset.x = i * h * ry + (half_width + X) - w * sx / 2.0;
      offset.y = i * h * sy + Y - w * rx / 2.0;
      break;
    case NorthEastGravity:
      offset.x = i * h * ry + right - w * sx;
      offset.y = i * h * sy + Y - w * rx;
      break;
    case WestGravity:
    {
      const double s = i * h + D / 2.0;
      offset.x = s * ry + X;
      offset.y = s * sy + (half_height + Y);
      break;
    }
    case CenterGravity:
    case StaticGravity:
      offset.x = D * ry / 2.0 + i * h * ry + (half_width + X) - w * sx / 2.0;
      offset.y = D * sy / 2.0 + i * h * sy + (half_height + Y) - w * rx / 2.0;
      break;
    case EastGravity:
      offset.x = D * ry / 2.0 + i * h * ry + right - w * sx;
      offset.y = D * sy / 2.0 + i * h * sy + (half_height + Y) - w * rx;
      break;
    // The last line's lowest point (its baseline less the descent) rests on
    // the geometry's bottom, the lines above it.
    case SouthWestGravity:
      offset.x = lift * ry + X;
      offset.y = lift * sy + bottom;
      break;
    case SouthGravity:
      offset.x = lift * ry + (half_width + X) - w * sx / 2.0;
      offset.y = lift * sy + bottom - w * rx / 2.0;
      break;
    case SouthEastGravity:
      offset.x = lift * ry + right - w * sx;
      offset.y = lift * sy + bottom - w * rx;
      break;
    default:
      offset.x = i * h * ry + X;
      offset.y = i * h * sy + Y;
      break;
    }
    switch (draw_info->align)
    {
    case LeftAlign:
      offset.x = i * h * ry + X;
      offset.y = i * h * sy + Y;
      break;
    case CenterAlign:
      offset.x = i * h * ry + X - w * sx / 2.0;
      offset.y = i * h * sy + Y - w * rx / 2.0;
      break;
    case RightAlign:
      offset.x = i * h * ry + X - w * sx;
      offset.y = i * h * sy + Y - w * rx;
      break;
    default:
      break;
    }
    char primitive[MaxTextSize];
    if (draw_info->undercolor.opacity != FullyTransparent)
    {
      box->fill = draw_info->undercolor;
      box->stroke.opacity = FullyTransparent;
      box->affine.tx = offset.x - (a - m / 4.0) * ry;
      box->affine.ty = offset.y - a * sy;
      FormatString(primitive, "rectangle 0,0 %g,%ld", m / 2.0 + w, static_cast<long>(h));
      (void)DrawSettingsText(image, box.get(), primitive);
    }
    // Decorations are lines in the text's colour.
    box->stroke = draw_info->fill;
    box->affine.tx = offset.x;
    box->affine.ty = offset.y;
    FormatString(primitive, "stroke-width %g line 0,0 %g,0", t, w);
    if (draw_info->decorate == OverlineDecoration)
    {
      box->affine.ty -= (d + a - u + 2.0) * sy;
      (void)DrawSettingsText(image, box.get(), primitive);
    }
    else if (draw_info->decorate == UnderlineDecoration)
    {
      box->affine.ty -= u * sy;
      (void)DrawSettingsText(image, box.get(), primitive);
    }
    status = RenderText(image, annotate.get(), &offset, &metrics);
    if (!status)
      break;
    if (draw_info->decorate == LineThroughDecoration)
    {
      box->affine.ty -= (h + u + d) * sy / 2.0;
      (void)DrawSettingsText(image, box.get(), primitive);
    }
  }
  image->matte = matte;
  return status;
}

bool GetTypeMetrics(Image *image, const DrawInfo *draw_info, TypeMetric *metrics)
{
  std::memset(metrics, 0, sizeof(*metrics));
  if (draw_info == nullptr)
    return false;
  DrawInfoPtr clone(CloneDrawInfo(nullptr, draw_info));
  clone->render = 0;
  PointInfo offset{0.0, 0.0};
  return RenderText(image, clone.get(), &offset, metrics);
}

bool RenderText(Image *image, const DrawInfo *draw_info, PointInfo *offset, TypeMetric *metrics)
{
  if (draw_info == nullptr)
    return false;
  const char *font = draw_info->font;
  // A font that data named is read as a file only when the caller allows it;
  // otherwise it is a name to look up.
  const bool may_open = MayOpenFontFile(font);
  if (font != nullptr && *font == '@' && may_open)
    return RenderTextFreeType(image, draw_info, nullptr, offset, metrics);
  if (font != nullptr && *font == '-')
    return RenderTextX11(image, draw_info, offset, metrics);
  // A file that data named and may not open is no font name either: the text
  // is drawn in the default font, as for a name that is not known, with a
  // warning that says why.
  if (!may_open && (*font == '@' || std::strchr(font, '/') != nullptr))
  {
    if (image != nullptr)
      ThrowException(&image->exception, TypeWarning, "ReferenceMayNotOpenAFontFile", font);
    DrawInfoPtr clone(CloneDrawInfo(nullptr, draw_info));
    ReleaseMemory(&clone->font);
    return RenderText(image, clone.get(), offset, metrics);
  }
  ExceptionInfo scratch;
  InitializeExceptionInfo(&scratch);
  ExceptionInfo *exception = image != nullptr ? &image->exception : &scratch;
  const TypeInfo *type_info = nullptr;
  if (font != nullptr && *font != '\0')
  {
    type_info = GetTypeInfo(font, exception);
    if (type_info == nullptr && may_open && IsAccessible(font))
    {
      DestroyExceptionInfo(&scratch);
      return RenderTextFreeType(image, draw_info, nullptr, offset, metrics);
    }
  }
  if (type_info == nullptr)
    type_info = GetTypeInfoByFamily(draw_info->family, draw_info->style, draw_info->stretch,
                                    draw_info->weight, exception);
  // Without a font name the default face is an installed outline font, so
  // that plain text never waits on Ghostscript.
  if (type_info == nullptr && (font == nullptr || *font == '\0'))
    type_info = GetTypeInfoByFamily(default_family, draw_info->style, draw_info->stretch,
                                    draw_info->weight != 0 ? draw_info->weight : 400, exception);
  DestroyExceptionInfo(&scratch);
  if (type_info == nullptr)
    return RenderTextPostScript(image, draw_info, offset, metrics);
  DrawInfoPtr clone(CloneDrawInfo(nullptr, draw_info));
  clone->render = draw_info->render;
  if (type_info->glyphs != nullptr)
    (void)CloneString(&clone->font, type_info->glyphs);
  return RenderTextFreeType(image, clone.get(), type_info->encoding, offset, metrics);
}

bool RenderTextFreeType(Image *image, const DrawInfo *draw_info, const char *encoding,
                        PointInfo *offset, TypeMetric *metrics)
{
  const char *font = draw_info->font != nullptr ? draw_info->font : "";
  if (!face_cache.Initialize())
  {
    if (image != nullptr)
      ThrowException(&image->exception, TypeError, "UnableToInitializeFreetypeLibrary", font);
    return false;
  }
  const char *path = *font == '@' ? font + 1 : font;
  FT_Face face = face_cache.Open(path);
  if (face == nullptr)
  {
    if (image != nullptr)
      ThrowException(&image->exception, DelegateError, "UnableToReadFont", font);
    return false;
  }
  GlyphHolder session;
  FT_Encoding in_use = FT_ENCODING_UNICODE;
  if (face->num_charmaps != 0)
    (void)FT_Set_Charmap(face, face->charmaps[0]);
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
  {
    (void)FT_Select_Charmap(face, FT_ENCODING_NONE);
    in_use = FT_ENCODING_NONE;
  }
  if (encoding != nullptr)
  {
    for (const EncodingName &entry : encoding_names)
      if (LocaleCompare(encoding, entry.name) == 0)
        in_use = entry.encoding;
    if (FT_Select_Charmap(face, in_use) != 0)
    {
      if (image != nullptr)
        ThrowException(&image->exception, TypeError, "UnrecognizedFontEncoding", encoding);
      return false;
    }
  }
  const PointInfo resolution = TextResolution(draw_info);
  const double pointsize = std::clamp(draw_info->pointsize, 0.0, 16384.0);
  if (FT_Set_Char_Size(face, static_cast<FT_F26Dot6>(pointsize * 64.0),
                       static_cast<FT_F26Dot6>(pointsize * 64.0),
                       static_cast<FT_UInt>(resolution.x), static_cast<FT_UInt>(resolution.y)) != 0)
  {
    if (image != nullptr)
      ThrowException(&image->exception, TypeError, "UnableToReadFont", font);
    return false;
  }
  const FT_Size_Metrics &size = face->size->metrics;
  metrics->pixels_per_em.x = size.x_ppem;
  metrics->pixels_per_em.y = size.y_ppem;
  metrics->ascent = size.ascender / 64.0;
  metrics->descent = size.descender / 64.0;
  metrics->width = 0.0;
  metrics->height = size.height / 64.0;
  metrics->max_advance = size.max_advance / 64.0;
  metrics->bounds.x1 = 0.0;
  metrics->bounds.y1 = metrics->descent;
  metrics->bounds.x2 = metrics->ascent + metrics->descent;
  metrics->bounds.y2 = metrics->ascent + metrics->descent;
  // The face gives the underline in font units: scaled to the size's pixels.
  metrics->underline_position = FT_MulFix(face->underline_position, size.y_scale) / 64.0;
  metrics->underline_thickness = FT_MulFix(face->underline_thickness, size.y_scale) / 64.0;
  if (draw_info->text == nullptr || *draw_info->text == '\0')
    return true;
  std::size_t count = 0;
  CodePtr codes(ConvertForEncoding(draw_info, in_use, &count));
  if (codes == nullptr)
  {
    if (image != nullptr)
      ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed", font);
    return false;
  }
  LogAnnotate("Font %.1024s; font-encoding %.1024s; text-encoding %.1024s; pointsize %g", font,
              encoding != nullptr ? encoding : "none",
              draw_info->encoding != nullptr ? draw_info->encoding : "none", draw_info->pointsize);
  const AffineMatrix &affine = draw_info->affine;
  FT_Matrix matrix;
  matrix.xx = static_cast<FT_Fixed>(affine.sx * 65536.0 + 0.5);
  matrix.xy = static_cast<FT_Fixed>(0.5 - affine.ry * 65536.0);
  matrix.yx = static_cast<FT_Fixed>(0.5 - affine.rx * 65536.0);
  matrix.yy = static_cast<FT_Fixed>(affine.sy * 65536.0 + 0.5);
  const bool render = draw_info->render != 0 && image != nullptr;
  const bool stroke = render && IsVisible(draw_info->stroke, draw_info->stroke_pattern);
  const bool fill = render && IsVisible(draw_info->fill, draw_info->fill_pattern);
  OutlineCollector collector{"path '", 0.0, 0.0};
  FT_Outline_Funcs functions{};
  functions.move_to = OutlineMoveTo;
  functions.line_to = OutlineLineTo;
  functions.conic_to = OutlineConicTo;
  functions.cubic_to = OutlineCubicTo;
  functions.shift = 0;
  functions.delta = 0;
  FT_Pos pen = 0;
  FT_UInt previous_index = 0;
  bool first = true;
  double width = 0.0;
  const bool kerning = FT_HAS_KERNING(face);
  // When only the fill is drawn, a glyph that cannot reach the image is not
  // loaded: its advance comes from the face's metrics tables, the same
  // unhinted advance the loaded glyph gives.
  const bool skip_unseen = fill && !stroke;
  const GlyphReach reach = skip_unseen ? ReachOfFace(face, matrix) : GlyphReach{};
  for (std::size_t i = 0; i < count; i++)
  {
    const FT_UInt index = FT_Get_Char_Index(face, codes.get()[i]);
    if (index != 0 && previous_index != 0 && kerning)
    {
      FT_Vector kern{};
      if (FT_Get_Kerning(face, previous_index, index, FT_KERNING_UNFITTED, &kern) == 0)
        pen += kern.x;
    }
    if (skip_unseen && !MayReachImage(image, reach, matrix, pen, *offset))
    {
      FT_Fixed advance = 0;
      if (FT_Get_Advance(face, index, FT_LOAD_NO_HINTING | FT_ADVANCE_FLAG_FAST_ONLY, &advance) ==
          0)
      {
        pen += (advance + 512) >> 10;
        width = std::max(width, static_cast<double>(pen));
        previous_index = index;
        continue;
      }
    }
    FT_Vector origin{pen, 0};
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0)
      continue;
    FT_Glyph glyph = nullptr;
    if (FT_Get_Glyph(face->glyph, &glyph) != 0)
      continue;
    FT_BBox box;
    FT_Glyph_Get_CBox(glyph, FT_GLYPH_BBOX_UNSCALED, &box);
    // The bounds cover the whole line: each glyph's box at its pen position.
    box.xMin += pen;
    box.xMax += pen;
    if (first)
    {
      metrics->bounds.x1 = box.xMin;
      metrics->bounds.y1 = box.yMin;
      metrics->bounds.x2 = box.xMax;
      metrics->bounds.y2 = box.yMax;
      first = false;
    }
    else
    {
      metrics->bounds.x1 = std::min<double>(metrics->bounds.x1, box.xMin);
      metrics->bounds.y1 = std::min<double>(metrics->bounds.y1, box.yMin);
      metrics->bounds.x2 = std::max<double>(metrics->bounds.x2, box.xMax);
      metrics->bounds.y2 = std::max<double>(metrics->bounds.y2, box.yMax);
    }
    if (stroke && glyph->format == FT_GLYPH_FORMAT_OUTLINE)
    {
      collector.tx = pen / 64.0;
      collector.ty = 0.0;
      (void)FT_Outline_Decompose(&reinterpret_cast<FT_OutlineGlyph>(glyph)->outline, &functions,
                                 &collector);
    }
    FT_Vector_Transform(&origin, &matrix);
    (void)FT_Glyph_Transform(glyph, &matrix, &origin);
    // An outline that overlaps itself is rendered whole, as the renderer
    // smooths such outlines its own way, unless it is far larger than the
    // image.
    FT_BBox reach_box{};
    if (fill && glyph->format == FT_GLYPH_FORMAT_OUTLINE)
      FT_Glyph_Get_CBox(glyph, FT_GLYPH_BBOX_PIXELS, &reach_box);
    const double glyph_area = (static_cast<double>(reach_box.xMax) - reach_box.xMin) *
                              (static_cast<double>(reach_box.yMax) - reach_box.yMin);
    if (fill && glyph->format == FT_GLYPH_FORMAT_OUTLINE &&
        ((reinterpret_cast<FT_OutlineGlyph>(glyph)->outline.flags & FT_OUTLINE_OVERLAP) == 0 ||
         glyph_area > 4.0 * static_cast<double>(image->columns) * image->rows + 65536.0))
      FillGlyphOutline(image, draw_info, face->glyph->library,
                       &reinterpret_cast<FT_OutlineGlyph>(glyph)->outline, *offset);
    else if (fill)
    {
      if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0)
      {
        FT_Done_Glyph(glyph);
        continue;
      }
      const auto *bitmap = reinterpret_cast<FT_BitmapGlyph>(glyph);
      const PointInfo corner{offset->x + bitmap->left, offset->y - bitmap->top};
      CompositeGlyphBitmap(image, draw_info, bitmap->bitmap, corner);
    }
    // The pen moves by the unhinted advance: hinted advances are whole
    // pixels, and their rounding would add up along a line.
    pen += (face->glyph->linearHoriAdvance + 512) >> 10;
    width = std::max(width, static_cast<double>(pen));
    if (session.previous_ != nullptr)
      FT_Done_Glyph(session.previous_);
    session.previous_ = glyph;
    previous_index = index;
  }
  metrics->width = width / 64.0;
  metrics->bounds.x1 /= 64.0;
  metrics->bounds.y1 /= 64.0;
  metrics->bounds.x2 /= 64.0;
  metrics->bounds.y2 /= 64.0;
  if (stroke)
  {
    DrawInfoPtr clone(CloneDrawInfo(nullptr, draw_info));
    clone->fill = PixelPacket{0, 0, 0, FullyTransparent};
    clone->affine.tx = offset->x;
    clone->affine.ty = offset->y;
    collector.path += "'";
    if (!DrawSettingsText(image, clone.get(), collector.path.c_str()))
      return false;
  }
  return true;
}

bool RenderTextPostScript(Image *image, const DrawInfo *draw_info, PointInfo *offset,
                          TypeMetric *metrics)
{
  const char *font =
      draw_info->font != nullptr && *draw_info->font != '\0' ? draw_info->font : nullptr;
  LogAnnotate("Font %.1024s; pointsize %g", font != nullptr ? font : "none", draw_info->pointsize);
  ExceptionInfo scratch;
  InitializeExceptionInfo(&scratch);
  ExceptionInfo *exception = image != nullptr ? &image->exception : &scratch;
  // A font name goes into the program as a name: anything else could end it.
  if (font != nullptr && !IsPostScriptName(font))
  {
    ThrowException(exception, TypeError, "UnableToReadFont", font);
    DestroyExceptionInfo(&scratch);
    return false;
  }
  // Each run starts the interpreter anew, the bulk of its cost: the runs of
  // one piece of work stop at the limit of its scope.
  if (postscript_text_runs.depth != 0)
  {
    if (postscript_text_runs.used >= postscript_text_runs.limit)
    {
      ThrowException(exception, ResourceLimitError, "TooManyPostscriptTextLines",
                     font != nullptr ? font : "Times-Roman");
      DestroyExceptionInfo(&scratch);
      return false;
    }
    postscript_text_runs.used++;
  }
  const char *text = draw_info->text != nullptr ? draw_info->text : "";
  TextPtr escaped(EscapeParentheses(text));
  TemporaryFile program;
  const int descriptor = program.Create();
  std::FILE *file = descriptor == -1 ? nullptr : fdopen(descriptor, "wb");
  if (file == nullptr)
  {
    if (descriptor != -1)
      close(descriptor);
    ThrowException(exception, FileOpenError, "UnableToOpenFile", program.path());
    DestroyExceptionInfo(&scratch);
    return false;
  }
  const AffineMatrix &affine = draw_info->affine;
  const double pointsize = draw_info->pointsize;
  const bool uniform = affine.sx == affine.sy && affine.rx == 0.0 && affine.ry == 0.0;
  const double n = static_cast<double>(std::strlen(text));
  // The extent grows with the character count, so its largest value is at
  // one of the ends of the range.
  double ex = 0.0, ey = 0.0;
  for (const double i : {0.0, n + 2.0})
  {
    ex = std::max(ex, std::fabs((i * affine.sx + 2.0 * affine.ry) * pointsize));
    ey = std::max(ey, std::fabs((i * affine.rx + 2.0 * affine.sy) * pointsize));
  }
  std::string source = "%!PS-Adobe-3.0\n/ReencodeType\n{\n  findfont dup length\n"
                       "  dict begin { 1 index /FID ne {def} {pop pop} ifelse } forall\n"
                       "  /Encoding ISOLatin1Encoding def currentdict end definefont pop\n"
                       "} bind def\n";
  char line[MaxTextSize];
  FormatString(line, "%g %g moveto\n", uniform ? 0.0 : ex / 2.0, ey / 2.0);
  source += line;
  FormatString(line, "%g %g scale\n", pointsize, pointsize);
  source += line;
  const char *name = font != nullptr ? font : "Times-Roman";
  FormatString(line, "/%s-ISO dup /%s ReencodeType findfont setfont\n", name, name);
  source += line;
  FormatString(line, "[%g %g %g %g 0 0] concat\n", affine.sx, -affine.rx, -affine.ry, affine.sy);
  source += line;
  if (!uniform)
  {
    source += '(';
    source += escaped.get();
    source += ") stringwidth pop -0.5 mul -0.5 rmoveto\n";
  }
  source += '(';
  source += escaped.get();
  source += ") show\nshowpage\n";
  const bool written = std::fwrite(source.data(), 1, source.size(), file) == source.size();
  if (std::fclose(file) != 0 || !written)
  {
    ThrowException(exception, FileOpenError, "UnableToWriteFile", program.path());
    DestroyExceptionInfo(&scratch);
    return false;
  }
  ImageInfoPtr info(CloneImageInfo(nullptr));
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(info->filename, std::string("ps:") + program.path(), exception))
  {
    DestroyExceptionInfo(&scratch);
    return false;
  }
  FormatString(line, "%ldx%ld+0+0!", static_cast<long>(std::ceil(ex - 0.5)),
               static_cast<long>(std::ceil(ey - 0.5)));
  (void)CloneString(&info->page, line);
  if (draw_info->density != nullptr)
    (void)CloneString(&info->density, draw_info->density);
  info->antialias = draw_info->text_antialias;
  ScopedException read_exception;
  ImageListPtr text_image(ReadImage(info.get(), read_exception.get()));
  program.Relinquish();
  if (read_exception.get()->severity != UndefinedException)
    ThrowException(exception, read_exception.get()->severity,
                   read_exception.get()->reason != nullptr ? read_exception.get()->reason
                                                           : "PostscriptDelegateFailed",
                   read_exception.get()->description);
  if (text_image == nullptr)
  {
    DestroyExceptionInfo(&scratch);
    return false;
  }
  const PointInfo resolution = TextResolution(draw_info);
  const double expand = ExpandAffine(&affine);
  const double p = expand * resolution.y / 72.0 * pointsize;
  Image *read = text_image.release();
  if (uniform)
  {
    const RectangleInfo box = GetImageBoundingBox(read, exception);
    FormatString(line, "%lux%lu%+ld%+ld", box.width, static_cast<unsigned long>(std::ceil(p - 0.5)),
                 box.x, static_cast<long>(std::ceil(resolution.y / 72.0 * ey / 8.0 - 0.5)));
    TransformImage(&read, line, nullptr);
  }
  else
    TransformImage(&read, "0x0", nullptr);
  text_image.reset(read);
  metrics->pixels_per_em.x = p;
  metrics->pixels_per_em.y = p;
  metrics->ascent = p;
  metrics->max_advance = p;
  metrics->descent = -0.2 * p;
  metrics->width = expand != 0.0 ? read->columns / expand : 0.0;
  metrics->height = 1.152 * p;
  metrics->bounds.x1 = 0.0;
  metrics->bounds.y1 = metrics->descent;
  metrics->bounds.x2 = metrics->ascent + metrics->descent;
  metrics->bounds.y2 = metrics->ascent + metrics->descent;
  metrics->underline_position = -2.0;
  metrics->underline_thickness = 1.0;
  bool status = true;
  if (draw_info->render != 0 && image != nullptr && draw_info->fill.opacity != FullyTransparent)
  {
    read->storage_class = DirectClass;
    read->matte = 1;
    for (long y = 0; y < static_cast<long>(read->rows); y++)
    {
      PixelPacket *q = GetImagePixels(read, 0, y, read->columns, 1);
      if (q == nullptr)
        break;
      for (long x = 0; x < static_cast<long>(read->columns); x++)
      {
        const unsigned int intensity =
            static_cast<unsigned int>(0.299 * q[x].red + 0.587 * q[x].green + 0.114 * q[x].blue +
                                      0.5) &
            0xff;
        PixelPacket colour = FillColour(draw_info, x, y);
        colour.opacity =
            static_cast<Quantum>(MaxSample -
                                 (MaxSample - intensity) * (MaxSample - draw_info->fill.opacity) /
                                     static_cast<double>(MaxSample) +
                                 0.5);
        q[x] = colour;
      }
      if (!SyncImagePixels(read))
        break;
    }
    status =
        CompositeImage(image, OverComposite, read, static_cast<long>(std::ceil(offset->x - 0.5)),
                       static_cast<long>(std::ceil(offset->y - (p - 0.2 * p) - 0.5)));
  }
  DestroyExceptionInfo(&scratch);
  return status;
}

bool RenderTextX11(Image *image, const DrawInfo *draw_info, PointInfo *, TypeMetric *)
{
  if (image != nullptr)
    ThrowException(&image->exception, MissingDelegateError, "XWindowLibraryIsNotAvailable",
                   draw_info->font);
  return false;
}

long DecodeSJISChar(const unsigned char *bytes, std::size_t length, std::size_t *used)
{
  *used = 0;
  if (bytes == nullptr || length == 0)
    return -1;
  if (bytes[0] < 0x80)
  {
    *used = 1;
    return bytes[0];
  }
  if (length < 2)
    return -1;
  *used = 2;
  return (static_cast<long>(bytes[0]) << 8) | bytes[1];
}

long DecodeUTF8Char(const unsigned char *bytes, std::size_t length, std::size_t *used)
{
  *used = 0;
  if (bytes == nullptr || length == 0)
    return -1;
  const unsigned char lead = bytes[0];
  auto continuation = [&](std::size_t i) { return i < length && (bytes[i] & 0xc0) == 0x80; };
  if (lead < 0x80)
  {
    *used = 1;
    return lead;
  }
  if (lead < 0xc0)
    return -1;
  if (lead < 0xe0)
  {
    if (!continuation(1))
      return -1;
    *used = 2;
    return ((lead & 0x1fL) << 6) | (bytes[1] & 0x3f);
  }
  if (lead < 0xf0)
  {
    if (!continuation(1) || !continuation(2))
      return -1;
    *used = 3;
    return ((lead & 0x0fL) << 12) | ((bytes[1] & 0x3fL) << 6) | (bytes[2] & 0x3f);
  }
  if (lead < 0xf8)
  {
    if (!continuation(1) || !continuation(2) || !continuation(3))
      return -1;
    *used = 4;
    return ((lead & 0x07L) << 18) | ((bytes[1] & 0x3fL) << 12) | ((bytes[2] & 0x3fL) << 6) |
           (bytes[3] & 0x3f);
  }
  return -1;
}

namespace
{
std::uint32_t *NewCodes(std::size_t length)
{
  auto *codes = static_cast<std::uint32_t *>(AcquireMemory((length + 1) * sizeof(std::uint32_t)));
  if (codes == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToConvertText");
  return codes;
}

using CharDecoder = long (*)(const unsigned char *, std::size_t, std::size_t *);

std::uint32_t *ConvertText(const char *text, std::size_t *count, CharDecoder decode)
{
  *count = 0;
  if (text == nullptr || *text == '\0')
    return nullptr;
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  const std::size_t length = std::strlen(text);
  std::uint32_t *codes = NewCodes(length);
  std::size_t n = 0;
  for (std::size_t at = 0; at < length;)
  {
    std::size_t used = 0;
    const long code = decode != nullptr ? decode(bytes + at, length - at, &used) : bytes[at];
    if (decode != nullptr && code < 0)
    {
      // One bad sequence: the whole text is taken byte by byte.
      for (std::size_t i = 0; i < length; i++)
        codes[i] = bytes[i];
      *count = length;
      return codes;
    }
    codes[n++] = static_cast<std::uint32_t>(code);
    at += decode != nullptr ? used : 1;
  }
  *count = n;
  return codes;
}
} // namespace

std::uint32_t *ConvertSJISText(const char *text, std::size_t *count)
{
  return ConvertText(text, count, DecodeSJISChar);
}

std::uint32_t *ConvertUTF8Text(const char *text, std::size_t *count)
{
  return ConvertText(text, count, DecodeUTF8Char);
}

std::uint32_t *ConvertByteText(const char *text, std::size_t *count)
{
  return ConvertText(text, count, nullptr);
}

char *EscapeParentheses(const char *text)
{
  if (text == nullptr)
    return nullptr;
  std::string escaped;
  escaped.reserve(std::strlen(text) + 16);
  for (const char *p = text; *p != '\0'; p++)
  {
    if (*p == '(' || *p == ')' || *p == '\\')
      escaped += '\\';
    escaped += *p;
  }
  return AcquireString(escaped.c_str());
}
