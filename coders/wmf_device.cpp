// The Windows metafile device layer: libwmf hands every drawing request with
// its device context (pen, brush, font, modes) to the functions here, which
// append the matching statements to the state's drawing context. Coordinates
// stay in metafile units; the page transform is written once at the start.
#include "coders/wmf_device.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "coders/coder_frame.h"
#include "quarle/read_write.h"
#include "quarle/draw.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/monitor.h"
#include "quarle/paint.h"
#include "quarle/path.h"
#include "quarle/resource.h"
#include "quarle/startup.h"
#include "quarle/transform.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kModule = "coders/wmf_device";
// A macro and not a function, so that __LINE__ gives the line of the log call itself and not one
// line shared by all of them.
#define LogWMF(...) LogEvent(CoderEvent, kModule, "unknown", __LINE__, __VA_ARGS__)

// Values of the Windows enumerations libwmf passes on.
enum BrushStyle : unsigned
{
  BS_SOLID = 0,
  BS_NULL = 1,
  BS_HATCHED = 2,
  BS_PATTERN = 3,
  BS_INDEXED = 4,
  BS_DIBPATTERN = 5,
  BS_DIBPATTERNPT = 6,
  BS_PATTERN8X8 = 7,
  BS_DIBPATTERN8X8 = 8
};
// Values of the low four bits of lopnStyle. In util_set_pen only the dash, dot, dash-dot,
// dash-dot-dot and alternate styles get a dash pattern; PS_ALTERNATE is drawn like PS_DOT, and
// inside-frame and user styles come out as solid lines.
enum PenStyle : unsigned
{
  PS_SOLID = 0,
  PS_DASH = 1,
  PS_DOT = 2,
  PS_DASHDOT = 3,
  PS_DASHDOTDOT = 4,
  PS_NULL = 5,
  PS_INSIDEFRAME = 6,
  PS_USERSTYLE = 7,
  PS_ALTERNATE = 8
};
enum HatchStyle : unsigned
{
  HS_HORIZONTAL = 0,
  HS_VERTICAL = 1,
  HS_FDIAGONAL = 2,
  HS_BDIAGONAL = 3,
  HS_CROSS = 4,
  HS_DIAGCROSS = 5
};
// A pen's lopnStyle packs three choices into one number, and these masks take them apart. For
// example 0x1102 splits into style 2 (dotted), cap 0x0100 (square) and join 0x1000 (bevel). The
// style must be masked out before it is compared with a PenStyle value.
constexpr unsigned kPenStyleMask = 0x000F;
constexpr unsigned kPenEndCapMask = 0x0F00;
constexpr unsigned kPenEndCapSquare = 0x0100;
constexpr unsigned kPenJoinMask = 0xF000;
constexpr unsigned kPenJoinBevel = 0x1000;
constexpr unsigned kPenJoinMiter = 0x2000;
constexpr unsigned kOpaqueBackground = 2;
constexpr unsigned kWindingFill = 2;
constexpr unsigned kFloodFillSurface = 1;
constexpr unsigned kTextOpaque = 2; // ETO_OPAQUE
constexpr unsigned kCopyPen = 13;   // R2_COPYPEN

// Selects how util_draw_arc closes and fills the curve: a full ellipse is a primitive of its own,
// an open arc is never filled, a pie goes through the centre, and a chord is closed by a straight
// line between its two ends.
enum ArcKind
{
  EllipseArc = 0,
  OpenArc = 1,
  PieArc = 2,
  ChordArc = 3
};

// Unsupported features are reported on the standard output and drawing goes on.
__attribute__((format(printf, 1, 2))) void Diagnose(const char *format, ...)
{
  va_list arguments;
  va_start(arguments, format);
  (void)std::vprintf(format, arguments);
  va_end(arguments);
}

PixelPacket ToPixel(const wmfRGB &rgb)
{
  PixelPacket pixel{};
  pixel.red = rgb.r;
  pixel.green = rgb.g;
  pixel.blue = rgb.b;
  // A metafile colour has no alpha of its own, so whatever is painted with it is opaque.
  // CoversPage depends on this when it lets a solid fill hide everything drawn before it.
  pixel.opacity = FullyOpaque;
  return pixel;
}

void SetFill(DrawingWand *wand, const wmfRGB &rgb)
{
  const PixelPacket pixel = ToPixel(rgb);
  DrawSetFillColor(wand, &pixel);
}

void SetStroke(DrawingWand *wand, const wmfRGB &rgb)
{
  const PixelPacket pixel = ToPixel(rgb);
  DrawSetStrokeColor(wand, &pixel);
}

// The size in metafile units of one canvas pixel. A negative scale flips the
// picture; it does not make the pixel negative.
double PixelSize(const WMFRendererState *state)
{
  // Averages the two axes, so an uneven scale gives one compromise size. With scale_x 0.1 and
  // scale_y -0.05 a pixel is 10 units wide and 20 high, and the result is 15. Both scales must be
  // nonzero, or the result is infinite.
  return (1.0 / std::fabs(state->scale_y) + 1.0 / std::fabs(state->scale_x)) / 2.0;
}

bool IsNullPen(const wmfDC *dc)
{
  // The style has to be masked first, because a null pen may also carry cap or join bits and would
  // then not equal PS_NULL.
  return (dc->pen->lopnStyle & kPenStyleMask) == PS_NULL;
}

bool IsNullBrush(const wmfDC *dc)
{
  return dc->brush->lbStyle == BS_NULL;
}

// With neither outline nor fill a shape leaves no mark, so the drawing functions skip it. If just
// one of the two is null the shape is still drawn, and util_set_pen or util_set_brush sets the
// missing part to "none".
bool BothNull(const wmfDC *dc)
{
  return IsNullPen(dc) && IsNullBrush(dc);
}

// Builds the names under which patterns and clip paths are defined and later looked up, such as
// "brush_3" or "clip_1". Definition and reference must both come through here with the same number
// to match.
std::string PatternId(const char *prefix, unsigned long number)
{
  return std::string(prefix) + std::to_string(number);
}

void util_push_brush_pattern(WMFRendererState *state, unsigned long id, double width, double height)
{
  DrawPushPattern(state->draw_wand, PatternId("brush_", id).c_str(), 0, 0, width, height);
}

// Points the fill or the stroke at the pattern just defined under the current pattern_id, then
// moves the number on. The pattern must therefore be pushed with the same, not yet raised,
// pattern_id: with 3 the paint becomes "#brush_3" and the next pattern will be "brush_4".
void SetPaintURL(WMFRendererState *state, bool stroke)
{
  std::string url = "#";
  url += PatternId("brush_", state->pattern_id);
  if (stroke)
    DrawSetStrokePatternURL(state->draw_wand, url.c_str());
  else
    DrawSetFillPatternURL(state->draw_wand, url.c_str());
  state->pattern_id++;
}

