// Embedded profiles of an image (colour, IPTC and named generic profiles) and
// the colour conversion between two ICC profiles through Little CMS.
#ifndef QUARLE_PROFILE_H
#define QUARLE_PROFILE_H

#include <cstddef>

#include "quarle/image.h"

// Attaches, replaces or removes the profile called name ("icc"/"icm": the
// colour profile, "iptc"/"8bim": the IPTC profile, any other name: a generic
// profile; case ignored). A null profile or a length of 0 removes every profile
// of that name. With clone the bytes are copied; without it the image takes the
// buffer, which must come from AcquireMemory (freed here when it cannot be
// stored). Replacing a colour profile
// converts the pixels from the old profile to the new one. Returns false with
// the reason in the image's exception.
[[nodiscard]] bool ProfileImage(Image *image, const char *name, unsigned char *profile,
                                std::size_t length, bool clone);

// The name of an IPTC dataset (record 2), looked up by dataset number alone
// whatever the record; null for a number the table does not name.
const char *IPTCDatasetName(int dataset);

// Reports one Little CMS error to the event log (Transform domain) and the
// debug trace; it always returns to its caller.
void LogColorManagementError(int code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
