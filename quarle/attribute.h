// Image attributes: the ordered list of key and value texts every image
// carries, the values generated from its IPTC, Photoshop and Exif profiles, and
// the computed keys of the text translator.
#ifndef QUARLE_ATTRIBUTE_H
#define QUARLE_ATTRIBUTE_H

#include <cstddef>

#include "quarle/image_record.h"

// One attribute; keys compare without regard to case, one element per key.
struct ImageAttribute
{
  char *key;
  char *value;
  unsigned int compression;
  ImageAttribute *previous;
  ImageAttribute *next;
};

// The attribute stored under key, or null; a null key gives the head of the
// list. A missing key that begins with "IPTC:", "8BIM:" or "EXIF:" (any case)
// is first generated from the image's profiles.
const ImageAttribute *GetImageAttribute(const Image *image, const char *key);

// GetImageAttribute(image, "8BIM:1999,2998"): the clipping path as an SVG document.
const ImageAttribute *GetImageClippingPathAttribute(const Image *image);

// Stores value literally under key, appending it to the value of an existing
// key; a null value removes the key. False for a null or empty key, an empty
// value, or the removal of a key that is not there. Coders store what they
// read from files through this entry.
bool SetImageAttribute(Image *image, const char *key, const char *value);

// A key and its text, as AppendImageAttributes takes them.
struct ImageAttributeText
{
  const char *key;
  const char *value;
};

// Stores count pairs literally in one pass over the list, leaving what one
// SetImageAttribute per pair in the same order would leave: texts of one key
// (case ignored) joined, joined to a value the image already holds for the
// key, new keys at the list's end in the order first seen. Pairs with a null
// or empty key or value are skipped. False for a null image or when memory
// runs out (the keys stored before that stay).
bool AppendImageAttributes(Image *image, const ImageAttributeText *pairs, std::size_t count);

// Frees every attribute of the image and leaves its list empty.
void DestroyImageAttributes(Image *image);

// Copies every attribute of source literally (no expansion) to the end of
// destination's list; false when an element cannot be allocated.
bool CloneImageAttributes(Image *destination, const Image *source);

// Value generators: each stores an attribute under key and answers true, or
// answers false when the profile or the key gives nothing. They read nothing
// outside the profile.
// "IPTC:r:d": the first dataset d of record r of the IPTC profile.
bool GenerateIPTCAttribute(Image *image, const char *key);
// "8BIM:start,stop": every Photoshop resource with an id in start..stop of the
// IPTC profile (clipping paths as SVG documents), joined in one value.
bool Generate8BIMAttribute(Image *image, const char *key);
// "EXIF:name", "EXIF:#hhhh", "EXIF:*" or "EXIF:!": tags of the Exif block of
// the profile named APP1, or else of the one named EXIF (as the JPEG reader
// names it); "unknown" when the tag is absent.
bool GenerateEXIFAttribute(Image *image, const char *key);

// Computes a key of the text translator ("base", "depth", "directory",
// "extension", "group", "height", "input", "quarle", "output", "page", "size",
// "scenes", "scene", "unique", "width", "xresolution", "yresolution", "zero"),
// stores it under key in place of any earlier value and returns the
// attribute; null for an unknown key or an empty value. Keys are known by
// their first two letters, but for "scenes"; a key of a profile's family
// ("EXIF:", "IPTC:", "8BIM:") is never one of them. image_info may be null.
const ImageAttribute *GetImageInfoAttribute(const ImageInfo *image_info, Image *image,
                                            const char *key);

// Working memory a stored profile (name and length bytes of data) or
// attribute holds, with its record and the allocator's overhead.
SignedSize GetProfileRecordBytes(const char *name, std::size_t length);
SignedSize GetAttributeRecordBytes(const char *key, const char *value);
// Charges bytes more of profiles or attributes to the image before they are
// stored; false (nothing charged) when they would pass the working bound.
bool AcquireImageMetadata(Image *image, SignedSize bytes);
// Gives back bytes of what the image was charged, when a profile or
// attribute goes (never more than it was charged).
void ReleaseImageMetadata(Image *image, SignedSize bytes);
// Makes the image's charge what its profiles and attributes hold, charging
// those a coder stored itself and giving back what it dropped itself; false
// when working memory is then past the bound (the charge is kept).
bool ChargeImageMetadata(Image *image);

#endif
