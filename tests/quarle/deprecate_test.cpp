// The deprecated entry points: each one's log record, list offsets, limits,
// scene texts, colormap indexes and the fuzzy colour match.
#include "quarle/deprecate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/common/pixel_fixture.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"

namespace
{
// Calls the old wrapper functions and checks two things: the log record each one writes, and the
// result it still has to give. Image lists are built with scene numbers counting up from 0, so
// that Scenes can show as a plain vector which images were removed, inserted or replaced. The
// logging test reads a log configuration from a scratch folder, runs a table of calls, shuts the
// log down and then searches its file for the records in call order.
ImageListPtr NumberedList(unsigned count)
{
  Image *list = NewImageList();
  for (unsigned i = 0; i < count; i++)
  {
    Image *image = AllocateImage(nullptr);
    image->columns = image->rows = 1;
    image->scene = i;
    AppendImageToList(&list, image);
  }
  return ImageListPtr(list);
}

// Going back to the first image lets a caller pass any image of the list. The numbers are those
// stored in the images, not their positions.
std::vector<unsigned long> Scenes(const Image *list)
{
  std::vector<unsigned long> scenes;
  for (const Image *p = GetFirstImageInList(list); p != nullptr; p = p->next)
    scenes.push_back(p->scene);
  return scenes;
}

// Every logging wrapper writes one Deprecate record with its line and text.
TEST(Deprecate, EachWrapperLogsItsRecord)
{
  ScratchFolder folder;
  // The configuration turns on Deprecate events and sends them to a file in the scratch folder,
  // where the test can read them back.
  folder.Write("log.qrl", "<?xml version=\"1.0\"?>\n<quarlelog>\n  <log events=\"Deprecate\" />\n"
                          "  <log filename=\"" +
                              folder.path() + "/deprecate.log\" />\n</quarlelog>\n");
  {
    // The variable is needed just while the configuration is read, so it is restored at the end of
    // this block.
    ScopedEnv env("QUARLE_HOME", folder.path().c_str());
    ScopedException exception;
    ASSERT_TRUE(ReadLogConfigureFile("log.qrl", 0, exception.get()));
  }
  // The list and image are shared by the rows below. Offset 99 lies outside the three images, so
  // the delete, insert and splice rows write their record without changing the list.
  ImageListPtr list = NumberedList(3);
  ImagePtr image = fixture::MakeImage(2, 2, std::vector<PixelPacket>(4, fixture::Rgba(1, 2, 3)));
  long x = 0, y = 0;
  unsigned long width = 0, height = 0;
  RectangleInfo region{};
  ScopedException exception;
  // The line is the number expected in the wrapper's log record, so an edit that changes a
  // recorded number must be matched here. A row can be added anywhere, since the table's order is
  // also the order of the calls.
  struct Row
  {
    unsigned long line;
    const char *text;
    std::function<void()> call;
  } rows[] = {
      {95, "last use: v5.5.3", [&] { (void)ChannelThresholdImageCompat(image.get(), "50%"); }},
      {129, "last use: v5.5.2", [&] { (void)DeleteImageAtCompat(list.get(), 99); }},
      {209, "last use: v5.4.3", [&] { DestroyImageListCompat(nullptr); }},
      {371, "last use: v5.5.4",
       [&] { (void)ParseSizeOrPageGeometryCompat(image.get(), "4x4", true, &region); }},
      {408, "last use: v5.5.2",
       [&] { ImagePtr(CloneImageAtCompat(list.get(), 1, exception.get())); }},
      {438, "last use: v5.5.2", [&] { (void)GetImageIndexInListCompat(list.get()); }},
      {467, "last use: v5.5.2", [&] { (void)GetImageListLengthCompat(list.get()); }},
      {507, "last use: v5.5.3",
       [&] { (void)ParseMetaGeometryCompat("3x3", &x, &y, &width, &height); }},
      {536, "last use: v5.5.2", [&] { (void)GetNextImageInListCompat(list.get()); }},
      {565, "last use: v5.5.2", [&] { (void)CountImagesInListCompat(list.get()); }},
      {594, "last use: v5.5.2", [&] { (void)GetPreviousImageInListCompat(list.get()); }},
      {708, "last use: v5.5.1",
       [&] { (void)ParseResizeGeometryCompat("3x3", &x, &y, &width, &height); }},
      {737, "last use: v5.5.2",
       [&]
       {
         // An empty list is enough here: the record must be written even when there is nothing to
         // remove.
         Image *none = nullptr;
         (void)RemoveLastImageFromListCompat(&none);
       }},
      {769, "last use: v5.5.1",
       [&]
       {
         char *page = GetPageGeometryCompat("A4");
         ReleaseMemory(&page);
       }},
      {804, "last use: v5.5.2",
       [&]
       {
         Image *none = nullptr;
         (void)AppendImageCloneToListCompat(&none, nullptr, exception.get());
       }},
      {853, "last use: v5.5.3", [&] { (void)GetImageQuantizeErrorCompat(image.get()); }},
      {885, "last use: v5.5.1",
       [&]
       {
         // The call changes limits of the whole process, so both are saved first and restored at
         // the end. A threshold of 100 sets the memory limit to 100 and the map limit to twice
         // that, 200.
         const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
         const unsigned long map = GetQuarleResourceLimit(MapResource);
         SetCacheThresholdCompat(100);
         EXPECT_EQ(GetQuarleResourceLimit(MemoryResource), 100U);
         EXPECT_EQ(GetQuarleResourceLimit(MapResource), 200U);
         SetQuarleResourceLimit(MemoryResource, memory);
         SetQuarleResourceLimit(MapResource, map);
       }},
      {929, "last use: v5.5.2",
       [&]
       {
         Image *first = list.get();
         (void)InsertImageCloneAtCompat(&first, nullptr, 99, exception.get());
       }},
      {968, "last use: v5.5.2",
       [&]
       {
         Image *none = nullptr;
         (void)RemoveFirstImageFromListCompat(&none);
       }},
      {1000, "last use: v5.4.3", [&] { (void)GetBlobSizeCompat(image.get()); }},
      {1047, "last use: v5.5.2",
       [&] { (void)SpliceImageCloneAtCompat(list.get(), 99, 1, nullptr, exception.get()); }},
      {1086, "last use: v5.5.6",
       [&]
       {
         // The wrapper hands back just a name; no file of that name may be left behind.
         char path[MaxTextSize];
         ASSERT_TRUE(ReserveTemporaryFileNameCompat(path));
         EXPECT_FALSE(std::filesystem::exists(path));
       }},
      {1125, "last use: v5.5.6",
       [&] { (void)SetImageColorspaceCompat(image.get(), RGBColorspace); }},
      {1160, "last use: v5.5.2",
       [&]
       {
         Image *none = nullptr;
         (void)PrependImageCloneToListCompat(&none, nullptr, exception.get());
       }},
      {1199, "last use: v5.4.4", [&] { (void)CheckColormapIndexCompat(image.get(), 0); }},
  };
  for (const Row &row : rows)
    row.call();
  // Logging is shut down before the file is read back, so nothing more is written to it.
  DestroyLogInfo();
  std::ifstream file(folder / "deprecate.log");
  std::stringstream text;
  text << file.rdbuf();
  const std::string log = text.str();
  std::size_t at = 0;
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.line);
    const std::string record = "<module>quarle/deprecate</module>\n  <function>unknown</function>\n"
                               "  <line>" +
                               std::to_string(row.line) +
                               "</line>\n  <domain>Deprecate</domain>\n  <event>" + row.text +
                               "</event>";
    // Starting from the previous match makes the search check the order as well as the text. The
    // line numbers all differ, so a record cannot be found twice for two rows.
    at = log.find(record, at);
    // A miss has to end the test, because a search starting from npos would make the later rows
    // fail too.
    ASSERT_NE(at, std::string::npos) << log;
  }
}

