// Attribute values computed from an image's profiles; GetImageAttribute
// stores them under their keys through the Generate...Attribute functions.
#ifndef QUARLE_ATTRIBUTE_PROFILE_H
#define QUARLE_ATTRIBUTE_PROFILE_H

#include <cstddef>
#include <string>

#include "quarle/image_record.h"

// Each answers true with the value of key in *value, or false when the
// profile or the key gives nothing. They read nothing outside the profile.
// "IPTC:r:d": the first dataset d of record r of the IPTC profile.
bool GenerateIPTCValue(const Image *image, const char *key, std::string *value);
// "8BIM:start,stop": every Photoshop resource with an id in start..stop of the
// IPTC profile (clipping paths as SVG documents), joined in one value.
bool Generate8BIMValue(const Image *image, const char *key, std::string *value);
// "EXIF:name", "EXIF:#hhhh", "EXIF:*" or "EXIF:!": tags of the Exif block of
// the profile named APP1, or else of the one named EXIF (the JPEG reader's
// name for an APP1 segment that begins with "Exif"); "unknown" when the tag
// is absent.
bool GenerateEXIFValue(const Image *image, const char *key, std::string *value);

// The SVG document of a Photoshop clipping path (records of 26 bytes) on a
// columns x rows image; a new heap text owned by the caller, empty when the
// data holds no path.
char *TraceClipPath(const unsigned char *data, std::size_t length, unsigned long columns,
                    unsigned long rows);

#endif
