// Image attributes: append on an existing key, removal, lookups, literal and
// expanded values, and the values generated from IPTC, Photoshop and Exif
// profiles, hostile ones included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "quarle/translate.h"
#include "tests/common/byte_words.h"

namespace
{
TEST(ImageAttributes, SetAppendsRemovesAndRefuses)
{
  ImagePtr image(AllocateImage(nullptr));
  EXPECT_TRUE(SetImageAttribute(image.get(), "comment", "a"));
  EXPECT_TRUE(SetImageAttribute(image.get(), "Comment", "b"));
  EXPECT_TRUE(SetImageAttribute(image.get(), "label", "x"));
  const ImageAttribute *comment = GetImageAttribute(image.get(), "COMMENT");
  ASSERT_NE(comment, nullptr);
  EXPECT_STREQ(comment->key, "comment");
  EXPECT_STREQ(comment->value, "ab");
  EXPECT_EQ(GetImageAttribute(image.get(), nullptr), comment);
  EXPECT_EQ(comment->next, GetImageAttribute(image.get(), "label"));

  EXPECT_FALSE(SetImageAttribute(image.get(), "comment", ""));
  EXPECT_STREQ(GetImageAttribute(image.get(), "comment")->value, "ab");
  EXPECT_FALSE(SetImageAttribute(image.get(), "", "v"));
  EXPECT_FALSE(SetImageAttribute(image.get(), nullptr, "v"));
  EXPECT_FALSE(SetImageAttribute(image.get(), "missing", nullptr));

  // Removing the head moves the head.
  EXPECT_TRUE(SetImageAttribute(image.get(), "comment", nullptr));
  EXPECT_EQ(GetImageAttribute(image.get(), "comment"), nullptr);
  const ImageAttribute *head = GetImageAttribute(image.get(), nullptr);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->key, "label");
  EXPECT_EQ(head->previous, nullptr);
  EXPECT_EQ(GetImageAttribute(image.get(), "EXIF:Make"), nullptr);
  DestroyImageAttributes(image.get());
  EXPECT_EQ(GetImageAttribute(image.get(), nullptr), nullptr);
}

TEST(ImageAttributes, CloneCopiesInOrder)
{
  ImagePtr source(AllocateImage(nullptr));
  ImagePtr destination(AllocateImage(nullptr));
  SetImageAttribute(source.get(), "one", "1");
  SetImageAttribute(source.get(), "two", "2");
  SetImageAttribute(destination.get(), "zero", "0");
  ASSERT_TRUE(CloneImageAttributes(destination.get(), source.get()));
  std::string keys;
  for (const ImageAttribute *p = GetImageAttribute(destination.get(), nullptr); p != nullptr;
       p = p->next)
    keys += std::string(p->key) + "=" + p->value + ";";
  EXPECT_EQ(keys, "zero=0;one=1;two=2;");
  source.reset();
}

// The list of an image as "key=value;" texts, its back links checked.
std::string ListOf(const Image *image)
{
  std::string list;
  for (const ImageAttribute *p = GetImageAttribute(image, nullptr); p != nullptr; p = p->next)
  {
    EXPECT_TRUE(p->next == nullptr || p->next->previous == p);
    list += std::string(p->key) + "=" + p->value + ";";
  }
  return list;
}