// Turns the pen of the device context into stroke settings of the current graphic context. Callers
// push a context first, so that these settings end with the request and the next one starts again
// from those of BeginPage.
void util_set_pen(WMFRendererState *state, const wmfDC *dc)
{
  DrawingWand *wand = state->draw_wand;
  const wmfPen *pen = dc->pen;
  const double pixel = PixelSize(state);
  // The pen's two extents are averaged into one width, as a stroke has a single width: 20 by 10
  // gives 15. With a canvas pixel of 15 units, anything up to 12 units is then raised to 12.
  double width = (pen->width + pen->height) / 2.0;
  // Thinner pens would vanish between the canvas pixels.
  if (width <= 0.8 * pixel)
    width = 0.8 * pixel;
  // A null pen must leave here with the stroke set to "none", before any width, cap or colour is
  // written; setting the colour at the end would otherwise make it visible.
  const unsigned style = pen->lopnStyle & kPenStyleMask;
  if (style == PS_NULL)
  {
    DrawSetStrokeColorString(wand, "none");
    return;
  }
  DrawSetStrokeAntialias(wand, 1);
  DrawSetStrokeWidth(wand, width < 0.0 ? 0.0 : width);
  // No cap bits mean round ends, 0x0100 means square ones, and any other value falls to butt ends.
  const unsigned cap = pen->lopnStyle & kPenEndCapMask;
  DrawSetStrokeLineCap(wand, cap == 0 ? RoundCap : cap == kPenEndCapSquare ? SquareCap : ButtCap);
  // The join values are compared by range: below 0x1000 is round, 0x1000 itself is bevel, and
  // 0x2000 or more is miter.
  const unsigned join = pen->lopnStyle & kPenJoinMask;
  DrawSetStrokeLineJoin(wand, join < kPenJoinBevel   ? RoundJoin
                              : join < kPenJoinMiter ? BevelJoin
                                                     : MiterJoin);
  // Six is the longest list below (dash-dot-dot). The lambda writes without a bounds check, so a
  // longer pattern needs a larger array.
  double dashes[6];
  unsigned long count = 0;
  // Dash lengths are counted in canvas pixels and converted to metafile units here, so the dashes
  // look the same at any scale. With a pixel of 15 units, the dash {18, 7} becomes 270 units on
  // and 105 units off.
  auto set = [&](std::initializer_list<double> lengths)
  {
    for (const double length : lengths)
      dashes[count++] = length * pixel;
  };
  switch (style)
  {
  case PS_DASH:
    set({18, 7});
    break;
  case PS_DOT:
  case PS_ALTERNATE:
    set({3, 3});
    break;
  case PS_DASHDOT:
    set({9, 6, 3, 6});
    break;
  case PS_DASHDOTDOT:
    set({9, 3, 3, 3, 3, 3});
    break;
  // Solid, inside-frame and user-style pens keep count at 0, which hands an empty dash array to
  // the wand below and gives an unbroken line.
  default:
    break;
  }
  if (count > 0)
    DrawSetStrokeAntialias(wand, 0);
  DrawSetStrokeDashArray(wand, count, count > 0 ? dashes : nullptr);
  SetStroke(wand, pen->lopnColor);
}

// Only tells the user that the mode is ignored; the bitmap pattern is drawn as a plain copy
// whatever the mode is. Modes run from 1 to 16 and index the table at mode - 1.
void ReportROP2Mode(unsigned mode)
{
  static constexpr const char *kModeLines[] = {
      "util_set_brush: R2_BLACK ROP2 mode not supported!\n",
      "util_set_brush: R2_NOTMERGEPEN ROP2 mode not supported!\n",
      "util_set_brush R2_MASKNOTPEN ROP2 mode not supported!\n",
      "util_set_brush: R2_NOTCOPYPEN ROP2 mode not supported!\n",
      "util_set_brush: R2_MASKPENNOT ROP2 mode not supported!\n",
      "util_set_brush: R2_NOT ROP2 mode not supported!\n",
      "util_set_brush: R2_XORPEN ROP2 mode not supported!\n",
      "util_set_brush: R2_NOTMASKPEN ROP2 mode not supported!\n",
      "util_set_brush: R2_MASKPEN ROP2 mode not supported!\n",
      "util_set_brush: R2_NOTXORPEN ROP2 mode not supported!\n",
      "util_set_brush: R2_NOP ROP2 mode not supported!\n",
      "util_set_brush: R2_MERGENOTPEN ROP2 mode not supported!\n",
      nullptr, // R2_COPYPEN is what the pattern does
      "util_set_brush: R2_MERGEPENNOT ROP2 mode not supported!\n",
      "util_set_brush: R2_MERGEPEN ROP2 mode not supported!\n",
      "util_set_brush: R2_WHITE ROP2 mode not supported!\n"};
  // The range check has to come before the table is indexed. Mode 13 (copy) is sorted out before
  // the last branch, so its null entry at index 12 never reaches the "%s".
  if (mode < 1 || mode > 16)
    Diagnose("util_set_brush: unexpected ROP2 enumeration %u!\n", mode);
  else if (mode != kCopyPen)
    Diagnose("%s", kModeLines[mode - 1]);
}

// Turns the brush of the device context into the paint of the current graphic context: the fill,
// or the stroke when a region is framed with a brush. Hatches and bitmaps are first defined as a
// pattern, and the paint then refers to it by name. Callers push a context before, so the paint
// does not outlive the request.
void util_set_brush(WMFRendererState *state, const wmfDC *dc, bool stroke)
{
  DrawingWand *wand = state->draw_wand;
  const wmfBrush *brush = dc->brush;
  DrawSetClipRule(wand, dc->polyfillmode == kWindingFill ? NonZeroRule : EvenOddRule);
  auto set_color = [&](const wmfRGB &rgb)
  {
    if (stroke)
      SetStroke(wand, rgb);
    else
      SetFill(wand, rgb);
  };
  switch (brush->lbStyle)
  {
  case BS_SOLID:
    set_color(brush->lbColor);
    break;
  case BS_NULL:
    if (stroke)
      DrawSetStrokeColorString(wand, "none");
    else
      DrawSetFillColorString(wand, "none");
    break;
  // The definition order is fixed: push defs, push the pattern, draw the tile, pop in reverse, and
  // only then SetPaintURL, which uses the same pattern_id and raises it. The tile is 8 by 8
  // metafile units and its lines use the coordinates 0 to 7.
  case BS_HATCHED:
  {
    DrawPushDefs(wand);
    util_push_brush_pattern(state, state->pattern_id, 8, 8);
    // The tile gets a context of its own, because the hatch sets stroke width, antialiasing and
    // colour. Without it they could replace the pen that util_set_pen has already set for the
    // shape.
    DrawPushGraphicContext(wand);
    if (dc->bgmode == kOpaqueBackground)
    {
      set_color(dc->bgcolor);
      DrawRectangle(wand, 0, 0, 7, 7);
    }
    DrawSetStrokeAntialias(wand, 0);
    DrawSetStrokeWidth(wand, 1);
    SetStroke(wand, brush->lbColor);
    switch (brush->lbHatch)
    {
    case HS_HORIZONTAL:
      DrawLine(wand, 0, 3, 7, 3);
      break;
    case HS_VERTICAL:
      DrawLine(wand, 3, 0, 3, 7);
      break;
    case HS_FDIAGONAL:
      DrawLine(wand, 0, 0, 7, 7);
      break;
    case HS_BDIAGONAL:
      DrawLine(wand, 0, 7, 7, 0);
      break;
    case HS_CROSS:
      DrawLine(wand, 0, 3, 7, 3);
      DrawLine(wand, 3, 0, 3, 7);
      break;
    case HS_DIAGCROSS:
      DrawLine(wand, 0, 0, 7, 7);
      DrawLine(wand, 0, 7, 7, 0);
      break;
    // The tile stays without lines for an unknown hatch, but the pattern is still closed and used;
    // leaving early here would keep the pushed contexts open.
    default:
      Diagnose("util_set_brush: unexpected brush hatch enumeration %u\n",
               static_cast<unsigned>(brush->lbHatch));
      break;
    }
    DrawPopGraphicContext(wand);
    DrawPopPattern(wand);
    DrawPopDefs(wand);
    SetPaintURL(state, stroke);
    break;
  }
  case BS_DIBPATTERN:
  {
    // ipa_bmp_read leaves this pointer null when a bitmap could not be decoded. The paint is then
    // left as it was, and nothing has been pushed yet that would need a pop.
    const auto *bitmap = static_cast<const Image *>(brush->bmp.data);
    if (bitmap == nullptr)
    {
      Diagnose("util_set_brush: no BMP image data!\n");
      break;
    }
    ReportROP2Mode(dc->ROPmode);
    DrawPushDefs(wand);
    util_push_brush_pattern(state, state->pattern_id, brush->bmp.width, brush->bmp.height);
    // The tile has the size of the bitmap, one metafile unit for each bitmap pixel, and takes its
    // pixels unchanged because the composite operator is a copy.
    DrawComposite(wand, CopyComposite, 0, 0, brush->bmp.width, brush->bmp.height, bitmap);
    DrawPopPattern(wand);
    DrawPopDefs(wand);
    SetPaintURL(state, stroke);
    break;
  }
  // Unsupported styles report themselves and leave the paint alone. It is then still the "none"
  // that BeginPage or the caller has set, so the shape keeps its outline but gets no fill.
  case BS_PATTERN:
    Diagnose("util_set_brush: BS_PATTERN not supported\n");
    break;
  case BS_INDEXED:
    Diagnose("util_set_brush: BS_INDEXED not supported\n");
    break;
  case BS_DIBPATTERNPT:
    Diagnose("util_set_brush: BS_DIBPATTERNPT not supported\n");
    break;
  case BS_PATTERN8X8:
    Diagnose("util_set_brush: BS_PATTERN8X8 not supported\n");
    break;
  case BS_DIBPATTERN8X8:
    Diagnose("util_set_brush: BS_DIBPATTERN8X8 not supported\n");
    break;
  default:
    break;
  }
}

