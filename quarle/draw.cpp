// The drawing-settings record: defaults, copies and release.
#include "quarle/draw.h"

#include <cstring>

#include "quarle/error.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
// Gives the record a string of its own, so GetDrawInfo can destroy the image info it read from. A
// null setting stays null instead of becoming an empty string.
char *CopyOwnedText(const char *text)
{
  return text != nullptr ? AllocateString(text) : nullptr;
}

// The 0, 0 and true arguments ask CloneImage for a copy that DestroyDrawInfo can later destroy
// apart from the source record's image.
Image *CopyPattern(const Image *pattern)
{
  if (pattern == nullptr)
    return nullptr;
  // A failed copy leaves the pattern out; its reason stays with the source.
  return CloneImage(pattern, 0, 0, true, const_cast<ExceptionInfo *>(&pattern->exception));
}
} // namespace

void SetIdentityAffine(AffineMatrix *affine)
{
  *affine = AffineMatrix{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
}

// With these names a point maps to x' = sx*x + ry*y + tx and y' = rx*x + sy*y + ty. Order matters:
// for c a shift by 10 and a a scale by 2, x = 3 gives 16. With the two swapped, tx becomes 20 and
// x = 3 gives 26.
AffineMatrix ComposeAffine(const AffineMatrix &c, const AffineMatrix &a)
{
  AffineMatrix r;
  r.sx = c.sx * a.sx + c.ry * a.rx;
  r.rx = c.rx * a.sx + c.sy * a.rx;
  r.ry = c.sx * a.ry + c.ry * a.sy;
  r.sy = c.rx * a.ry + c.sy * a.sy;
  r.tx = c.sx * a.tx + c.ry * a.ty + c.tx;
  r.ty = c.rx * a.tx + c.sy * a.ty + c.ty;
  return r;
}

void GetDrawInfo(const ImageInfo *image_info, DrawInfo *draw_info)
{
  // Clears the storage without releasing anything, so a record that already owns strings or images
  // must not be passed in. The zeros also give CloneDrawInfo null pointers to start from and null
  // images for DestroyDrawInfo to skip.
  std::memset(draw_info, 0, sizeof(*draw_info));
  // Works from a private copy, which also supplies the defaults when image_info is null. The copy
  // is destroyed at the end, which is why the three strings below are duplicated and not just
  // pointed to.
  ImageInfo *info = CloneImageInfo(image_info);
  SetIdentityAffine(&draw_info->affine);
  draw_info->gravity = NorthWestGravity;
  draw_info->fill = PixelPacket{0, 0, 0, FullyOpaque};
  draw_info->stroke = PixelPacket{0, 0, 0, FullyTransparent};
  draw_info->stroke_width = 1.0;
  draw_info->stroke_antialias = info->antialias;
  draw_info->text_antialias = info->antialias;
  draw_info->fill_rule = EvenOddRule;
  draw_info->linecap = ButtCap;
  draw_info->linejoin = MiterJoin;
  draw_info->miterlimit = 10;
  draw_info->decorate = NoDecoration;
  draw_info->compose = CopyComposite;
  draw_info->pointsize = info->pointsize;
  draw_info->undercolor = PixelPacket{0, 0, 0, FullyTransparent};
  draw_info->border_color = info->border_color;
  draw_info->render = 1;
  draw_info->opacity = FullyOpaque;
  draw_info->signature = QuarleSignature;
  draw_info->font = CopyOwnedText(info->font);
  draw_info->density = CopyOwnedText(info->density);
  draw_info->server_name = CopyOwnedText(info->server_name);
  DestroyImageInfo(info);
}

DrawInfo *CloneDrawInfo(const ImageInfo *image_info, const DrawInfo *draw_info)
{
  auto *clone = static_cast<DrawInfo *>(AcquireMemory(sizeof(DrawInfo)));
  if (clone == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToAllocateDrawInfo");
  // Must run before any field is copied: it clears the fresh memory and sets the signature, which
  // the copying below leaves alone.
  GetDrawInfo(image_info, clone);
  if (draw_info == nullptr)
    return clone;
  CloneString(&clone->geometry, draw_info->geometry);
  clone->affine = draw_info->affine;
  clone->gravity = draw_info->gravity;
  clone->fill = draw_info->fill;
  clone->stroke = draw_info->stroke;
  clone->stroke_width = draw_info->stroke_width;
  // A source that has only a tile passes it on as the fill pattern. The clone's own tile stays
  // null, so each image in the clone has one owner and is destroyed once.
  clone->fill_pattern =
      CopyPattern(draw_info->fill_pattern != nullptr ? draw_info->fill_pattern : draw_info->tile);
  clone->stroke_pattern = CopyPattern(draw_info->stroke_pattern);
  clone->stroke_antialias = draw_info->stroke_antialias;
  clone->text_antialias = draw_info->text_antialias;
  clone->fill_rule = draw_info->fill_rule;
  clone->linecap = draw_info->linecap;
  clone->linejoin = draw_info->linejoin;
  clone->miterlimit = draw_info->miterlimit;
  clone->dash_offset = draw_info->dash_offset;
  clone->decorate = draw_info->decorate;
  clone->compose = draw_info->compose;
  CloneString(&clone->text, draw_info->text);
  CloneString(&clone->font, draw_info->font);
  CloneString(&clone->family, draw_info->family);
  clone->style = draw_info->style;
  clone->stretch = draw_info->stretch;
  clone->weight = draw_info->weight;
  CloneString(&clone->encoding, draw_info->encoding);
  clone->pointsize = draw_info->pointsize;
  CloneString(&clone->density, draw_info->density);
  clone->align = draw_info->align;
  clone->undercolor = draw_info->undercolor;
  clone->border_color = draw_info->border_color;
  CloneString(&clone->server_name, draw_info->server_name);
  if (draw_info->dash_pattern != nullptr)
  {
    // The list has no stored length and ends at the first 0.0. For {4, 2, 0} count is 2, and three
    // doubles are allocated and copied so that the clone's list is terminated too.
    std::size_t count = 0;
    while (draw_info->dash_pattern[count] != 0.0)
      count++;
    clone->dash_pattern = static_cast<double *>(AcquireMemory((count + 1) * sizeof(double)));
    if (clone->dash_pattern == nullptr)
      QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                       "UnableToAllocateDashPattern");
    std::memcpy(clone->dash_pattern, draw_info->dash_pattern, (count + 1) * sizeof(double));
  }
  CloneString(&clone->clip_path, draw_info->clip_path);
  clone->bounds = draw_info->bounds;
  clone->clip_units = draw_info->clip_units;
  clone->render = draw_info->render;
  clone->opacity = draw_info->opacity;
  return clone;
}

// Releases the record as well as its contents, so it fits records made by CloneDrawInfo, not one
// that GetDrawInfo filled in a local variable. Null is accepted and does nothing.
void DestroyDrawInfo(DrawInfo *draw_info)
{
  if (draw_info == nullptr)
    return;
  ReleaseMemory(&draw_info->primitive);
  ReleaseMemory(&draw_info->text);
  ReleaseMemory(&draw_info->geometry);
  if (draw_info->tile != nullptr)
    DestroyImage(draw_info->tile);
  if (draw_info->fill_pattern != nullptr)
    DestroyImage(draw_info->fill_pattern);
  if (draw_info->stroke_pattern != nullptr)
    DestroyImage(draw_info->stroke_pattern);
  ReleaseMemory(&draw_info->font);
  ReleaseMemory(&draw_info->family);
  ReleaseMemory(&draw_info->encoding);
  ReleaseMemory(&draw_info->density);
  ReleaseMemory(&draw_info->server_name);
  ReleaseMemory(&draw_info->dash_pattern);
  ReleaseMemory(&draw_info->clip_path);
  // The record goes last because the lines above still read its fields.
  ReleaseMemory(&draw_info);
}