// A bulk append leaves what one SetImageAttribute per pair leaves, skipped
// pairs and keys repeated in any case included; the values stay literal.
TEST(ImageAttributes, AppendMatchesOneSetPerPair)
{
  const ImageAttributeText pairs[] = {
      {"comment", "a%wb\n"}, {"Title", "t"}, {"held", "+"},  {nullptr, "no key"},
      {"", "empty key"},     {"x", nullptr}, {"empty", ""},  {"COMMENT", "c\n"},
      {"\xC1k", "1"},        {"\xE1K", "2"}, {"title", "u"},
  };
  ImagePtr expected(AllocateImage(nullptr));
  ImagePtr appended(AllocateImage(nullptr));
  for (Image *image : {expected.get(), appended.get()})
    SetImageAttribute(image, "held", "value");
  for (const ImageAttributeText &pair : pairs)
    if (pair.value != nullptr)
      (void)SetImageAttribute(expected.get(), pair.key, pair.value);
  EXPECT_TRUE(AppendImageAttributes(appended.get(), pairs, std::size(pairs)));
  EXPECT_EQ(ListOf(appended.get()), ListOf(expected.get()));
  EXPECT_EQ(ListOf(appended.get()), "held=value+;comment=a%wb\nc\n;Title=tu;\xC1k=12;");
  // Nothing to add leaves the list alone; an empty list takes the first key.
  EXPECT_TRUE(AppendImageAttributes(appended.get(), pairs, 0));
  DestroyImageAttributes(appended.get());
  EXPECT_TRUE(AppendImageAttributes(appended.get(), pairs + 1, 1));
  EXPECT_EQ(ListOf(appended.get()), "Title=t;");
  EXPECT_FALSE(AppendImageAttributes(nullptr, pairs, 1));
  expected.reset();
}
using Bytes = std::vector<unsigned char>;

using byte_words::PutBE16;
using byte_words::PutBE32;
using byte_words::PutWord;

void SetIptcProfile(Image *image, const Bytes &data)
{
  ReleaseMemory(&image->iptc_profile.info);
  image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(data.size() + 1));
  std::memcpy(image->iptc_profile.info, data.data(), data.size());
  image->iptc_profile.length = data.size();
}

void AddProfile(Image *image, const char *name, const Bytes &data)
{
  const unsigned long n = image->generic_profiles;
  ResizeMemory(&image->generic_profile, (n + 1) * sizeof(ProfileInfo));
  ProfileInfo &profile = image->generic_profile[n];
  profile.name = AcquireString(name);
  profile.info = static_cast<unsigned char *>(AcquireMemory(data.size() + 1));
  std::memcpy(profile.info, data.data(), data.size());
  profile.length = data.size();
  image->generic_profiles = n + 1;
}

std::string Value(const Image *image, const char *key)
{
  const ImageAttribute *attribute = GetImageAttribute(image, key);
  return attribute == nullptr ? std::string("<null>") : std::string(attribute->value);
}

TEST(ImageAttributes, ValuesAreLiteralUnlessExpandedOnRequest)
{
  ImagePtr image(AllocateImage(nullptr));
  image->read_columns = 640; // as read from a file
  image->read_rows = 480;
  EXPECT_TRUE(SetImageAttribute(image.get(), "comment", "%w by %h @/etc/passwd"));
  EXPECT_EQ(Value(image.get(), "comment"), "%w by %h @/etc/passwd");
  EXPECT_TRUE(SetImageAttributeExpanded(image.get(), "label", "%w"));
  EXPECT_EQ(Value(image.get(), "label"), "640");
  EXPECT_TRUE(SetImageAttributeExpanded(image.get(), "EXIF:Custom", "%w"));
  EXPECT_EQ(Value(image.get(), "EXIF:Custom"), "%w");
  EXPECT_TRUE(SetImageAttributeExpanded(image.get(), "[Locale-x]", "%h"));
  EXPECT_EQ(Value(image.get(), "[Locale-x]"), "%h");
  EXPECT_TRUE(SetImageAttributeExpanded(image.get(), "label", nullptr));
  EXPECT_EQ(GetImageAttribute(image.get(), "label"), nullptr);
}

TEST(ImageAttributes, IptcDatasets)
{
  ImagePtr image(AllocateImage(nullptr));
  EXPECT_EQ(GetImageAttribute(image.get(), "IPTC:2:120"), nullptr); // no profile
  Bytes iptc = {0x00, 0x1c, 0x02, 0x05, 0x00, 0x02, 'N', 'm'};
  iptc.insert(iptc.end(), {0x1c, 0x02, 0x78, 0x00, 0x05, 'H', 'e', 'l', 'l', 'o'});
  iptc.insert(iptc.end(), {0x1c, 0x02, 0x19, 0xff, 0xff, 'k', 'e'}); // length past the end
  SetIptcProfile(image.get(), iptc);
  EXPECT_EQ(Value(image.get(), "IPTC:2:120"), "Hello");
  EXPECT_EQ(Value(image.get(), "IPTC:2:25"), "ke");
  EXPECT_EQ(GetImageAttribute(image.get(), "iptc:2:5"), nullptr); // the numbers follow "IPTC:"
  EXPECT_EQ(Value(image.get(), "IPTC:2:5"), "Nm");
  EXPECT_EQ(GetImageAttribute(image.get(), "IPTC:2:99"), nullptr);
  EXPECT_EQ(GetImageAttribute(image.get(), "IPTC:x"), nullptr);

  SetIptcProfile(image.get(), Bytes{0x1c, 0x02, 0x07, 0x00}); // truncated before the length
  EXPECT_EQ(GetImageAttribute(image.get(), "IPTC:2:7"), nullptr);
}

