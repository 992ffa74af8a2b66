// Object API image attributes: colormap size and entries, pixel colours,
// colours kept in both the image and the options, density, file names and
// format tags, texts, patterns, values that must exist and the class and
// colourspace changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "objectapi/Exception.h"
#include "objectapi/Image.h"
#include "quarle/format.h"
#include "quarle/utility.h"
#include "tests/objectapi/image_fixture.h"
#include "tests/common/scoped_env.h"

namespace
{
using image_fixture::MakeHandle;
using image_fixture::MakeUniform;
using image_fixture::PixelText;
using Quarle::Blob;
using Quarle::Color;
using Quarle::Geometry;

// The message of what the call throws, "" when it throws nothing.
template <typename Call> std::string thrownText(Call call)
{
  // Only the library's own exceptions are turned into text. Anything else leaves this function and
  // fails the test that called it.
  try
  {
    call();
  }
  catch (const Quarle::Exception &e)
  {
    return e.what();
  }
  return "";
}

bool endsWith(const std::string &text, const std::string &tail)
{
  // The length is compared first, because the sizes are unsigned and the subtraction would wrap
  // for a text shorter than its tail. Tests compare only the end of a message, as it begins with
  // the client name.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One red and one blue pixel, turned into a palette image with two colormap entries. The tests do
// not assume which colour gets which index.
Quarle::Image TwoColourPalette()
{
  Quarle::Image image = MakeHandle(2, 1, {255, 0, 0, 0, 0, 255});
  image.classType(PseudoClass);
  return image;
}

TEST(ObjectApiImageAttributes, ColormapSizeAndItsErrors)
{
  Quarle::Image direct = MakeUniform(2, 2, 1, 1, 1);
  // A direct-colour image has no colormap, so asking for its size is an error and does not answer
  // 0. Reading and writing an entry fail the same way.
  EXPECT_TRUE(endsWith(thrownText([&] { (void)direct.colorMapSize(); }),
                       "Image does not contain a colormap"));
  EXPECT_THROW((void)direct.colorMap(0), Quarle::ErrorOption);
  EXPECT_TRUE(endsWith(thrownText([&] { direct.colorMap(0, Color(1, 2, 3)); }),
                       "Image does not contain a colormap"));
  // The limit is checked before anything is allocated for the image: the next resize below still
  // starts from an image without a colormap.
  EXPECT_TRUE(endsWith(thrownText([&] { direct.colorMapSize(300); }),
                       "Colormap entries must not exceed MaxColormapSize"));
  EXPECT_THROW(direct.colorMapSize(300), Quarle::ErrorOption);

  // An image without a colormap gets one of the size asked for, all black.
  direct.colorMapSize(3);
  EXPECT_EQ(direct.colorMapSize(), 3u);
  EXPECT_EQ(std::string(direct.colorMap(2)), "#000000");

  Quarle::Image palette = TwoColourPalette();
  ASSERT_EQ(palette.colorMapSize(), 2u);
  // Remembered as text before the resize, since the order of the two colours is not fixed.
  const std::string first = palette.colorMap(0);
  // Growing from 2 to 5 keeps entries 0 and 1 and fills 2 to 4 with black.
  palette.colorMapSize(5);
  EXPECT_EQ(palette.colorMapSize(), 5u);
  EXPECT_EQ(std::string(palette.colorMap(0)), first);
  for (unsigned int i = 2; i < 5; i++)
    EXPECT_EQ(std::string(palette.colorMap(i)), "#000000") << i;
  // Index 5 is the first one past the end. Reading there throws, whereas writing past the end
  // enlarges the colormap.
  EXPECT_TRUE(endsWith(thrownText([&] { (void)palette.colorMap(5); }), "Index out of range"));
  // Shrinking to nothing is allowed. The size can still be asked for afterwards and is 0, unlike
  // for an image that never had a colormap.
  palette.colorMapSize(0);
  EXPECT_EQ(palette.colorMapSize(), 0u);
}

TEST(ObjectApiImageAttributes, ColormapEntries)
{
  Quarle::Image palette = TwoColourPalette();
  // Writing enlarges the colormap only up to the limit. An index of 256 is refused, and the later
  // size of 4 shows that no growth came from it.
  EXPECT_TRUE(endsWith(thrownText([&] { palette.colorMap(256, Color(1, 1, 1)); }),
                       "Colormap index must be less than MaxColormapSize"));
  EXPECT_TRUE(
      endsWith(thrownText([&] { palette.colorMap(0, Color()); }), "Color argument is invalid"));
  // An index past the end grows the colormap to reach it.
  palette.colorMap(3, Color(0, 255, 0));
  // Writing entry 3 took the size from 2 to 4. Entry 2, which nobody set, is black.
  EXPECT_EQ(palette.colorMapSize(), 4u);
  EXPECT_EQ(std::string(palette.colorMap(2)), "#000000");
  EXPECT_EQ(std::string(palette.colorMap(3)), "#00FF00");

  // Copying a handle does not copy the image. The write on the next line must give shared an image
  // of its own first, or palette would change with it.
  Quarle::Image shared = palette;
  shared.colorMap(0, Color(9, 9, 9));
  EXPECT_EQ(std::string(shared.colorMap(0)), "#090909");
  EXPECT_NE(std::string(palette.colorMap(0)), "#090909");
}

TEST(ObjectApiImageAttributes, PixelColours)
{
  Quarle::Image image = MakeUniform(3, 2, 10, 20, 30);
  const std::string outside = "Access outside of image boundary";
  // The image is 3 wide and 2 high, so x runs from 0 to 2 and y from 0 to 1. The positions are the
  // first ones outside on each side, and one far off.
  const long positions[][2] = {{3, 0}, {0, 2}, {-1, 0}, {0, -1}, {-5, -5}};
  for (const auto &p : positions)
  {
    SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
    EXPECT_TRUE(
        endsWith(thrownText([&] { image.pixelColor(p[0], p[1], Color(1, 1, 1)); }), outside));
  }
  EXPECT_TRUE(
      endsWith(thrownText([&] { image.pixelColor(0, 0, Color()); }), "Color argument is invalid"));
  // The last valid position. 200, 100 and 50 are C8, 64 and 32 in hexadecimal, and pixel 0,0 keeps
  // its 10, 20 and 30 as 0A141E.
  image.pixelColor(2, 1, Color(200, 100, 50));
  EXPECT_EQ(std::string(image.pixelColor(2, 1)), "#C86432");
  EXPECT_EQ(std::string(image.pixelColor(0, 0)), "#0A141E");
  // Reading from a handle without an image answers an invalid colour and does not throw.
  EXPECT_FALSE(Quarle::Image().pixelColor(0, 0).isValid());

  // A palette image answers its colormap's colours, and becomes a
  // direct-colour image when a pixel is written.
  Quarle::Image palette = TwoColourPalette();
  EXPECT_EQ(std::string(palette.pixelColor(1, 0)), "#0000FF");
  // Green is not in the colormap, so the pixel cannot simply be given an index. The other pixel
  // must keep its blue through the change of class.
  palette.pixelColor(0, 0, Color(0, 255, 0));
  EXPECT_EQ(palette.classType(), DirectClass);
  EXPECT_EQ(PixelText(palette, 0, 0), "#00FF00");
  EXPECT_EQ(PixelText(palette, 1, 0), "#0000FF");
}

TEST(ObjectApiImageAttributes, ColoursOfImageAndOptions)
{
  Quarle::Image image = MakeUniform(1, 1, 0, 0, 0);
  // An opacity of 99 is easy to recognise, so the checks can tell whether a setter touched it.
  image.image()->background_color = PixelPacket{5, 6, 7, 99};
  // An invalid colour sets the image's samples to black and keeps its opacity.
  image.backgroundColor(Color());
  const PixelPacket background = image.constImage()->background_color;
  EXPECT_EQ(background.red, 0);
  EXPECT_EQ(background.green, 0);
  EXPECT_EQ(background.blue, 0);
  EXPECT_EQ(background.opacity, 99);
  // The getter answers the colour kept in the options, which is the invalid one, and not the black
  // stored in the image.
  EXPECT_FALSE(image.backgroundColor().isValid());
  image.backgroundColor(Color(1, 2, 3, 4));
  EXPECT_EQ(image.constImage()->background_color.red, 1);
  // The opacity of 4 goes to the options only. The image still has 99, and the getter gives the
  // full colour #01020304.
  EXPECT_EQ(image.constImage()->background_color.opacity, 99);
  EXPECT_EQ(std::string(image.backgroundColor()), "#01020304");

  image.borderColor(Color(7, 8, 9));
  EXPECT_EQ(image.constImage()->border_color.green, 8);
  EXPECT_EQ(std::string(image.borderColor()), "#070809");

  // An invalid matte colour is replaced by the default #BDBDBD, in the image and in the options
  // alike. The background setter treats the same input differently.
  image.matteColor(Color());
  EXPECT_EQ(std::string(image.matteColor()), "#BDBDBD");
  EXPECT_EQ(std::string(image.constOptions()->matteColor()), "#BDBDBD");

  // Setting the pen colour also sets the stroke colour, so the two getters agree.
  image.penColor(Color(1, 1, 1));
  EXPECT_EQ(std::string(image.strokeColor()), "#010101");
  EXPECT_EQ(std::string(image.penColor()), "#010101");
}

TEST(ObjectApiImageAttributes, DensityAndResolution)
{
  Quarle::Image image = MakeUniform(2, 2, 0, 0, 0);
  EXPECT_EQ(image.density(), Geometry(72, 72));
  // A height of 0 means the same as the width, so 150x0 becomes 150 in both directions.
  image.density(Geometry(150, 0));
  EXPECT_EQ(image.xResolution(), 150.0);
  EXPECT_EQ(image.yResolution(), 150.0);
  EXPECT_EQ(image.density(), Geometry(150, 150));
  // An invalid density sets the resolution to 0 and clears the option. It does not bring back the
  // 72 of a new image.
  image.density(Geometry());
  EXPECT_EQ(image.xResolution(), 0.0);
  EXPECT_FALSE(image.constOptions()->density().isValid());
  // Not valid: the option answers.
  Quarle::Image blank;
  blank.density(Geometry(300, 200));
  EXPECT_EQ(blank.density(), Geometry(300, 200));
}

TEST(ObjectApiImageAttributes, FileNamesAndFormatTags)
{
  Quarle::Image image = MakeUniform(1, 1, 0, 0, 0);
  // A name of 2052 characters is kept whole; a longer one is refused, never
  // cut, and the image keeps the name it had.
  image.fileName(std::string(2052, 'f'));
  // Getter and image field are both checked, because the name is kept in two places and must be
  // whole in each.
  EXPECT_EQ(image.fileName(), std::string(2052, 'f'));
  EXPECT_EQ(std::string(image.constImage()->filename), std::string(2052, 'f'));
  EXPECT_THROW(image.fileName(std::string(3000, 'g')), Quarle::ErrorFileOpen);
  // The refused name of 3000 characters must not have overwritten any part of the field.
  EXPECT_EQ(std::string(image.constImage()->filename), std::string(2052, 'f'));

  image.fileName("photo.gif");
  // Setting the format tag leaves the file name alone, even though its ending names another
  // format.
  image.quarle("PNG");
  EXPECT_EQ(image.quarle(), "PNG");
  EXPECT_EQ(image.fileName(), "photo.gif");
  EXPECT_EQ(std::string(image.constImage()->format), "PNG");

  // A tag the registry does not know is kept; the write is what fails.
  EXPECT_NO_THROW(image.quarle("XYZZY"));
  EXPECT_EQ(image.quarle(), "XYZZY");
  Blob blob;
  EXPECT_THROW(image.write(&blob), Quarle::ErrorMissingDelegate);
}

TEST(ObjectApiImageAttributes, FormatOfAQiffImage)
{
  Blob blob;
  // Writing to memory and reading back makes the format tag come from the reader, not from a
  // setter.
  MakeUniform(2, 2, 3, 4, 5).write(&blob, "QIFF");
  const Quarle::Image read(blob);
  ScopedException exception;
  // The expected description is taken from the format registry, so the test does not repeat its
  // wording. The check for null below is fatal because the pointer is followed.
  const QuarleInfo *info = GetQuarleInfo("QIFF", exception.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(read.quarle(), "QIFF");
  EXPECT_EQ(read.format(), info->description);

  Quarle::Image unknown = MakeUniform(1, 1, 0, 0, 0);
  // The tag is put straight into the image's field, so no setter is involved and only the lookup
  // by format() is tested.
  CopyFixedText(unknown.image()->format, "NOSUCH9");
  EXPECT_THROW((void)unknown.format(), Quarle::WarningCorruptImage);
}

TEST(ObjectApiImageAttributes, ValuesThatMustExist)
{
  Quarle::Image image = MakeUniform(1, 1, 0, 0, 0);
  EXPECT_TRUE(
      endsWith(thrownText([&] { (void)image.directory(); }), "Image does not contain a directory"));
  // These getters throw when the value is absent, where an empty answer could be mistaken for a
  // real one. The class is a warning, and it differs: geometry gives WarningOption, the other two
  // give WarningCorruptImage.
  EXPECT_THROW((void)image.directory(), Quarle::WarningCorruptImage);
  EXPECT_THROW((void)image.geometry(), Quarle::WarningOption);
  EXPECT_THROW((void)image.montageGeometry(), Quarle::WarningCorruptImage);

  // The field is filled directly, as no setter for it is used in this test. The same getter that
  // threw above must now answer the parsed value.
  ASSERT_TRUE(CloneString(&image.image()->geometry, "40x30+2+3"));
  EXPECT_EQ(image.geometry(), Geometry(40, 30, 2, 3));
  ASSERT_TRUE(CloneString(&image.image()->directory, "a\nb\n"));
  EXPECT_EQ(image.directory(), "a\nb\n");

  // Geometry texts from files are parsed, never opened or run.
  ScratchFolder folder;
  // This file would exist only if the command in the first text had been run.
  const std::string ran = folder / "ran";
  // The second text points at a file holding a perfectly good geometry, which must not be read
  // through the "@".
  const std::string texts[] = {"|touch " + ran, "@" + folder.Write("g", "10x10")};
  for (const std::string &text : texts)
  {
    // The results of both getters are dropped: what matters is that parsing such a text has no
    // effect outside.
    ASSERT_TRUE(CloneString(&image.image()->montage, text.c_str()));
    (void)image.montageGeometry();
    ASSERT_TRUE(CloneString(&image.image()->geometry, text.c_str()));
    (void)image.geometry();
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(ObjectApiImageAttributes, CommentsAndLabels)
{
  Quarle::Image image = MakeUniform(1, 1, 0, 0, 0);
  EXPECT_EQ(image.comment(), "");
  image.comment("first");
  // A second comment replaces the first and is not appended to it.
  image.comment("second");
  EXPECT_EQ(image.comment(), "second");
  // An empty text removes the comment. Labels behave the same way below.
  image.comment("");
  EXPECT_EQ(image.comment(), "");
  image.label("a label");
  EXPECT_EQ(image.label(), "a label");
  image.label("");
  EXPECT_EQ(image.label(), "");
}

TEST(ObjectApiImageAttributes, DrawingOptions)
{
  Quarle::Image image = MakeUniform(1, 1, 0, 0, 0);
  image.font("Courier");
  // An empty name clears the font. The drawing settings must then hold a null pointer and not an
  // empty text.
  image.font("");
  EXPECT_EQ(image.font(), "");
  EXPECT_EQ(image.constOptions()->drawInfo()->font, nullptr);

  // The zero ends the array and is stored with it, as the check of element 2 shows. A null pointer
  // clears the dashes again.
  const double dashes[] = {5, 3, 0};
  image.strokeDashArray(dashes);
  ASSERT_NE(image.strokeDashArray(), nullptr);
  EXPECT_EQ(image.strokeDashArray()[1], 3);
  EXPECT_EQ(image.strokeDashArray()[2], 0);
  image.strokeDashArray(nullptr);
  EXPECT_EQ(image.strokeDashArray(), nullptr);

  image.transformRotation(90);
  // A turn by 90 degrees puts minus its sine, -1, into rx. The small tolerance allows for rounding
  // in the trigonometry, while the reset below must give exactly 0.
  EXPECT_NEAR(image.constOptions()->drawInfo()->affine.rx, -1.0, 1e-12);
  image.transformReset();
  EXPECT_EQ(image.constOptions()->drawInfo()->affine.rx, 0.0);

  image.quantizeDither(false);
  EXPECT_FALSE(image.quantizeDither());
  EXPECT_EQ(image.constQuantizeInfo()->dither, 0u);
}

TEST(ObjectApiImageAttributes, Patterns)
{
  Quarle::Image image = MakeUniform(2, 2, 0, 0, 0);
  EXPECT_FALSE(image.fillPattern().isValid());
  const Quarle::Image tile = MakeUniform(3, 1, 255, 0, 0);
  image.fillPattern(tile);
  // Fill pattern and pen texture name the same setting, so one can be read through the other.
  const Quarle::Image copy = image.penTexture();
  ASSERT_TRUE(copy.isValid());
  EXPECT_EQ(copy.size(), Geometry(3, 1));
  // The pattern is a copy of its own, not the tile's image, so later changes to the tile do not
  // reach it.
  EXPECT_NE(copy.constImage(), tile.constImage());
  // Given the handle's own image as its pattern.
  image.strokePattern(image);
  // The image must survive being both source and target. Its pattern has the image's own size of
  // 2x2.
  EXPECT_EQ(image.strokePattern().size(), Geometry(2, 2));
  // An empty image as pattern removes the one that was set.
  image.fillPattern(Quarle::Image());
  EXPECT_FALSE(image.fillPattern().isValid());
}

TEST(ObjectApiImageAttributes, ClipMasks)
{
  Quarle::Image image = MakeUniform(2, 2, 0, 0, 0);
  EXPECT_FALSE(image.clipMask().isValid());
  image.clipMask(MakeUniform(2, 2, 255, 255, 255));
  EXPECT_EQ(image.clipMask().size(), Geometry(2, 2));
  // A mask must have the size of the image: 3x3 does not fit 2x2. An empty image takes the mask
  // away.
  EXPECT_THROW(image.clipMask(MakeUniform(3, 3, 0, 0, 0)), Quarle::Exception);
  image.clipMask(Quarle::Image());
  EXPECT_FALSE(image.clipMask().isValid());
}

TEST(ObjectApiImageAttributes, SizePageAndPlainFields)
{
  Quarle::Image image = MakeUniform(4, 3, 0, 0, 0);
  EXPECT_EQ(image.size(), Geometry(4, 3));
  image.page(Geometry(100, 50, 5, 6, true, false));
  // The page stores signed offsets, so 5 with the negative flag becomes -5. The getter splits it
  // again and answers the geometry that was set.
  EXPECT_EQ(image.constImage()->page.x, -5);
  EXPECT_EQ(image.page(), Geometry(100, 50, 5, 6, true, false));
  image.chromaRedPrimary(0.64, 0.33);
  double x = 0, y = 0;
  // The form with pointers reads the values, the one with numbers sets them. They must come back
  // unchanged.
  image.chromaRedPrimary(&x, &y);
  EXPECT_EQ(x, 0.64);
  EXPECT_EQ(y, 0.33);
  image.matte(true);
  EXPECT_TRUE(image.matte());
  image.scene(4);
  EXPECT_EQ(image.scene(), 4u);
  EXPECT_EQ(image.depth(), 8u);
  // All twelve pixels are black, which makes one colour, a bilevel type and a bounding box of
  // width 0.
  EXPECT_EQ(image.totalColors(), 1u);
  EXPECT_EQ(image.type(), BilevelType);
  EXPECT_EQ(image.boundingBox().width(), 0u);
}

TEST(ObjectApiImageAttributes, ClassAndColourspaceChanges)
{
  Quarle::Image palette = TwoColourPalette();
  palette.classType(DirectClass);
  EXPECT_EQ(palette.classType(), DirectClass);
  // A direct-colour image needs no colormap, so it is released. The pixels must already hold their
  // own colours by then, as the next two checks show.
  EXPECT_EQ(palette.constImage()->colormap, nullptr);
  EXPECT_EQ(PixelText(palette, 0, 0), "#FF0000");
  EXPECT_EQ(PixelText(palette, 1, 0), "#0000FF");

  Quarle::Image image = MakeUniform(2, 2, 200, 100, 50);
  // The way to CMYK and back must return exactly the same samples, 200, 100 and 50, without a
  // rounding step of one.
  image.colorSpace(CMYKColorspace);
  EXPECT_EQ(image.colorSpace(), CMYKColorspace);
  image.colorSpace(RGBColorspace);
  EXPECT_EQ(image.colorSpace(), RGBColorspace);
  EXPECT_EQ(PixelText(image, 1, 1), "#C86432");
}

TEST(ObjectApiImageAttributes, Profiles)
{
  Quarle::Image image = MakeUniform(1, 1, 0, 0, 0);
  const unsigned char bytes[] = {1, 2, 3, 4};
  image.iptcProfile(Blob(bytes, sizeof(bytes)));
  EXPECT_EQ(image.iptcProfile().length(), 4u);
  // An empty blob removes the profile, after which the getter answers a length of 0 and does not
  // throw.
  image.iptcProfile(Blob());
  EXPECT_EQ(image.iptcProfile().length(), 0u);
  image.profile("xtra", Blob(bytes, sizeof(bytes)));
  const Blob back = image.profile("xtra");
  // Fatal because the next line reads the fourth byte, which a shorter blob would not have.
  ASSERT_EQ(back.length(), 4u);
  EXPECT_EQ(static_cast<const unsigned char *>(back.data())[3], 4);
}
} // namespace
