// Image attributes: the ordered list of key and value texts every image carries.
#ifndef QUARLE_ATTRIBUTE_H
#define QUARLE_ATTRIBUTE_H

#include "quarle/image.h"

// One attribute; keys compare without regard to case, one element per key.
struct ImageAttribute
{
  char *key;
  char *value;
  unsigned int compression;
  ImageAttribute *previous;
  ImageAttribute *next;
};

// The attribute stored under key, or null; a null key gives the head of the list.
const ImageAttribute *GetImageAttribute(const Image *image, const char *key);

// Stores value under key, appending it to the value of an existing key; a null
// value removes the key. False for a null or empty key, an empty value, or the
// removal of a key that is not there.
bool SetImageAttribute(Image *image, const char *key, const char *value);

// Frees every attribute of the image and leaves its list empty.
void DestroyImageAttributes(Image *image);

// Copies every attribute of source literally (no expansion) to the end of
// destination's list; false when an element cannot be allocated.
bool CloneImageAttributes(Image *destination, const Image *source);

#endif