// A Photoshop resource: marker, id, name (padded to even), size, data.
void AddResource(Bytes *b, unsigned int id, const std::string &name, const Bytes &data)
{
  b->insert(b->end(), {'8', 'B', 'I', 'M'});
  PutBE16(*b, id);
  b->push_back(static_cast<unsigned char>(name.size()));
  b->insert(b->end(), name.begin(), name.end());
  if (name.size() % 2 == 0)
    b->push_back(0);
  PutBE32(*b, static_cast<unsigned int>(data.size()));
  b->insert(b->end(), data.begin(), data.end());
}

void AddPathRecord(Bytes *b, unsigned int selector, std::initializer_list<unsigned int> words)
{
  PutBE16(*b, selector);
  std::size_t n = 0;
  for (unsigned int w : words)
  {
    PutBE32(*b, w);
    n++;
  }
  for (; n < 6; n++)
    PutBE32(*b, 0);
}

Bytes ClipPath()
{
  Bytes path;
  AddPathRecord(&path, 6, {});
  AddPathRecord(&path, 0, {2u << 16}); // a closed subpath of two knots
  // Knots: in, anchor, out; vertical then horizontal, 24 fraction bits.
  AddPathRecord(&path, 2, {0x400000, 0x400000, 0x800000, 0x800000, 0xc00000, 0xc00000});
  AddPathRecord(&path, 1, {0, 0, 0x400000, 0x1000000, 0x800000, 0x1000000});
  return path;
}

TEST(ImageAttributes, PhotoshopResourcesAndClippingPaths)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = 100;
  image->rows = 50;
  Bytes profile = {'x', '8', 'B', 'z'}; // a false start
  AddResource(&profile, 1028, "", Bytes{'h', 'e', 'l', 'l', 'o', 0, 'z'});
  AddResource(&profile, 2000, "path", ClipPath());
  AddResource(&profile, 1029, "ab", Bytes{'!'});
  SetIptcProfile(image.get(), profile);

  EXPECT_EQ(Value(image.get(), "8BIM:1028,1028"), "hello");
  EXPECT_EQ(Value(image.get(), "8BIM:1028,1029"), "hello!"); // every resource in range, joined
  const ImageAttribute *clip = GetImageClippingPathAttribute(image.get());
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(std::string(clip->value), "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
                                      "<svg width=\"100\" height=\"50\">\n"
                                      "<g>\n"
                                      "<path style=\"fill:#ffffff;stroke:none\" d=\"\n"
                                      "M 50.0,25.0\n"
                                      "C 75.0,37.5 0.0,0.0 100.0,12.5\n"
                                      "C 100.0,25.0 25.0,12.5 50.0,25.0 Z\n"
                                      "\"/>\n"
                                      "</g>\n"
                                      "</svg>\n");
  EXPECT_EQ(GetImageAttribute(image.get(), "8BIM:3000,3001"), nullptr);
  image.reset();

  // Hostile blocks: sizes, names and knot counts past the data read nothing beyond it.
  ImagePtr hostile(AllocateImage(nullptr));
  Bytes huge = {'8', 'B', 'I', 'M', 0x04, 0x04, 0x00, 0x00, 0xff, 0xff, 0xff, 0xf0, 'a', 'b'};
  SetIptcProfile(hostile.get(), huge);
  EXPECT_EQ(Value(hostile.get(), "8BIM:1028,1028"), "ab");
  SetIptcProfile(hostile.get(), Bytes{'8', 'B', 'I', 'M', 0x04, 0x04, 0xf0, 'n'});
  DestroyImageAttributes(hostile.get());
  EXPECT_EQ(GetImageAttribute(hostile.get(), "8BIM:1028,1028"), nullptr);
  Bytes cut = ClipPath();
  cut.resize(cut.size() - 26); // the second knot is missing
  char *svg = TraceClipPath(cut.data(), cut.size(), 10, 10);
  EXPECT_NE(std::strstr(svg, "M 5.0,5.0\nC 7.5,7.5 2.5,2.5 5.0,5.0 Z\n"), nullptr) << svg;
  ReleaseMemory(&svg);
  svg = TraceClipPath(cut.data(), 20, 10, 10); // no fill-rule record
  EXPECT_STREQ(svg, "");
  ReleaseMemory(&svg);
}