// Text bytes of the metafile (a Windows code page; Latin-1 is its common
// core) as the UTF-8 the text renderer reads.
std::string TextToUTF8(const char *text)
{
  // The result is a new string, and the input is read up to its terminating zero.
  std::string result;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++)
  {
    if (*p < 0x80)
      result += static_cast<char>(*p);
    else
    {
      // A byte from 0x80 up becomes two bytes, the top two bits in the first and the low six in
      // the second: 0xE9 gives 0xC3 0xA9. The pointer must be unsigned, since a signed char would
      // be negative here and pass the comparison with 0x80.
      result += static_cast<char>(0xC0 | (*p >> 6));
      result += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return result;
}

// Gives the name kept in the slot that hangs on the font's user_data. The pointer belongs to the
// slot and is not to be freed. It is null when the font has no slot; callers then leave the font
// unset and the renderer's own choice applies.
const char *MappedFontName(const wmfFont *font)
{
  const auto *slot = static_cast<const WMFFontSlot *>(font->user_data);
  return slot != nullptr ? slot->name : nullptr;
}

// The point size at which the text is height metafile units high; 0 when
// the text cannot be measured.
double util_pointsize(const WMFRendererState *state, const wmfFont *font, const char *text,
                      double height)
{
  // Works in two steps. It first measures at a size equal to the wanted height and scales by the
  // ratio found, then measures at that size and corrects once more, because font metrics do not
  // grow in exact proportion. The result is rounded down to a whole size.
  TypeMetric metrics;
  const char *name = MappedFontName(font);
  if (!MeasureWMFText(state, name, height, text, &metrics))
    return 0.0;
  // Text of exactly one byte is judged by its ascent and descent, longer text by the line height.
  // A single character above 0x7F is two bytes by now and counts as longer text.
  const bool single = text[0] != '\0' && text[1] == '\0';
  auto extent = [single](const TypeMetric &m)
  { return single ? m.ascent + std::fabs(m.descent) : m.height; };
  // Written as a negated comparison so that a NaN is refused along with zero and negative values;
  // the extent is the divisor below.
  if (!(extent(metrics) > 0.0))
    return 0.0;
  // For a wanted height of 20 and a measured extent of 25, the size becomes 20 * 20 / 25 = 16. If
  // the text then measures 20 at size 16, the second step leaves it at 16.
  double size = height * height / extent(metrics);
  // If the second measurement fails, the first estimate is kept and not thrown away.
  if (MeasureWMFText(state, name, size, text, &metrics) && extent(metrics) > 0.0)
    size *= height / extent(metrics);
  return std::floor(size);
}

// Makes an empty drawing on the image, or returns null on failure. The caller owns the wand and
// must end it with DestroyDrawingWand; the draw info made for it is released here.
DrawingWand *NewDrawing(Image *image)
{
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  return draw_info != nullptr ? AllocateDrawingWand(draw_info.get(), image) : nullptr;
}

// Gives the state its first wand and an empty string that collects the text of rendered batches.
// It needs state->image to be set already. The two counters that name patterns and clip paths
// start here only, and go on across batches.
void ipa_device_open(wmfAPI *API)
{
  WMFRendererState *state = GetWMFRendererState(API);
  state->pattern_id = 0;
  state->clipping = 0;
  state->clip_mask_id = 0;
  state->pending_area = 0.0;
  state->pending_records = 0;
  // The nothrow form returns null and does not throw, so a lack of memory is reported through
  // API->err below like the library's own errors.
  state->drawing = new (std::nothrow) std::string;
  state->draw_wand = NewDrawing(state->image);
  if (state->draw_wand == nullptr || state->drawing == nullptr)
    API->err = wmf_E_DeviceError;
}

// Releases what ipa_device_open made. It also works after a failed open, when either pointer may
// be null, and it clears both so that a second call does nothing.
void ipa_device_close(wmfAPI *API)
{
  WMFRendererState *state = GetWMFRendererState(API);
  if (state->draw_wand != nullptr)
    DestroyDrawingWand(state->draw_wand);
  state->draw_wand = nullptr;
  delete state->drawing;
  state->drawing = nullptr;
}

// A texture from the options, or the background colour, under the page.
void DrawPageBackground(WMFRendererState *state)
{
  // Called inside the page's context by the first BeginPage, so the box is in metafile units. If
  // the texture cannot be named or read, nothing is painted and the error is kept in the image's
  // exception.
  DrawingWand *wand = state->draw_wand;
  const wmfD_Rect &box = state->bounding_box;
  if (state->image_info->texture != nullptr)
  {
    ImageInfoPtr texture_info(CloneImageInfo(nullptr));
    // A name too long for the field is refused, never cut.
    if (!CopyFileName(texture_info->filename, state->image_info->texture, &state->image->exception))
      return;
    if (state->image_info->size != nullptr)
      (void)CloneString(&texture_info->size, state->image_info->size);
    // The read reports into a record of its own, from which the reason is copied to the image's
    // exception below; the local record is gone when this function returns.
    ScopedException exception;
    ImageListPtr texture(ReadImage(texture_info.get(), &exception.record));
    if (texture == nullptr)
    {
      LogWMF("reading texture image failed!");
      ThrowException(&state->image->exception, exception.record.severity, exception.record.reason,
                     exception.record.description);
      return;
    }
    CopyFixedText(texture->format, "QIFF");
    DrawPushDefs(wand);
    util_push_brush_pattern(state, state->pattern_id, texture->columns, texture->rows);
    DrawComposite(wand, CopyComposite, 0, 0, texture->columns, texture->rows, texture.get());
    DrawPopPattern(wand);
    DrawPopDefs(wand);
    // The texture becomes the fill pattern, and the rectangle over the bounding box then tiles it.
    // BeginPage sets the fill back to "none" right afterwards, so the texture does not leak into
    // the requests.
    SetPaintURL(state, false);
    DrawRectangle(wand, box.TL.x, box.TL.y, box.BR.x, box.BR.y);
    return;
  }
  // The canvas already holds the background colour; a translucent colour
  // painted over it again would come out more opaque than asked.
  if (state->image->background_color.opacity != FullyOpaque)
    return;
  DrawSetFillColor(wand, &state->image->background_color);
  DrawRectangle(wand, box.TL.x, box.TL.y, box.BR.x, box.BR.y);
}

// Opens the page's context on the drawing: its transform, its background
// (only for the first batch) and the settings every request starts from.
void BeginPage(WMFRendererState *state, bool background)
{
  // The context pushed here stays open for the whole batch. It is popped by EndBatch before
  // rendering, or by ipa_device_end for the last batch.
  DrawingWand *wand = state->draw_wand;
  DrawPushGraphicContext(wand);
  DrawSetViewbox(wand, 0, 0, state->image->columns, state->image->rows);
  const std::string comment = std::string("Created by Pictorvane ") + GetQuarleVersion(nullptr);
  DrawComment(wand, comment.c_str());
  // The order matters: each step works inside the one before. The translation is thus given in
  // metafile units and scaled with the rest, and the rotation turns the picture before it is
  // moved.
  DrawScale(wand, state->scale_x, state->scale_y);
  DrawTranslate(wand, state->translate_x, state->translate_y);
  DrawRotate(wand, state->rotate);
  if (background)
    DrawPageBackground(state);
  // These settings are a contract with the drawing functions. Polylines, unsupported brushes and
  // unsupported raster operations rely on fill and stroke being "none" unless they set them
  // themselves. They must follow the background, which changes the fill.
  DrawSetClipRule(wand, EvenOddRule);
  DrawSetFillColorString(wand, "none");
  DrawSetFillOpacity(wand, 1.0);
  DrawSetStrokeColorString(wand, "none");
  DrawSetStrokeLineCap(wand, ButtCap);
  DrawSetStrokeLineJoin(wand, MiterJoin);
  DrawSetTextUnderColorString(wand, "white");
}

void ipa_device_begin(wmfAPI *API)
{
  BeginPage(GetWMFRendererState(API), true);
}

// Ends the batch outside a region clip: renders it (unless it is covered
// and dropped), keeps its drawing and opens the page on a new one. Nothing
// changes when no new drawing can be had.
void EndBatch(WMFRendererState *state, bool render)
{
  // Inside a region clip the open clip context and the clip path it names exist only in the
  // current wand, so a new one would draw unclipped. The pending counts are left as they are, and
  // the batch is ended at the first request after the clip is gone.
  if (state->clipping)
    return;
  // The new wand is made before the old one is touched, so that on failure drawing simply goes on
  // in the old one.
  DrawingWand *next = NewDrawing(state->image);
  if (next == nullptr)
    return;
  DrawingWand *wand = state->draw_wand;
  if (render)
  {
    // Closes the context BeginPage opened, so that the text handed to the renderer has matching
    // pushes and pops.
    DrawPopGraphicContext(wand);
    (void)DrawRender(wand);
    // Keeps the batch's statements before its wand is destroyed. A dropped batch is not appended,
    // so the collected drawing holds just what has been rendered.
    if (wand->text != nullptr && state->drawing != nullptr)
      state->drawing->append(wand->text, wand->length);
  }
  DestroyDrawingWand(wand);
  state->draw_wand = next;
  state->pending_area = 0.0;
  state->pending_records = 0;
  // The background is not painted again: after a rendered batch it would cover the finished
  // picture, and after a dropped one the fill that follows hides it anyway.
  BeginPage(state, false);
}

// The canvas pixels a box of metafile units covers, within the canvas.
double BoxPixels(const WMFRendererState *state, double x0, double y0, double x1, double y1)
{
  // An estimate of the drawing cost, not of the exact coverage. Each side is cut to the canvas and
  // raised to at least one pixel, so a flat line still counts: 100 by 0 units at scale 0.5 gives
  // 50 by 1, which is 50.
  const double columns = static_cast<double>(state->image->columns);
  const double rows = static_cast<double>(state->image->rows);
  const double width = std::min(std::fabs((x1 - x0) * state->scale_x), columns);
  const double height = std::min(std::fabs((y1 - y0) * state->scale_y), rows);
  const double area = std::max(width, 1.0) * std::max(height, 1.0);
  // A NaN from broken coordinates passes through min and max unchanged. It is counted as a whole
  // canvas here, since a NaN in pending_area would make the comparison in BeginRequest false from
  // then on.
  return std::isfinite(area) ? area : columns * rows;
}

// True when an opaque solid fill of the box hides the whole picture: it
// reaches the picture's box (which takes in half a pen's width beyond the
// shapes) to within half a canvas pixel.
bool CoversPage(const WMFRendererState *state, const wmfDC *dc, const wmfD_Coord &tl,
                const wmfD_Coord &br)
{
  // The corners may come in either order, hence the min and max. Inside a clip the answer is
  // always no, because the fill would then reach only part of the picture. Other brushes are
  // refused because a hatch or a bitmap may leave gaps.
  const wmfD_Rect &box = state->bounding_box;
  const double pixel = PixelSize(state) / 2;
  return !state->clipping && dc->brush->lbStyle == BS_SOLID &&
         std::min(tl.x, br.x) <= box.TL.x + pixel && std::max(tl.x, br.x) >= box.BR.x - pixel &&
         std::min(tl.y, br.y) <= box.TL.y + pixel && std::max(tl.y, br.y) >= box.BR.y - pixel;
}

// Before each drawing request a batch that may cover 16 million pixels, or of
// many requests, is rendered (a fill that hides the whole picture drops the
// batch instead, see CoversPage); after each, the time limit is asked:
// libwmf's status hook stops the play once it has passed.
constexpr double kBatchPixels = 16777216.0;
// The number of requests is limited as well, since many tiny shapes add little area and would
// otherwise let the drawing text grow without a render.
constexpr unsigned long kBatchRequests = 256;
void BeginRequest(WMFRendererState *state)
{
  // The totals are those of the requests already recorded, so the request that crosses a limit
  // still belongs to the old batch. On a 4096 by 4096 canvas one full-page fill makes 16777216
  // pixels, and the next request renders first.
  if (state->pending_area >= kBatchPixels || state->pending_records >= kBatchRequests)
  {
    EndBatch(state, true);
    (void)CheckTimeLimit(&state->image->exception, state->image->filename);
  }
}

// Must follow every BeginRequest. It adds the estimated pixels of the request to the batch, also
// when the drawing function found nothing to draw.
void EndRequest(WMFRendererState *state, double area)
{
  state->pending_area += area;
  state->pending_records++;
  (void)CheckTimeLimit(&state->image->exception, state->image->filename);
}

// The canvas pixels the bounding box of the points covers.
double PointsPixels(wmfAPI *API, const wmfD_Coord *points, unsigned count)
{
  if (points == nullptr || count == 0)
    return 0.0;
  // Both extremes start at the first point, which is why an empty list has to be turned away
  // above. The area of the box is an upper guess for the shape: a thin diagonal line counts its
  // whole rectangle.
  double left = points[0].x, right = left, top = points[0].y, bottom = top;
  for (unsigned i = 1; i < count; i++)
  {
    left = std::min<double>(left, points[i].x);
    right = std::max<double>(right, points[i].x);
    top = std::min<double>(top, points[i].y);
    bottom = std::max<double>(bottom, points[i].y);
  }
  return BoxPixels(GetWMFRendererState(API), left, top, right, bottom);
}

// Contexts are closed from the inside out: first that of a region clip still open, then the page's
// own.
void ipa_device_end(wmfAPI *API)
{
  WMFRendererState *state = GetWMFRendererState(API);
  if (state->clipping)
  {
    DrawPopGraphicContext(state->draw_wand);
    state->clipping = 0;
  }
  DrawPopGraphicContext(state->draw_wand);
}

void ipa_flood_interior(wmfAPI *API, wmfFlood_t *flood)
{
  DrawingWand *wand = GetWMFRendererState(API)->draw_wand;
  DrawPushGraphicContext(wand);
  SetFill(wand, flood->color);
  DrawColor(wand, flood->pt.x, flood->pt.y, FillToBorderMethod);
  DrawPopGraphicContext(wand);
}

void ipa_flood_exterior(wmfAPI *API, wmfFlood_t *flood)
{
  DrawingWand *wand = GetWMFRendererState(API)->draw_wand;
  DrawPushGraphicContext(wand);
  SetFill(wand, flood->color);
  DrawColor(wand, flood->pt.x, flood->pt.y,
            flood->type == kFloodFillSurface ? FloodfillMethod : FillToBorderMethod);
  DrawPopGraphicContext(wand);
}

void ipa_draw_pixel(wmfAPI *API, wmfDrawPixel_t *pixel)
{
  DrawingWand *wand = GetWMFRendererState(API)->draw_wand;
  DrawPushGraphicContext(wand);
  // Without a stroke the rectangle covers exactly the size the metafile gives for the pixel; an
  // outline would widen it.
  DrawSetStrokeColorString(wand, "none");
  SetFill(wand, pixel->color);
  DrawRectangle(wand, pixel->pt.x, pixel->pt.y, pixel->pt.x + pixel->pixel_width,
                pixel->pt.y + pixel->pixel_height);
  DrawPopGraphicContext(wand);
}

// Ellipses, arcs, pies and chords. The angles run from the start point to
// the end point round the centre, in the direction of increasing angle.
void util_draw_arc(wmfAPI *API, const wmfDrawArc_t *arc, ArcKind kind)
{
  // The context is pushed and popped even when both pen and brush are null, so pushes and pops
  // stay paired on either way through.
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  DrawPushGraphicContext(wand);
  if (!BothNull(arc->dc))
  {
    const double cx = (arc->TL.x + arc->BR.x) / 2.0;
    const double cy = (arc->TL.y + arc->BR.y) / 2.0;
    const double rx = (arc->BR.x - arc->TL.x) / 2.0;
    const double ry = (arc->BR.y - arc->TL.y) / 2.0;
    double start_x = 0, start_y = 0, end_x = 0, end_y = 0;
    double a0 = 0.0, a1 = 360.0;
    if (kind != EllipseArc)
    {
      // The start and end points are offsets from the centre. Adding the centre here and taking it
      // away inside atan2 gives the angles of the offsets themselves.
      start_x = arc->start.x + cx;
      start_y = arc->start.y + cy;
      end_x = arc->end.x + cx;
      end_y = arc->end.y + cy;
      a0 = std::atan2(start_y - cy, start_x - cx) * 180.0 / M_PI;
      a1 = std::atan2(end_y - cy, end_x - cx) * 180.0 / M_PI;
      // atan2 gives angles from -180 to 180, so the end may lie numerically before the start.
      // Start 90 and end -90 becomes 90 to 270, a sweep of 180 degrees. After this step a1 is
      // always greater than a0.
      if (a1 <= a0)
        a1 += 360.0;
    }
    util_set_pen(state, arc->dc);
    if (kind == EllipseArc)
    {
      util_set_brush(state, arc->dc, false);
      DrawEllipse(wand, cx, cy, rx, ry, a0, a1);
    }
    else
    {
      // A path: the QVG arc primitive takes two end points and radii, not a
      // centre and angles, and the ellipse primitive closes a part of an
      // ellipse with a chord, never with the two radii of a pie.
      if (kind == OpenArc)
        DrawSetFillColorString(wand, "none");
      else
        util_set_brush(state, arc->dc, false);
      // The start and end points need not lie on the ellipse: the arc runs
      // between the points where the rays from the centre through them cross it.
      const double ax = std::fabs(rx), ay = std::fabs(ry);
      auto on_ellipse = [&](double degrees, double *x, double *y)
      {
        // Polar form of the ellipse about its centre. With radii 4 and 2, an angle of 0 gives q =
        // 4 and r = 8 / 2 = 4, and an angle of 90 gives q = 16 and r = 8 / 4 = 2. The test on q
        // avoids a division by zero for a flat ellipse, whose point then falls on the centre.
        const double c = std::cos(degrees * M_PI / 180.0), s = std::sin(degrees * M_PI / 180.0);
        const double q = c * c * ay * ay + s * s * ax * ax;
        const double r = q > 0.0 ? ax * ay / std::sqrt(q) : 0.0;
        *x = cx + r * c;
        *y = cy + r * s;
      };
      double sx, sy, ex, ey;
      on_ellipse(a0, &sx, &sy);
      on_ellipse(a1, &ex, &ey);
      DrawPathStart(wand);
      // A pie starts at the centre and runs out to the start of the arc, so that closing the path
      // adds the second radius. A chord starts on the curve, and closing it draws the straight
      // line between the ends.
      if (kind == PieArc)
      {
        DrawPathMoveToAbsolute(wand, cx, cy);
        DrawPathLineToAbsolute(wand, sx, sy);
      }
      else
        DrawPathMoveToAbsolute(wand, sx, sy);
      // Two end points and two radii fit several arcs. The large-arc flag is set for sweeps over
      // 180 degrees, and the sweep flag of 1 follows increasing angles, which matches the rule
      // that a1 is greater than a0.
      DrawPathEllipticArcAbsolute(wand, ax, ay, 0, a1 - a0 > 180.0 ? 1 : 0, 1, ex, ey);
      if (kind != OpenArc)
        DrawPathClose(wand);
      DrawPathFinish(wand);
    }
  }
  DrawPopGraphicContext(wand);
}

void ipa_draw_pie(wmfAPI *API, wmfDrawArc_t *arc)
{
  util_draw_arc(API, arc, PieArc);
}

void ipa_draw_chord(wmfAPI *API, wmfDrawArc_t *arc)
{
  util_draw_arc(API, arc, ChordArc);
}

void ipa_draw_arc(wmfAPI *API, wmfDrawArc_t *arc)
{
  util_draw_arc(API, arc, OpenArc);
}

void ipa_draw_ellipse(wmfAPI *API, wmfDrawArc_t *arc)
{
  util_draw_arc(API, arc, EllipseArc);
}

void ipa_draw_line(wmfAPI *API, wmfDrawLine_t *line)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  DrawPushGraphicContext(wand);
  // A line has no inside, so only the pen decides whether it is drawn; the brush is not looked at.
  if (!IsNullPen(line->dc))
  {
    util_set_pen(state, line->dc);
    DrawLine(wand, line->from.x, line->from.y, line->to.x, line->to.y);
  }
  DrawPopGraphicContext(wand);
}

