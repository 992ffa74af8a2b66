// The DICOM data dictionary: value representation and name of each element
// the DICOM reader knows.
#ifndef CODERS_DCM_DICTIONARY_H
#define CODERS_DCM_DICTIONARY_H

#include <cstdint>
#include <span>

// One element of the dictionary. The value representation is the standard's
// two letters, or "xs" (taken from the file when it gives one) or "!!" (the
// item and delimitation tags, whose lengths are always 32 bits).
struct DicomElementEntry
{
  std::uint16_t group;
  std::uint16_t element;
  const char *vr;
  const char *description;
};

// Every row of the dictionary, in ascending (group, element) order.
std::span<const DicomElementEntry> GetDicomDictionary();

// The row of the element, or for an element the dictionary does not hold the
// unknown row: group and element 0xFFFF, "xs" and an empty description.
const DicomElementEntry &LookupDicomElement(std::uint16_t group, std::uint16_t element);

#endif
