// Montage: a sequence of images laid out as a grid of thumbnails on one or
// more pages, with borders or frames, shadows, labels, a title and a texture.
#ifndef QUARLE_MONTAGE_H
#define QUARLE_MONTAGE_H

#include <memory>

#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/image.h"

// The settings of a montage.
struct MontageInfo
{
  char *geometry; // tile size and spacing
  char *tile;     // tiles per row x tiles per column
  char *title;
  char *frame; // frame geometry
  char *texture;
  char *font;
  double pointsize;
  unsigned long border_width;
  unsigned int shadow;
  PixelPacket fill;
  PixelPacket stroke;
  PixelPacket background_color;
  PixelPacket border_color;
  PixelPacket matte_color;
  GravityType gravity;
  char filename[MaxTextSize];
  unsigned long signature;
};

// Fills caller storage with the defaults: geometry "120x120+4+3>", tile
// "6x4", centre gravity, and the font, pointsize, colours and file name of
// image_info.
void GetMontageInfo(const ImageInfo *image_info, MontageInfo *montage_info);
// A new record with the defaults of image_info, taking the texts that are set
// and every other setting of montage_info when it is given; fatal on
// allocation failure.
MontageInfo *CloneMontageInfo(const ImageInfo *image_info, const MontageInfo *montage_info);
void DestroyMontageInfo(MontageInfo *montage_info);

struct MontageInfoDestroyer
{
  void operator()(MontageInfo *montage_info) const { DestroyMontageInfo(montage_info); }
};
// One set of montage settings, with its texts, destroyed at scope end.
using MontageInfoPtr = std::unique_ptr<MontageInfo, MontageInfoDestroyer>;

// The first page of a new list of montage pages of the images (which stay as
// they are); null with the reason in exception.
Image *MontageImageList(const Image *images, const MontageInfo *montage_info,
                        ExceptionInfo *exception);

// Sort comparator over pointers to Image pointers: the first image's scene
// minus the second's (negative, 0 or positive).
int SceneCompare(const void *a, const void *b);

#endif