// Adds one outline to a path that the caller has started and will finish. It reads points[0] at
// once, so the callers check for enough points before. The outline is left open; callers that need
// a closed shape close it themselves.
void PolyPath(DrawingWand *wand, const wmfD_Coord *points, unsigned count)
{
  DrawPathMoveToAbsolute(wand, points[0].x, points[0].y);
  for (unsigned i = 1; i < count; i++)
    DrawPathLineToAbsolute(wand, points[i].x, points[i].y);
}

void ipa_poly_line(wmfAPI *API, wmfPolyLine_t *polyline)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  // Two points make a line and are drawn too.
  if (polyline->count < 2 || IsNullPen(polyline->dc))
    return;
  DrawPushGraphicContext(wand);
  util_set_pen(state, polyline->dc);
  // The path is neither closed nor given a brush. The fill is still "none" from BeginPage, so no
  // area appears between the ends of the line.
  DrawPathStart(wand);
  PolyPath(wand, polyline->pt, polyline->count);
  DrawPathFinish(wand);
  DrawPopGraphicContext(wand);
}

void ipa_draw_polygon(wmfAPI *API, wmfPolyLine_t *polyline)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  // Fewer than three points enclose no area. The test comes before the push, so leaving here needs
  // no pop.
  if (polyline->count < 3 || BothNull(polyline->dc))
    return;
  DrawPushGraphicContext(wand);
  util_set_pen(state, polyline->dc);
  util_set_brush(state, polyline->dc, false);
  DrawPathStart(wand);
  PolyPath(wand, polyline->pt, polyline->count);
  DrawPathClose(wand);
  DrawPathFinish(wand);
  DrawPopGraphicContext(wand);
}

