// The QVG coder (drawing files read and written back), the QSL coder without
// an XML library and the QPR registry pseudo format.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"

namespace
{
using coder_fixtures::Decode;
using coder_fixtures::EncodeToFile;
using coder_fixtures::ReadBytes;
using coder_fixtures::TempDir;

// Runs four format tags, QVG, QSL, QPR and QPRI, through their decoders and writers and checks
// pixels, sizes and the recorded error reasons. QVG cases pass drawing text to Decode, and helpers
// such as NestedClipPaths and Repeat build the large inputs for the limit tests. Reused clip paths
// and patterns are checked by drawing the same groups a second way and comparing pixels. The
// registry cases put their key in the filename field through ReadRegistry; registry entries
// outlast a single call, so those tests delete what they stored at their end.
Image *ReadQVG(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return GetQuarleInfo("QVG", exception)->decoder(image_info, exception);
}

// Handed to Decode as its last argument, so the size is in the options before the decoder runs and
// wins over a viewbox.
void Size100(ImageInfo *image_info)
{
  CloneString(&image_info->size, "100x100");
}

TEST(QVG, MagicIsAnOpeningGraphicContext)
{
  const std::string push = "push graphic-context";
  // A missing match comes back as null, which std::string cannot be built from, so it becomes an
  // empty string that still compares unequal to "QVG".
  const auto magic = [](const std::string &text)
  {
    const char *tag =
        GetImageFormatFromMagic(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return tag != nullptr ? std::string(tag) : std::string();
  };
  EXPECT_EQ(magic(push), "QVG");
  // Letter case does not matter, and text after the keyword is ignored.
  EXPECT_EQ(magic("PUSH Graphic-Context\nviewbox 0 0 1 1"), "QVG");
  // The keyword is 20 characters long, so 19 of them, one short of the end, must not match.
  EXPECT_NE(magic(push.substr(0, 19)), "QVG");
  // The match is made at the first byte only: a comment line in front is enough to miss it.
  EXPECT_NE(magic("# drawing\npush graphic-context\n"), "QVG");
}

TEST(QVG, SizeComesFromTheViewboxUnlessTheOptionsGiveOne)
{
  const std::string drawing = "push graphic-context\n  viewbox 0 0 320 200\n"
                              "  fill red rectangle 10,10 20,20\npop graphic-context\n";
  ScopedException exception;
  ImageListPtr image = Decode("QVG", drawing, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 320u);
  EXPECT_EQ(image->rows, 200u);
  const coder_fixtures::Bytes samples = coder_fixtures::Samples(image.get());
  // Samples are three per pixel, row by row, so pixel (15,15) has its green at 3 * (15 * 320 + 15)
  // + 1 = 14446. Green tells the red fill (0) from the white background (255).
  EXPECT_EQ(samples[3 * (15 * 320 + 15) + 1], 0);   // red: no green
  EXPECT_EQ(samples[3 * (40 * 320 + 40) + 1], 255); // white background
  // The image carries its source text in this attribute, unchanged down to the indentation and the
  // last newline.
  const ImageAttribute *qvg = GetImageAttribute(image.get(), "[QVG]");
  ASSERT_NE(qvg, nullptr);
  EXPECT_EQ(std::string(qvg->value), drawing);

  // The same text again, now with a size option: 100x100 replaces the 320x200 of the viewbox.
  ImageListPtr sized = Decode("QVG", drawing, exception.get(), Size100);
  ASSERT_NE(sized, nullptr) << exception.reason();
  EXPECT_EQ(sized->columns, 100u);
  EXPECT_EQ(sized->rows, 100u);
}

TEST(QVG, BadSizesAndTextsAreRefused)
{
  // Each row is a name, the text and the expected reason. No viewbox at all is told apart from one
  // that gives no usable size: "10 10 5 5" spans 5 - 10 = -5 each way, and 1e30 is far beyond any
  // integer size. The last two rows have a good 4x4 viewbox, so their failure comes from the
  // drawing itself.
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

// Clip paths c1..c<depth>, each but the first naming the one below it count
// times.
std::string NestedClipPaths(int count, int depth)
{
  // c1 is the base of the chain and names no other path; with depth 1 the loop below adds nothing.
  std::string text = "push clip-path c1 rectangle 0,0 5,5 pop clip-path\n";
  // The text grows by count lines a level while the renders multiply. For count 10 and depth 7,
  // one use of c7 reaches c6 10 times, c5 100 times and c1 1,000,000 times, from only 60 naming
  // lines.
  for (int level = 2; level <= depth; level++)
  {
    text += "push clip-path c" + std::to_string(level) + "\n";
    for (int i = 0; i < count; i++)
      text += "clip-path c" + std::to_string(level - 1) + " rectangle 0,0 5,5\n";
    text += "pop clip-path\n";
  }
  // Naming the top path and drawing through it sets the whole chain going.
  return text + "clip-path c" + std::to_string(depth) + "\nrectangle 0,0 9,9\n";
}

// The same statement count times, each with its number for i.
std::string Repeat(int count, const std::string &before, const std::string &after = "")
{
  std::string text;
  // The remainder keeps both coordinates within 0 to 49, so i = 120 gives "20,20". The text in
  // before has to end where a coordinate pair may follow.
  for (int i = 0; i < count; i++)
    text += before + std::to_string(i % 50) + "," + std::to_string(i % 50) + after + "\n";
  return text;
}

TEST(QVG, SmallHostileDrawingsEndOrReadWithinTheirBounds)
{
  // The limits a program reading untrusted drawings sets (README), lower
  // where a case shows a limit at work sooner.
  std::string points = "viewbox 0 0 64 64\npath 'M0 0l";
  // All 20,000 pairs belong to one relative line command inside one quoted path, so a single
  // primitive has to hold every point.
  for (int i = 0; i < 20000; i++)
    points += "1 1 ";
  points += "'\n";
  std::string patterns = "viewbox 0 0 4 4\n";
  // Each pattern has its own name and is filled once, so no earlier render can serve a later fill
  // and the render count rises with every name.
  for (int i = 0; i < 1100; i++)
    patterns += "push pattern p" + std::to_string(i) + " 0,0 1,1 point 0,0 point " +
                std::to_string(i) + ",0 pop pattern fill p" + std::to_string(i) + " point 1,1\n";
  // Rows that leave out the last members get 6 seconds and all working memory. The nested clip
  // paths appear twice: without a time limit on a small canvas, where the render count must stop
  // them, and with 1 second on a 1000x1000 canvas, where the clock must. The rows with a null
  // reason have to finish, although they use one large definition 400 times.
  const struct
  {
    const char *name;
    std::string bytes;
    const char *reason;           // null: the drawing reads
    unsigned long time_limit = 6; // seconds; 0: none, so that the render count ends it
    SignedSize working_left = -1; // bytes of working memory left; -1: all
  } cases[] = {
      {"clip paths that name clip paths ten times, seven deep",
       "viewbox 0 0 10 10\n" + NestedClipPaths(10, 7), "TooManyDefinitionRenders", 0},
      {"clip paths that name clip paths ten times, seven deep, timed",
       "viewbox 0 0 1000 1000\n" + NestedClipPaths(10, 7), "TimeLimitExceeded", 1},
      {"thousands of patterns", patterns, "TooManyDefinitionRenders", 0},
      {"a large pattern filled 400 times",
       "viewbox 0 0 1000 1000\npush pattern p 0,0 1000,1000 circle 500,500 500,900 "
       "pop pattern\n" +
           Repeat(400, "fill p rectangle 0,0 ", ""),
       nullptr},
      {"400 primitives through a large clip path",
       "viewbox 0 0 1000 1000\npush clip-path c circle 500,500 500,900 pop clip-path\n"
       "push graphic-context\nclip-path c\n" +
           Repeat(400, "rectangle 0,0 ") + "pop graphic-context\n",
       nullptr},
      // Its points need more than 1 MB.
      {"a path of twenty thousand points", points, "MemoryAllocationFailed", 6, 1 << 20},
      {"full-canvas rectangles past the time limit",
       "viewbox 0 0 1000 1000\n" + Repeat(100000, "rectangle 0,0 999,999 fill-opacity 0.5 point "),
       "TimeLimitExceeded", 1},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The limits are locals of the loop body, so each case sets its own and none is held into the
    // next.
    coder_fixtures::ScopedResourceLimit memory_limit(MemoryResource, 256);
    // Left empty for -1, because constructing it at all would put a cap on the working memory.
    std::optional<coder_fixtures::ScopedWorkingMemoryLeft> working;
    if (c.working_left >= 0)
      working.emplace(c.working_left);
    // Zero means no limit in the table, so it is turned into ResourceInfinity rather than passed
    // on as a limit of zero.
    coder_fixtures::ScopedResourceLimit limit(TimeResource,
                                              c.time_limit > 0 ? c.time_limit : ResourceInfinity);
    ScopedException exception;
    // A steady clock is used because a change of the system time must not alter the measured span.
    const auto start = std::chrono::steady_clock::now();
    ImageListPtr image = Decode("QVG", c.bytes, exception.get());
    // The check below is loose to allow for slow machines: 10 seconds for a limit of 1, 60 for the
    // default 6, and 120 where there is no limit.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Without the bounds each ran for minutes; with them a case ends near its
    // time limit at most.
    EXPECT_LT(seconds, c.time_limit > 0 ? 10.0 * static_cast<double>(c.time_limit) : 120.0);
    // A case that should read has no reason or severity to compare, so it skips the failure
    // checks.
    if (c.reason == nullptr)
    {
      EXPECT_NE(image, nullptr) << exception.reason();
      continue;
    }
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(exception.reason(), c.reason);
    // Render count, time and memory have different reasons but share this one severity.
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
  }
}

// A drawing read at once has the pixels of its groups drawn one drawing each
// (where every clip path and pattern is rendered anew).
void ExpectSamePixelsAsSeparateDrawings(const std::string &viewbox, const std::string &definitions,
                                        const std::vector<std::string> &groups)
{
  std::string whole = viewbox + definitions;
  for (const std::string &group : groups)
    whole += group;
  ScopedException exception;
  ImageListPtr image = Decode("QVG", whole, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  // The first group is decoded with the viewbox to make the canvas; the loop then draws the others
  // on top of it, starting at index 1.
  ImageListPtr separate(Decode("QVG", viewbox + definitions + groups[0], exception.get()));
  ASSERT_NE(separate, nullptr) << exception.reason();
  for (std::size_t i = 1; i < groups.size(); i++)
  {
    DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
    // Every separate drawing needs the definitions again, since its names are looked up in its own
    // text. The viewbox is left out because the canvas already exists.
    CloneString(&draw_info->primitive, (definitions + groups[i]).c_str());
    ASSERT_TRUE(DrawImage(separate.get(), draw_info.get())) << groups[i];
  }
  EXPECT_TRUE(coder_fixtures::SamePixels(image.get(), separate.get()));
}

TEST(QVG, ReusedClipPathsAndPatternsDrawTheSamePixels)
{
  const std::string definitions =
      "push clip-path c circle 20,20 20,35 pop clip-path\n"
      "push clip-path d stroke blue stroke-width 3 polygon 0,0 39,5 5,39 pop clip-path\n"
      "push pattern p 2,3 7,5 fill red rectangle 0,0 3,2 fill green point 5,4 pop pattern\n"
      "push pattern q 0,0 40,40 stroke yellow line 0,0 39,39 pop pattern\n";
  // The groups must not pass graphic state on, since each separate drawing starts from the
  // defaults: most are wrapped in push and pop, and the last two set their own fill. They reuse c
  // and p in changed settings, such as c under a translation and p inside different clip paths,
  // where a wrongly reused render would show.
  const std::vector<std::string> groups = {
      "push graphic-context clip-path c fill p rectangle 0,0 30,30 pop graphic-context\n",
      "push graphic-context clip-path c fill q rectangle 10,10 39,39 pop graphic-context\n",
      "push graphic-context clip-path d fill p stroke q stroke-width 2 "
      "ellipse 20,20 15,10 0,360 pop graphic-context\n",
      "push graphic-context translate 5,5 clip-path c fill blue rectangle 0,0 39,39 "
      "pop graphic-context\n",
      "push graphic-context clip-path d fill p rectangle 5,5 35,35 pop graphic-context\n",
      "push graphic-context clip-path c fill p rectangle 0,0 39,39 pop graphic-context\n",
      "fill q circle 30,30 30,38\n",
      "fill p circle 8,8 8,14\n",
  };
  ExpectSamePixelsAsSeparateDrawings("viewbox 0 0 40 40\n", definitions, groups);
}

TEST(QVG, WritingGivesBackTheDrawingText)
{
  const std::string drawing = "viewbox 0 0 8 8\nfill blue\ncircle 4,4 4,6\n";
  ScopedException exception;
  ImageListPtr image = Decode("QVG", drawing, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  TempDir path_dir;
  const std::string path = path_dir.File("path.qvg");
  ASSERT_TRUE(EncodeToFile("QVG", image.get(), path));
  EXPECT_EQ(ReadBytes(path).text(), drawing);

  // An image made from pixels has no drawing text to give back, so the write is refused. The
  // reason is left on the image's own exception.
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
  // "<x/>" is well-formed XML, so the refusal cannot be blamed on the input.
  ImageListPtr image =
      coder_fixtures::Decode("QSL", coder_fixtures::Bytes{'<', 'x', '/', '>'}, exception.get());
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.reason(), "XMLLibraryIsNotAvailable");
  EXPECT_EQ(exception.get()->severity, CoderError);

  ImageListPtr plain = coder_fixtures::MakeImage(
      1, 1, [](unsigned long, unsigned long) { return coder_fixtures::Rgb(0, 0, 0); });
  TempDir path_dir;
  const std::string path = path_dir.File("path.qsl");
  EXPECT_FALSE(EncodeToFile("QSL", plain.get(), path));
  EXPECT_STREQ(plain->exception.reason, "XMLLibraryIsNotAvailable");
  // Reading and writing give the same reason but differ in severity: CoderError for the read, this
  // one for the write.
  EXPECT_EQ(plain->exception.severity, MissingDelegateError);
}

// Removes every registry entry holding an image of the name.
void ForgetRegistered(const char *name)
{
  // Each pass looks up one entry and deletes it by the id found. It ends when the name is gone, or
  // when a delete fails, which would otherwise repeat forever.
  for (;;)
  {
    ScopedException exception;
    long id = -1;
    ImageListPtr image(GetImageFromQuarleRegistry(name, &id, exception.get()));
    if (image == nullptr || !DeleteQuarleRegistry(id))
      return;
  }
}

// Calls the decoder directly, with the registry key in place of a file name: a name for QPR, the
// text of an id for QPRI.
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
  // The path argument is the registry name here. The two images differ in size and colour, so the
  // read below shows which one was kept.
  ASSERT_TRUE(EncodeToFile("QPR", first.get(), name));
  ASSERT_TRUE(EncodeToFile("QPR", second.get(), name));
  ScopedException exception;
  ImageListPtr read = ReadRegistry("QPR", name, exception.get());
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_TRUE(coder_fixtures::SamePixels(read.get(), second.get()));
  // One entry only: after it is deleted, the name is gone.
  long id = -1;
  // Looked up by name to learn the id, which the delete needs.
  ImageListPtr again(GetImageFromQuarleRegistry(name, &id, exception.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(DeleteQuarleRegistry(id));
  ScopedException missing;
  EXPECT_EQ(ReadRegistry("QPR", name, missing.get()), nullptr);
  EXPECT_EQ(missing.reason(), "UnableToLocateImage");
  // A failed EXPECT does not stop the test, so an entry it left behind is cleared here.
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
  // The size counts the closing zero byte: 12 characters and one more, 13 in all.
  const long blob_id =
      SetQuarleRegistry(UndefinedRegistryType, bytes, sizeof(bytes), exception.get());
  ImageInfoPtr info(CloneImageInfo(nullptr));
  const long info_id =
      SetQuarleRegistry(ImageInfoRegistryType, info.get(), sizeof(ImageInfo), exception.get());
  ASSERT_GE(image_id, 0);
  ASSERT_GE(blob_id, 0);
  ASSERT_GE(info_id, 0);

  // The id is given in hexadecimal, so an id of 10 is asked for as "0xa"; the loop below uses
  // plain decimal.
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

  // These ids exist but hold something other than an image, which gives a different reason from an
  // id that cannot be found.
  for (const long id : {blob_id, info_id})
  {
    ScopedException refused;
    EXPECT_EQ(ReadRegistry("QPRI", std::to_string(id), refused.get()), nullptr);
    EXPECT_EQ(refused.reason(), "UnableToGetFromRegistry");
  }
  // The whole text has to be a non-negative number: "12abc" is not cut down to 12.
  for (const char *text : {"", "12abc", "-1"})
  {
    ScopedException refused;
    EXPECT_EQ(ReadRegistry("QPRI", text, refused.get()), nullptr) << text;
    EXPECT_EQ(refused.reason(), "UnableToLocateRegistryID") << text;
  }
  // The deletes also show that the refused reads left the entries in place.
  EXPECT_TRUE(DeleteQuarleRegistry(image_id));
  EXPECT_TRUE(DeleteQuarleRegistry(blob_id));
  EXPECT_TRUE(DeleteQuarleRegistry(info_id));
}
} // namespace
