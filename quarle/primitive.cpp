// Drawing of one traced primitive list: points, paint methods, images and the
// polygon family (with the routing of thick and dashed strokes), clip paths
// and patterns stored by the QVG interpreter, images through an affine
// transform, and the over rule.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "quarle/handles.h"
#include "quarle/annotate.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/digest.h"
#include "quarle/read_write.h"
#include "quarle/enhance.h"
#include "quarle/error.h"
#include "quarle/color_noise.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/paint.h"
#include "quarle/polygon.h"
#include "quarle/resource.h"
#include "quarle/render.h"
#include "quarle/stroke.h"
#include "quarle/utility.h"

namespace
{
#define LogRender(...) LogEvent(RenderEvent, "quarle/render", "unknown", __LINE__, __VA_ARGS__)

// Clip paths and patterns are interpreted by DrawImage, whose text may name
// them again; nesting deeper than this is a definition that names itself.
constexpr int kMaxDefinitionDepth = 8;
thread_local int definition_depth = 0;

// A pattern tile is at most as large as the image it is drawn on, or this many
// pixels on a side for small images: a tile is drawn again for every "fill"
// that names it.
constexpr unsigned long kMinPatternSide = 256;

class DefinitionDepth
{
public:
  DefinitionDepth() { definition_depth++; }
  ~DefinitionDepth() { definition_depth--; }
  DefinitionDepth(const DefinitionDepth &) = delete;
  DefinitionDepth &operator=(const DefinitionDepth &) = delete;
  bool TooDeep() const { return definition_depth > kMaxDefinitionDepth; }
};

// Renders of clip paths and patterns that one drawing may cause: a
// definition that names several others, each naming several more, would
// otherwise multiply them up to the depth bound.
constexpr unsigned long kMaxDefinitionRenders = 1024;
// The renders kept for reuse, and the pixels they may hold in all: enough for
// the few definitions a drawing uses, with a full-canvas mask each.
constexpr std::size_t kMaxKeptRenders = 32;
constexpr std::uint64_t kMaxKeptPixels = std::uint64_t{1} << 26;

// A finished render and the digest of everything it depends on.
struct KeptRender
{
  std::string key;
  ImagePtr result;
};
} // namespace

namespace detail
{
struct DrawingWork
{
  unsigned long renders = 0;
  bool stopped = false;
  std::deque<KeptRender> kept;
  std::uint64_t kept_pixels = 0;
};
} // namespace detail