void ipa_draw_polypolygon(wmfAPI *API, wmfPolyPoly_t *polypolygon)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  if (BothNull(polypolygon->dc))
    return;
  DrawPushGraphicContext(wand);
  util_set_pen(state, polypolygon->dc);
  util_set_brush(state, polypolygon->dc, false);
  // All polygons become outlines of one single path and are filled together as one shape, and not
  // painted one over another. A missing polygon or one with fewer than three points is skipped
  // without stopping the rest.
  DrawPathStart(wand);
  for (unsigned polygon = 0; polygon < polypolygon->npoly; polygon++)
  {
    if (polypolygon->pt[polygon] == nullptr || polypolygon->count[polygon] < 3)
      continue;
    PolyPath(wand, polypolygon->pt[polygon], polypolygon->count[polygon]);
    DrawPathClose(wand);
  }
  DrawPathFinish(wand);
  DrawPopGraphicContext(wand);
}

void ipa_draw_rectangle(wmfAPI *API, wmfDrawRectangle_t *rectangle)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  DrawPushGraphicContext(wand);
  if (!BothNull(rectangle->dc))
  {
    util_set_pen(state, rectangle->dc);
    util_set_brush(state, rectangle->dc, false);
    // The width and height are those of the whole corner ellipse, so half of each is its radius:
    // 10 by 6 gives radii 5 and 3. One of them above zero is enough to take the rounded form.
    if (rectangle->width > 0 || rectangle->height > 0)
      DrawRoundRectangle(wand, rectangle->TL.x, rectangle->TL.y, rectangle->BR.x, rectangle->BR.y,
                         rectangle->width / 2.0, rectangle->height / 2.0);
    else
      DrawRectangle(wand, rectangle->TL.x, rectangle->TL.y, rectangle->BR.x, rectangle->BR.y);
  }
  DrawPopGraphicContext(wand);
}

