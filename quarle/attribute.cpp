// Image attributes: the key and value list of an image, the values generated
// from its profiles (computed in attribute_profile.cpp), and the translator's
// computed keys.
#include "quarle/attribute.h"
#include "quarle/attribute_profile.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarle/blob.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// The caller owns the copy and gives it back with ReleaseMemory; null means the allocation failed.
// The text itself must not be null, because strlen reads it at once.
char *CopyText(const char *text)
{
  const std::size_t length = std::strlen(text);
  char *copy = static_cast<char *>(AcquireMemory(length + 1));
  if (copy != nullptr)
    std::memcpy(copy, text, length + 1);
  return copy;
}

// Frees the element and both texts but does not unlink it or give back its charge: callers take it
// off the list, or read its next pointer, beforehand. The parameter is a copy, so the caller's own
// pointer still holds the old address afterwards. NewAttribute also calls this on a half-built
// element whose key or value is null.
void FreeAttribute(ImageAttribute *attribute)
{
  ReleaseMemory(&attribute->key);
  ReleaseMemory(&attribute->value);
  ReleaseMemory(&attribute);
}

// Builds a detached element: links null, compression 0, and its own copies of both texts. Linking
// it and charging its bytes to the image are left to the caller. Null means that nothing was kept.
ImageAttribute *NewAttribute(const char *key, const char *value)
{
  ImageAttribute *attribute = static_cast<ImageAttribute *>(AcquireMemory(sizeof(ImageAttribute)));
  if (attribute == nullptr)
    return nullptr;
  *attribute = ImageAttribute{};
  attribute->key = CopyText(key);
  attribute->value = CopyText(value);
  if (attribute->key == nullptr || attribute->value == nullptr)
  {
    FreeAttribute(attribute);
    return nullptr;
  }
  return attribute;
}

// Charges bytes of a new key or text to the image; records ResourceLimitError
// "MemoryAllocationFailed" with the key when the working bound refuses them.
bool ChargeAttribute(Image *image, const char *key, SignedSize bytes)
{
  // After a true result the caller owes these bytes: if a later step fails, it must return the
  // same count through ReleaseImageMetadata.
  if (AcquireImageMetadata(image, bytes))
    return true;
  ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed", key);
  return false;
}

// A plain walk from the head that returns the first match and never generates a value, so
// GetImageAttribute can use it both before and after running a generator.
ImageAttribute *FindAttribute(const Image *image, const char *key)
{
  for (ImageAttribute *p = image->attributes; p != nullptr; p = p->next)
    if (LocaleCompare(p->key, key) == 0)
      return p;
  return nullptr;
}

// A key as LocaleCompare sees it: 'A'-'Z', 0xC1-0xC4 and 0xC6-0xDA folded to
// lower case.
std::string FoldKey(const char *key)
{
  // AppendImageAttributes uses the folded text as a hash key. Two keys must fold alike exactly
  // when LocaleCompare calls them equal, or its grouping would differ from what FindAttribute
  // matches.
  std::string folded(key);
  for (char &c : folded)
  {
    // Plain char may be signed, and a byte such as 0xC1 would then be negative and miss the ranges
    // below.
    const unsigned char u = static_cast<unsigned char>(c);
    // Adding 0x20 turns 'A' (0x41) into 'a' (0x61) and 0xC1 into 0xE1; 0xC5 lies between the two
    // upper ranges and stays as it is.
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC1 && u <= 0xC4) || (u >= 0xC6 && u <= 0xDA))
      c = static_cast<char>(u + 0x20);
  }
  return folded;
}

// A key of a profile's family ("EXIF:", "IPTC:", "8BIM:", in any case) names
// a tag of that profile, which only its generator answers.
bool IsProfileKey(const char *key)
{
  return LocaleNCompare(key, "IPTC:", 5) == 0 || LocaleNCompare(key, "8BIM:", 5) == 0 ||
         LocaleNCompare(key, "EXIF:", 5) == 0;
}

} // namespace

