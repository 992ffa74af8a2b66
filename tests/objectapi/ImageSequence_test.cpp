// Sequences of image handles: reading an animation into a container, writing
// it back, morph, append, coalesce and montage, the montage options, and the
// independence of the handles afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "objectapi/Exception.h"
#include "objectapi/ImageSequence.h"
#include "objectapi/Montage.h"
#include "tests/objectapi/image_fixture.h"
#include "tests/common/scoped_env.h"

namespace
{
using image_fixture::MakeUniform;
using image_fixture::PixelText;
using Quarle::Blob;
using Quarle::Color;
using Quarle::Geometry;

// Six frames of size x size, frame i grey 40 i.
std::vector<Quarle::Image> SixFrames(unsigned int size)
{
  // The greys are 0, 40, 80, 120, 160 and 200, so the last frame reads #C8C8C8 and each value fits
  // a byte. Equal steps tell the frames apart by one pixel.
  std::vector<Quarle::Image> frames;
  for (int i = 0; i < 6; i++)
  {
    const auto grey = static_cast<unsigned char>(40 * i);
    frames.push_back(MakeUniform(size, size, grey, grey, grey));
  }
  return frames;
}

bool Unlinked(const Quarle::Image &image)
{
  // Both directions count: a frame is on its own only if it has neither a predecessor nor a
  // successor.
  return image.constImage()->previous == nullptr && image.constImage()->next == nullptr;
}

// The six frames written as one animation file in the scratch folder.
std::string SixFrameFile(const ScratchFolder &folder, const std::string &tag)
{
  std::vector<Quarle::Image> frames = SixFrames(8);
  // The format is set on the first frame only, and the whole sequence is then written into one
  // blob.
  frames.front().quarle(tag);
  Blob blob;
  Quarle::writeImageSequence(frames.begin(), frames.end(), &blob, true);
  EXPECT_GT(blob.length(), 0u);
  // Writing has to leave the handles separate again. EXPECT is used because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), Unlinked));
  // The length is passed along because image data may hold zero bytes, where a plain C string
  // would end.
  return folder.Write("animation." + tag,
                      std::string(static_cast<const char *>(blob.data()), blob.length()));
}

TEST(ImageSequenceTest, ReadingASixFrameAnimationGivesSixUnlinkedHandles)
{
  ScratchFolder folder;
  for (const char *tag : {"GIF", "QIFF"})
  {
    // The trace adds the format to each failure message inside the loop.
    SCOPED_TRACE(tag);
    const std::string file = SixFrameFile(folder, tag);
    std::list<Quarle::Image> frames;
    Quarle::readImageSequence(&frames, file);
    ASSERT_EQ(frames.size(), 6u);
    int i = 0;
    for (const Quarle::Image &frame : frames)
    {
      EXPECT_TRUE(Unlinked(frame));
      char grey[32];
      // The expected text follows from the frame's position: frame 3 is grey 120, so #787878.
      // Frames in the wrong order would fail here even if their number were right.
      std::snprintf(grey, sizeof(grey), "#%02X%02X%02X", 40 * i, 40 * i, 40 * i);
      EXPECT_EQ(PixelText(frame, 3, 3), grey);
      i++;
    }
  }
}

TEST(ImageSequenceTest, AReadThatFailsThrowsAndLeavesTheContainer)
{
  ScratchFolder folder;
  // The container starts out filled, so a failed read that cleared it or added to it would change
  // the count of six.
  std::vector<Quarle::Image> frames = SixFrames(2);
  EXPECT_THROW(Quarle::readImageSequence(&frames, folder / "missing.gif"), Quarle::Error);
  EXPECT_EQ(frames.size(), 6u);
}

TEST(ImageSequenceTest, MorphWithThreeInBetweensOverSixFramesGivesTwentyOne)
{
  std::vector<Quarle::Image> frames = SixFrames(4);
  std::list<Quarle::Image> morphed;
  // Six frames have five gaps, each filled with 3 new ones: 6 + 5 * 3 = 21. The ends stay the
  // original first and last frames, black and grey 200.
  Quarle::morphSequence(&morphed, frames.begin(), frames.end(), 3);
  EXPECT_EQ(morphed.size(), 21u);
  EXPECT_TRUE(std::all_of(morphed.begin(), morphed.end(), Unlinked));
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), Unlinked));
  EXPECT_EQ(PixelText(morphed.front(), 0, 0), "#000000");
  EXPECT_EQ(PixelText(morphed.back(), 0, 0), "#C8C8C8");
}

