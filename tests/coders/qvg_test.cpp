// The QVG coder (drawing files read and written back), the QSL coder without
// an XML library and the QPR registry pseudo format.
#include <gtest/gtest.h>

#include <string>

#include "tests/coders/coder_fixtures.h"
#include "quarle/quarle.h"

namespace
{
using coder_fixtures::DecodeBytes;
using coder_fixtures::EncodeToFile;
using coder_fixtures::ReadFile;
using coder_fixtures::TempDir;

Image *ReadQVG(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return GetQuarleInfo("QVG", exception)->decoder(image_info, exception);
}

void Size100(ImageInfo *image_info)
{
  CloneString(&image_info->size, "100x100");
}

TEST(QVG, MagicIsAnOpeningGraphicContext)
{
  const std::string push = "push graphic-context";
  const auto magic = [](const std::string &text)
  {
    const char *tag =
        GetImageFormatFromMagic(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return tag != nullptr ? std::string(tag) : std::string();
  };
  EXPECT_EQ(magic(push), "QVG");
  EXPECT_EQ(magic("PUSH Graphic-Context\nviewbox 0 0 1 1"), "QVG");
  EXPECT_NE(magic(push.substr(0, 19)), "QVG");
  EXPECT_NE(magic("# drawing\npush graphic-context\n"), "QVG");
}

TEST(QVG, SizeComesFromTheViewboxUnlessTheOptionsGiveOne)
{
  const std::string drawing = "push graphic-context\n  viewbox 0 0 320 200\n"
                              "  fill red rectangle 10,10 20,20\npop graphic-context\n";
  ScopedException exception;
  ImageListPtr image(DecodeBytes(ReadQVG, drawing, "QVG", exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 320u);
  EXPECT_EQ(image->rows, 200u);
  const coder_fixtures::Bytes samples = coder_fixtures::Samples(image.get());
  EXPECT_EQ(samples[3 * (15 * 320 + 15) + 1], 0);   // red: no green
  EXPECT_EQ(samples[3 * (40 * 320 + 40) + 1], 255); // white background
  const ImageAttribute *qvg = GetImageAttribute(image.get(), "[QVG]");
  ASSERT_NE(qvg, nullptr);
  EXPECT_EQ(std::string(qvg->value), drawing);

  ImageListPtr sized(DecodeBytes(ReadQVG, drawing, "QVG", exception.get(), Size100));
  ASSERT_NE(sized, nullptr) << exception.reason();
  EXPECT_EQ(sized->columns, 100u);
  EXPECT_EQ(sized->rows, 100u);
}

TEST(QVG, BadSizesAndTextsAreRefused)
{
  const coder_fixtures::HostileInput inputs[] = {
      {"no viewbox", "push graphic-context\npoint 1,1\npop graphic-context\n",
       "MustSpecifyImageSize"},
      {"empty", "", "MustSpecifyImageSize"},
      {"viewbox without numbers", "viewbox a b c d\n", "NegativeOrZeroImageSize"},
      {"reversed viewbox", "viewbox 10 10 5 5\n", "NegativeOrZeroImageSize"},
      {"huge viewbox", "viewbox 0 0 1e30 1e30\n", "NegativeOrZeroImageSize"},
      // A text from a file never names another file to read.
      {"at sign", "@/etc/passwd\nviewbox 0 0 4 4\n", "NonconformingDrawingPrimitiveDefinition"},
      {"unknown keyword", "viewbox 0 0 4 4\nsparkle 1,1\n",
       "NonconformingDrawingPrimitiveDefinition"},
  };
  coder_fixtures::ExpectHostileInputsFail(ReadQVG, "QVG", inputs);
}

TEST(QVG, WritingGivesBackTheDrawingText)
{
  const std::string drawing = "viewbox 0 0 8 8\nfill blue\ncircle 4,4 4,6\n";
  ScopedException exception;
  ImageListPtr image(DecodeBytes(ReadQVG, drawing, "QVG", exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  TempDir path_dir;
  const std::string path = path_dir.File("path.qvg");
  ASSERT_TRUE(EncodeToFile("QVG", image.get(), path));
  EXPECT_EQ(ReadFile(path), drawing);

  ImageListPtr plain = coder_fixtures::MakeImage(
      2, 2, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(1, 2, 3); });
  TempDir other_dir;
  const std::string other = other_dir.File("other.qvg");
  EXPECT_FALSE(EncodeToFile("QVG", plain.get(), other));
  EXPECT_STREQ(plain->exception.reason, "NoImageVectorGraphics");
  EXPECT_EQ(plain->exception.severity, OptionError);
}

TEST(QSL, BothDirectionsFailWithoutAnXMLLibrary)
{
  ScopedException exception;
  ImageListPtr image(coder_fixtures::Decode("QSL", {'<', 'x', '/', '>'}, exception.get()));
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.reason(), "XMLLibraryIsNotAvailable");
  EXPECT_EQ(exception.get()->severity, CoderError);

  ImageListPtr plain = coder_fixtures::MakeImage(
      1, 1, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(0, 0, 0); });
  TempDir path_dir;
  const std::string path = path_dir.File("path.qsl");
  EXPECT_FALSE(EncodeToFile("QSL", plain.get(), path));
  EXPECT_STREQ(plain->exception.reason, "XMLLibraryIsNotAvailable");
  EXPECT_EQ(plain->exception.severity, MissingDelegateError);
}

// Removes every registry entry holding an image of the name.
void ForgetRegistered(const char *name)
{
  for (;;)
  {
    ScopedException exception;
    long id = -1;
    ImageListPtr image(GetImageFromQuarleRegistry(name, &id, exception.get()));
    if (image == nullptr || !DeleteQuarleRegistry(id))
      return;
  }
}

ImageListPtr ReadRegistry(const char *tag, const std::string &name, ExceptionInfo *exception)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, tag);
  CopyFixedText(info->filename, name.c_str());
  return ImageListPtr(GetQuarleInfo(tag, exception)->decoder(info.get(), exception));
}