// The returned element still belongs to the image and lasts only until its key is removed or the
// list is destroyed. A generated value is stored like any other attribute, so later lookups find
// it in the list and do not read the profile again.
const ImageAttribute *GetImageAttribute(const Image *image, const char *key)
{
  if (image == nullptr)
    return nullptr;
  if (key == nullptr)
    return image->attributes;
  if (const ImageAttribute *found = FindAttribute(image, key))
    return found;
  // Generation adds to the list and to the metadata charge, so a lookup on a const image can still
  // modify it.
  Image *target = const_cast<Image *>(image);
  bool generated = false;
  if (LocaleNCompare(key, "IPTC:", 5) == 0)
    generated = GenerateIPTCAttribute(target, key);
  else if (LocaleNCompare(key, "8BIM:", 5) == 0)
    generated = Generate8BIMAttribute(target, key);
  else if (LocaleNCompare(key, "EXIF:", 5) == 0)
    generated = GenerateEXIFAttribute(target, key);
  // The generator stores its result under this same key, so a second search fetches the new
  // element.
  return generated ? FindAttribute(image, key) : nullptr;
}

bool SetImageAttribute(Image *image, const char *key, const char *value)
{
  if (image == nullptr || key == nullptr || *key == '\0')
    return false;
  if (value == nullptr)
  {
    ImageAttribute *attribute = FindAttribute(image, key);
    if (attribute == nullptr)
      return false;
    if (attribute->previous != nullptr)
      attribute->previous->next = attribute->next;
    else
      image->attributes = attribute->next;
    if (attribute->next != nullptr)
      attribute->next->previous = attribute->previous;
    // The size is worked out from the stored texts, so this has to come before FreeAttribute. It
    // covers the text appended since the element was created, because the value is measured at its
    // present length.
    ReleaseImageMetadata(image, GetAttributeRecordBytes(attribute->key, attribute->value));
    FreeAttribute(attribute);
    return true;
  }
  if (*value == '\0')
    return false;
  ImageAttribute *existing = FindAttribute(image, key);
  // An append is charged for the added characters only, since the record, the terminator and the
  // block overhead were paid for when the key was created. Adding "cde" to "ab" charges 3 bytes,
  // exactly the difference between the record sizes for "abcde" and "ab".
  const SignedSize bytes = existing != nullptr ? static_cast<SignedSize>(std::strlen(value))
                                               : GetAttributeRecordBytes(key, value);
  if (!ChargeAttribute(image, key, bytes))
    return false;
  // A separate copy keeps the appended text apart from existing->value, even when the caller
  // passes a pointer into that stored value. For a new key the copy becomes the value itself.
  char *text = CopyText(value);
  if (text == nullptr)
  {
    ReleaseImageMetadata(image, bytes);
    return false;
  }
  if (existing != nullptr)
  {
    const bool appended = ConcatenateString(&existing->value, text);
    ReleaseMemory(&text);
    if (!appended)
      ReleaseImageMetadata(image, bytes);
    return appended;
  }
  // The empty value is a placeholder, swapped below for the copy already made, so the text is not
  // duplicated a second time.
  ImageAttribute *attribute = NewAttribute(key, "");
  if (attribute == nullptr)
  {
    ReleaseMemory(&text);
    ReleaseImageMetadata(image, bytes);
    return false;
  }
  ReleaseMemory(&attribute->value);
  attribute->value = text;
  if (image->attributes == nullptr)
  {
    image->attributes = attribute;
    return true;
  }
  // New keys go to the tail to keep the list in insertion order. Each one costs a full walk, which
  // AppendImageAttributes avoids for many pairs.
  ImageAttribute *last = image->attributes;
  while (last->next != nullptr)
    last = last->next;
  last->next = attribute;
  attribute->previous = last;
  return true;
}