void ipa_rop_draw(wmfAPI *API, wmfROP_Draw_t *rop)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  if (IsNullBrush(rop->dc))
    return;
  DrawPushGraphicContext(wand);
  switch (rop->ROP)
  {
  case 0x00000042: // BLACKNESS
    DrawSetFillColorString(wand, "black");
    break;
  case 0x00FF0062: // WHITENESS
    DrawSetFillColorString(wand, "white");
    break;
  case 0x00F00021: // PATCOPY
    util_set_brush(state, rop->dc, false);
    break;
  // An unsupported operation is only reported. The rectangle below is still written, but with the
  // "none" fill and stroke of BeginPage it leaves no mark.
  default:
  {
    static constexpr struct
    {
      unsigned long value;
      const char *name;
    } kUnsupported[] = {
        {0x1100A6, "NOTSRCERASE"}, {0x330008, "NOTSRCCOPY"}, {0x440328, "SRCERASE"},
        {0x550009, "DSTINVERT"},   {0x5A0049, "PATINVERT"},  {0x660046, "SRCINVERT"},
        {0x8800C6, "SRCAND"},      {0xBB0226, "MERGEPAINT"}, {0xC000CA, "MERGECOPY"},
        {0xCC0020, "SRCCOPY"},     {0xEE0086, "SRCPAINT"},   {0xFB0A09, "PATPAINT"}};
    // The name stays null when no row matches, and the number is then printed in its place.
    const char *name = nullptr;
    for (const auto &row : kUnsupported)
      if (row.value == rop->ROP)
        name = row.name;
    if (name != nullptr)
      Diagnose("ipa_rop_draw %s ROP mode not implemented\n", name);
    else
      Diagnose("ipa_rop_draw 0x%x ROP mode not implemented\n", static_cast<unsigned>(rop->ROP));
    break;
  }
  }
  DrawRectangle(wand, rop->TL.x, rop->TL.y, rop->BR.x, rop->BR.y);
  DrawPopGraphicContext(wand);
}

void ipa_bmp_draw(wmfAPI *API, wmfBMP_Draw_t *bitmap)
{
  WMFRendererState *state = GetWMFRendererState(API);
  auto *image = static_cast<Image *>(bitmap->bmp.data);
  if (image == nullptr)
    return;
  // A crop is made only when the request uses less than the whole bitmap, which spares a copy in
  // the usual case.
  if (bitmap->crop.x != 0 || bitmap->crop.y != 0 || bitmap->crop.w != bitmap->bmp.width ||
      bitmap->crop.h != bitmap->bmp.height)
  {
    RectangleInfo crop{bitmap->crop.w, bitmap->crop.h, bitmap->crop.x, bitmap->crop.y};
    ScopedException exception;
    ProgressPause pause;
    Image *cropped = CropImage(image, &crop, &exception.record);
    pause.Resume();
    if (cropped == nullptr)
      ThrowException(&state->image->exception, exception.record.severity, exception.record.reason,
                     exception.record.description);
    else
    {
      // The cropped image takes the place of the original in bmp.data as well, because
      // ipa_bmp_free releases whatever that field holds. Keeping the old pointer there would free
      // the original twice and leak the crop.
      DestroyImageList(image);
      image = cropped;
      bitmap->bmp.data = image;
    }
  }
  // On a page that is not plain opaque white, the white pixels of a bitmap are made transparent so
  // that the background shows through them. On a white page this would change nothing visible and
  // is skipped.
  const PixelPacket &background = state->image_info->background_color;
  if (state->image_info->texture != nullptr || background.opacity != FullyOpaque ||
      background.red != MaxSample || background.green != MaxSample || background.blue != MaxSample)
  {
    PixelPacket white{};
    white.red = white.green = white.blue = MaxSample;
    (void)TransparentImage(image, white, FullyTransparent);
  }
  // The pixel sizes may be negative, but the composite needs plain extents, so only their
  // magnitude is used.
  const double width = std::fabs(bitmap->crop.w * bitmap->pixel_width);
  const double height = std::fabs(bitmap->crop.h * bitmap->pixel_height);
  DrawComposite(state->draw_wand, CopyComposite, bitmap->pt.x, bitmap->pt.y, width, height, image);
}

void ipa_bmp_read(wmfAPI *API, wmfBMP_Read_t *read)
{
  WMFRendererState *state = GetWMFRendererState(API);
  // Cleared first, so that every early return leaves a null that the users of the bitmap,
  // ipa_bmp_draw and util_set_brush among them, recognise as "no image".
  read->bmp.data = nullptr;
  if (read->buffer == nullptr || read->length <= 0)
    return;
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  // The buffer holds a bare bitmap without a file header, so the format is named outright. The
  // size, when the metafile gives one, is passed along as text such as "64x32".
  CopyFixedText(image_info->format, "DIB");
  if (read->width != 0 || read->height != 0)
  {
    char size[MaxTextSize];
    FormatString(size, "%ux%u", static_cast<unsigned>(read->width),
                 static_cast<unsigned>(read->height));
    (void)CloneString(&image_info->size, size);
  }
  ScopedException exception;
  ProgressPause pause;
  Image *image = BlobToImage(image_info.get(), read->buffer, static_cast<std::size_t>(read->length),
                             &exception.record);
  pause.Resume();
  if (image == nullptr)
  {
    // The error names the offset of the bitmap in the metafile, which tells a user which of
    // several records is broken. The play itself goes on without the bitmap.
    char description[MaxTextSize];
    FormatString(description, "packed DIB at offset %ld", read->offset);
    ThrowException(&state->image->exception, CorruptImageError, exception.record.reason,
                   description);
    return;
  }
  // From here on the image belongs to the bitmap record and is released by ipa_bmp_free.
  read->bmp.data = image;
  read->bmp.width = static_cast<U16>(image->columns);
  read->bmp.height = static_cast<U16>(image->rows);
}

// Clears the record after the release, so that a second call finds a null pointer and frees
// nothing.
void ipa_bmp_free(wmfAPI *, wmfBMP *bitmap)
{
  if (bitmap->data != nullptr)
    DestroyImageList(static_cast<Image *>(bitmap->data));
  bitmap->data = nullptr;
  bitmap->width = 0;
  bitmap->height = 0;
}

