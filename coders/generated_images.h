// Readers shared by the pseudo formats that make images instead of decoding
// files.
#ifndef CODERS_GENERATED_IMAGES_H
#define CODERS_GENERATED_IMAGES_H

#include "quarle/error.h"
#include "quarle/image.h"

// The image of the size option (1x1 without one) filled with the colour the
// file name gives; PseudoClass with one colormap entry unless the colour is
// not opaque; with set_depth the depth becomes GetImageDepth's. Null when the
// colour is not understood (the colour parser has recorded why) or the size
// passes the limits.
Image *ReadConstantColorImage(const ImageInfo *image_info, bool set_depth,
                              ExceptionInfo *exception);

// Which table of encoded images ReadBuiltinImage searches.
enum class BuiltinTable
{
  Patterns, // the fill patterns of PATTERN
  Pictures  // the built-in pictures of QUARLE, LOGO, GRANITE, NETSCAPE and ROSE
};

// Decodes the table entry called name (case ignored) with the options of
// image_info (its size ignored); null with OptionError
// "UnrecognizedImageFormat" when no entry has the name, or the decoder's
// reason when the entry does not decode.
Image *ReadBuiltinImage(const ImageInfo *image_info, BuiltinTable table, const char *name,
                        ExceptionInfo *exception);

// Reads the image a TILE or STEGANO argument names, by its own name and
// format (no memory blob, no format tag); null with the reason in exception.
// A name that would run a command ("|command") is refused with
// FileOpenError "UnableToOpenFile": these arguments often come from data.
Image *ReadArgumentImage(const ImageInfo *image_info, ExceptionInfo *exception);

#endif