TEST(ImageSequenceTest, MorphAndCoalesceMayWriteIntoTheirOwnInput)
{
  std::vector<Quarle::Image> frames = SixFrames(4);
  // Input and output are the same vector, so the input must be used up before its contents are
  // replaced. One in-between per gap gives 6 + 5 = 11 frames, and coalescing keeps that number.
  // Its begin and end are fetched anew, as the first call may have made older iterators invalid.
  Quarle::morphSequence(&frames, frames.begin(), frames.end(), 1);
  EXPECT_EQ(frames.size(), 11u);
  Quarle::coalesceSequence(&frames, frames.begin(), frames.end());
  EXPECT_EQ(frames.size(), 11u);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), Unlinked));
}

TEST(ImageSequenceTest, AppendAddsTheWidthsOrStacksTheHeights)
{
  std::vector<Quarle::Image> frames{MakeUniform(10, 5, 255, 0, 0), MakeUniform(20, 5, 0, 255, 0),
                                    MakeUniform(30, 5, 0, 0, 255)};
  Quarle::Image appended;
  // Side by side the widths add up to 10 + 20 + 30 = 60 at the common height of 5. Columns 9 and
  // 10 lie on either side of the first seam.
  Quarle::appendSequence(&appended, frames.begin(), frames.end());
  EXPECT_EQ(appended.constImage()->columns, 60u);
  EXPECT_EQ(appended.constImage()->rows, 5u);
  EXPECT_EQ(PixelText(appended, 9, 2), "#FF0000");
  EXPECT_EQ(PixelText(appended, 10, 2), "#00FF00");
  EXPECT_EQ(PixelText(appended, 59, 2), "#0000FF");
  EXPECT_TRUE(Unlinked(appended));

  // Stacked, the widest image sets the width of 30 and the heights add up to 15. The handle still
  // holds the earlier result, which is replaced and not extended.
  Quarle::appendSequence(&appended, frames.begin(), frames.end(), true);
  EXPECT_EQ(appended.constImage()->columns, 30u);
  EXPECT_EQ(appended.constImage()->rows, 15u);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), Unlinked));
}

TEST(ImageSequenceTest, CoalesceKeepsOneHandlePerFrame)
{
  std::vector<Quarle::Image> frames = SixFrames(4);
  std::vector<Quarle::Image> coalesced;
  Quarle::coalesceSequence(&coalesced, frames.begin(), frames.end());
  // The ASSERT ends the test on a wrong count, before index 5 is used.
  ASSERT_EQ(coalesced.size(), 6u);
  EXPECT_EQ(PixelText(coalesced[5], 1, 1), "#C8C8C8");
}

TEST(ImageSequenceTest, HandlesChangeOnTheirOwnAfterEverySequenceFunction)
{
  std::vector<Quarle::Image> frames = SixFrames(4);
  std::vector<Quarle::Image> morphed;
  Quarle::morphSequence(&morphed, frames.begin(), frames.end(), 1);
  Quarle::Image appended;
  Quarle::appendSequence(&appended, frames.begin(), frames.end());
  // One pixel changes in every source frame and a different one in a single result. Each side is
  // then read where only the other was written, so any image still shared between them would show.
  for (size_t i = 0; i < frames.size(); i++)
    frames[i].pixelColor(0, 0, Color("#102030"));
  morphed[0].pixelColor(1, 1, Color("#405060"));
  EXPECT_EQ(PixelText(frames[0], 1, 1), "#000000");
  EXPECT_EQ(PixelText(frames[1], 0, 0), "#102030");
  EXPECT_EQ(PixelText(frames[1], 1, 1), "#282828");
  EXPECT_EQ(PixelText(morphed[0], 0, 0), "#000000");
  // The whole frame was one grey, so two of its pixels still match unless the change to the first
  // morphed frame leaked into it.
  EXPECT_EQ(PixelText(morphed[1], 1, 1), PixelText(morphed[1], 2, 2));
  EXPECT_EQ(PixelText(appended, 0, 0), "#000000");
}

