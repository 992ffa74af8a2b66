// Drawing on an image: the QVG interpreter, one traced primitive list at a
// time, clip paths and patterns stored by the interpreter, an image through an
// affine transform, the over rule every drawing routine composites with, and
// the clip mask made from an image's own clipping path.
#ifndef QUARLE_RENDER_H
#define QUARLE_RENDER_H

#include "quarle/draw.h"
#include "quarle/resource.h"

// Interprets the settings' QVG text (or the file an "@" text names) on the
// image; 1 on success, 0 on failure with the reason in the image's exception.
// The settings are not changed.
bool DrawImage(Image *image, const DrawInfo *draw_info);
// Whether a drawing taken from data (a drawing file, a stored definition)
// being interpreted on this thread named this font: text renderers look such
// a name up among the configured fonts rather than read it as a file, unless
// the caller allows unsafe references. The names are kept until the
// outermost drawing ends; the caller's own drawings and font settings are
// not affected.
bool IsFontNamedByDrawing(const char *font);
// Draws one traced primitive list with the settings; true on success.
bool DrawPrimitive(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *primitive_info);
// Renders the clip path stored under name into the image's clip mask (black
// inside, white outside); false when the definition is missing or fails.
bool DrawClipPath(Image *image, const DrawInfo *draw_info, const char *name);
// Makes the image's clipping path (its "8BIM:1999,2998" attribute) its clip
// mask, decoded and negated; false when there is no path, it cannot be decoded
// (the reason is in the image's exception) or its size differs.
[[nodiscard]] bool ClipImage(Image *image);
// Renders the pattern stored under name into a new image placed in *pattern
// (replacing the image there); false when the definition is missing or fails.
bool DrawPatternPath(Image *image, const DrawInfo *draw_info, const char *name, Image **pattern);
// Lays source over image through the transform (over rule). False, with the
// reason in the image's exception, for a transform that cannot be inverted.
bool DrawAffineImage(Image *image, const Image *source, const AffineMatrix *affine);
// The over rule: source colour with opacity source_opacity over the
// destination colour with destination_opacity (0 opaque .. 255 transparent),
// each result rounded; the colour is not divided by the resulting coverage.
inline void AlphaCompositePixel(const PixelPacket *source, double source_opacity,
                                const PixelPacket *destination, double destination_opacity,
                                PixelPacket *result)
{
  const double s = source_opacity;
  const double d = destination_opacity;
  const double cover = (MaxSample - d) * s / MaxSample;
  const Quantum opacity = static_cast<Quantum>(MaxSample - ((MaxSample - s) + cover) + 0.5);
  // Red and green side by side in a pair of doubles (one vector register
  // where the processor has them), blue on its own: each lane rounds as
  // the scalar steps do.
  using Pair = double __attribute__((vector_size(2 * sizeof(double))));
  const double keep = MaxSample - s;
  const Pair rg =
      (Pair{static_cast<double>(source->red), static_cast<double>(source->green)} * keep +
       Pair{static_cast<double>(destination->red), static_cast<double>(destination->green)} *
           cover) /
          MaxSample +
      0.5;
  const double b = (source->blue * keep + destination->blue * cover) / MaxSample + 0.5;
  result->red = static_cast<Quantum>(static_cast<int>(rg[0]));
  result->green = static_cast<Quantum>(static_cast<int>(rg[1]));
  result->blue = static_cast<Quantum>(static_cast<int>(b));
  result->opacity = opacity;
}

namespace detail
{
// DrawImage for a text taken from data (a stored clip-path or pattern body):
// a leading "@" never names a file.
bool DrawDefinition(Image *image, const DrawInfo *draw_info);

struct DrawingWork;
// The work of one drawing: the outermost scope on a thread holds the time
// limit's clock, the count of clip-path and pattern renders and the renders
// kept for reuse; the drawings nested in it (definition bodies, drawings read
// as references) share them.
class DrawingScope
{
public:
  DrawingScope();
  ~DrawingScope();
  DrawingScope(const DrawingScope &) = delete;
  DrawingScope &operator=(const DrawingScope &) = delete;

private:
  TimeLimitScope time_limit_;
  DrawingWork *work_ = nullptr;
};
// True once the drawing on this thread has passed the time limit or rendered
// definitions as often as a drawing may: its loops then end, each failing.
bool DrawingStopped();
// Records why the drawing stopped (the time limit, else the count of
// definition renders) when exception holds no error yet: the work that
// noticed may have recorded it on a clip mask or pattern of its own.
void RecordDrawingStop(ExceptionInfo *exception, const char *description);
} // namespace detail

#endif