TEST(Deprecate, ListOffsets)
{
  ImageListPtr list = NumberedList(3);
  // Valid offsets run from 0 to 2 in a list of three, so 3 is refused and the list stays whole.
  EXPECT_FALSE(DeleteImageAtCompat(list.get(), 3));
  EXPECT_EQ(Scenes(list.get()), (std::vector<unsigned long>{0, 1, 2}));
  EXPECT_TRUE(DeleteImageAtCompat(list.get(), 1));
  // The remaining images keep their scene numbers, so from here on offset 1 holds scene 2.
  EXPECT_EQ(Scenes(list.get()), (std::vector<unsigned long>{0, 2}));

  ScopedException exception;
  ImagePtr clone(CloneImageAtCompat(list.get(), 1, exception.get()));
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->scene, 2U);
  EXPECT_EQ(CloneImageAtCompat(list.get(), 2, exception.get()), nullptr);

  ImageListPtr extra = NumberedList(1);
  extra->scene = 7;
  // The calls below take the address of the list pointer and may change it, so the handle gives up
  // ownership first and takes the list back from its first image afterwards.
  Image *first = list.release();
  // The clone goes in after the image at the offset: 0, 2 becomes 0, 7, 2. Appending and
  // prepending then give 7, 0, 7, 2, 7. Clones are what enter the list, so extra can be used
  // again.
  EXPECT_TRUE(InsertImageCloneAtCompat(&first, extra.get(), 0, exception.get()));
  EXPECT_FALSE(InsertImageCloneAtCompat(&first, extra.get(), 5, exception.get()));
  EXPECT_TRUE(AppendImageCloneToListCompat(&first, extra.get(), exception.get()));
  EXPECT_TRUE(PrependImageCloneToListCompat(&first, extra.get(), exception.get()));
  list.reset(GetFirstImageInList(first));
  EXPECT_EQ(Scenes(list.get()), (std::vector<unsigned long>{7, 0, 7, 2, 7}));
  EXPECT_EQ(SpliceImageCloneAtCompat(list.get(), 5, 1, extra.get(), exception.get()), nullptr);
  // A new scene number tells the spliced clone apart from the three 7s already in the list.
  extra->scene = 9;
  // Removal starts after the offset: with offset 1 and length 1, the image at position 2 is
  // replaced by the clone. The call returns the image at the offset itself, scene 0.
  Image *at = SpliceImageCloneAtCompat(list.get(), 1, 1, extra.get(), exception.get());
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->scene, 0U);
  EXPECT_EQ(Scenes(list.get()), (std::vector<unsigned long>{7, 0, 9, 2, 7}));
  EXPECT_EQ(CountImagesInListCompat(list.get()), 5U);
}