namespace
{
thread_local detail::DrawingWork *drawing_work = nullptr;

// Counts one more render of a definition for the drawing; false, with
// ResourceLimitError "TooManyDefinitionRenders", past the bound or the time
// limit.
bool CountDefinitionRender(Image *image, const char *name)
{
  if (CheckTimeLimit(&image->exception, name))
    return false;
  if (drawing_work == nullptr)
    return true;
  if (++drawing_work->renders > kMaxDefinitionRenders)
  {
    drawing_work->stopped = true;
    ThrowBinaryException(&image->exception, ResourceLimitError, "TooManyDefinitionRenders", name);
  }
  return true;
}

// A SHA-256 digest of the settings, body, size and nesting a render depends
// on.
class RenderKey
{
public:
  RenderKey() { InitializeSignatureInfo(&state_); }
  void Bytes(const void *data, std::size_t length)
  {
    UpdateSignature(&state_, static_cast<const unsigned char *>(data), length);
  }
  template <typename T> void Value(const T &value) { Bytes(&value, sizeof(value)); }
  void Colour(const PixelPacket &colour)
  {
    for (Quantum sample : {colour.red, colour.green, colour.blue, colour.opacity})
      Value(sample);
  }
  // A text with its length, so that neighbours cannot run together.
  void Text(const char *text)
  {
    const std::size_t length = text != nullptr ? std::strlen(text) : ~std::size_t{0};
    Value(length);
    if (text != nullptr)
      Bytes(text, length);
  }
  std::string Finish()
  {
    FinalizeSignature(&state_);
    return std::string(reinterpret_cast<const char *>(state_.digest), sizeof(state_.digest));
  }

private:
  SignatureInfo state_;
};

// True when the text names object-bounding-box clip units, which read the
// bounds of what was drawn before.
bool NamesClipUnits(const char *text)
{
  return text != nullptr && strcasestr(text, "clip-units") != nullptr;
}

// Adds the drawing settings (all but the QVG text and pattern images) to the
// key; the bounds only when a text that the render may read uses them.
void AddSettings(RenderKey *key, const DrawInfo *settings, bool bounds_matter)
{
  for (double value : {settings->affine.sx, settings->affine.rx, settings->affine.ry,
                       settings->affine.sy, settings->affine.tx, settings->affine.ty,
                       settings->stroke_width, settings->dash_offset, settings->pointsize})
    key->Value(value);
  for (const PixelPacket &colour :
       {settings->fill, settings->stroke, settings->undercolor, settings->border_color})
    key->Colour(colour);
  for (long value :
       {static_cast<long>(settings->gravity), static_cast<long>(settings->fill_rule),
        static_cast<long>(settings->linecap), static_cast<long>(settings->linejoin),
        static_cast<long>(settings->miterlimit), static_cast<long>(settings->decorate),
        static_cast<long>(settings->compose), static_cast<long>(settings->style),
        static_cast<long>(settings->stretch), static_cast<long>(settings->weight),
        static_cast<long>(settings->align), static_cast<long>(settings->clip_units),
        static_cast<long>(settings->opacity), static_cast<long>(settings->render),
        static_cast<long>(settings->stroke_antialias), static_cast<long>(settings->text_antialias)})
    key->Value(value);
  for (const char *text :
       {settings->geometry, settings->text, settings->font, settings->family, settings->encoding,
        settings->density, settings->server_name, settings->clip_path})
    key->Text(text);
  std::size_t dashes = 0;
  if (settings->dash_pattern != nullptr)
    while (settings->dash_pattern[dashes] != 0.0)
      dashes++;
  key->Value(dashes);
  if (dashes > 0)
    key->Bytes(settings->dash_pattern, dashes * sizeof(double));
  key->Value(bounds_matter);
  if (bounds_matter)
    for (double value :
         {settings->bounds.x1, settings->bounds.y1, settings->bounds.x2, settings->bounds.y2})
      key->Value(value);
}

// Adds the definitions stored on the image (what a body drawn on it may name)
// to the key; true when one of them uses clip units.
bool AddDefinitions(RenderKey *key, const Image *image)
{
  bool clip_units = false;
  for (const ImageAttribute *attribute = GetImageAttribute(image, nullptr); attribute != nullptr;
       attribute = attribute->next)
  {
    if (attribute->key == nullptr || attribute->key[0] != '[' ||
        LocaleCompare(attribute->key, "[QVG]") == 0)
      continue;
    key->Text(attribute->key);
    key->Text(attribute->value);
    clip_units = clip_units || NamesClipUnits(attribute->value);
  }
  return clip_units;
}

// Adds a pattern image (its size, tile offset and pixels) to the key; false
// when its pixels cannot be read.
bool AddPattern(RenderKey *key, const Image *pattern)
{
  key->Value(pattern != nullptr);
  if (pattern == nullptr)
    return true;
  for (long value :
       {static_cast<long>(pattern->columns), static_cast<long>(pattern->rows), pattern->tile_info.x,
        pattern->tile_info.y, static_cast<long>(pattern->matte != 0)})
    key->Value(value);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  bool read = true;
  for (unsigned long y = 0; read && y < pattern->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(pattern, 0, static_cast<long>(y), pattern->columns, 1, &exception);
    read = p != nullptr;
    if (read)
      key->Bytes(p, pattern->columns * sizeof(*p));
  }
  DestroyExceptionInfo(&exception);
  return read;
}

// The key of a render of the settings' body on target (its size and the
// definitions stored on it); kind tells clip paths from patterns, geometry is
// a pattern's tile. Empty when a pattern image of the settings cannot be read:
// such a render is not kept.
std::string DefinitionRenderKey(char kind, const Image *target, const DrawInfo *settings,
                                const char *geometry = nullptr)
{
  RenderKey key;
  key.Value(kind);
  key.Text(geometry);
  key.Value(definition_depth);
  for (unsigned long value :
       {target->columns, target->rows, static_cast<unsigned long>(target->colorspace)})
    key.Value(value);
  key.Text(settings->primitive);
  const bool clip_units = AddDefinitions(&key, target);
  AddSettings(&key, settings, clip_units || NamesClipUnits(settings->primitive));
  if (!AddPattern(&key, settings->fill_pattern) || !AddPattern(&key, settings->stroke_pattern))
    return std::string();
  return key.Finish();
}

// The kept render of key, or null.
const Image *FindKeptRender(const std::string &key)
{
  if (drawing_work == nullptr)
    return nullptr;
  for (const KeptRender &kept : drawing_work->kept)
    if (kept.key == key)
      return kept.result.get();
  return nullptr;
}

// Keeps a copy of result (it shares the pixels until either is written) under
// key, dropping the oldest renders beyond the bounds; a copy that cannot be
// made is not kept.
void KeepRender(const std::string &key, const Image *result)
{
  if (drawing_work == nullptr || key.empty())
    return;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(result->columns) * static_cast<std::uint64_t>(result->rows);
  if (pixels > kMaxKeptPixels)
    return;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImagePtr copy(CloneImage(result, 0, 0, true, &exception));
  DestroyExceptionInfo(&exception);
  if (copy == nullptr)
    return;
  std::deque<KeptRender> &kept = drawing_work->kept;
  while (!kept.empty() &&
         (kept.size() >= kMaxKeptRenders || drawing_work->kept_pixels + pixels > kMaxKeptPixels))
  {
    drawing_work->kept_pixels -= static_cast<std::uint64_t>(kept.front().result->columns) *
                                 static_cast<std::uint64_t>(kept.front().result->rows);
    kept.pop_front();
  }
  kept.push_back(KeptRender{key, std::move(copy)});
  drawing_work->kept_pixels += pixels;
}

// A pixel coordinate from a real one, clamped to the long range first.
long PixelIndex(double value)
{
  const double v = std::ceil(value - 0.5);
  if (!(v > -1e15))
    return -1000000000000000L;
  if (v > 1e15)
    return 1000000000000000L;
  return static_cast<long>(v);
}

bool InsideImage(const Image *image, long x, long y)
{
  return x >= 0 && y >= 0 && x < static_cast<long>(image->columns) &&
         y < static_cast<long>(image->rows);
}

bool SetOnePixel(Image *image, long x, long y, const PixelPacket &colour, bool opacity_only)
{
  if (!InsideImage(image, x, y))
    return true;
  PixelPacket *q = GetImagePixels(image, x, y, 1, 1);
  if (q == nullptr)
    return false;
  if (opacity_only)
    q->opacity = colour.opacity;
  else
    *q = colour;
  return SyncImagePixels(image);
}

// Applies f to every pixel of the image, row by row; false on a failed row.
template <typename F> bool ForEachPixel(Image *image, F f)
{
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
      f(q[x], static_cast<long>(x), static_cast<long>(y));
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

bool DrawColorPrimitive(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive,
                        long x, long y)
{
  image->storage_class = DirectClass;
  switch (primitive->method)
  {
  case PointMethod:
    return SetOnePixel(image, x, y, draw_info->fill, false);
  case ReplaceMethod:
  {
    if (!InsideImage(image, x, y))
      return true;
    const PixelPacket target = AcquireOnePixel(image, x, y, &image->exception);
    return ForEachPixel(image,
                        [&](PixelPacket &q, long px, long py)
                        {
                          if (!FuzzyColorMatch(image, &q, &target))
                            return;
                          const PixelPacket source =
                              draw_info->fill_pattern != nullptr
                                  ? GetPatternPixel(draw_info->fill_pattern, px, py)
                                  : draw_info->fill;
                          if (source.opacity == FullyTransparent)
                            return;
                          AlphaCompositePixel(&source, source.opacity, &q, q.opacity, &q);
                        });
  }
  case FloodfillMethod:
  case FillToBorderMethod:
  {
    if (!InsideImage(image, x, y))
      return true;
    const PixelPacket target = primitive->method == FloodfillMethod
                                   ? AcquireOnePixel(image, x, y, &image->exception)
                                   : draw_info->border_color;
    (void)ColorFloodfillImage(image, draw_info, target, x, y, primitive->method);
    return true;
  }
  case ResetMethod:
    return ForEachPixel(image, [&](PixelPacket &q, long, long) { q = draw_info->fill; });
  }
  return true;
}

bool DrawMattePrimitive(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive,
                        long x, long y)
{
  if (!image->matte && !SetImageOpacity(image, FullyOpaque))
    return false;
  switch (primitive->method)
  {
  case PointMethod:
    return SetOnePixel(image, x, y, PixelPacket{0, 0, 0, FullyTransparent}, true);
  case ReplaceMethod:
  {
    if (!InsideImage(image, x, y))
      return true;
    const PixelPacket target = AcquireOnePixel(image, x, y, &image->exception);
    return TransparentImage(image, target, FullyTransparent);
  }
  case FloodfillMethod:
  case FillToBorderMethod:
  {
    if (!InsideImage(image, x, y))
      return true;
    const PixelPacket target = primitive->method == FloodfillMethod
                                   ? AcquireOnePixel(image, x, y, &image->exception)
                                   : draw_info->border_color;
    (void)MatteFloodfillImage(image, target, FullyTransparent, x, y, primitive->method);
    return true;
  }
  case ResetMethod:
    return ForEachPixel(image,
                        [&](PixelPacket &q, long, long) { q.opacity = draw_info->fill.opacity; });
  }
  return true;
}

// The image primitive: its file name comes from drawing data, so it is read
// as a reference (a plain file or inline data, no loop, no text format or
// delegate unless the caller allows them).
bool DrawImagePrimitive(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive)
{
  if (primitive->text == nullptr || primitive->text[0] == '\0')
    return true;
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImageListPtr composite(ReadReferencedImage(image_info.get(), primitive->text, &exception));
  if (exception.severity != UndefinedException)
  {
    // The hook sees the errno of the failure, as CatchException shows it.
    errno = exception.error_number;
    QuarleError(exception.severity, exception.reason, exception.description);
  }
  DestroyExceptionInfo(&exception);
  if (composite == nullptr)
    return true;
  AffineMatrix affine = draw_info->affine;
  affine.tx = primitive->point.x;
  affine.ty = primitive->point.y;
  const double width = primitive[1].point.x;
  const double height = primitive[1].point.y;
  // The requested size scales the image through the transform itself.
  if (width > 0.0 && height > 0.0 && width != static_cast<double>(composite->columns) &&
      height != static_cast<double>(composite->rows))
  {
    AffineMatrix scale;
    SetIdentityAffine(&scale);
    scale.sx = width / static_cast<double>(composite->columns);
    scale.sy = height / static_cast<double>(composite->rows);
    affine = ComposeAffine(affine, scale);
  }
  if ((!composite->matte && !SetImageOpacity(composite.get(), FullyOpaque)) ||
      (draw_info->opacity != FullyOpaque && !SetImageOpacity(composite.get(), draw_info->opacity)))
    ThrowBinaryException(&image->exception, composite->exception.severity,
                         composite->exception.reason, composite->exception.description);
  (void)DrawAffineImage(image, composite.get(), &affine);
  return true;
}

bool DrawPolygonFamily(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive)
{
  if (IsEventLogging())
    LogPrimitiveInfo(primitive);
  const double scale = ExpandAffine(&draw_info->affine);
  const bool stroked =
      draw_info->stroke.opacity != FullyTransparent || draw_info->stroke_pattern != nullptr;
  auto fill_only = [&]()
  {
    DrawInfoPtr fill_info(CloneDrawInfo(nullptr, draw_info));
    fill_info->stroke_width = 0.0;
    fill_info->stroke.opacity = FullyTransparent;
    if (fill_info->stroke_pattern != nullptr)
      DestroyImage(fill_info->stroke_pattern);
    fill_info->stroke_pattern = nullptr;
    return DrawPolygonPrimitive(image, fill_info.get(), primitive);
  };
  if (draw_info->dash_pattern != nullptr && draw_info->dash_pattern[0] != 0.0 &&
      scale * draw_info->stroke_width > 1e-12 && stroked)
  {
    const bool status = fill_only();
    (void)DrawDashPolygon(draw_info, primitive, image);
    return status;
  }
  if (scale * draw_info->stroke_width * 0.5 > 1.0 && stroked)
  {
    const PrimitiveInfo &last = primitive[primitive->coordinates - 1];
    const bool closed = primitive->point.x == last.point.x && primitive->point.y == last.point.y;
    const bool several_runs = primitive[primitive->coordinates].primitive != UndefinedPrimitive;
    if (((draw_info->linecap == RoundCap || closed) && draw_info->linejoin == RoundJoin) ||
        several_runs)
    {
      (void)DrawPolygonPrimitive(image, draw_info, primitive);
      return true;
    }
    const bool status = fill_only();
    return DrawStrokePolygon(image, draw_info, primitive) || status;
  }
  return DrawPolygonPrimitive(image, draw_info, primitive);
}
} // namespace

namespace
{
// A text of a drawing is data: its baseline starts at the primitive's point
// and a leading "@" is literal text, never a file to read.
bool DrawTextPrimitive(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive_info)
{
  if (primitive_info->text == nullptr || *primitive_info->text == '\0')
    return true;
  DrawInfoPtr clone(CloneDrawInfo(nullptr, draw_info));
  (void)CloneString(&clone->text, primitive_info->text);
  char geometry[MaxTextSize];
  FormatString(geometry, "%+g%+g", primitive_info->point.x, primitive_info->point.y);
  (void)CloneString(&clone->geometry, geometry);
  return AnnotateImageText(image, clone.get(), AnnotateTextMode::NoFileExpansion);
}
} // namespace

bool DrawPrimitive(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive_info)
{
  LogRender("  begin draw-primitive");
  LogRender("    affine: %g,%g,%g,%g,%g,%g", draw_info->affine.sx, draw_info->affine.rx,
            draw_info->affine.ry, draw_info->affine.sy, draw_info->affine.tx, draw_info->affine.ty);
  const long x = PixelIndex(primitive_info->point.x);
  const long y = PixelIndex(primitive_info->point.y);
  bool status = true;
  switch (primitive_info->primitive)
  {
  case UndefinedPrimitive:
    break;
  case PointPrimitive:
    status = SetOnePixel(image, x, y, draw_info->fill, false);
    break;
  case ColorPrimitive:
    status = DrawColorPrimitive(image, draw_info, primitive_info, x, y);
    break;
  case MattePrimitive:
    status = DrawMattePrimitive(image, draw_info, primitive_info, x, y);
    break;
  case TextPrimitive:
    status = DrawTextPrimitive(image, draw_info, primitive_info);
    break;
  case ImagePrimitive:
    status = DrawImagePrimitive(image, draw_info, primitive_info);
    break;
  default:
    status = DrawPolygonFamily(image, draw_info, primitive_info);
    break;
  }
  LogRender("  end draw-primitive");
  return status;
}

bool DrawClipPath(Image *image, const DrawInfo *draw_info, const char *name)
{
  char key[MaxTextSize];
  FormatString(key, "[%.1024s]", name);
  const ImageAttribute *attribute = GetImageAttribute(image, key);
  if (attribute == nullptr || attribute->value == nullptr)
    return false;
  DefinitionDepth depth;
  if (depth.TooDeep())
    ThrowBinaryException(&image->exception, DrawError, "ClipPathNestedTooDeeply", name);
  if (image->clip_mask == nullptr)
  {
    ImageListPtr copy(CloneImage(image, 0, 0, true, &image->exception));
    if (copy == nullptr)
      return false;
    // The mask keeps the image's definitions, which its bodies may name, but
    // not the drawing text: that grows with the drawing, and the mask and its
    // kept renders are copied at every use of a clip path.
    (void)SetImageAttribute(copy.get(), "[QVG]", nullptr);
    if (!SetImageClipMask(image, copy.get()))
      return false;
  }
  Image *mask = image->clip_mask;
  DrawInfoPtr clip_info(CloneDrawInfo(nullptr, draw_info));
  CloneString(&clip_info->primitive, attribute->value);
  // The path is filled white: the fill of the shapes it clips, a colour or a
  // pattern, takes no part in the mask.
  QueryColorDatabase("white", &clip_info->fill, &image->exception);
  if (clip_info->fill_pattern != nullptr)
    DestroyImage(clip_info->fill_pattern);
  clip_info->fill_pattern = nullptr;
  ReleaseMemory(&clip_info->clip_path);
  // A mask that holds a mask of its own is drawn through it, so the render
  // depends on what the mask held before: only a render on a mask without
  // one is kept and reused.
  std::string render_key;
  if (drawing_work != nullptr && mask->clip_mask == nullptr)
  {
    render_key = DefinitionRenderKey('C', mask, clip_info.get());
    if (const Image *kept = FindKeptRender(render_key))
      return SetImageClipMask(image, kept);
  }
  if (!CountDefinitionRender(image, name))
    return false;
  QueryColorDatabase("none", &mask->background_color, &image->exception);
  if (!SetImage(mask, FullyTransparent))
    return false;
  LogRender("\nbegin clip-path %.1024s", name);
  const ExceptionType severity = mask->exception.severity;
  const bool status = detail::DrawDefinition(mask, clip_info.get());
  if (mask->exception.severity > image->exception.severity)
    ThrowException(&image->exception, mask->exception.severity, mask->exception.reason,
                   mask->exception.description);
  const bool negated = NegateImage(mask, false);
  LogRender("end clip-path");
  // A render that left a mask of its own, stored definitions or recorded
  // something is not the same as a copy of its result.
  if (status && negated && !render_key.empty() && mask->clip_mask == nullptr &&
      mask->exception.severity == severity &&
      DefinitionRenderKey('C', mask, clip_info.get()) == render_key)
    KeepRender(render_key, mask);
  return status && negated;
}

bool DrawPatternPath(Image *image, const DrawInfo *draw_info, const char *name, Image **pattern)
{
  char key[MaxTextSize];
  FormatString(key, "[%.1024s]", name);
  const ImageAttribute *body = GetImageAttribute(image, key);
  FormatString(key, "[%.1024s-geometry]", name);
  const ImageAttribute *geometry = GetImageAttribute(image, key);
  if (body == nullptr || body->value == nullptr || geometry == nullptr ||
      geometry->value == nullptr)
    return false;
  DefinitionDepth depth;
  if (depth.TooDeep())
    ThrowBinaryException(&image->exception, DrawError, "PatternNestedTooDeeply", name);
  RectangleInfo tile = {0, 0, 0, 0};
  ParseAbsoluteGeometry(geometry->value, &tile);
  if (tile.width == 0 || tile.height == 0 ||
      tile.width > std::max(image->columns, kMinPatternSide) ||
      tile.height > std::max(image->rows, kMinPatternSide))
    ThrowBinaryException(&image->exception, DrawError, "InvalidPatternSize", name);
  if (*pattern != nullptr)
    DestroyImage(*pattern);
  *pattern = nullptr;
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  CloneString(&image_info->size, geometry->value);
  ImagePtr tile_image(AllocateImage(image_info.get()));
  DrawInfoPtr pattern_info(CloneDrawInfo(nullptr, draw_info));
  if (pattern_info->fill_pattern != nullptr)
    DestroyImage(pattern_info->fill_pattern);
  pattern_info->fill_pattern = nullptr;
  if (pattern_info->stroke_pattern != nullptr)
    DestroyImage(pattern_info->stroke_pattern);
  pattern_info->stroke_pattern = nullptr;
  CloneString(&pattern_info->primitive, body->value);
  // A tile is a new image of its own: the same body, size and settings give
  // the same tile, so a drawing renders it once and copies it after that.
  std::string render_key;
  if (drawing_work != nullptr)
  {
    render_key = DefinitionRenderKey('P', tile_image.get(), pattern_info.get(), geometry->value);
    if (const Image *kept = FindKeptRender(render_key))
    {
      *pattern = CloneImage(kept, 0, 0, true, &image->exception);
      return *pattern != nullptr;
    }
  }
  if (!CountDefinitionRender(image, name))
    return false;
  *pattern = tile_image.release();
  QueryColorDatabase("none", &(*pattern)->background_color, &image->exception);
  if (!SetImage(*pattern, FullyOpaque))
    ThrowBinaryException(&image->exception, (*pattern)->exception.severity,
                         (*pattern)->exception.reason, (*pattern)->exception.description);
  LogRender("begin pattern-path %.1024s %.1024s", name, geometry->value);
  const bool status = detail::DrawDefinition(*pattern, pattern_info.get());
  if ((*pattern)->exception.severity > image->exception.severity)
    ThrowException(&image->exception, (*pattern)->exception.severity, (*pattern)->exception.reason,
                   (*pattern)->exception.description);
  LogRender("end pattern-path");
  if (status && (*pattern)->exception.severity == UndefinedException)
    KeepRender(render_key, *pattern);
  return status;
}

namespace detail
{
DrawingScope::DrawingScope()
{
  if (drawing_work != nullptr)
    return;
  work_ = new (std::nothrow) DrawingWork;
  drawing_work = work_;
}

DrawingScope::~DrawingScope()
{
  if (work_ == nullptr)
    return;
  drawing_work = nullptr;
  delete work_;
}

bool DrawingStopped()
{
  return TimeLimitReached() || (drawing_work != nullptr && drawing_work->stopped);
}

void RecordDrawingStop(ExceptionInfo *exception, const char *description)
{
  if (exception->severity >= ErrorException || CheckTimeLimit(exception, description))
    return;
  ThrowException(exception, ResourceLimitError, "TooManyDefinitionRenders", description);
}
} // namespace detail

namespace
{
// Narrows [*x1, *x2] to the destination columns of row y whose pixel centres
// map inside the source; false when no column does.
bool AffineEdge(const Image *source, const AffineMatrix &inverse, double y, double *x1, double *x2)
{
  // Along the row, the source coordinate is (x + 0.5) * coefficient + z; it
  // must lie in [0, size).
  auto narrow = [&](double z, double coefficient, double size)
  {
    if (coefficient > 1e-12)
    {
      *x1 = std::max(*x1, std::ceil(-z / coefficient - 0.5));
      *x2 = std::min(*x2, std::ceil((size - z) / coefficient - 0.5) - 1.0);
    }
    else if (coefficient < -1e-12)
    {
      *x1 = std::max(*x1, std::floor((size - z) / coefficient - 0.5) + 1.0);
      *x2 = std::min(*x2, std::floor(-z / coefficient - 0.5));
    }
    else if (z < 0.0 || z >= size)
      return false;
    return true;
  };
  if (!narrow((y + 0.5) * inverse.ry + inverse.tx, inverse.sx,
              static_cast<double>(source->columns)))
    return false;
  if (!narrow((y + 0.5) * inverse.sy + inverse.ty, inverse.rx, static_cast<double>(source->rows)))
    return false;
  return *x1 <= *x2;
}

// The source index of a sample position: its floor, clamped to [0, last].
inline std::size_t SampleIndex(double t, double last)
{
  if (!(t >= 0.0))
    return 0;
  if (t >= last)
    return static_cast<std::size_t>(last);
  return static_cast<std::size_t>(t);
}

// Columns first to last of destination row y from a source held in memory:
// each takes the source pixel holding its centre, laid over the row.
void DrawAffineRow(const PixelPacket *pixels, unsigned long columns, unsigned long rows, bool matte,
                   const AffineMatrix &inverse, long first, long last, long y, PixelPacket *q)
{
  const double last_u = static_cast<double>(columns) - 1.0;
  const double last_v = static_cast<double>(rows) - 1.0;
  const double cy = static_cast<double>(y) + 0.5;
  const double u_row = cy * inverse.ry;
  const double v_row = cy * inverse.sy;
  for (long x = first; x <= last; x++, q++)
  {
    const double cx = static_cast<double>(x) + 0.5;
    const std::size_t u = SampleIndex(cx * inverse.sx + u_row + inverse.tx, last_u);
    const std::size_t v = SampleIndex(cx * inverse.rx + v_row + inverse.ty, last_v);
    const PixelPacket &pixel = pixels[v * columns + u];
    // An opaque pixel covers the destination exactly.
    if (!matte || pixel.opacity == FullyOpaque)
    {
      *q = pixel;
      q->opacity = FullyOpaque;
    }
    else
      AlphaCompositePixel(&pixel, pixel.opacity, q, q->opacity, q);
  }
}
} // namespace

bool DrawAffineImage(Image *image, const Image *source, const AffineMatrix *affine)
{
  const double determinant = affine->sx * affine->sy - affine->rx * affine->ry;
  if (!(std::fabs(determinant) > 1e-12) || !std::isfinite(determinant) ||
      !std::isfinite(affine->tx) || !std::isfinite(affine->ty))
    ThrowBinaryException(&image->exception, DrawError, "UnableToDrawOnImage",
                         "SingularTransformMatrix");
  if (image->columns == 0 || image->rows == 0 || source->columns == 0 || source->rows == 0)
    return true;
  const double columns = static_cast<double>(source->columns);
  const double rows = static_cast<double>(source->rows);
  const PointInfo corners[4] = {{0.0, 0.0}, {columns, 0.0}, {columns, rows}, {0.0, rows}};
  SegmentInfo box = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 4; i++)
  {
    const double x = affine->sx * corners[i].x + affine->ry * corners[i].y + affine->tx;
    const double y = affine->rx * corners[i].x + affine->sy * corners[i].y + affine->ty;
    if (i == 0)
      box = {x, y, x, y};
    box.x1 = std::min(box.x1, x);
    box.y1 = std::min(box.y1, y);
    box.x2 = std::max(box.x2, x);
    box.y2 = std::max(box.y2, y);
  }
  box.y1 = std::max(box.y1, 0.0);
  box.y2 = std::min(box.y2, static_cast<double>(image->rows) - 1.0);
  if (box.y1 > box.y2 || box.x2 < 0.0 || box.x1 > static_cast<double>(image->columns))
    return true;
  image->storage_class = DirectClass;
  const double r = 1.0 / determinant;
  AffineMatrix inverse;
  inverse.sx = r * affine->sy;
  inverse.rx = -r * affine->rx;
  inverse.ry = -r * affine->ry;
  inverse.sy = r * affine->sx;
  inverse.tx = -affine->tx * inverse.sx - affine->ty * inverse.ry;
  inverse.ty = -affine->tx * inverse.rx - affine->ty * inverse.sy;
  const long y_start = static_cast<long>(std::ceil(box.y1 - 0.5));
  const long y_stop = static_cast<long>(std::floor(box.y2 + 0.5));
  const double last_column = static_cast<double>(image->columns) - 1.0;
  ExceptionInfo *exception = const_cast<ExceptionInfo *>(&source->exception);
  // A source held in memory is read in place; any other goes pixel by pixel.
  const PixelPacket *pixels = nullptr;
  if (source != image && source->cache != nullptr && source->cache->pixels != nullptr &&
      source->cache->type != DiskCache && source->clip_mask == nullptr)
    pixels = AcquireImagePixels(source, 0, 0, source->columns, source->rows, exception);
  for (long y = y_start; y <= y_stop && y < static_cast<long>(image->rows); y++)
  {
    double x1 = box.x1, x2 = box.x2;
    if (!AffineEdge(source, inverse, static_cast<double>(y), &x1, &x2))
      continue;
    x1 = std::max(x1, 0.0);
    x2 = std::min(x2, last_column);
    const long x_start = static_cast<long>(std::ceil(x1));
    const long stop = static_cast<long>(std::floor(x2));
    if (stop < x_start)
      continue;
    PixelPacket *q =
        GetImagePixels(image, x_start, y, static_cast<unsigned long>(stop - x_start + 1), 1);
    if (q == nullptr)
      break;
    if (pixels != nullptr)
    {
      DrawAffineRow(pixels, source->columns, source->rows, source->matte, inverse, x_start, stop, y,
                    q);
      if (!SyncImagePixels(image))
        break;
      continue;
    }
    for (long x = x_start; x <= stop; x++, q++)
    {
      // The source pixel that holds the destination pixel's centre.
      const double cx = static_cast<double>(x) + 0.5;
      const double cy = static_cast<double>(y) + 0.5;
      const double u = std::floor(cx * inverse.sx + cy * inverse.ry + inverse.tx);
      const double v = std::floor(cx * inverse.rx + cy * inverse.sy + inverse.ty);
      const long sx = static_cast<long>(std::clamp(u, 0.0, columns - 1.0));
      const long sy = static_cast<long>(std::clamp(v, 0.0, rows - 1.0));
      PixelPacket pixel = AcquireOnePixel(source, sx, sy, exception);
      if (!source->matte)
        pixel.opacity = FullyOpaque;
      AlphaCompositePixel(&pixel, pixel.opacity, q, q->opacity, q);
    }
    if (!SyncImagePixels(image))
      break;
  }
  return true;
}
