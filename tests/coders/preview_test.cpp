// The PREVIEW contact sheet: the words and labels of every preview type's
// eight variants, the strengths held at their ends, and the sheet itself: a
// QIFF montage of 3x3 tiles without a montage directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/common/coder_fixtures.h"
#include "coders/preview.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
using detail::MakePreviewVariant;
using detail::PreviewState;
using detail::PreviewVariant;

// The variants of the eight tiles around the middle, for a 90x60 tile.
std::vector<PreviewVariant> Variants(PreviewType type)
{
  PreviewState state;
  std::vector<PreviewVariant> variants;
  for (long tile = 0; tile < 9; tile++)
    if (tile != 4)
      variants.push_back(MakePreviewVariant(type, tile, 90, 60, state));
  return variants;
}

std::string Joined(const std::vector<std::string> &words)
{
  std::string text;
  for (const std::string &word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

TEST(PreviewVariantTest, WordsAndLabelsOfEachType)
{
  struct Case
  {
    PreviewType type;
    int index; // 0 to 7: the variant (tile index 0..3, 5..8)
    const char *words;
    const char *label;
  };
  const Case cases[] = {
      {RotatePreview, 0, "-rotate 45.0", "rotate 45.0"},
      {RotatePreview, 7, "-rotate 360.0", "rotate 360.0"},
      {ShearPreview, 1, "-shear 20.0x40.0", "shear 20.0x40.0"},
      {RollPreview, 0, "-roll +10+6", "roll +10+6"},
      {RollPreview, 4, "-roll +60+40", "roll +60+40"},
      {HuePreview, 0, "-modulate 100/100/25", "modulate 100/100/25"},
      {SaturationPreview, 1, "-modulate 100/50", "modulate 100/50"},
      {BrightnessPreview, 7, "-modulate 200", "modulate 200"},
      {GammaPreview, 0, "-gamma 0.2", "gamma 0.2"},
      {UndefinedPreview, 1, "-gamma 0.6", "gamma 0.6"},
      {SpiffPreview, 0, "", "-contrast 1"},
      {SpiffPreview, 4, "-contrast -contrast -contrast -contrast -contrast", "-contrast 6"},
      {DullPreview, 2, "+contrast +contrast", "+contrast 3"},
      {GrayscalePreview, 0, "-colorspace gray -colors 2", "colors 2"},
      {GrayscalePreview, 7, "-colorspace gray -colors 256", "colors 256"},
      {QuantizePreview, 0, "-colors 4", "colors 4"},
      {DespecklePreview, 1, "-despeckle", "despeckle 2"},
      {ReduceNoisePreview, 0, "-noise 0x1", "noise 0x1"},
      {AddNoisePreview, 0, "+noise uniform", "+noise uniform"},
      {AddNoisePreview, 5, "+noise Poisson", "+noise Poisson"},
      {SharpenPreview, 2, "-sharpen 1x1.5", "sharpen 1x1.5"},
      {BlurPreview, 1, "-blur 0.5x1.25", "-blur 0.5x1.25"},
      {ThresholdPreview, 0, "-threshold 32", "threshold 32"},
      {ThresholdPreview, 7, "-threshold 256", "threshold 256"},
      {EdgeDetectPreview, 0, "-edge 0x1", "edge 0x1"},
      {SpreadPreview, 4, "-spread 6", "spread 6"},
      {SolarizePreview, 0, "-solarize 12.5", "solarize 12.5"},
      {ShadePreview, 0, "+shade 30.0x30.0", "+shade 30.0x30.0"},
      {ShadePreview, 1, "-shade 10x10", "shade 10x10"},
      {RaisePreview, 4, "-raise 12x12", "raise 12x12"},
      {SegmentPreview, 1, "-segment 0.8x0.8", "segment 0.8x0.8"},
      {SwirlPreview, 1, "-swirl 90.0", "swirl 90.0"},
      {ImplodePreview, 0, "-implode 0.1", "implode 0.1"},
      {WavePreview, 0, "-wave 2.5x10.0", "wave 2.5x10.0"},
      {OilPaintPreview, 4, "-paint 3", "paint 3"},
      {CharcoalDrawingPreview, 0, "-charcoal 0x1", "charcoal 0x1"},
  };
  for (const Case &c : cases)
  {
    const PreviewVariant variant = Variants(c.type)[static_cast<std::size_t>(c.index)];
    EXPECT_EQ(Joined(variant.words), c.words) << c.type << "/" << c.index;
    EXPECT_EQ(variant.label, c.label) << c.type << "/" << c.index;
  }
}

// Colour counts and JPEG qualities stop at their largest meaningful values.
TEST(PreviewVariantTest, StrengthsHoldAtTheirEnds)
{
  std::vector<std::string> colors;
  for (const PreviewVariant &variant : Variants(QuantizePreview))
    colors.push_back(variant.words[1]);
  EXPECT_EQ(colors, (std::vector<std::string>{"4", "8", "16", "32", "64", "128", "256", "256"}));

  std::vector<unsigned long> qualities;
  for (const PreviewVariant &variant : Variants(JPEGPreview))
  {
    EXPECT_TRUE(variant.words.empty());
    qualities.push_back(variant.quality);
  }
  EXPECT_EQ(qualities, (std::vector<unsigned long>{25, 38, 50, 63, 75, 88, 100, 100}));

  std::vector<std::string> noises;
  for (const PreviewVariant &variant : Variants(AddNoisePreview))
    noises.push_back(variant.words[1]);
  EXPECT_EQ(noises, (std::vector<std::string>{"uniform", "Gaussian", "multiplicative", "impulse",
                                              "laplacian", "Poisson", "Poisson", "Poisson"}));

  EXPECT_EQ(detail::JPEGPreviewLabel(75, 900), "quality 75\n900b ");
  EXPECT_EQ(detail::JPEGPreviewLabel(75, 3072), "quality 75\n3kb ");
  EXPECT_EQ(detail::JPEGPreviewLabel(75, 3 * 1048576), "quality 75\n3mb ");
}

class PreviewSheetTest : public ::testing::Test
{
protected:
  // Writes a 40x30 picture as a preview of the given type; the sheet read
  // back, or null.
  ImageListPtr Sheet(PreviewType type, const std::string &name)
  {
    ImageListPtr picture = coder_fixtures::MakeImage(40, 30, coder_fixtures::PhotoPixel);
    ImageInfoPtr image_info = coder_fixtures::NewImageInfo();
    image_info->preview_type = type;
    path = folder.File(name);
    ScopedException exception;
    const std::string target = "preview:" + path;
    if (!WriteImages(image_info.get(), picture.get(), target.c_str(), exception.get()))
      return nullptr;
    CopyFixedText(image_info->filename, path);
    return ImageListPtr(ReadImage(image_info.get(), exception.get()));
  }

  coder_fixtures::TempDir folder;
  std::string path;
};

// The sheet is QIFF whatever the name says, 3x3 tiles, with no directory.
TEST_F(PreviewSheetTest, IsAQiffMontageOfNineTiles)
{
  for (PreviewType type : {RotatePreview, JPEGPreview})
  {
    ImageListPtr sheet = Sheet(type, "sheet.png");
    ASSERT_NE(sheet, nullptr) << type;
    const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 13), "id=Pictorvane");
    EXPECT_EQ(std::string(sheet->format), "QIFF");
    EXPECT_EQ(sheet->directory, nullptr);
    EXPECT_EQ(sheet->montage, nullptr);
    // Three tiles of 204 plus their spacing and frames across and down.
    EXPECT_GT(sheet->columns, 3 * 204u);
    EXPECT_GT(sheet->rows, 3 * 204u);
  }
}

