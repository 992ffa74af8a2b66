// The %-escapes, backslash escapes and "@file" texts of TranslateText.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "quarle/translate.h"
#include "quarle/attribute.h"
#include "quarle/memory.h"
#include "tests/common/pixel_fixture.h"

namespace
{
std::string Translate(const ImageInfo *info, Image *image, const char *text,
                      unsigned int options = TranslateDefault)
{
  char *result = TranslateTextWithOptions(info, image, text, options);
  if (result == nullptr)
    return "<null>";
  std::string copy(result);
  ReleaseMemory(&result);
  return copy;
}

struct EscapeCase
{
  const char *text;
  const char *expected;
};

TEST(TranslateText, ExpandsEscapes)
{
  Image first{}, image{}, last{};
  first.next = &image;
  image.previous = &first;
  image.next = &last;
  last.previous = &image;
  image.read_columns = 640;
  image.read_rows = 0; // never read: the default size stands in
  image.scene = 4;
  image.x_resolution = 72;
  image.y_resolution = 150.5;
  image.storage_class = DirectClass;
  image.colorspace = RGBColorspace;
  image.matte = 1;
  std::snprintf(image.filename, sizeof(image.filename), "/work/out.png");
  std::snprintf(image.read_filename, sizeof(image.read_filename), "/data/photos/cat.jpg");
  std::snprintf(image.format, sizeof(image.format), "JPEG");
  ImageInfo info{};
  info.group = 255;
  std::snprintf(info.filename, sizeof(info.filename), "target.gif");
  std::snprintf(info.unique, sizeof(info.unique), "/tmp/unique");

  const EscapeCase cases[] = {
      {"%w x %h", "640 x 256"},
      {"%d|%e|%f|%t", "/data/photos|jpg|cat.jpg|cat"},
      {"%i %o %u %m", "/work/out.png target.gif /tmp/unique JPEG"},
      {"%g", "0xff"},
      {"%n frames, number %p", "3 frames, number 2"},
      {"%s", "4"},
      {"%x,%y", "72,150.5"},
      {"%q/%z", "8/8"},
      {"%b", "0.0"}, // no blob behind the image
      {"%r", "DirectClassRGBMatte"},
      {"100%% %Q %", "100% %Q %"},
      {"a\\nb\\rc\\t", "a\nb\rc\\t"},
      {"[%[unclosed", "["},
  };
  for (const EscapeCase &c : cases)
    EXPECT_EQ(Translate(&info, &image, c.text), c.expected) << c.text;

  // A subrange prints the subimage number in place of the scene.
  info.subimage = 2;
  info.subrange = 3;
  EXPECT_EQ(Translate(&info, &image, "%s"), "2");

  // A format prefix of the as-read name is no part of its folder.
  std::snprintf(image.read_filename, sizeof(image.read_filename), "jpeg:/data/a.b/c");
  EXPECT_EQ(Translate(&info, &image, "%d|%e|%f|%t"), "/data/a.b||c|c");

  // Without an as-read name the name escapes insert nothing.
  image.read_filename[0] = '\0';
  EXPECT_EQ(Translate(&info, &image, "<%d%e%f%t>"), "<>");

  // Colourspaces past sRGB have no name in the class text.
  image.storage_class = PseudoClass;
  image.colorspace = HSLColorspace;
  image.matte = 0;
  EXPECT_EQ(Translate(&info, &image, "%r"), "PseudoClass");
  // Values no enumerator names have no name either.
  image.storage_class = static_cast<ClassType>(7);
  image.colorspace = static_cast<ColorspaceType>(-3);
  EXPECT_EQ(Translate(&info, &image, "<%r>"), "<>");
}

TEST(TranslateText, NullAndEmptyTexts)
{
  Image image{};
  EXPECT_EQ(TranslateText(nullptr, &image, nullptr), nullptr);
  EXPECT_EQ(TranslateText(nullptr, &image, ""), nullptr);
  // Without an option record its escapes insert nothing (the group is 0).
  EXPECT_EQ(Translate(nullptr, &image, "[%o%u]%g"), "[]0x0");
}

TEST(TranslateText, AtFileTexts)
{
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "translate-test-label.txt";
  std::ofstream(path) << "width %w";
  Image image{};
  image.read_columns = 32;
  const std::string at = std::string("@").append(path.string());
  EXPECT_EQ(Translate(nullptr, &image, at.c_str()), "width 32");
  // Texts from configuration or data never read files.
  EXPECT_EQ(Translate(nullptr, &image, at.c_str(), TranslateNoFileExpansion), at);
  std::filesystem::remove(path);
  // A name that is no file stays literal text.
  EXPECT_EQ(Translate(nullptr, &image, "@nobody"), "@nobody");
  // A file that exists but cannot be read gives no text.
  if (geteuid() != 0)
  {
    std::ofstream(path) << "secret";
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_EQ(Translate(nullptr, &image, at.c_str()), "<null>");
    std::filesystem::remove(path);
  }
}
TEST(TranslateText, AttributeColourAndSignatureEscapes)
{
  using fixture::Rgba;
  ImagePtr image =
      fixture::MakeImage(2, 2, {Rgba(0, 0, 0), Rgba(255, 0, 0), Rgba(255, 0, 0), Rgba(0, 0, 255)});
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", "a comment"));
  ASSERT_TRUE(SetImageAttribute(image.get(), "label", "%w stays literal"));
  ASSERT_TRUE(SetImageAttribute(image.get(), "Camera", "pinhole"));
  image->read_columns = 2;
  ImageInfo info{};
  std::snprintf(info.filename, sizeof(info.filename), "out.png");

  const EscapeCase cases[] = {
      // Stored values are inserted as they are, never translated again.
      {"%c / %l", "a comment / %w stays literal"},
      {"%[camera]", "pinhole"},
      {"%[comment]", "a comment"},
      // Without an image attribute the option record's pseudo-attributes answer.
      {"%[width]x%[output]", "2xout.png"},
      {"<%[nothing]>", "<>"},
      {"%k colours", "3 colours"},
  };
  for (const EscapeCase &c : cases)
    EXPECT_EQ(Translate(&info, image.get(), c.text), c.expected) << c.text;

  // "%#" computes the pixel digest and stores it as the "signature" attribute.
  const std::string signature = Translate(&info, image.get(), "%#");
  EXPECT_EQ(signature.size(), 64u);
  const ImageAttribute *stored = GetImageAttribute(image.get(), "signature");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(signature, stored->value);
  // The same pixels give the same digest; a changed pixel a different one.
  ImagePtr twin =
      fixture::MakeImage(2, 2, {Rgba(0, 0, 0), Rgba(255, 0, 0), Rgba(255, 0, 0), Rgba(0, 0, 255)});
  EXPECT_EQ(Translate(nullptr, twin.get(), "%#"), signature);
  ImagePtr other =
      fixture::MakeImage(2, 2, {Rgba(0, 0, 0), Rgba(255, 0, 0), Rgba(255, 0, 0), Rgba(0, 0, 254)});
  EXPECT_NE(Translate(nullptr, other.get(), "%#"), signature);

  // Without the attributes the comment and label escapes insert nothing.
  Image bare{};
  EXPECT_EQ(Translate(&info, &bare, "<%c%l>"), "<>");
}

// A key of a profile's family names a tag of the profile: on a photo without
// one it inserts nothing, never the pseudo-attribute of its first two letters
// ("EXIF:Make" is not "extension"). Every other key keeps that match.
TEST(TranslateText, ProfileKeysAreNeverPseudoAttributes)
{
  ImagePtr image = fixture::MakeImage(2, 2);
  std::snprintf(image->read_filename, sizeof(image->read_filename), "/photos/beach.jpg");
  ImageInfo info{};
  std::snprintf(info.filename, sizeof(info.filename), "out.png");
  const EscapeCase cases[] = {
      {"<%[EXIF:Make]>", "<>"},      {"<%[exif:DateTime]>", "<>"}, {"<%[IPTC:2:120]>", "<>"},
      {"<%[8BIM:1999,2998]>", "<>"}, {"<%[EXIF:*]>", "<>"},        {"<%[EXIF]>", "<jpg>"},
      {"<%[extension]>", "<jpg>"},   {"<%[exposure]>", "<jpg>"},   {"<%[out]>", "<out.png>"},
  };
  for (const EscapeCase &c : cases)
    EXPECT_EQ(Translate(&info, image.get(), c.text), c.expected) << c.text;
  EXPECT_EQ(GetImageInfoAttribute(&info, image.get(), "EXIF:Make"), nullptr);
  EXPECT_EQ(GetImageAttribute(image.get(), "EXIF:Make"), nullptr);
}
} // namespace