bool AppendImageAttributes(Image *image, const ImageAttributeText *pairs, std::size_t count)
{
  if (image == nullptr)
    return false;
  // Each key's texts are gathered first: joining a text to a stored value
  // copies the whole value.
  struct Group
  {
    const char *key;
    std::string text;
  };
  // Groups stay in first-seen order, and the map holds indexes because growing the vector may move
  // its elements. The pairs A=1, b=2, a=3 give the groups A="13" and b="2", each under its first
  // spelling.
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> grouped; // folded key to group
  for (std::size_t i = 0; i < count; i++)
  {
    const ImageAttributeText &pair = pairs[i];
    if (pair.key == nullptr || *pair.key == '\0' || pair.value == nullptr || *pair.value == '\0')
      continue;
    // groups.size() is the index the new group will get if the key is new; for a repeated key
    // try_emplace leaves the earlier index in place.
    const auto [slot, added] = grouped.try_emplace(FoldKey(pair.key), groups.size());
    if (added)
      groups.push_back(Group{pair.key, pair.value});
    else
      groups[slot->second].text += pair.value;
  }
  if (groups.empty())
    return true;
  // One walk over the list finds its end and the keys it already holds.
  std::unordered_map<std::string, ImageAttribute *> held;
  ImageAttribute *last = nullptr;
  for (ImageAttribute *p = image->attributes; p != nullptr; p = p->next)
  {
    // try_emplace keeps the first element for a folded key, the same one FindAttribute would
    // return.
    held.try_emplace(FoldKey(p->key), p);
    last = p;
  }
  // Folded keys are unique among the groups, so elements added in this loop need not be entered in
  // held.
  for (const Group &group : groups)
  {
    if (auto found = held.find(FoldKey(group.key)); found != held.end())
    {
      const auto bytes = static_cast<SignedSize>(group.text.size());
      if (!ChargeAttribute(image, group.key, bytes))
        return false;
      if (!ConcatenateString(&found->second->value, group.text.c_str()))
      {
        ReleaseImageMetadata(image, bytes);
        return false;
      }
      continue;
    }
    const SignedSize bytes = GetAttributeRecordBytes(group.key, group.text.c_str());
    if (!ChargeAttribute(image, group.key, bytes))
      return false;
    ImageAttribute *attribute = NewAttribute(group.key, group.text.c_str());
    if (attribute == nullptr)
    {
      ReleaseImageMetadata(image, bytes);
      return false;
    }
    // The element is linked only once it is complete and charged, so a failure leaves a
    // well-formed list holding the earlier groups.
    attribute->previous = last;
    if (last == nullptr)
      image->attributes = attribute;
    else
      last->next = attribute;
    last = attribute;
  }
  return true;
}

// The next pointer is read and the charge computed before each element is freed, as both need its
// memory.
void DestroyImageAttributes(Image *image)
{
  ImageAttribute *p = image->attributes;
  while (p != nullptr)
  {
    ImageAttribute *next = p->next;
    ReleaseImageMetadata(image, GetAttributeRecordBytes(p->key, p->value));
    FreeAttribute(p);
    p = next;
  }
  image->attributes = nullptr;
}

// The copies are not charged here; ChargeImageMetadata can bring the destination's count into
// line. On failure the elements copied so far remain linked to the destination.
bool CloneImageAttributes(Image *destination, const Image *source)
{
  ImageAttribute *last = destination->attributes;
  while (last != nullptr && last->next != nullptr)
    last = last->next;
  for (const ImageAttribute *p = source->attributes; p != nullptr; p = p->next)
  {
    ImageAttribute *copy = NewAttribute(p->key, p->value);
    if (copy == nullptr)
      return false;
    // NewAttribute takes only the two texts, so this field has to be carried over separately.
    copy->compression = p->compression;
    copy->previous = last;
    if (last != nullptr)
      last->next = copy;
    else
      destination->attributes = copy;
    last = copy;
  }
  return true;
}

const ImageAttribute *GetImageClippingPathAttribute(const Image *image)
{
  return GetImageAttribute(image, "8BIM:1999,2998");
}