TEST(ImageSequenceTest, TheDefaultMontageOfSixFramesIsOnePageSixTilesWide)
{
  std::vector<Quarle::Image> frames = SixFrames(120);
  std::vector<Quarle::Image> pages;
  Quarle::montageSequence(&pages, frames.begin(), frames.end(), Quarle::Montage());
  ASSERT_EQ(pages.size(), 1u);
  // Tiles of 120 with 4 columns of spacing on each side, one row of them.
  EXPECT_EQ(pages[0].constImage()->columns, 6u * (120 + 2 * 4));
  // Two rows of tiles would need at least 240 rows, so a lower page has just one.
  EXPECT_LT(pages[0].constImage()->rows, 2u * 120);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), Unlinked));
}

TEST(ImageSequenceTest, MontageIntoItsOwnInputAndTransparencyOnThePagesOnly)
{
  std::vector<Quarle::Image> frames = SixFrames(20);
  Quarle::Montage options;
  // Without spacing, 3 tiles of 20 make 60 columns and 2 rows of them at least 40 rows.
  options.geometry(Geometry("20x20+0+0"));
  options.tile(Geometry("3x2"));
  options.transparentColor(Color("#ffffff"));
  options.label("first");
  // The montage replaces the contents of this copy. The original handles stay for the second
  // montage and for the last check, where they must show neither the label nor the transparency.
  std::vector<Quarle::Image> input = frames;
  Quarle::montageSequence(&input, input.begin(), input.end(), options);
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0].constImage()->columns, 60u);
  // Two rows of tiles, with room for the first frame's label when a font is found.
  EXPECT_GE(input[0].constImage()->rows, 40u);
  // The white background became transparent on the page only.
  std::vector<Quarle::Image> pages;
  Quarle::Montage padded;
  // The spacing of 2 puts background, not a tile, at pixel 0,0, which is where the transparency is
  // checked.
  padded.geometry(Geometry("20x20+2+2"));
  padded.transparentColor(Color("#ffffff"));
  Quarle::montageSequence(&pages, frames.begin(), frames.end(), padded);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].matte());
  EXPECT_EQ(pages[0].pixelColor(0, 0).opacityQuantum(), FullyTransparent);
  for (const Quarle::Image &frame : frames)
  {
    EXPECT_FALSE(frame.matte());
    EXPECT_TRUE(frame.label().empty());
  }
}

