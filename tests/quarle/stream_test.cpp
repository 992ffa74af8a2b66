// Tests of pixel streams (rows handed to a handler instead of kept) and of
// cache views (private region slots on an image's cache).
#include "quarle/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"
#include "tests/quarle/test_coder.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace stream_test
{
using ::ScratchFolder;

namespace
{
// One record per handler call. The red levels are copied out, so a test can compare them after the
// read has ended without holding on to the handler's buffer.
struct HandlerCall
{
  bool data;
  std::size_t length;
  std::vector<int> levels;
};
std::vector<HandlerCall> calls;
// What RecordRows returns. It sits at namespace level because the handler is a plain function with
// no captures, and a test sets it to 0 to play a handler that refuses a row.
std::size_t handler_result = 1;

// The length counts pixels here. A call with null data skips the loop and is recorded with no
// levels, which is how tests recognise an announcement.
std::size_t RecordRows(const Image *, const void *data, const std::size_t length)
{
  HandlerCall call{data != nullptr, length, {}};
  const auto *pixels = static_cast<const PixelPacket *>(data);
  for (std::size_t i = 0; pixels != nullptr && i < length; i++)
    call.levels.push_back(pixels[i].red);
  calls.push_back(call);
  return handler_result;
}

std::string written;
// For writes the length counts bytes, not pixels. Bytes are appended, so a test must clear the
// buffer before it starts writing.
std::size_t CollectBytes(const Image *, const void *data, const std::size_t length)
{
  written.append(static_cast<const char *>(data), length);
  return length;
}

class StreamTest : public ::testing::Test
{
protected:
  // The recorded calls and the handler's result outlive a test, so both are reset here before each
  // one.
  void SetUp() override
  {
    testcoder::Register();
    calls.clear();
    handler_result = 1;
    info_ = CloneImageInfo(nullptr);
  }
  void TearDown() override
  {
    // The hook is global and may capture a test's locals by reference. Left in place, it would let
    // a later read call into variables that no longer exist.
    testcoder::inside_decoder = nullptr;
    DestroyImageInfo(info_);
  }
  // Writes the bytes to a scratch file, points info_ at it and reads it through RecordRows. The
  // caller must take ownership of the returned images.
  Image *Stream(const std::string &bytes, ScopedException &exception)
  {
    const std::string file = folder_.Write("image", bytes);
    std::snprintf(info_->filename, MaxTextSize, "%s", file.c_str());
    return ReadStream(info_, RecordRows, &exception.record);
  }

  ScratchFolder folder_;
  ImageInfo *info_ = nullptr;
};

TEST_F(StreamTest, EachRowGoesToTheHandlerAfterAnAnnouncement)
{
  const testcoder::Frame frame{5, 3, 0, 100};
  ScopedException exception;
  ImageListPtr image(Stream(testcoder::Encode({frame}), exception));
  ASSERT_NE(image, nullptr);
  // One announcement plus one call for each of the 3 rows.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].data);
  EXPECT_EQ(calls[0].length, 0u);
  const auto levels = testcoder::Levels({frame})[0];
  for (std::size_t row = 0; row < 3; row++)
  {
    EXPECT_TRUE(calls[row + 1].data);
    EXPECT_EQ(calls[row + 1].length, 5u);
    // Row r covers levels 5r up to, not including, 5r + 5, so row 1 is levels 5 to 9 and arrives
    // in calls[2].
    EXPECT_EQ(calls[row + 1].levels,
              std::vector<int>(levels.begin() + 5 * row, levels.begin() + 5 * (row + 1)));
  }
  EXPECT_EQ(image->columns, 5u);
  EXPECT_EQ(image->rows, 3u);
}

TEST_F(StreamTest, EveryFrameIsAnnounced)
{
  ScopedException exception;
  ImageListPtr images(Stream(testcoder::Encode({{2, 1, 0, 0}, {3, 2, 0, 0}}), exception));
  ASSERT_NE(images, nullptr);
  std::vector<std::size_t> lengths;
  for (const HandlerCall &call : calls)
    lengths.push_back(call.data ? call.length : 0);
  // Announcements count as 0: the 2 x 1 frame gives 0, 2 and the 3 x 2 frame gives 0, 3, 3.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{0, 2, 0, 3, 3}));
}

TEST_F(StreamTest, StreamModeRegionRules)
{
  // Checked inside the decoder, while the stream handler is in place.
  struct Seen
  {
    std::string acquire_inside, acquire_outside, set_wider;
    // Both flags start at the value that fails the checks below, so a hook that never runs or
    // returns early cannot pass.
    bool sync_with_refusing_handler = true;
    bool buffer_zeroed = false;
  } seen;
  testcoder::inside_decoder = [&seen](Image *image)
  {
    ScopedException exception;
    EXPECT_EQ(AcquireImagePixels(image, 0, 0, 1, 1, &exception.record), nullptr);
    seen.acquire_inside = exception.record.reason;
    // A fresh record, so the text of the first failure cannot be mistaken for that of the second.
    ScopedException outside;
    // Columns -1 and 0: the region crosses the left edge, which gives a different error from a
    // region inside the image.
    EXPECT_EQ(AcquireImagePixels(image, -1, 0, 2, 1, &outside.record), nullptr);
    seen.acquire_outside = outside.record.description;
    EXPECT_EQ(SetImagePixels(image, 0, 0, image->columns + 1, 1), nullptr);
    // SetImagePixels takes no exception argument, so its error is read from the image itself.
    seen.set_wider = image->exception.description;
    PixelPacket *row = SetImagePixels(image, 0, 0, image->columns, 1);
    ASSERT_NE(row, nullptr);
    seen.buffer_zeroed = row[0].red == 0 && row[image->columns - 1].opacity == 0;
    handler_result = 0;
    seen.sync_with_refusing_handler = SyncImagePixels(image);
    handler_result = 1;
    // Clears the error left by the refused calls above, so that the rest of the read does not find
    // it on the image.
    SetExceptionInfo(&image->exception, UndefinedException);
  };
  ScopedException exception;
  ImageListPtr image(Stream(testcoder::Encode({{4, 2, 0, 9}}), exception));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(seen.acquire_inside, "PixelCacheIsNotOpen");
  EXPECT_EQ(seen.acquire_outside, "ImageDoesNotContainTheStreamGeometry");
  EXPECT_EQ(seen.set_wider, "ImageDoesNotContainTheStreamGeometry");
  EXPECT_TRUE(seen.buffer_zeroed);
  EXPECT_FALSE(seen.sync_with_refusing_handler);
}

TEST_F(StreamTest, PixelsWithoutAHandlerFail)
{
  // A stream-mode image whose blob no longer carries the handler (its read is over).
  ScopedException exception;
  ImageListPtr image(Stream(testcoder::Encode({{2, 2, 0, 0}}), exception));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(SetImagePixels(image.get(), 0, 0, 2, 1), nullptr);
  EXPECT_STREQ(image->exception.description, "NoStreamHandlerIsDefined");
  EXPECT_FALSE(SyncImagePixels(image.get()));
}

TEST_F(StreamTest, WriteStreamHandsTheEncodedBytesToTheHandler)
{
  const std::string bytes = testcoder::Encode({{3, 3, 0, 7}});
  std::snprintf(info_->filename, MaxTextSize, "%s", folder_.Write("in", bytes).c_str());
  ScopedException exception;
  ImageListPtr image(ReadImage(info_, &exception.record));
  ASSERT_NE(image, nullptr);
  // SetUp does not clear this buffer, and CollectBytes only appends.
  written.clear();
  image->filename[0] = '\0';
  EXPECT_TRUE(WriteStream(info_, image.get(), CollectBytes));
  EXPECT_EQ(written, bytes);
}

// A 4 x 3 image with an open memory cache.
Image *SmallImage()
{
  // The pixel at (x, y) gets level 4y + x, so (3, 2) holds 11. The caller owns the image.
  Image *image = AllocateImage(nullptr);
  image->columns = 4;
  image->rows = 3;
  PixelPacket *pixels = SetImagePixels(image, 0, 0, 4, 3);
  for (int i = 0; i < 12; i++)
    pixels[i] = PixelPacket{static_cast<Quantum>(i), static_cast<Quantum>(i),
                            static_cast<Quantum>(i), FullyOpaque};
  EXPECT_TRUE(SyncImagePixels(image));
  return image;
}

TEST(CacheViewTest, ViewsTakeTheSpareSlots)
{
  ImagePtr image(SmallImage());
  std::vector<CacheView *> views;
  // Opens views until none is left, which shows both the limit and the order of the slots.
  for (CacheView *view; (view = OpenCacheView(image.get())) != nullptr;)
    views.push_back(view);
  ASSERT_EQ(views.size(), 6u);
  for (std::size_t i = 0; i < views.size(); i++)
    EXPECT_EQ(views[i]->slot, i + 1);
  // Frees slot 3 in the middle, so the next view must reuse it.
  CloseCacheView(views[2]);
  views[2] = OpenCacheView(image.get());
  ASSERT_NE(views[2], nullptr);
  EXPECT_EQ(views[2]->slot, 3u);
  for (CacheView *view : views)
    CloseCacheView(view);
  // The image's own slot is untouched by the views.
  ScopedException exception;
  EXPECT_EQ(AcquireImagePixels(image.get(), 3, 2, 1, 1, &exception.record)->red, 11);
  image.reset();

  // No pixels were ever set on this image, so there is no open cache for a view to use.
  ImagePtr unopened(AllocateImage(nullptr));
  EXPECT_EQ(OpenCacheView(unopened.get()), nullptr);
}

TEST(CacheViewTest, ViewsReadAndWriteTheImage)
{
  ImagePtr image(SmallImage());
  CacheView *reader = OpenCacheView(image.get());
  CacheView *writer = OpenCacheView(image.get());
  ScopedException exception;
  // A region past the edge gets virtual pixels, as the image's own reads do.
  const PixelPacket *edge = AcquireCacheViewPixels(reader, 2, 2, 4, 2, &exception.record);
  ASSERT_NE(edge, nullptr);
  // Of columns 2 to 5 and rows 2 to 3 only (2, 2) and (3, 2) lie in the image; the other six
  // pixels are virtual.
  const PixelPacket *direct = AcquireImagePixels(image.get(), 2, 2, 4, 2, &exception.record);
  ASSERT_NE(direct, nullptr);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(edge[i].red, direct[i].red) << i;
  // The read through the image in between has not disturbed the view's own region.
  EXPECT_EQ(GetCacheViewLastPixels(reader), edge);
  EXPECT_EQ(GetCacheViewIndexes(reader), nullptr);

  PixelPacket *row = SetCacheViewPixels(writer, 0, 1, 4, 1);
  ASSERT_NE(row, nullptr);
  for (int x = 0; x < 4; x++)
    row[x].red = static_cast<Quantum>(200 + x);
  ASSERT_TRUE(SyncCacheViewPixels(writer));
  // The reader asks for the region again after the writer's sync, and column 3 then holds 200 + 3.
  const PixelPacket *changed = GetCacheViewPixels(reader, 0, 1, 4, 1);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed[3].red, 203);
  EXPECT_EQ(AcquireImagePixels(image.get(), 1, 1, 1, 1, &exception.record)->red, 201);
  // Views are closed while the image still exists; it is released only at the end of the scope.
  CloseCacheView(reader);
  CloseCacheView(writer);
}
} // namespace
} // namespace stream_test