// The generators store what the profile module computes.
bool GenerateIPTCAttribute(Image *image, const char *key)
{
  // SetImageAttribute appends to a key that exists, so calling a generator twice for one key would
  // double its text. GetImageAttribute avoids this by generating only after its search has failed.
  // The same holds for the two generators below.
  std::string value;
  return GenerateIPTCValue(image, key, &value) && SetImageAttribute(image, key, value.c_str());
}

bool Generate8BIMAttribute(Image *image, const char *key)
{
  std::string value;
  return Generate8BIMValue(image, key, &value) && SetImageAttribute(image, key, value.c_str());
}

bool GenerateEXIFAttribute(Image *image, const char *key)
{
  std::string value;
  return GenerateEXIFValue(image, key, &value) && SetImageAttribute(image, key, value.c_str());
}

const ImageAttribute *GetImageInfoAttribute(const ImageInfo *image_info, Image *image,
                                            const char *key)
{
  // A profile's key is never a computed one, whatever its first two letters
  // ("EXIF:Make" of a picture without Exif is not its extension).
  if (image == nullptr || key == nullptr || std::strlen(key) < 2 || IsProfileKey(key))
    return nullptr;
  // An empty buffer marks "no result": it stays empty for an unknown key, and for the keys that
  // need image_info when that is null.
  char value[MaxTextSize];
  value[0] = '\0';
  // Only two letters are compared, ignoring case, so the order of the tests matters: "scenes" must
  // be matched in full before the "sc" test, which would otherwise take it as "scene".
  auto starts = [key](const char *name) { return LocaleNCompare(key, name, 2) == 0; };
  if (starts("ba"))
    GetPathComponent(image->read_filename, BasePath, value);
  else if (starts("de"))
    FormatString(value, "%u", image->depth);
  else if (starts("di"))
    GetPathComponent(image->read_filename, HeadPath, value);
  else if (starts("ex"))
    GetPathComponent(image->read_filename, ExtensionPath, value);
  else if (starts("gr"))
  {
    if (image_info != nullptr)
      FormatString(value, "0x%lx", static_cast<unsigned long>(image_info->group));
  }
  else if (starts("he"))
    FormatString(value, "%lu", image->read_rows != 0 ? image->read_rows : 256UL);
  else if (starts("in"))
    FormatString(value, "%.1024s", image->filename);
  else if (starts("qu"))
    FormatString(value, "%.1024s", image->format);
  else if (starts("ou"))
  {
    if (image_info != nullptr)
      FormatString(value, "%.1024s", image_info->filename);
  }
  else if (starts("pa"))
    FormatString(value, "%ld", GetImageIndexInList(image) + 1);
  else if (starts("si"))
    FormatSize(GetBlobSize(image), value);
  else if (LocaleCompare(key, "scenes") == 0)
    FormatString(value, "%lu", GetImageListLength(image));
  else if (starts("sc"))
    FormatString(value, "%lu",
                 image_info != nullptr && image_info->subrange != 0 ? image_info->subimage
                                                                    : image->scene);
  else if (starts("un"))
  {
    if (image_info != nullptr)
      FormatString(value, "%.1024s", image_info->unique);
  }
  else if (starts("wi"))
    FormatString(value, "%lu", image->read_columns != 0 ? image->read_columns : 256UL);
  else if (starts("xr"))
    FormatString(value, "%g", image->x_resolution);
  else if (starts("yr"))
    FormatString(value, "%g", image->y_resolution);
  else if (starts("ze"))
  {
    if (image_info != nullptr)
      FormatString(value, "%.1024s", image_info->zero);
  }
  if (value[0] == '\0')
    return nullptr;
  // A computed value replaces the one of an earlier call rather than growing it.
  SetImageAttribute(image, key, nullptr);
  // The value is stored under the key as the caller spelled it, so "wi" and "width" become two
  // attributes with the same text.
  if (!SetImageAttribute(image, key, value))
    return nullptr;
  return GetImageAttribute(image, key);
}