TEST(ImageSequenceTest, MontageOptionsFillTheCoreRecord)
{
  MontageInfoPtr info = Quarle::allocateMontageInfo();
  Quarle::MontageFramed framed;
  framed.updateMontageInfo(*info);
  // No frame geometry or title has been set yet, so both stay null, while the tile geometry and
  // layout already have defaults.
  EXPECT_EQ(info->frame, nullptr);
  EXPECT_EQ(info->border_width, 0u);
  EXPECT_EQ(Color(info->border_color), Color("#dfdfdf"));
  EXPECT_EQ(Color(info->matte_color), Color("#bdbdbd"));
  EXPECT_STREQ(info->geometry, "120x120+4+3>");
  EXPECT_STREQ(info->tile, "6x4");
  EXPECT_EQ(info->title, nullptr);
  EXPECT_EQ(info->pointsize, 12.0);
  EXPECT_EQ(info->gravity, CenterGravity);
  EXPECT_EQ(info->signature, QuarleSignature);
  // The pointer gives up ownership first, so the record is destroyed once, here, and not a second
  // time by the pointer.
  DestroyMontageInfo(info.release());

  info = Quarle::allocateMontageInfo();
  framed.frameGeometry(Geometry("15x15+3+3"));
  framed.title("Title");
  framed.borderWidth(2);
  framed.updateMontageInfo(*info);
  EXPECT_STREQ(info->frame, "15x15+3+3");
  EXPECT_STREQ(info->title, "Title");
  EXPECT_EQ(info->border_width, 2u);

  // The plain montage leaves border and matte at the invalid colour.
  const Quarle::Montage &plain = framed;
  info = Quarle::allocateMontageInfo();
  // The qualified name calls the base version even though the object is a MontageFramed. Its frame
  // and border are set by now, yet the base version must not write them.
  plain.Quarle::Montage::updateMontageInfo(*info);
  EXPECT_EQ(info->frame, nullptr);
  EXPECT_EQ(Color(info->border_color), Color());
}
// An iterator over handles whose access fails at one position, as a handle
// that cannot be made the sole owner of its image would.
class FailingIterator
{
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Quarle::Image;
  using difference_type = std::ptrdiff_t;
  using pointer = Quarle::Image *;
  using reference = Quarle::Image &;

  // The second position is the one where access throws. The end iterator gets it too, but
  // comparisons look only at the first.
  FailingIterator(std::vector<Quarle::Image>::iterator at,
                  std::vector<Quarle::Image>::iterator failing)
      : _at(at), _failing(failing)
  {
  }
  Quarle::Image *operator->() const
  {
    // Moving and comparing do not come through here, so a loop can step past the failing position,
    // but any access to the handle there throws. The dereference operator below goes through this
    // one and fails alike.
    if (_at == _failing)
      throw Quarle::ErrorResourceLimit("no memory for a copy");
    return &*_at;
  }
  Quarle::Image &operator*() const { return *operator->(); }
  FailingIterator &operator++()
  {
    ++_at;
    return *this;
  }
  bool operator==(const FailingIterator &other) const { return _at == other._at; }
  bool operator!=(const FailingIterator &other) const { return _at != other._at; }

private:
  // Both point into the test's vector and own nothing, so that vector must not be resized while
  // they are in use.
  std::vector<Quarle::Image>::iterator _at;
  std::vector<Quarle::Image>::iterator _failing;
};

TEST(ImageSequenceTest, ALinkThatFailsPartWayLeavesNoLinks)
{
  std::vector<Quarle::Image> frames = SixFrames(2);
  // The fourth handle fails, so there are three handles before it that may already be linked and
  // must be taken apart again before the exception leaves.
  const auto failing = frames.begin() + 3;
  EXPECT_THROW(Quarle::linkImages(FailingIterator(frames.begin(), failing),
                                  FailingIterator(frames.end(), failing)),
               Quarle::ErrorResourceLimit);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), Unlinked));
  // Every handle still destroys only its own frame.
  frames.clear();
}

TEST(ImageSequenceTest, LinkAndUnlinkAWholeRange)
{
  std::vector<Quarle::Image> frames = SixFrames(2);
  // This extra handle shares the third frame's image. Linking writes into the image, so without a
  // copy the neighbours would show up here as well.
  Quarle::Image shared = frames[2];
  Quarle::linkImages(frames.begin(), frames.end());
  EXPECT_EQ(frames[0].constImage()->next, frames[1].constImage());
  EXPECT_EQ(frames[5].constImage()->previous, frames[4].constImage());
  // Linking also numbers the scenes from 0 by position, so the fifth frame has scene 4.
  EXPECT_EQ(frames[4].constImage()->scene, 4u);
  // The shared frame was copied before it was linked.
  EXPECT_TRUE(Unlinked(shared));
  Quarle::unlinkImages(frames.begin(), frames.end());
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), Unlinked));
}
} // namespace