// An APP1 profile: "Exif", 0, 0, then a TIFF structure.
struct ExifBuilder
{
  bool little;
  Bytes tiff;
  explicit ExifBuilder(bool little_endian) : little(little_endian)
  {
    tiff = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    PutWord(tiff, 42, 2, little);
    PutWord(tiff, 8, 4, little);
  }
  void Directory(unsigned int entries) { PutWord(tiff, entries, 2, little); }
  void Entry(unsigned int tag, unsigned int format, unsigned int count, unsigned int value)
  {
    PutWord(tiff, tag, 2, little);
    PutWord(tiff, format, 2, little);
    PutWord(tiff, count, 4, little);
    PutWord(tiff, value, 4, little);
  }
  void Inline(unsigned int tag, unsigned int format, unsigned int count, const Bytes &four)
  {
    PutWord(tiff, tag, 2, little);
    PutWord(tiff, format, 2, little);
    PutWord(tiff, count, 4, little);
    tiff.insert(tiff.end(), four.begin(), four.end());
  }
  Bytes Profile() const
  {
    // Sized first and copied into: GCC 12 warns of an out-of-bounds copy,
    // wrongly, at -O2 when a vector from a list is extended by insert.
    static const unsigned char kHeader[10] = {'J', 'u', 'n', 'k', 'E', 'x', 'i', 'f', 0, 0};
    Bytes profile(sizeof(kHeader) + tiff.size());
    std::copy(kHeader, kHeader + sizeof(kHeader), profile.begin());
    std::copy(tiff.begin(), tiff.end(), profile.begin() + sizeof(kHeader));
    return profile;
  }
};

// IFD0 at 8: Make, Orientation, ExifOffset -> IFD at 50 (ExposureTime, and an
// ExifOffset back to IFD0), then "Canon" at 80 and the rational at 86.
Bytes SampleExif(bool little)
{
  ExifBuilder b(little);
  b.Directory(3);           // 8
  b.Entry(0x10f, 2, 6, 80); // 10
  b.Entry(0x112, 3, 1, little ? 6 : 6u << 16);
  b.Entry(0x8769, 4, 1, 50);                                 // 34
  PutWord(b.tiff, 0, 4, little);                             // 46: no next directory
  b.Directory(2);                                            // 50
  b.Entry(0x829a, 5, 1, 86);                                 // 52
  b.Entry(0x8769, 4, 1, 8);                                  // 64: back to IFD0
  PutWord(b.tiff, 0, 4, little);                             // 76
  b.tiff.insert(b.tiff.end(), {'C', 'a', 'n', 'o', 'n', 0}); // 80
  PutWord(b.tiff, 1, 4, little);                             // 86
  PutWord(b.tiff, 200, 4, little);
  return b.Profile();
}