TEST(QPR, WritingANameTwiceKeepsOneEntryWithTheSecondImage)
{
  const char *name = "qpr-test-scratch";
  ImageListPtr first = coder_fixtures::MakeImage(
      2, 2, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(10, 20, 30); });
  ImageListPtr second = coder_fixtures::MakeImage(
      3, 1, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(40, 50, 60); });
  ASSERT_TRUE(EncodeToFile("QPR", first.get(), name));
  ASSERT_TRUE(EncodeToFile("QPR", second.get(), name));
  ScopedException exception;
  ImageListPtr read = ReadRegistry("QPR", name, exception.get());
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_TRUE(coder_fixtures::SamePixels(read.get(), second.get()));
  // One entry only: after it is deleted, the name is gone.
  long id = -1;
  ImageListPtr again(GetImageFromQuarleRegistry(name, &id, exception.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(DeleteQuarleRegistry(id));
  ScopedException missing;
  EXPECT_EQ(ReadRegistry("QPR", name, missing.get()), nullptr);
  EXPECT_EQ(missing.reason(), "UnableToLocateImage");
  ForgetRegistered(name);
}

TEST(QPRI, AnIdReadsOnlyAnEntryHoldingImages)
{
  ImageListPtr image = coder_fixtures::MakeImage(
      2, 1, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(1, 2, 3); });
  ScopedException exception;
  const long image_id =
      SetQuarleRegistry(ImageRegistryType, image.get(), sizeof(Image), exception.get());
  const char bytes[] = "not an image";
  const long blob_id =
      SetQuarleRegistry(UndefinedRegistryType, bytes, sizeof(bytes), exception.get());
  ImageInfoPtr info(CloneImageInfo(nullptr));
  const long info_id =
      SetQuarleRegistry(ImageInfoRegistryType, info.get(), sizeof(ImageInfo), exception.get());
  ASSERT_GE(image_id, 0);
  ASSERT_GE(blob_id, 0);
  ASSERT_GE(info_id, 0);

  ImageListPtr read = ReadRegistry(
      "QPRI",
      "0x" +
          [&]
          {
            char hex[32];
            std::snprintf(hex, sizeof(hex), "%lx", image_id);
            return std::string(hex);
          }(),
      exception.get());
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_TRUE(coder_fixtures::SamePixels(read.get(), image.get()));

  for (const long id : {blob_id, info_id})
  {
    ScopedException refused;
    EXPECT_EQ(ReadRegistry("QPRI", std::to_string(id), refused.get()), nullptr);
    EXPECT_EQ(refused.reason(), "UnableToGetFromRegistry");
  }
  for (const char *text : {"", "12abc", "-1"})
  {
    ScopedException refused;
    EXPECT_EQ(ReadRegistry("QPRI", text, refused.get()), nullptr) << text;
    EXPECT_EQ(refused.reason(), "UnableToLocateRegistryID") << text;
  }
  EXPECT_TRUE(DeleteQuarleRegistry(image_id));
  EXPECT_TRUE(DeleteQuarleRegistry(blob_id));
  EXPECT_TRUE(DeleteQuarleRegistry(info_id));
}
} // namespace
