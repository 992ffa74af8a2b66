// The composite command: a composite image, a base image and an optional mask
// read from an argument vector, combined by one compositing operator (or by
// steganography, a stereo pair or tiling) and written to the output name.
#ifndef QUARLE_COMPOSITE_COMMAND_H
#define QUARLE_COMPOSITE_COMMAND_H

#include "quarle/error.h"
#include "quarle/image.h"

// How the composite command combines its images.
struct CompositeOptions
{
  char *displace_geometry;  // Displace's arguments (-displace)
  char *geometry;           // placement of the composite image (-geometry)
  char *unsharp_geometry;   // Threshold's arguments (-unsharp)
  char *watermark_geometry; // Modulate's arguments (-watermark)
  CompositeOperator compose;
  GravityType gravity; // placement gravity
  double dissolve;     // -dissolve percentage, 0 to 100
  long stegano; // 0: no steganography; else the hiding offset plus 1 (a negative offset as it is)
  unsigned int stereo; // make a stereo pair
  unsigned int tile;   // repeat the composite image over the whole base image
};

// Fills caller storage with the defaults: no texts, Over, no gravity, nothing
// else.
void GetCompositeOptions(CompositeOptions *options);
// Releases the texts that are set; the record itself belongs to the caller.
void DestroyCompositeOptions(CompositeOptions *options);

// Runs the words of argv (the program name first, the output name last): the
// first input name is the composite image, the second the base image, the
// third the mask; the options before each are applied to it, those after the
// last input to the base image; the base image, combined with the composite,
// is written to the output name. With metadata, the "%w,%h,%m" text (or the
// -format text) of the base image is appended to *metadata as by
// ConvertCommand ("%w" and "%h": its size as read). True on success; false
// with the reason in exception.
bool CompositeCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                      ExceptionInfo *exception);

// Combines composite_image (none: nothing to do) into the base list *images
// as the options say, after the mask (optional) has become the composite
// image's opacity; stegano and stereo replace the base list. True when every
// step succeeded; otherwise false, with what the failed step recorded on the
// images also added to exception.
bool CompositeImageList(const ImageInfo *image_info, Image **images, Image *composite_image,
                        Image *mask_image, const CompositeOptions *options,
                        ExceptionInfo *exception);

#endif