// The block under either name: APP1, or EXIF as the JPEG reader names an APP1
// segment that begins with "Exif".
TEST(ImageAttributes, ExifTags)
{
  for (const char *name : {"APP1", "EXIF", "exif"})
    for (bool little : {true, false})
    {
      SCOPED_TRACE(std::string(name) + (little ? " II" : " MM"));
      ImagePtr image(AllocateImage(nullptr));
      AddProfile(image.get(), "ICC", Bytes{1, 2, 3});
      AddProfile(image.get(), name, SampleExif(little));
      EXPECT_EQ(Value(image.get(), "EXIF:Make"), "Canon");
      EXPECT_EQ(Value(image.get(), "EXIF:#010F"), "Canon");
      EXPECT_EQ(GetImageAttribute(image.get(), "EXIF:#10F"), nullptr);
      EXPECT_EQ(GetImageAttribute(image.get(), "EXIF:#010G"), nullptr);
      EXPECT_EQ(GetImageAttribute(image.get(), "EXIF:NoSuchTag"), nullptr);
      EXPECT_EQ(Value(image.get(), "EXIF: orientation"), "6");
      EXPECT_EQ(Value(image.get(), "EXIF:ExposureTime"), "1/200");
      EXPECT_EQ(Value(image.get(), "EXIF:Model"), "unknown");
      // Depth first; the loop back to IFD0 is not walked again.
      EXPECT_EQ(Value(image.get(), "EXIF:*"),
                "Make=Canon\nOrientation=6\nExifOffset=50\nExposureTime=1/200\nExifOffset=8");
      EXPECT_EQ(Value(image.get(), "EXIF:!"),
                "#010f=Canon\n#0112=6\n#8769=50\n#829a=1/200\n#8769=8");
    }
}

// APP1 is read first; an APP1 profile without an Exif block (XMP, or data of
// another kind) leaves the EXIF one to answer, and other names never count.
TEST(ImageAttributes, ExifBlockOfAPP1ComesFirst)
{
  ExifBuilder other(false);
  other.Directory(1);
  other.Inline(0x10f, 2, 4, Bytes{'N', 'i', 'k', 0});
  PutWord(other.tiff, 0, 4, false);
  const Bytes no_block = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's'};
  struct Case
  {
    const char *name;
    std::vector<std::pair<const char *, Bytes>> profiles;
    const char *make; // null: no attribute
  };
  const Case cases[] = {
      {"both", {{"EXIF", other.Profile()}, {"APP1", SampleExif(true)}}, "Canon"},
      {"APP1 without a block", {{"APP1", no_block}, {"EXIF", other.Profile()}}, "Nik"},
      {"EXIF without a block", {{"EXIF", no_block}}, nullptr},
      {"other names", {{"APP2", SampleExif(true)}, {"XMP", SampleExif(true)}}, nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImagePtr image(AllocateImage(nullptr));
    for (const auto &[name, data] : c.profiles)
      AddProfile(image.get(), name, data);
    EXPECT_EQ(Value(image.get(), "EXIF:Make"), c.make != nullptr ? c.make : "<null>");
  }
}