namespace
{
// What the allocator adds to every block, counted so that millions of tiny
// profiles or attributes cost what they take.
constexpr auto kBlockOverhead = static_cast<SignedSize>(HeapBlockOverhead);

// The text's bytes with its NUL and its block; nothing without a text.
SignedSize TextRecordBytes(const char *text)
{
  return text == nullptr ? 0 : static_cast<SignedSize>(std::strlen(text)) + 1 + kBlockOverhead;
}

// Sums through the same record functions that price single changes, so a full recount agrees with
// charges made one at a time.
SignedSize ImageMetadataBytes(const Image *image)
{
  SignedSize total = 0;
  auto profile = [&total](const ProfileInfo &entry)
  {
    // An empty slot, with neither length nor name, costs nothing. A length without a data pointer
    // is counted as zero bytes of data.
    if (entry.length != 0 || entry.name != nullptr)
      total += GetProfileRecordBytes(entry.name, entry.info != nullptr ? entry.length : 0);
  };
  profile(image->color_profile);
  profile(image->iptc_profile);
  if (image->generic_profile != nullptr)
    for (unsigned long i = 0; i < image->generic_profiles; i++)
      profile(image->generic_profile[i]);
  for (const ImageAttribute *p = image->attributes; p != nullptr; p = p->next)
    total += GetAttributeRecordBytes(p->key, p->value);
  return total;
}
} // namespace

SignedSize GetProfileRecordBytes(const char *name, std::size_t length)
{
  // The cap keeps the conversion to a signed type and the additions below from overflowing on a
  // huge length.
  const auto data = static_cast<SignedSize>(std::min<std::size_t>(length, INT64_MAX / 4));
  return static_cast<SignedSize>(sizeof(ProfileInfo)) + TextRecordBytes(name) + data +
         kBlockOverhead;
}

SignedSize GetAttributeRecordBytes(const char *key, const char *value)
{
  return static_cast<SignedSize>(sizeof(ImageAttribute)) + kBlockOverhead + TextRecordBytes(key) +
         TextRecordBytes(value);
}

// The image record is plain memory: its charge is a count in
// metadata_charge, taken into an owner for each change.
bool AcquireImageMetadata(Image *image, SignedSize bytes)
{
  // Nothing to charge counts as granted; a negative count must not reach the unsigned conversion,
  // where it would become enormous.
  if (bytes <= 0)
    return true;
  auto charge = WorkingMemoryCharge::Adopt(static_cast<std::uint64_t>(image->metadata_charge));
  const bool granted = charge.Acquire(static_cast<std::uint64_t>(bytes));
  // The count goes back into the image record on refusal as well, since Adopt took it over either
  // way.
  image->metadata_charge = static_cast<SignedSize>(charge.Detach());
  return granted;
}

void ReleaseImageMetadata(Image *image, SignedSize bytes)
{
  if (bytes <= 0)
    return;
  auto charge = WorkingMemoryCharge::Adopt(static_cast<std::uint64_t>(image->metadata_charge));
  charge.Release(static_cast<std::uint64_t>(bytes));
  image->metadata_charge = static_cast<SignedSize>(charge.Detach());
}

bool ChargeImageMetadata(Image *image)
{
  // The recount is compared with the present charge and only the difference moves: with 500
  // charged and 300 held, 200 is released; with 700 held, 200 is forced.
  const auto held = static_cast<std::uint64_t>(ImageMetadataBytes(image));
  auto charge = WorkingMemoryCharge::Adopt(static_cast<std::uint64_t>(image->metadata_charge));
  bool within = true;
  if (held <= charge.bytes())
    charge.Release(charge.bytes() - held);
  else
    // Forced: the coder has stored them already, and refusing them would
    // free nothing; the caller reports a charge past the bound.
    within = charge.Force(held - charge.bytes());
  // Stored even when the bound is passed, so that later releases can give back the full amount.
  image->metadata_charge = static_cast<SignedSize>(charge.Detach());
  return within;
}
