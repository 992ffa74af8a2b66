// Image attributes: the plain key and value list of an image. Generated keys
// ("IPTC:", "8BIM:", "EXIF:") have their hook in GetImageAttribute.
#include "quarle/attribute.h"

#include <cstring>

#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
char *CopyText(const char *text)
{
  const std::size_t length = std::strlen(text);
  char *copy = static_cast<char *>(AcquireMemory(length + 1));
  if (copy != nullptr)
    std::memcpy(copy, text, length + 1);
  return copy;
}

void FreeAttribute(ImageAttribute *attribute)
{
  ReleaseMemory(&attribute->key);
  ReleaseMemory(&attribute->value);
  ReleaseMemory(&attribute);
}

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

ImageAttribute *FindAttribute(const Image *image, const char *key)
{
  for (ImageAttribute *p = image->attributes; p != nullptr; p = p->next)
    if (LocaleCompare(p->key, key) == 0)
      return p;
  return nullptr;
}

// Values made on demand from the image's profiles; true when one was stored
// under key. The IPTC, 8BIM and EXIF generators join here.
bool GenerateAttribute(Image *, const char *)
{
  return false;
}

// The value to store under a key: texts under keys that name profile data are
// kept as given; the others are where property escapes are to be expanded.
char *PrepareValue(const Image *, const char *, const char *value)
{
  return CopyText(value);
}
} // namespace

const ImageAttribute *GetImageAttribute(const Image *image, const char *key)
{
  if (image == nullptr)
    return nullptr;
  if (key == nullptr)
    return image->attributes;
  if (const ImageAttribute *found = FindAttribute(image, key))
    return found;
  if (GenerateAttribute(const_cast<Image *>(image), key))
    return FindAttribute(image, key);
  return nullptr;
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
    FreeAttribute(attribute);
    return true;
  }
  if (*value == '\0')
    return false;
  char *text = PrepareValue(image, key, value);
  if (text == nullptr)
    return false;
  if (ImageAttribute *existing = FindAttribute(image, key))
  {
    const bool appended = ConcatenateString(&existing->value, text);
    ReleaseMemory(&text);
    return appended;
  }
  ImageAttribute *attribute = NewAttribute(key, "");
  if (attribute == nullptr)
  {
    ReleaseMemory(&text);
    return false;
  }
  ReleaseMemory(&attribute->value);
  attribute->value = text;
  if (image->attributes == nullptr)
  {
    image->attributes = attribute;
    return true;
  }
  ImageAttribute *last = image->attributes;
  while (last->next != nullptr)
    last = last->next;
  last->next = attribute;
  attribute->previous = last;
  return true;
}

void DestroyImageAttributes(Image *image)
{
  ImageAttribute *p = image->attributes;
  while (p != nullptr)
  {
    ImageAttribute *next = p->next;
    FreeAttribute(p);
    p = next;
  }
  image->attributes = nullptr;
}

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