TEST(ImageAttributes, HostileExifReadsNothingPastTheData)
{
  struct Case
  {
    const char *name;
    Bytes profile;
    const char *make; // the value of EXIF:Make, or null for no attribute
  };
  ExifBuilder far(true);
  far.Directory(2);
  far.Entry(0x10f, 2, 6, 0x7ffffff0);  // the value lies past the data: skipped
  far.Entry(0x10f, 2, 0xffffffff, 40); // a count whose size overflows 32 bits: skipped
  ExifBuilder self(true);
  self.Directory(2);
  self.Entry(0x8769, 4, 1, 8); // points at itself
  self.Inline(0x10f, 2, 4, Bytes{'s', 'e', 'l', 'f'});
  ExifBuilder loop(true); // two directories that point at each other
  loop.Directory(1);
  loop.Entry(0x8769, 4, 1, 26);
  PutWord(loop.tiff, 0, 4, true);
  loop.Directory(2);
  loop.Entry(0xa005, 4, 1, 8);
  loop.Inline(0x10f, 7, 3, Bytes{'a', 1, 'b', 0});
  ExifBuilder badformat(true);
  badformat.Directory(2);
  badformat.Entry(0x10f, 13, 1, 0); // ends the directory
  badformat.Entry(0x10f, 2, 4, 0);
  ExifBuilder many(true);
  many.Directory(0xffff); // far more entries than the data holds
  many.Inline(0x10f, 2, 2, Bytes{'o', 'k', 0, 0});
  Bytes truncated = SampleExif(true);
  truncated.resize(10 + 30);
  Bytes header = SampleExif(true);
  header.resize(10 + 15);
  Bytes outside = SampleExif(false);
  outside[10 + 7] = 0xff; // the first directory lies past the data
  Bytes wrong = SampleExif(true);
  wrong[10 + 2] = 43;

  const Case cases[] = {
      {"far", far.Profile(), "unknown"}, {"self", self.Profile(), "self"},
      {"loop", loop.Profile(), "a.b"},   {"bad format", badformat.Profile(), "unknown"},
      {"many", many.Profile(), "ok"},    {"truncated", truncated, "unknown"},
      {"short header", header, nullptr}, {"directory outside", outside, nullptr},
      {"not 42", wrong, nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImagePtr image(AllocateImage(nullptr));
    AddProfile(image.get(), "APP1", c.profile);
    const ImageAttribute *make = GetImageAttribute(image.get(), "EXIF:Make");
    if (c.make == nullptr)
      EXPECT_EQ(make, nullptr);
    else
    {
      ASSERT_NE(make, nullptr);
      EXPECT_EQ(std::string(make->value), c.make);
    }
    EXPECT_NE(GetImageAttribute(image.get(), "EXIF:*") == nullptr, c.make != nullptr);
  }
}

// Directories that overlap: every entry points at a directory that starts one
// entry further on, and each directory's count (the low half of the value
// before it) covers the rest of the data. Each entry would be read once per
// directory that overlaps it; the walk reads no more entries than the data
// holds side by side.
TEST(ImageAttributes, OverlappingExifDirectoriesAreReadOnce)
{
  constexpr unsigned int kEntries = 300;
  ExifBuilder chain(false);
  chain.Directory(kEntries); // 8
  for (unsigned int j = 0; j < kEntries; j++)
    chain.Entry(0x8769, 4, 1, 8 + 12 * (j + 1));
  ImagePtr image(AllocateImage(nullptr));
  AddProfile(image.get(), "APP1", chain.Profile());
  const std::string listing = Value(image.get(), "EXIF:!");
  const std::size_t lines =
      static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')) + 1;
  EXPECT_LE(lines, chain.tiff.size() / 12);
  EXPECT_EQ(listing.rfind("#8769=20\n", 0), 0U);
}

TEST(ImageAttributes, ComputedKeys)
{
  Image *images = NewImageList();
  for (int i = 0; i < 5; i++)
  {
    Image *frame = AllocateImage(nullptr);
    frame->scene = static_cast<unsigned long>(i);
    AppendImageToList(&images, frame);
  }
  images = GetFirstImageInList(images);
  Image *third = GetImageFromList(images, 2);
  std::strcpy(third->read_filename, "/srv/pictures/holiday.final.png");
  third->read_columns = 640;
  ImageInfo *info = CloneImageInfo(nullptr);
  std::strcpy(info->filename, "out.gif");

  struct Case
  {
    const char *key, *value;
  };
  const Case cases[] = {
      {"page", "3"},         {"scenes", "5"},
      {"scene", "2"},        {"height", "256"},
      {"width", "640"},      {"base", "holiday.final"},
      {"extension", "png"},  {"directory", "/srv/pictures"},
      {"output", "out.gif"}, {"depth", "8"},
      {"xresolution", "72"}, {"quarle", "QIFF"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.key);
    const ImageAttribute *attribute = GetImageInfoAttribute(info, third, c.key);
    ASSERT_NE(attribute, nullptr);
    EXPECT_STREQ(attribute->value, c.value);
  }
  // A second call replaces the value instead of growing it.
  EXPECT_STREQ(GetImageInfoAttribute(info, third, "height")->value, "256");
  info->subrange = 1;
  info->subimage = 7;
  EXPECT_STREQ(GetImageInfoAttribute(info, third, "scene")->value, "7");
  EXPECT_EQ(GetImageInfoAttribute(info, third, "name"), nullptr);
  EXPECT_EQ(GetImageInfoAttribute(info, third, "unique"), nullptr); // empty
  EXPECT_EQ(GetImageInfoAttribute(nullptr, third, "output"), nullptr);
  DestroyImageInfo(info);
  DestroyImageList(images);
}
} // namespace
