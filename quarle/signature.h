// The pixel signature of an image.
#ifndef QUARLE_SIGNATURE_H
#define QUARLE_SIGNATURE_H

#include "quarle/digest.h"

struct Image;

// Digests the pixels of the image and stores the 64 hexadecimal digits as its
// "signature" attribute. Returns true; false (with the reason in the image's
// exception record) when the row buffer cannot be allocated or a row cannot
// be read, the image then holding no "signature" attribute.
[[nodiscard]] bool SignatureImage(Image *image);

#endif