void ipa_draw_text(wmfAPI *API, wmfDrawText_t *text)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  const wmfDC *dc = text->dc;
  const wmfFont *font = dc->font;
  // Leaves before the push, so no pop is needed on this path.
  if (text->str == nullptr || font == nullptr)
    return;
  DrawPushGraphicContext(wand);
  const std::string string = TextToUTF8(text->str);
  const double pointsize = util_pointsize(state, font, string.c_str(), text->font_height);
  // libwmf has already moved the reference point for the alignment and the
  // baseline by the widths the font layer measures; the text is only measured
  // again here for its decorations.
  TypeMetric metrics{};
  if (font->lfUnderline != 0 || font->lfStrikeOut != 0)
    (void)MeasureWMFText(state, MappedFontName(font), pointsize, string.c_str(), &metrics);
  // The background rectangle has to be written before the text, which would be hidden under it
  // otherwise. It is also written before the translation and scaling below, since its corners are
  // in page units.
  if ((text->flags & kTextOpaque) != 0)
  {
    DrawSetStrokeColorString(wand, "none");
    SetFill(wand, dc->bgcolor);
    DrawRectangle(wand, text->TL.x, text->TL.y, text->BR.x, text->BR.y);
    DrawSetFillColorString(wand, "none");
  }
  else if (dc->bgmode == kOpaqueBackground)
  {
    const PixelPacket under = ToPixel(dc->bgcolor);
    DrawSetTextUnderColor(wand, &under);
  }
  else
    DrawSetTextUnderColorString(wand, "none");
  DrawSetStrokeColorString(wand, "none");
  SetFill(wand, dc->textcolor);
  DrawSetFontSize(wand, pointsize);
  if (const char *name = MappedFontName(font))
    DrawSetFont(wand, name);
  // The reference point is in page units, so the move must come before the scaling. From here on
  // the origin is the start of the baseline, and the text and its decorations are placed relative
  // to it.
  DrawTranslate(wand, text->pt.x, text->pt.y);
  // Glyphs are drawn upright on the canvas at the height the metafile's y
  // units give them, however the page flips the picture.
  DrawScale(wand, std::fabs(state->scale_y) / state->scale_x,
            std::fabs(state->scale_y) / state->scale_y);
  // The escapement is in tenths of a degree and turns the other way from DrawRotate: 900 becomes
  // 360 - 90 = 270. Values over a full turn can leave a negative remainder, such as -90 for 4500,
  // which is brought back to 270.
  double angle = std::fmod(360.0 - font->lfEscapement / 10.0, 360.0);
  if (angle < 0.0)
    angle += 360.0;
  if (angle != 0.0)
    DrawRotate(wand, angle);
  DrawAnnotation(wand, 0, 0, string.c_str());
  const double thickness = metrics.underline_thickness;
  // The decorations are drawn after the rotation in the same context, so they turn with the text.
  // The lower edge of the underline lies at the depth of the descent.
  if (font->lfUnderline != 0)
  {
    double height = thickness / state->scale_x;
    if (thickness < 1.5)
      height *= 0.55;
    DrawRectangle(wand, 0, std::fabs(metrics.descent) - height, metrics.width,
                  std::fabs(metrics.descent));
  }
  if (font->lfStrikeOut != 0)
  {
    double height = thickness / state->scale_x;
    if (thickness < 2.0)
      height *= 0.55;
    // Centred on half the ascent above the baseline, where y is negative: with an ascent of 16 and
    // a height of 2 the bar runs from -9 to -7.
    DrawRectangle(wand, 0, -(height + metrics.ascent) / 2.0, metrics.width,
                  (height - metrics.ascent) / 2.0);
  }
  DrawPopGraphicContext(wand);
}

// This layer keeps nothing of its own in libwmf's user data, so the four hooks are empty and only
// fill their entries in the function table.
void ipa_udata_init(wmfAPI *, wmfUserData_t *) {}
void ipa_udata_copy(wmfAPI *, wmfUserData_t *) {}
void ipa_udata_set(wmfAPI *, wmfUserData_t *) {}
void ipa_udata_free(wmfAPI *, wmfUserData_t *) {}

void ipa_region_frame(wmfAPI *API, wmfPolyRectangle_t *region)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  DrawPushGraphicContext(wand);
  if (!BothNull(region->dc))
  {
    DrawSetFillColorString(wand, "none");
    // A frame is painted with the brush and not with the pen, so the brush goes into the stroke
    // while the fill stays "none".
    util_set_brush(state, region->dc, true);
    for (unsigned i = 0; i < region->count; i++)
      DrawRectangle(wand, region->TL[i].x, region->TL[i].y, region->BR[i].x, region->BR[i].y);
  }
  DrawPopGraphicContext(wand);
}

void ipa_region_paint(wmfAPI *API, wmfPolyRectangle_t *region)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  if (region->count == 0)
    return;
  DrawPushGraphicContext(wand);
  if (!IsNullBrush(region->dc))
  {
    // The rectangles of a region touch each other, so an outline on each would show as seams
    // inside the painted area.
    DrawSetStrokeColorString(wand, "none");
    util_set_brush(state, region->dc, false);
    for (unsigned i = 0; i < region->count; i++)
      DrawRectangle(wand, region->TL[i].x, region->TL[i].y, region->BR[i].x, region->BR[i].y);
  }
  DrawPopGraphicContext(wand);
}

void ipa_region_clip(wmfAPI *API, wmfPolyRectangle_t *region)
{
  WMFRendererState *state = GetWMFRendererState(API);
  DrawingWand *wand = state->draw_wand;
  // A new region replaces the old one. The context of the old clip must be popped first, or the
  // two would be nested and only their common part would be drawn.
  if (state->clipping)
  {
    DrawPopGraphicContext(wand);
    state->clipping = 0;
  }
  // An empty region means no clipping: the old clip has been removed above and no new one is set.
  if (region->count == 0)
    return;
  // Each clip path gets a number of its own, so a new definition never takes the name of an
  // earlier one in the same drawing.
  state->clip_mask_id++;
  const std::string id = PatternId("clip_", state->clip_mask_id);
  DrawPushDefs(wand);
  DrawPushClipPath(wand, id.c_str());
  DrawPushGraphicContext(wand);
  for (unsigned i = 0; i < region->count; i++)
    DrawRectangle(wand, region->TL[i].x, region->TL[i].y, region->BR[i].x, region->BR[i].y);
  DrawPopGraphicContext(wand);
  DrawPopClipPath(wand);
  DrawPopDefs(wand);
  // This context is left open on purpose: every request until the next region or the end of the
  // page is drawn inside it. The flag records that one more pop is due and keeps EndBatch from
  // splitting the drawing meanwhile.
  DrawPushGraphicContext(wand);
  DrawSetClipPath(wand, id.c_str());
  state->clipping = 1;
}
} // namespace

bool MeasureWMFText(const WMFRendererState *state, const char *font_name, double pointsize,
                    const char *text, TypeMetric *metrics)
{
  *metrics = TypeMetric{};
  // Empty text and a size of zero, below zero or NaN count as not measurable. The metrics have
  // been zeroed before, so a caller that ignores the result still reads defined values.
  if (text == nullptr || text[0] == '\0' || !(pointsize > 0.0))
    return false;
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  if (font_name != nullptr)
    (void)CloneString(&image_info->font, font_name);
  image_info->pointsize = pointsize;
  DrawInfoPtr draw_info(CloneDrawInfo(image_info.get(), nullptr));
  if (!CloneString(&draw_info->text, text))
    return false;
  // Metrics in points: one metafile unit of the text's own scaling.
  Image *image = state->image;
  const double x_resolution = image->x_resolution;
  const double y_resolution = image->y_resolution;
  const ResolutionType units = image->units;
  // The resolution belongs to the canvas image, which is shared with the rendering, so the three
  // fields are borrowed for one call only. No return may be put between here and the lines that
  // restore them.
  image->x_resolution = 72.0;
  image->y_resolution = 72.0;
  image->units = PixelsPerInchResolution;
  const bool measured = GetTypeMetrics(image, draw_info.get(), metrics);
  image->x_resolution = x_resolution;
  image->y_resolution = y_resolution;
  image->units = units;
  if (!measured)
    *metrics = TypeMetric{};
  return measured;
}

namespace
{
// Arcs and floods, started and ended as every drawing request is.
template <void (*Draw)(wmfAPI *, wmfDrawArc_t *)> void BatchedArc(wmfAPI *API, wmfDrawArc_t *arc)
{
  // The drawing function is a template argument, so each instance has the plain signature the
  // function table asks for. The area is that of the whole ellipse's box, also for a short arc.
  WMFRendererState *state = GetWMFRendererState(API);
  BeginRequest(state);
  Draw(API, arc);
  EndRequest(state, BoxPixels(state, arc->TL.x, arc->TL.y, arc->BR.x, arc->BR.y));
}

template <void (*Draw)(wmfAPI *, wmfFlood_t *)> void BatchedFlood(wmfAPI *API, wmfFlood_t *flood)
{
  WMFRendererState *state = GetWMFRendererState(API);
  BeginRequest(state);
  Draw(API, flood);
  // How far a flood spreads depends on the pixels it meets, so the whole canvas is assumed. The
  // cast comes first, so the product is formed in floating point and cannot overflow.
  EndRequest(state, static_cast<double>(state->image->columns) * state->image->rows);
}

// The canvas pixels the rectangles of a region cover, overlaps counted twice.
double RegionPixels(const WMFRendererState *state, const wmfPolyRectangle_t *region)
{
  double area = 0.0;
  for (unsigned i = 0; i < region->count; i++)
    area += BoxPixels(state, region->TL[i].x, region->TL[i].y, region->BR[i].x, region->BR[i].y);
  return area;
}
} // namespace