TEST(Deprecate, SmallRules)
{
  // With the flag set, a comma list is refused while the range "2-4" is still accepted.
  EXPECT_TRUE(IsSceneSpecificationCompat("1,3,5", false));
  EXPECT_FALSE(IsSceneSpecificationCompat("1,3,5", true));
  EXPECT_TRUE(IsSceneSpecificationCompat("2-4", true));
  EXPECT_FALSE(IsSceneSpecificationCompat("640x480", false));
  EXPECT_FALSE(IsSceneSpecificationCompat(nullptr, false));

  const PixelPacket red = fixture::Rgba(255, 0, 0), clear_red = fixture::Rgba(255, 0, 0, 200);
  // Opacity takes no part in the match, so red with opacity 200 equals opaque red even at distance
  // 0.
  EXPECT_TRUE(FuzzyColorMatchCompat(&red, &clear_red, 0.0));
  // The samples differ by 3, 4 and 0, so the distance is sqrt(9 + 16) = 5. A limit of 5.0 still
  // matches, 4.9 does not.
  const PixelPacket near = fixture::Rgba(252, 4, 0);
  EXPECT_TRUE(FuzzyColorMatchCompat(&red, &near, 5.0));
  EXPECT_FALSE(FuzzyColorMatchCompat(&red, &near, 4.9));
  EXPECT_FALSE(FuzzyColorMatchCompat(&red, &near, 0.0));

  AffineMatrix affine{2, 3, 4, 5, 6, 7};
  SetIdentityAffineCompat(&affine);
  EXPECT_EQ(affine.sx, 1.0);
  EXPECT_EQ(affine.sy, 1.0);
  EXPECT_EQ(affine.rx + affine.ry + affine.tx + affine.ty, 0.0);

  ImagePtr image(AllocateImage(nullptr));
  ASSERT_TRUE(AllocateImageColormap(image.get(), 4));
  EXPECT_EQ(CheckColormapIndexCompat(image.get(), 3), 3);
  // A colormap of 4 entries has indexes 0 to 3. Index 4 is replaced by 0 and the error is recorded
  // in the image.
  EXPECT_EQ(CheckColormapIndexCompat(image.get(), 4), 0);
  EXPECT_STREQ(image->exception.reason, "InvalidColormapIndex");

  BlobInfo *blob = CloneBlobInfo(nullptr);
  // The extra reference raises the count to 2, so the first destroy merely lowers it to 1 and the
  // blob can still be read. The second destroy drops the last reference, after which the pointer
  // must not be used.
  ReferenceBlob(blob);
  DestroyBlobInfoCompat(blob);
  EXPECT_EQ(blob->reference_count, 1);
  DestroyBlobInfoCompat(blob);
}
} // namespace
