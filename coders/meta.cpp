// Profile and metadata formats: Photoshop resources (8BIM), IPTC records, ICC
// profiles and application segments, raw and as editable text, and the
// embedding of an IPTC profile into a JPEG file (APP1JPEG).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/format.h"
#include "quarle/image_utility.h"
#include "quarle/memory.h"
#include "quarle/profile.h"
#include "quarle/utility.h"

namespace
{
using Bytes = std::vector<unsigned char>;

// Resource id of the IPTC records inside a Photoshop resource block, and of
// the thumbnail, which the text form leaves out.
constexpr int kIPTCResource = 1028;
constexpr int kThumbnailResource = 1033;
// The longest IPTC value the standard two-byte length field holds.
constexpr std::size_t kLongestIPTCValue = 32767;
// A resource name is a Pascal string: one length byte.
constexpr std::size_t kLongestResourceName = 255;

std::uint32_t BigEndian16(std::span<const unsigned char> p)
{
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

std::uint32_t BigEndian32(std::span<const unsigned char> p)
{
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void Put16(Bytes *out, std::uint32_t value)
{
  out->push_back(static_cast<unsigned char>(value >> 8));
  out->push_back(static_cast<unsigned char>(value));
}

void Put32(Bytes *out, std::uint32_t value)
{
  Put16(out, value >> 16);
  Put16(out, value & 0xFFFF);
}

void Set32(Bytes *out, std::size_t at, std::uint32_t value)
{
  (*out)[at] = static_cast<unsigned char>(value >> 24);
  (*out)[at + 1] = static_cast<unsigned char>(value >> 16);
  (*out)[at + 2] = static_cast<unsigned char>(value >> 8);
  (*out)[at + 3] = static_cast<unsigned char>(value);
}

// ---------------------------------------------------------------------------
// Text form to binary.

// Decodes the character references of a value: &amp; &quot; &apos; and
// numeric ones of one to three decimal digits naming a byte.
std::string DecodeValue(const std::string &value)
{
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); i++)
  {
    if (value[i] == '&')
    {
      const char *rest = value.c_str() + i;
      if (LocaleNCompare(rest, "&amp;", 5) == 0)
      {
        out.push_back('&');
        i += 4;
        continue;
      }
      if (LocaleNCompare(rest, "&quot;", 6) == 0)
      {
        out.push_back('"');
        i += 5;
        continue;
      }
      if (LocaleNCompare(rest, "&apos;", 6) == 0)
      {
        out.push_back('\'');
        i += 5;
        continue;
      }
      if (rest[1] == '#')
      {
        std::size_t digits = 0;
        unsigned int number = 0;
        while (digits < 3 && std::isdigit(static_cast<unsigned char>(rest[2 + digits])))
          number = number * 10 + static_cast<unsigned int>(rest[2 + digits++] - '0');
        if (digits > 0 && rest[2 + digits] == ';' && number < 256)
        {
          out.push_back(static_cast<char>(number));
          i += 2 + digits;
          continue;
        }
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

// Parses the text form (one entry per line) into binary Photoshop resources
// and IPTC records. Values too long for an IPTC record are dropped and
// counted in *dropped.
Bytes ParseMetaText(std::span<const unsigned char> text, std::size_t *dropped)
{
  Bytes out;
  bool resource_open = false;
  std::size_t length_at = 0; // where the open resource's length field starts
  auto close_resource = [&]
  {
    if (!resource_open)
      return;
    Set32(&out, length_at, static_cast<std::uint32_t>(out.size() - (length_at + 4)));
    resource_open = false;
  };
  std::size_t start = 0;
  while (start < text.size())
  {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n')
      end++;
    const std::span<const unsigned char> line = text.subspan(start, end - start);
    start = end + 1;

    // Split at the first '=' outside double quotes; the value loses its
    // quotes, and anything after the closing quote is ignored.
    std::string name, value;
    bool in_quotes = false, past_equals = false, value_closed = false;
    for (const unsigned char c : line)
    {
      if (!past_equals)
      {
        if (c == '"')
          in_quotes = !in_quotes;
        else if (c == '=' && !in_quotes)
          past_equals = true;
        else
          name.push_back(static_cast<char>(c));
        continue;
      }
      if (value_closed)
        break;
      if (c == '"')
      {
        if (in_quotes)
          value_closed = true;
        in_quotes = !in_quotes;
        continue;
      }
      if (!in_quotes && (c == '\r' || c == '\n'))
        break;
      value.push_back(static_cast<char>(c));
    }
    if (!past_equals)
      continue;
    // The name: record number (or "8BIM"), dataset number or resource id,
    // resource name.
    std::vector<std::string> pieces(1);
    for (const char c : name)
      if (c == '#' && pieces.size() < 3)
        pieces.emplace_back();
      else
        pieces.back().push_back(c);
    if (pieces.size() < 2)
      continue;
    const bool resource = LocaleCompare(pieces[0].c_str(), "8BIM") == 0;
    const long record = resource ? 255 : std::strtol(pieces[0].c_str(), nullptr, 10);
    const long id = std::strtol(pieces[1].c_str(), nullptr, 10);
    const std::string data = DecodeValue(value);
    if (resource)
    {
      close_resource();
      if (out.size() % 2 != 0)
        out.push_back(0);
      std::string resource_name = pieces.size() > 2 ? pieces[2] : std::string();
      if (resource_name.size() > kLongestResourceName)
        resource_name.resize(kLongestResourceName);
      out.insert(out.end(), {'8', 'B', 'I', 'M'});
      Put16(&out, static_cast<std::uint32_t>(id) & 0xFFFF);
      out.push_back(static_cast<unsigned char>(resource_name.size()));
      out.insert(out.end(), resource_name.begin(), resource_name.end());
      if (resource_name.size() % 2 == 0)
        out.push_back(0);
      if (id == kIPTCResource)
      {
        // The IPTC lines that follow become this resource's data.
        length_at = out.size();
        Put32(&out, 0xFFFFFFFF);
        resource_open = true;
        continue;
      }
      Put32(&out, static_cast<std::uint32_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      if (out.size() % 2 != 0)
        out.push_back(0);
      continue;
    }
    if (data.size() > kLongestIPTCValue)
    {
      (*dropped)++;
      continue;
    }
    out.push_back(0x1C);
    out.push_back(static_cast<unsigned char>(record));
    out.push_back(static_cast<unsigned char>(id));
    Put16(&out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  close_resource();
  return out;
}

// ---------------------------------------------------------------------------
// Binary to text form.

void AppendQuoted(std::string *out, std::span<const unsigned char> data)
{
  out->push_back('"');
  for (const unsigned char c : data)
  {
    if (c == '"')
      out->append("&quot;");
    else if (c == '&')
      out->append("&amp;");
    else if (std::isalnum(c) || std::ispunct(c) || c == ' ' || c == '\t')
      out->push_back(static_cast<char>(c));
    else
    {
      char entity[8];
      std::snprintf(entity, sizeof(entity), "&#%d;", c);
      out->append(entity);
    }
  }
  out->append("\"\r\n");
}

void AppendIPTCLine(std::string *out, int record, int dataset, std::span<const unsigned char> data)
{
  char head[64];
  if (const char *name = IPTCDatasetName(dataset))
    std::snprintf(head, sizeof(head), "%d#%d#%s=", record, dataset, name);
  else
    std::snprintf(head, sizeof(head), "%d#%d=", record, dataset);
  out->append(head);
  AppendQuoted(out, data);
}

// The lines of IPTC records. Bytes before the first record are skipped; an
// extended length, a record whose data would run past the end (it gives no
// line) or a byte other than 0x1C after a record ends the text.
void FormatIPTCRecords(std::span<const unsigned char> data, std::string *out)
{
  std::size_t at = 0;
  while (at < data.size() && data[at] != 0x1C)
    at++;
  while (at + 5 <= data.size() && data[at] == 0x1C)
  {
    const int record = data[at + 1];
    const int dataset = data[at + 2];
    if (data[at + 3] & 0x80)
      return;
    const std::size_t length = BigEndian16(data.subspan(at + 3, 2));
    at += 5;
    if (length > data.size() - at)
      return;
    AppendIPTCLine(out, record, dataset, data.subspan(at, length));
    at += length;
  }
}

// The lines of the Photoshop resources found in data (the thumbnail left
// out); resource 1028 is followed by the lines of its IPTC records.
void Format8BIM(std::span<const unsigned char> data, std::string *out)
{
  std::size_t at = 0;
  while (at + 4 <= data.size())
  {
    if (std::memcmp(data.data() + at, "8BIM", 4) != 0)
    {
      at++;
      continue;
    }
    at += 4;
    if (data.size() - at < 3)
      return;
    const int id = static_cast<int>(BigEndian16(data.subspan(at, 2)));
    const std::size_t name_length = data[at + 2];
    at += 3;
    // The length byte and the name together take an even number of bytes.
    const std::size_t name_room = name_length + (name_length % 2 == 0 ? 1 : 0);
    if (data.size() - at < name_room)
      return;
    const std::span<const unsigned char> name = data.subspan(at, name_length);
    at += name_room;
    if (data.size() - at < 4)
      return;
    const std::size_t length = BigEndian32(data.subspan(at, 4));
    at += 4;
    if (length > data.size() - at)
      return;
    const std::span<const unsigned char> value = data.subspan(at, length);
    at += length;
    if (at % 2 != 0 && at < data.size())
      at++;
    if (id == kThumbnailResource)
      continue;
    char head[64];
    if (name_length != 0)
    {
      std::snprintf(head, sizeof(head), "8BIM#%d#", id);
      out->append(head);
      out->append(reinterpret_cast<const char *>(name.data()), name.size());
      out->push_back('=');
    }
    else
    {
      std::snprintf(head, sizeof(head), "8BIM#%d=", id);
      out->append(head);
    }
    if (id == kIPTCResource)
    {
      static const unsigned char iptc[] = {'I', 'P', 'T', 'C'};
      AppendQuoted(out, iptc);
      FormatIPTCRecords(value, out);
    }
    else
      AppendQuoted(out, value);
  }
}

// The IPTC stream inside a profile: from the first record 2:0 over the
// records that follow each other. Empty when there is none.
std::span<const unsigned char> FindIPTCStream(std::span<const unsigned char> data)
{
  std::size_t start = 0;
  for (;; start++)
  {
    if (start + 3 > data.size())
      return {};
    if (data[start] == 0x1C && data[start + 1] == 2 && data[start + 2] == 0)
      break;
  }
  std::size_t at = start;
  while (at < data.size() && data[at] == 0x1C)
  {
    std::size_t header = 5;
    if (data.size() - at < header)
    {
      at = data.size();
      break;
    }
    std::uint64_t length = BigEndian16(data.subspan(at + 3, 2));
    if (data[at + 3] & 0x80)
    {
      // Extended form: four further bytes give the length.
      header = 9;
      if (data.size() - at < header)
      {
        at = data.size();
        break;
      }
      length = BigEndian32(data.subspan(at + 5, 4));
    }
    at += header;
    if (length >= data.size() - at)
    {
      // The last record reaches the end: its header still counts.
      if (length == data.size() - at)
        at = data.size();
      break;
    }
    at += static_cast<std::size_t>(length);
  }
  return data.subspan(start, at - start);
}

// ---------------------------------------------------------------------------
// Embedding an IPTC profile into a JPEG file.

// Copies the JPEG data with the profile inserted as an APP13 segment after
// APP0 (an APP13 already there is dropped). False when the data do not make
// a JPEG file, a segment is malformed, or the profile does not fit in one
// segment.
bool EmbedIPTCInJPEG(std::span<const unsigned char> jpeg, std::span<const unsigned char> profile,
                     Bytes *out)
{
  // Two length bytes and "Photoshop 3.0" with its NUL come before the data.
  const std::size_t segment = (profile.size() + (profile.size() % 2)) + 16;
  if (segment > 0xFFFF)
    return false;
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
    return false;
  out->assign({0xFF, 0xD8});
  std::size_t at = 2;
  while (at < jpeg.size())
  {
    if (jpeg[at] != 0xFF)
    {
      out->push_back(jpeg[at++]);
      continue;
    }
    while (at < jpeg.size() && jpeg[at] == 0xFF)
      at++;
    if (at >= jpeg.size())
      break;
    const unsigned char marker = jpeg[at++];
    if (marker == 0xD9)
    {
      out->insert(out->end(), {0xFF, 0xD9});
      return true;
    }
    // Markers without a segment: restart markers and the temporary marker.
    const bool standalone = marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
    if (marker != 0xED)
    {
      out->push_back(0xFF);
      out->push_back(marker);
    }
    if (marker == 0xDA)
    {
      out->insert(out->end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
      return true;
    }
    if (standalone)
      continue;
    if (jpeg.size() - at < 2)
      return false;
    const std::size_t length = BigEndian16(jpeg.subspan(at, 2));
    if (length < 2 || length > jpeg.size() - at)
      return false;
    if (marker != 0xED)
      out->insert(out->end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                  jpeg.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    if (marker == 0xE0)
    {
      out->insert(out->end(), {0xFF, 0xED});
      Put16(out, static_cast<std::uint32_t>(segment));
      static const char kPhotoshop[] = "Photoshop 3.0";
      out->insert(out->end(), kPhotoshop, kPhotoshop + sizeof(kPhotoshop));
      out->insert(out->end(), profile.begin(), profile.end());
      if (profile.size() % 2 != 0)
        out->push_back(0);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reader and writer.

// The low byte of each 16-bit little-endian character.
Bytes NarrowWideText(std::span<const unsigned char> wide)
{
  Bytes text;
  text.reserve(wide.size() / 2);
  for (std::size_t i = 0; i + 1 < wide.size(); i += 2)
    text.push_back(wide[i]);
  return text;
}

// Replaces a profile slot's data with a copy of bytes; false when no memory.
bool StoreProfile(ProfileInfo *profile, std::span<const unsigned char> bytes)
{
  unsigned char *copy =
      static_cast<unsigned char *>(AcquireMemory(bytes.empty() ? 1 : bytes.size()));
  if (copy == nullptr)
    return false;
  if (!bytes.empty())
    std::memcpy(copy, bytes.data(), bytes.size());
  ReleaseMemory(&profile->info);
  profile->info = copy;
  profile->length = bytes.size();
  return true;
}

// Appends a generic profile of that name; false when no memory.
bool AppendGenericProfile(Image *image, const char *name, std::span<const unsigned char> bytes)
{
  std::size_t count, size;
  if (!CheckedAdd(static_cast<std::size_t>(image->generic_profiles), 1, &count) ||
      !CheckedMultiply(count, sizeof(ProfileInfo), &size))
    return false;
  ProfileInfo *table = static_cast<ProfileInfo *>(AcquireMemory(size));
  if (table == nullptr)
    return false;
  if (image->generic_profiles != 0)
    std::memcpy(static_cast<void *>(table), image->generic_profile,
                image->generic_profiles * sizeof(ProfileInfo));
  ProfileInfo *profile = &table[image->generic_profiles];
  *profile = ProfileInfo{};
  profile->name = AcquireString(name);
  if (!StoreProfile(profile, bytes))
  {
    ReleaseMemory(&profile->name);
    ReleaseMemory(&table);
    return false;
  }
  ReleaseMemory(&image->generic_profile);
  image->generic_profile = table;
  image->generic_profiles = count;
  return true;
}

bool TagIs(const char *tag, const char *name)
{
  return LocaleCompare(tag, name) == 0;
}

bool TagBegins(const char *tag, const char *prefix)
{
  return LocaleNCompare(tag, prefix, std::strlen(prefix)) == 0;
}

// Every byte of the blob, read in pieces so that a stream of unknown length
// is read whole.
bool ReadAllBytes(Image *image, Bytes *bytes)
{
  // A piece holds one largest JPEG segment with its marker.
  unsigned char piece[65541];
  for (;;)
  {
    const std::size_t count = ReadBlob(image, sizeof(piece), piece);
    bytes->insert(bytes->end(), piece, piece + count);
    if (count < sizeof(piece))
      return true;
  }
}

// The IPTC profile of the IPTC formats: resource 1028 with an empty name and
// its 32-bit length, then the records.
void PutIPTCHeader(Bytes *out)
{
  out->assign({'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 0});
}

Image *ReadMETA(const ImageInfo *image_info, Image *image, ExceptionInfo *exception)
{
  const char *tag = image_info->format;
  Bytes file;
  ReadAllBytes(image, &file);
  Bytes result;
  std::size_t dropped = 0;
  ProfileInfo *slot = nullptr;
  if (TagBegins(tag, "8BIM"))
  {
    if (TagIs(tag, "8BIMTEXT"))
      result = ParseMetaText(file, &dropped);
    else if (TagIs(tag, "8BIMWTEXT"))
      result = ParseMetaText(NarrowWideText(file), &dropped);
    else
      result = std::move(file);
    if (!TagIs(tag, "8BIM") && result.size() % 2 != 0)
      result.push_back(0);
    slot = &image->iptc_profile;
  }
  else if (TagBegins(tag, "APP1"))
  {
    if (TagIs(tag, "APP1JPEG"))
    {
      const ProfileInfo &profile = image_info->profile;
      if (profile.info == nullptr || profile.length == 0)
        return FailReader(exception, CoderError, "NoIPTCProfileAvailable", image);
      if (!EmbedIPTCInJPEG(file, std::span<const unsigned char>(profile.info, profile.length),
                           &result))
        return FailReader(exception, CoderError, "JPEGEmbeddingFailed", image);
    }
    else
      result = std::move(file);
    if (!AppendGenericProfile(image, "APP1", result))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  else if (TagIs(tag, "ICC") || TagIs(tag, "ICM"))
  {
    result = std::move(file);
    slot = &image->color_profile;
  }
  else if (TagBegins(tag, "IPTC"))
  {
    PutIPTCHeader(&result);
    Bytes records;
    if (TagIs(tag, "IPTCTEXT"))
      records = ParseMetaText(file, &dropped);
    else if (TagIs(tag, "IPTCWTEXT"))
      records = ParseMetaText(NarrowWideText(file), &dropped);
    else
      records = std::move(file);
    if (!TagIs(tag, "IPTC") && records.size() % 2 != 0)
      records.push_back(0);
    result.insert(result.end(), records.begin(), records.end());
    // The resource's full 32-bit length (bytes 8 to 11).
    Set32(&result, 8, static_cast<std::uint32_t>(result.size() - 12));
    slot = &image->iptc_profile;
  }
  else
    // EXIF and XMP files are not taken apart: the image carries no profile.
    ThrowException(exception, CoderWarning, "ProfileNotReadFromFile", tag);
  if (slot != nullptr && !StoreProfile(slot, result))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  if (dropped != 0)
    ThrowException(exception, CoderWarning, "IPTCValueTooLongDropped", image->filename);
  return CloseReader(image);
}

Image *ReadMETAImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  image->columns = 1;
  image->rows = 1;
  if (!SetImage(image, FullyOpaque))
  {
    GetImageException(image, exception);
    return AbortReader(image);
  }
  return ReadMETA(image_info, image, exception);
}

// The 16-bit little-endian characters of a text.
Bytes WidenText(const std::string &text)
{
  Bytes wide;
  wide.reserve(2 * text.size());
  for (const char c : text)
  {
    wide.push_back(static_cast<unsigned char>(c));
    wide.push_back(0);
  }
  return wide;
}

std::span<const unsigned char> ProfileBytes(const ProfileInfo &profile)
{
  if (profile.info == nullptr || profile.length == 0)
    return {};
  return {profile.info, profile.length};
}

bool WriteMETAImage(const ImageInfo *image_info, Image *image)
{
  const char *tag = image_info->format;
  Bytes data;
  if (TagBegins(tag, "8BIM"))
  {
    const std::span<const unsigned char> profile = ProfileBytes(image->iptc_profile);
    if (profile.empty())
      return FailWriter(image, CoderError, "No8BIMDataIsAvailable");
    if (TagIs(tag, "8BIM"))
      data.assign(profile.begin(), profile.end());
    else
    {
      std::string text;
      Format8BIM(profile, &text);
      data = TagIs(tag, "8BIMWTEXT") ? WidenText(text) : Bytes(text.begin(), text.end());
    }
  }
  else if (TagBegins(tag, "IPTC"))
  {
    const std::span<const unsigned char> profile = ProfileBytes(image->iptc_profile);
    if (profile.empty())
      return FailWriter(image, CoderError,
                        TagIs(tag, "IPTC") ? "NoIPTCProfileAvailable" : "NoIPTCDataIsAvailable");
    const std::span<const unsigned char> stream = FindIPTCStream(profile);
    if (stream.empty())
      return FailWriter(image, CoderError, "NoIPTCInfoWasFound");
    if (TagIs(tag, "IPTC"))
      data.assign(stream.begin(), stream.end());
    else
    {
      std::string text;
      FormatIPTCRecords(stream, &text);
      data = TagIs(tag, "IPTCWTEXT") ? WidenText(text) : Bytes(text.begin(), text.end());
    }
  }
  else if (TagIs(tag, "APP1") || TagIs(tag, "EXIF") || TagIs(tag, "XMP"))
  {
    // The first generic profile of that name; an empty one does not count
    // as data even when another of the name follows.
    std::span<const unsigned char> profile;
    bool found = false;
    for (unsigned long i = 0; i < image->generic_profiles && !found; i++)
    {
      const ProfileInfo &generic = image->generic_profile[i];
      if (generic.name != nullptr && LocaleCompare(generic.name, tag) == 0)
      {
        found = true;
        profile = ProfileBytes(generic);
      }
    }
    if (profile.empty())
      return FailWriter(image, CoderError, "NoAPP1DataIsAvailable");
    data.assign(profile.begin(), profile.end());
  }
  else if (TagIs(tag, "ICC") || TagIs(tag, "ICM"))
  {
    const std::span<const unsigned char> profile = ProfileBytes(image->color_profile);
    if (profile.empty())
      return FailWriter(image, CoderError, "NoColorProfileAvailable");
    data.assign(profile.begin(), profile.end());
  }
  else
    return FailWriter(image, CoderError, "NoDataToWrite");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  if (WriteBlob(image, data.size(), data.data()) != data.size())
    return FailWriter(image, CorruptImageError, "UnableToWriteFile");
  CloseBlob(image);
  return true;
}

// Every META tag goes through the one reader and writer.
constexpr FormatRow MetaRow(const char *tag, const char *description)
{
  return FormatRow{.tag = tag,
                   .description = description,
                   .decoder = ReadMETAImage,
                   .encoder = WriteMETAImage,
                   .adjoin = false,
                   .seekable_stream = true};
}

// APP1JPEG only reads (it embeds the caller's profile into a JPEG file): with
// no encoder the registry, and so the format listing, says so, and a write
// fails as for any format that cannot be written.
constexpr FormatRow ReadOnly(FormatRow row)
{
  row.encoder = nullptr;
  return row;
}

const FormatRow format_rows[] = {MetaRow("8BIM", "Photoshop resource format"),
                                 MetaRow("8BIMTEXT", "Photoshop resource text format"),
                                 MetaRow("8BIMWTEXT", "Photoshop resource wide text format"),
                                 MetaRow("APP1", "Raw application information"),
                                 ReadOnly(MetaRow("APP1JPEG", "Raw JPEG binary data")),
                                 MetaRow("EXIF", "Exif digital camera binary data"),
                                 MetaRow("XMP", "Adobe XML metadata"),
                                 MetaRow("ICM", "ICC Color Profile"),
                                 MetaRow("ICC", "ICC Color Profile"),
                                 MetaRow("IPTC", "IPTC Newsphoto"),
                                 MetaRow("IPTCTEXT", "IPTC Newsphoto text format"),
                                 MetaRow("IPTCWTEXT", "IPTC Newsphoto text format")};
} // namespace

void RegisterMETAImage()
{
  RegisterFormatRows("META", format_rows);
}

void UnregisterMETAImage()
{
  UnregisterFormatRows(format_rows);
}