void InitializeWMFRenderer(wmfAPI *API)
{
  // The table comes from libwmf's allocator and goes with the API object. The memory is not
  // cleared, so each entry must be assigned below; one left out would hold an arbitrary pointer.
  auto *functions =
      static_cast<wmfFunctionReference *>(wmf_malloc(API, sizeof(wmfFunctionReference)));
  if (API->err != wmf_E_None || functions == nullptr)
    return;
  API->function_reference = functions;
  functions->device_open = ipa_device_open;
  functions->device_close = ipa_device_close;
  functions->device_begin = ipa_device_begin;
  functions->device_end = ipa_device_end;
  // Every drawing request starts and ends as BeginRequest and EndRequest say;
  // a fill that hides the whole picture first drops the batch it covers.
  functions->flood_interior = BatchedFlood<ipa_flood_interior>;
  functions->flood_exterior = BatchedFlood<ipa_flood_exterior>;
  functions->draw_pixel = [](wmfAPI *API, wmfDrawPixel_t *pixel)
  {
    BeginRequest(GetWMFRendererState(API));
    ipa_draw_pixel(API, pixel);
    EndRequest(GetWMFRendererState(API), 1.0);
  };
  functions->draw_pie = BatchedArc<ipa_draw_pie>;
  functions->draw_chord = BatchedArc<ipa_draw_chord>;
  functions->draw_arc = BatchedArc<ipa_draw_arc>;
  functions->draw_ellipse = BatchedArc<ipa_draw_ellipse>;
  functions->draw_line = [](wmfAPI *API, wmfDrawLine_t *line)
  {
    BeginRequest(GetWMFRendererState(API));
    ipa_draw_line(API, line);
    // The state stays the same object for the whole play; BeginRequest may replace its draw_wand,
    // so the wand must be fetched after it, as the drawing functions do.
    WMFRendererState *state = GetWMFRendererState(API);
    EndRequest(state, BoxPixels(state, line->from.x, line->from.y, line->to.x, line->to.y));
  };
  functions->poly_line = [](wmfAPI *API, wmfPolyLine_t *polyline)
  {
    BeginRequest(GetWMFRendererState(API));
    ipa_poly_line(API, polyline);
    EndRequest(GetWMFRendererState(API), PointsPixels(API, polyline->pt, polyline->count));
  };
  functions->draw_polygon = [](wmfAPI *API, wmfPolyLine_t *polyline)
  {
    BeginRequest(GetWMFRendererState(API));
    ipa_draw_polygon(API, polyline);
    EndRequest(GetWMFRendererState(API), PointsPixels(API, polyline->pt, polyline->count));
  };
  functions->draw_polypolygon = [](wmfAPI *API, wmfPolyPoly_t *polypolygon)
  {
    BeginRequest(GetWMFRendererState(API));
    ipa_draw_polypolygon(API, polypolygon);
    // The areas are added polygon by polygon, so overlapping polygons count more than once. Null
    // entries are passed over as in the drawing function.
    double area = 0.0;
    for (unsigned polygon = 0; polygon < polypolygon->npoly; polygon++)
      if (polypolygon->pt[polygon] != nullptr)
        area += PointsPixels(API, polypolygon->pt[polygon], polypolygon->count[polygon]);
    EndRequest(GetWMFRendererState(API), area);
  };
  functions->draw_rectangle = [](wmfAPI *API, wmfDrawRectangle_t *rectangle)
  {
    WMFRendererState *state = GetWMFRendererState(API);
    // Rounded corners leave the corners of the page uncovered, so only a square rectangle may drop
    // the batch. The check stands before BeginRequest: after a drop the counters are zero, and the
    // hidden batch is not rendered for nothing.
    if (rectangle->width <= 0 && rectangle->height <= 0 &&
        CoversPage(state, rectangle->dc, rectangle->TL, rectangle->BR))
      EndBatch(state, false);
    BeginRequest(state);
    ipa_draw_rectangle(API, rectangle);
    EndRequest(state, BoxPixels(state, rectangle->TL.x, rectangle->TL.y, rectangle->BR.x,
                                rectangle->BR.y));
  };
  functions->rop_draw = [](wmfAPI *API, wmfROP_Draw_t *rop)
  {
    WMFRendererState *state = GetWMFRendererState(API);
    // Of the raster operations only PATCOPY paints with the brush that CoversPage looks at, so no
    // other code may drop the batch.
    if (rop->ROP == 0x00F00021 && CoversPage(state, rop->dc, rop->TL, rop->BR)) // PATCOPY
      EndBatch(state, false);
    BeginRequest(state);
    ipa_rop_draw(API, rop);
    EndRequest(state, BoxPixels(state, rop->TL.x, rop->TL.y, rop->BR.x, rop->BR.y));
  };
  functions->bmp_draw = [](wmfAPI *API, wmfBMP_Draw_t *bitmap)
  {
    BeginRequest(GetWMFRendererState(API));
    ipa_bmp_draw(API, bitmap);
    WMFRendererState *state = GetWMFRendererState(API);
    // The pixel sizes keep their sign here, as BoxPixels takes the magnitude of each side itself.
    EndRequest(state, BoxPixels(state, bitmap->pt.x, bitmap->pt.y,
                                bitmap->pt.x + bitmap->crop.w * bitmap->pixel_width,
                                bitmap->pt.y + bitmap->crop.h * bitmap->pixel_height));
  };
  functions->bmp_read = ipa_bmp_read;
  functions->bmp_free = ipa_bmp_free;
  functions->draw_text = [](wmfAPI *API, wmfDrawText_t *text)
  {
    BeginRequest(GetWMFRendererState(API));
    ipa_draw_text(API, text);
    WMFRendererState *state = GetWMFRendererState(API);
    EndRequest(state, BoxPixels(state, text->TL.x, text->TL.y, text->BR.x, text->BR.y));
  };
  functions->udata_init = ipa_udata_init;
  functions->udata_copy = ipa_udata_copy;
  functions->udata_set = ipa_udata_set;
  functions->udata_free = ipa_udata_free;
  functions->region_frame = [](wmfAPI *API, wmfPolyRectangle_t *region)
  {
    BeginRequest(GetWMFRendererState(API));
    ipa_region_frame(API, region);
    WMFRendererState *state = GetWMFRendererState(API);
    EndRequest(state, RegionPixels(state, region));
  };
  functions->region_paint = [](wmfAPI *API, wmfPolyRectangle_t *region)
  {
    WMFRendererState *state = GetWMFRendererState(API);
    // One rectangle that hides the picture is enough to drop the batch. The loop stops there,
    // since a second EndBatch would only throw away a freshly opened page.
    for (unsigned i = 0; i < region->count; i++)
      if (CoversPage(state, region->dc, region->TL[i], region->BR[i]))
      {
        EndBatch(state, false);
        break;
      }
    BeginRequest(state);
    ipa_region_paint(API, region);
    EndRequest(state, RegionPixels(state, region));
  };
  // Not wrapped as a request, because it draws nothing itself and adds no pixels to the batch.
  functions->region_clip = ipa_region_clip;
  // Zeroed memory, so every pointer starts as null and no clip is open. The image, the options and
  // the transform must be filled in before the play, since ipa_device_open and ipa_device_begin
  // read them.
  auto *state = static_cast<WMFRendererState *>(wmf_calloc(API, 1, sizeof(WMFRendererState)));
  if (API->err != wmf_E_None || state == nullptr)
    return;
  API->device_data = state;
}