// A progress hook that stops at the first report leaves a sheet of one tile,
// and the write says it was stopped.
TEST_F(PreviewSheetTest, StoppedProgressLeavesOneTile)
{
  static int reports;
  reports = 0;
  const ProgressMonitor old = SetProgressMonitor(
      [](const char *text, std::int64_t, std::uint64_t, ExceptionInfo *) -> unsigned int
      {
        if (std::string(text) != "Preview/Image")
          return 1;
        reports++;
        return 0;
      });
  ImageListPtr picture = coder_fixtures::MakeImage(40, 30, coder_fixtures::PhotoPixel);
  ImageInfoPtr image_info = coder_fixtures::NewImageInfo();
  image_info->preview_type = RotatePreview;
  path = folder.File("one.qiff");
  ScopedException exception;
  const std::string target = "preview:" + path;
  EXPECT_FALSE(WriteImages(image_info.get(), picture.get(), target.c_str(), exception.get()));
  SetProgressMonitor(old);
  EXPECT_EQ(exception.reason(), "OperationCancelled");
  EXPECT_EQ(reports, 1);
  CopyFixedText(image_info->filename, path);
  ImageListPtr sheet(ReadImage(image_info.get(), exception.get()));
  ASSERT_NE(sheet, nullptr);
  EXPECT_LT(sheet->columns, 2 * 204u);
}

// A sheet that fails after its output was opened removes that output, but a
// name of an open stream or of a device names no output of its own:
// "/dev/stdout" stays a link and "/dev/null" a device (before, the failed
// write unlinked them). Runs in a child, over a /dev of its own (a small file
// system mounted in the child's namespace).
TEST_F(PreviewSheetTest, AFailedSheetLeavesAStreamNameAlone)
{
  const std::string output = folder.File("out");
  for (const char *name : {"/dev/stdout", "/dev/null"})
  {
    SCOPED_TRACE(name);
    const int ended = RunInChild(
        [&]() -> int
        {
          if (!MountPrivateDevices())
            return ChildSkipped;
          const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (file == -1 || dup2(file, STDOUT_FILENO) != STDOUT_FILENO)
            return 2;
          // The tiles' thumbnails stop at once: the sheet fails.
          SetProgressMonitor(
              [](const char *text, std::int64_t, std::uint64_t, ExceptionInfo *) -> unsigned int
              { return std::string(text) != "Tile/Image"; });
          ImageListPtr picture = coder_fixtures::MakeImage(40, 30, coder_fixtures::PhotoPixel);
          ImageInfoPtr image_info = coder_fixtures::NewImageInfo();
          image_info->preview_type = RotatePreview;
          ScopedException exception;
          if (WriteImages(image_info.get(), picture.get(), (std::string("preview:") + name).c_str(),
                          exception.get()))
            return 3;
          struct stat attributes;
          return lstat("/dev/stdout", &attributes) == 0 && S_ISLNK(attributes.st_mode) &&
                         lstat("/dev/null", &attributes) == 0 && S_ISCHR(attributes.st_mode)
                     ? 0
                     : 1;
        });
    if (ended == ChildSkipped)
      GTEST_SKIP() << "no file system can be mounted over /dev here";
    EXPECT_EQ(ended, 0);
  }
}
} // namespace
