// MNG coder: frames, loops, objects, framing, magnification and clipping of
// hand-built datastreams; the writer's chunk choices read back; a table of
// malformed chunks; pngcheck on everything written and built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/mng_chunks.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace mng_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;
using namespace mng_chunks;
using mng_chunks::BE16;
using mng_chunks::BE32;
using mng_chunks::Cat;
using mng_chunks::Chunk;
using mng_chunks::Chunks;
using mng_chunks::FileChunk;
using mng_chunks::Mhdr;
using mng_chunks::Mng;
using mng_chunks::PassesPngcheck;
using mng_chunks::Png;
using mng_chunks::SolidPng;
using mng_chunks::Types;

namespace
{
std::vector<std::string> *reported = nullptr;

void KeepReason(const ExceptionType, const char *reason, const char *)
{
  if (reported != nullptr && reason != nullptr)
    reported->push_back(reason);
}

class MNGCoder : public ::testing::Test
{
protected:
  void SetUp() override
  {
    reported = &reasons_;
    previous_error_ = SetErrorHandler(KeepReason);
    previous_warning_ = SetWarningHandler(KeepReason);
  }
  void TearDown() override
  {
    SetErrorHandler(previous_error_);
    SetWarningHandler(previous_warning_);
    reported = nullptr;
  }

  ImageListPtr Read(const Bytes &file, bool ping = false)
  {
    exception_ = std::make_unique<ScopedException>();
    return Decode("MNG", file, exception_->get(),
                  [ping](ImageInfo *info) { info->ping = ping ? 1 : 0; });
  }

  int Reported(const std::string &reason) const
  {
    int count = 0;
    for (const std::string &r : reasons_)
      count += r == reason;
    return count;
  }

  Bytes Write(Image *images, const std::function<void(ImageInfo *)> &adjust = nullptr)
  {
    const std::string path = dir_.File("out.mng");
    if (!EncodeToFile("MNG", images, path, adjust))
      return {};
    return ReadBytes(path);
  }

  std::vector<std::string> reasons_;
  ErrorHandler previous_error_ = nullptr;
  WarningHandler previous_warning_ = nullptr;
  std::unique_ptr<ScopedException> exception_;
  TempDir dir_;
};

PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  const PixelPacket *p = AcquireImagePixels(image, x, y, 1, 1, exception.get());
  return p != nullptr ? *p : PixelPacket{};
}

std::vector<int> Reds(const Image *image, long y)
{
  std::vector<int> out;
  for (long x = 0; x < static_cast<long>(image->columns); x++)
    out.push_back(At(image, x, y).red);
  return out;
}

const Bytes kRed = SolidPng(32, 32, 0xff0000);

TEST_F(MNGCoder, SmallObjectOnLargeFrameGivesOneFullFrame)
{
  const Bytes file = Mng({Mhdr(64, 48, 0), kRed, Chunk("MEND")});
  EXPECT_TRUE(PassesPngcheck(dir_, file, "mng"));
  ImageListPtr images = Read(file);
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(GetImageListLength(images.get()), 1U);
  EXPECT_EQ(images->columns, 64U);
  EXPECT_EQ(images->rows, 48U);
  EXPECT_EQ(At(images.get(), 10, 10).red, 255);
  EXPECT_EQ(At(images.get(), 10, 10).opacity, FullyOpaque);
  // Outside the object the transparent background layer shows.
  EXPECT_EQ(At(images.get(), 40, 40).opacity, FullyTransparent);

  // Ping inserts no layers and coalesces nothing: the object as it is.
  ImageListPtr pinged = Read(file, true);
  ASSERT_NE(pinged, nullptr);
  EXPECT_EQ(GetImageListLength(pinged.get()), 1U);
  EXPECT_EQ(pinged->columns, 32U);
}

TEST_F(MNGCoder, Loops)
{
  const Bytes png = SolidPng(8, 8, 0x00ff00);
  // Ticks of 10 per second give every frame 10 cs, so coalescing keeps them.
  const Bytes three = Mng({Mhdr(8, 8, 10), Chunk("LOOP", Cat({Bytes{0}, BE32(3)})), png,
                           Chunk("ENDL", {0}), Chunk("MEND")});
  EXPECT_TRUE(PassesPngcheck(dir_, three, "mng"));
  ImageListPtr images = Read(three);
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(GetImageListLength(images.get()), 3U);
  for (const Image *p = images.get(); p != nullptr; p = p->next)
    EXPECT_EQ(At(p, 3, 3).green, 255);

  // A LOOP of 0 iterations: its ENDL ends it without a repeat.
  const Bytes zero = Mng({Mhdr(8, 8, 10), Chunk("LOOP", Cat({Bytes{0}, BE32(0)})), png,
                          Chunk("ENDL", {0}), Chunk("MEND")});
  images = Read(zero);
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(GetImageListLength(images.get()), 1U);

  // 2^31 - 1 iterations in five bytes: the replay stops at the jump budget
  // with a warning instead of making billions of frames.
  const Bytes endless = Mng({Mhdr(1, 1, 0, 1), Chunk("LOOP", Cat({Bytes{0}, BE32(0x7fffffff)})),
                             Chunk("ENDL", {0}), SolidPng(1, 1, 0), Chunk("MEND")});
  images = Read(endless);
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(GetImageListLength(images.get()), 1U);
  EXPECT_EQ(Reported("LOOP iterations exceed the resource limits"), 1);
}

TEST_F(MNGCoder, ObjectsAndOnceMessages)
{
  // DEFI 300 defines object 255 at x 5: its pixels start at column 5.
  const Bytes defi =
      Mng({Mhdr(16, 4, 0), Chunk("DEFI", Cat({BE16(300), Bytes{0, 0}, BE32(5), BE32(0)})),
           SolidPng(4, 4, 0x0000ff), Chunk("MEND")});
  EXPECT_TRUE(PassesPngcheck(dir_, defi, "mng"));
  ImageListPtr images = Read(defi);
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(Reported("object id too large"), 1);
  EXPECT_EQ(At(images.get(), 5, 1).blue, 255);
  EXPECT_EQ(At(images.get(), 4, 1).opacity, FullyTransparent);

  // Each unimplemented chunk is reported once per call however often it
  // comes.
  reasons_.clear();
  const Bytes png = SolidPng(2, 2, 0);
  const Bytes repeated = Mng({Mhdr(2, 2, 0), Chunk("CLON", Bytes(4)), png, Chunk("CLON", Bytes(4)),
                              Chunk("PAST"), png, Chunk("PAST"), png, Chunk("MEND")});
  images = Read(repeated);
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(Reported("CLON is not implemented yet"), 1);
  EXPECT_EQ(Reported("PAST is not implemented yet"), 1);
}

TEST_F(MNGCoder, FramDelays)
{
  const Bytes png = SolidPng(4, 4, 0x808080);
  // Framing mode 1, empty name, change_delay 2 (and the default), delay 50
  // ticks at 100 ticks per second.
  const Bytes fram = Chunk("FRAM", Cat({Bytes{1, 0, 2, 0, 0, 0}, BE32(50)}));
  const Bytes file = Mng({Mhdr(4, 4, 100), fram, png, png, Chunk("MEND")});
  EXPECT_TRUE(PassesPngcheck(dir_, file, "mng"));
  ImageListPtr images = Read(file);
  ASSERT_NE(images, nullptr) << exception_->reason();
  ASSERT_EQ(GetImageListLength(images.get()), 2U);
  EXPECT_EQ(images->delay, 50U);
  EXPECT_EQ(images->next->delay, 50U);

  // With 0 ticks per second a delay in ticks has no length: it is skipped.
  const Bytes no_ticks = Mng({Mhdr(4, 4, 0), fram, png, Chunk("MEND")});
  images = Read(no_ticks);
  ASSERT_NE(images, nullptr);
}

// A frame of w x h whose red sample in row y, column x is red(x, y), read
// in MNG-VLC (no layers, no coalescing) after the chunks before.
Bytes VlcObject(std::uint32_t w, std::uint32_t h,
                const std::function<unsigned(unsigned, unsigned)> &red,
                std::initializer_list<Bytes> before, std::uint32_t frame_w = 64,
                std::uint32_t frame_h = 64)
{
  Bytes file = Mng({Mhdr(frame_w, frame_h, 0, 1)});
  for (const Bytes &chunk : before)
    file.insert(file.end(), chunk.begin(), chunk.end());
  const Bytes png = Png(w, h, [&red](unsigned x, unsigned y) { return red(x, y) << 16; });
  return Cat({file, png, Chunk("MEND")});
}

Bytes Magn(unsigned method, std::uint16_t mx)
{
  return Chunk("MAGN",
               Cat({BE16(0), BE16(0), Bytes{static_cast<unsigned char>(method)}, BE16(mx)}));
}

TEST_F(MNGCoder, Magnification)
{
  // Replication by 3: a 4 x 2 image becomes 12 x 6, every pixel 3 x 3.
  ImageListPtr images =
      Read(VlcObject(4, 2, [](unsigned x, unsigned y) { return x * 50 + y; }, {Magn(1, 3)}));
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(images->columns, 12U);
  EXPECT_EQ(images->rows, 6U);
  EXPECT_EQ(Reds(images.get(), 0),
            (std::vector<int>{0, 0, 0, 50, 50, 50, 100, 100, 100, 150, 150, 150}));
  EXPECT_EQ(Reds(images.get(), 5), Reds(images.get(), 3));
  EXPECT_EQ(At(images.get(), 3, 4).red, 51);

  // Linear interpolation by 2: 3 x 3 becomes 5 x 5; methods 4 (alpha by
  // closest pixel) of an opaque image interpolates the same way.
  for (unsigned method : {2U, 4U})
  {
    SCOPED_TRACE(method);
    images = Read(VlcObject(3, 3, [](unsigned x, unsigned) { return x * 100; }, {Magn(method, 2)}));
    ASSERT_NE(images, nullptr) << exception_->reason();
    EXPECT_EQ(images->columns, 5U);
    EXPECT_EQ(images->rows, 5U);
    EXPECT_EQ(Reds(images.get(), 2), (std::vector<int>{0, 50, 100, 150, 200}));
  }

  // One column with an interpolating method stays inside the new size.
  images = Read(VlcObject(1, 3, [](unsigned, unsigned y) { return y * 10; }, {Magn(2, 5)}));
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(images->columns, 1U);

  // MAGN for object 1 is reported once and leaves the parameters unchanged.
  const Bytes object_magn = Chunk("MAGN", Cat({BE16(1), BE16(1), Bytes{1}, BE16(3)}));
  images = Read(VlcObject(2, 2, [](unsigned, unsigned) { return 9; }, {object_magn, object_magn}));
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(images->columns, 2U);
  EXPECT_EQ(Reported("MAGN is not implemented yet for nonzero objects"), 1);

  // Factors of 65535 on a frame the memory limit cannot hold fail cleanly.
  ScopedResourceLimit memory(MemoryResource, 16);
  ScopedResourceLimit disk(DiskResource, 0);
  images = Read(VlcObject(8, 8, [](unsigned, unsigned) { return 1; }, {Magn(1, 65535)}));
  EXPECT_EQ(images, nullptr);
  EXPECT_NE(exception_->record.severity, UndefinedException);
}

TEST_F(MNGCoder, Clipping)
{
  // An object placed at x -10 loses its 10 leftmost columns; page x 0.
  const Bytes defi =
      Chunk("DEFI", Cat({BE16(0), Bytes{0, 0}, BE32(static_cast<std::uint32_t>(-10)), BE32(0)}));
  ImageListPtr images = Read(VlcObject(16, 4, [](unsigned x, unsigned) { return x * 10; }, {defi}));
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(images->columns, 6U);
  EXPECT_EQ(images->page.x, 0);
  EXPECT_EQ(At(images.get(), 0, 0).red, 100);

  // A CLIP box keeps columns 2 to 5 of object 0.
  const Bytes defi0 = Chunk("DEFI", Cat({BE16(0), Bytes{0, 0}, BE32(0), BE32(0)}));
  const Bytes clip =
      Chunk("CLIP", Cat({BE16(0), BE16(0), Bytes{0}, BE32(2), BE32(6), BE32(0), BE32(4)}));
  images = Read(VlcObject(16, 4, [](unsigned x, unsigned) { return x * 10; }, {defi0, clip}));
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(images->columns, 4U);
  EXPECT_EQ(images->page.x, 2);
  EXPECT_EQ(At(images.get(), 0, 0).red, 20);

  // Wholly outside the frame: a 1 x 1 transparent image.
  const Bytes far = Chunk("DEFI", Cat({BE16(0), Bytes{0, 0}, BE32(1000), BE32(0)}));
  images = Read(VlcObject(4, 4, [](unsigned, unsigned) { return 5; }, {far}));
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(images->columns, 1U);
  EXPECT_EQ(images->rows, 1U);
  EXPECT_EQ(At(images.get(), 0, 0).opacity, FullyTransparent);
}

ImageListPtr SolidList(std::initializer_list<unsigned long> delays, unsigned long size = 16)
{
  Image *list = NewImageList();
  unsigned i = 0;
  for (unsigned long delay : delays)
  {
    Image *frame =
        MakeImage(size, size,
                  [i](unsigned long x, unsigned long y)
                  { return Rgb(static_cast<int>(x * 10 + i * 40), static_cast<int>(y * 9), 77); })
            .release();
    frame->delay = delay;
    frame->iterations = 1;
    AppendImageToList(&list, frame);
    i++;
  }
  return ImageListPtr(list);
}

TEST_F(MNGCoder, WriterTiming)
{
  struct Case
  {
    std::vector<unsigned long> delays;
    std::uint32_t ticks;
    bool fram;
  } cases[] = {{{10, 10, 10}, 10, false},
               {{10, 20, 10}, 100, true},
               {{50, 50}, 2, false},
               // 60 cs is no whole number of ticks: FRAM keeps it exact.
               {{60, 60}, 100, true},
               {{130, 130}, 100, true}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.delays[0]);
    Image *list = NewImageList();
    for (unsigned long delay : c.delays)
    {
      ImageListPtr one = SolidList({delay});
      AppendImageToList(&list, one.release());
    }
    ImageListPtr images(list);
    const Bytes file = Write(images.get());
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(PassesPngcheck(dir_, file, "mng"));
    const auto chunks = Chunks(file);
    ASSERT_NE(Find(chunks, "MHDR"), nullptr);
    EXPECT_EQ(Get32(Find(chunks, "MHDR")->data, 0), 16U);
    EXPECT_EQ(Get32(Find(chunks, "MHDR")->data, 8), c.ticks);
    EXPECT_EQ(Find(chunks, "FRAM") != nullptr, c.fram) << Types(chunks);
    EXPECT_EQ(Find(chunks, "TERM"), nullptr);
    EXPECT_EQ(Find(chunks, "IHDR", static_cast<int>(c.delays.size()) - 1) != nullptr, true);
    EXPECT_EQ(chunks.back().type, "MEND");
    if (!c.fram)
    {
      // Valid profile, no matte; bit 1 may mark the shared palette.
      EXPECT_EQ(Get32(Find(chunks, "MHDR")->data, 24) & 0x9U, 1U);
    }
    ImageListPtr back = Read(file);
    ASSERT_NE(back, nullptr) << exception_->reason();
    ASSERT_EQ(GetImageListLength(back.get()), c.delays.size());
    unsigned i = 0;
    for (const Image *p = back.get(); p != nullptr; p = p->next, i++)
    {
      EXPECT_EQ(p->delay, c.delays[i]);
      EXPECT_EQ(Samples(const_cast<Image *>(p)), Samples(GetImageFromList(images.get(), i)));
    }
  }
}

TEST_F(MNGCoder, WriterOffsetsAndSingleImage)
{
  ImageListPtr images = SolidList({10, 10});
  images->next->page.x = 5;
  images->next->page.y = 5;
  const Bytes file = Write(images.get());
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(PassesPngcheck(dir_, file, "mng"));
  const auto chunks = Chunks(file);
  // DEFI before the second image only, a BACK for the uncovered frame.
  const std::string types = Types(chunks);
  EXPECT_NE(types.find("IEND DEFI IHDR"), std::string::npos) << types;
  EXPECT_EQ(Find(chunks, "DEFI", 1), nullptr);
  EXPECT_NE(Find(chunks, "BACK"), nullptr);
  EXPECT_EQ(Get32(Find(chunks, "MHDR")->data, 0), 21U);
  EXPECT_EQ(Get32(Find(chunks, "DEFI")->data, 4), 5U);
  ImageListPtr back = Read(file);
  ASSERT_NE(back, nullptr) << exception_->reason();
  ASSERT_EQ(GetImageListLength(back.get()), 2U);
  EXPECT_EQ(back->next->columns, 21U);
  PixelPacket expected = At(images->next, 0, 0);
  EXPECT_EQ(At(back->next, 5, 5).red, expected.red);

  // One image: none of the chunks that depend on all frames being equal.
  ImageListPtr single = SolidList({0});
  single->gamma = 0.45;
  single->x_resolution = single->y_resolution = 72;
  single->units = PixelsPerInchResolution;
  const std::string one = Types(Chunks(Write(single.get())));
  const std::string globals = one.substr(0, one.find("IHDR"));
  for (const char *type : {"gAMA", "cHRM", "sRGB", "pHYs", "bKGD", "PLTE", "TERM"})
    EXPECT_EQ(globals.find(type), std::string::npos) << one;

  // A JPEG-compressed frame becomes an embedded JNG.
  ImageListPtr mixed = SolidList({10, 10});
  mixed->next->compression = JPEGCompression;
  const Bytes jng = Write(mixed.get());
  EXPECT_TRUE(PassesPngcheck(dir_, jng, "mng"));
  EXPECT_NE(Types(Chunks(jng)).find("JHDR"), std::string::npos);
  EXPECT_EQ(mixed->next->compression, JPEGCompression);
  back = Read(jng);
  ASSERT_NE(back, nullptr) << exception_->reason();
  EXPECT_EQ(GetImageListLength(back.get()), 2U);
}

TEST_F(MNGCoder, WriterDisposalFraming)
{
  // A smaller frame with dispose Background gets a FRAM of its box after it.
  ImageListPtr images = SolidList({10, 10});
  images->page = RectangleInfo{32, 32, 0, 0};
  images->next->page = RectangleInfo{32, 32, 8, 8};
  images->next->dispose = BackgroundDispose;
  images->next->matte = 1;
  const Bytes file = Write(images.get());
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(PassesPngcheck(dir_, file, "mng"));
  const auto chunks = Chunks(file);
  const FileChunk *last_fram = nullptr;
  for (const FileChunk &chunk : chunks)
    if (chunk.type == "FRAM")
      last_fram = &chunk;
  ASSERT_NE(last_fram, nullptr) << Types(chunks);
  ASSERT_EQ(last_fram->data.size(), 27U);
  EXPECT_EQ(last_fram->data[0], 4);
  EXPECT_EQ(Get32(last_fram->data, 11), 8U);
  EXPECT_EQ(Get32(last_fram->data, 15), 24U);
  ImageListPtr back = Read(file);
  ASSERT_NE(back, nullptr) << exception_->reason();
}

TEST_F(MNGCoder, MalformedChunks)
{
  const Bytes png = SolidPng(4, 4, 0x102030);
  const Bytes head = Cat({kMNGSignature, Mhdr(4, 4, 100)});
  struct Case
  {
    const char *name;
    Bytes chunks;
  } cases[] = {
      {"MHDR short", Chunk("MHDR", Bytes(11))},
      {"MHDR huge", Mhdr(0xffffffffU, 0xffffffffU, 1)},
      {"TERM short", Chunk("TERM", {3, 0, 0})},
      {"DEFI short", Chunk("DEFI", {0})},
      {"DEFI 3 bytes", Chunk("DEFI", {0, 1, 1})},
      {"DEFI 12 bytes", Chunk("DEFI", Bytes(12, 0xff))},
      {"bKGD short", Chunk("bKGD", {1, 2})},
      {"BACK short", Chunk("BACK", {1, 2, 3})},
      {"PLTE empty", Chunk("PLTE")},
      {"PLTE long", Chunk("PLTE", Bytes(900, 7))},
      {"tRNS empty", Chunk("tRNS")},
      {"tRNS long", Chunk("tRNS", Bytes(300, 9))},
      {"gAMA short", Chunk("gAMA", {1})},
      {"cHRM short", Chunk("cHRM", Bytes(31))},
      {"sRGB empty", Chunk("sRGB")},
      {"FRAM name only", Chunk("FRAM", {1, 'a', 'b', 'c', 'd', 'e', 'f', 'g'})},
      {"FRAM cut after flags", Chunk("FRAM", {4, 0, 1, 1, 1, 0})},
      {"FRAM cut box", Chunk("FRAM", Cat({Bytes{4, 0, 0, 0, 1, 0, 0}, Bytes(9)}))},
      {"FRAM huge box", Chunk("FRAM", Cat({Bytes{4, 0, 0, 0, 1, 0, 0}, BE32(0), BE32(0x7fffffff),
                                           BE32(0), BE32(0x7fffffff)}))},
      {"CLIP short", Chunk("CLIP", Bytes(20))},
      {"CLIP ids", Chunk("CLIP", Cat({BE16(0xffff), BE16(0xffff), Bytes{1}, Bytes(16, 0x80)}))},
      {"MOVE ids", Chunk("MOVE", Cat({BE16(0), BE16(0xffff), Bytes{1}, Bytes(8, 0x7f)}))},
      {"MOVE short", Chunk("MOVE", Bytes(5))},
      {"DISC odd", Chunk("DISC", {0xff, 0xff, 0x01})},
      {"SAVE SEEK", Cat({Chunk("SAVE"), Chunk("SEEK")})},
      {"LOOP short", Chunk("LOOP", {0, 0})},
      {"ENDL alone", Chunk("ENDL", {9})},
      {"ENDL empty", Chunk("ENDL")},
      {"MAGN short", Chunk("MAGN", {0})},
      {"MAGN bad method", Chunk("MAGN", Cat({BE16(0), BE16(0), Bytes{9}}))},
      {"MAGN zero factors",
       Chunk("MAGN", Cat({BE16(0), BE16(0), Bytes{2}, Bytes(13, 0), Bytes{5}}))},
      {"sBIT short", Chunk("sBIT", {1})},
      {"pHYs short", Chunk("pHYs", {1, 2})},
      {"pHYg SHOW BASI", Cat({Chunk("pHYg"), Chunk("SHOW"), Chunk("BASI", Bytes(3))})},
      {"DHDR", Chunk("DHDR", Bytes(4))},
      {"IHDR short", Chunk("IHDR", {0, 0, 0})},
      {"JHDR bad", Chunk("JHDR", Bytes(16))},
      {"length past end", Cat({BE32(100), Bytes{'t', 'E', 'X', 't'}, Bytes(8)})},
      {"length over 2^31", Cat({BE32(0x80000000U), Bytes{'t', 'E', 'X', 't'}})},
      {"type cut", Bytes{0, 0, 0, 0, 'M'}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    for (bool ping : {false, true})
    {
      // Each malformed chunk before and after an object.
      const Bytes before = Cat({head, c.chunks, png, Chunk("MEND")});
      const Bytes after = Cat({head, png, c.chunks, Chunk("MEND")});
      for (const Bytes &file : {before, after})
      {
        ImageListPtr images = Read(file, ping);
        if (images == nullptr)
        {
          EXPECT_NE(exception_->record.severity, UndefinedException);
        }
        for (const Image *p = images.get(); p != nullptr; p = p->next)
          EXPECT_GT(p->columns * p->rows, 0U);
      }
    }
  }
  // Every prefix of a valid file fails cleanly or reads what it holds.
  const Bytes whole = Mng({Mhdr(4, 4, 100), Chunk("FRAM", Cat({Bytes{1, 0, 2, 0, 0, 0}, BE32(5)})),
                           png, SolidPng(2, 2, 0), Chunk("MEND")});
  for (std::size_t size = 0; size < whole.size(); size += 3)
  {
    SCOPED_TRACE(size);
    ImageListPtr images = Read(Bytes(whole.begin(), whole.begin() + static_cast<long>(size)));
    if (images == nullptr)
    {
      EXPECT_NE(exception_->record.severity, UndefinedException);
    }
  }
}

TEST_F(MNGCoder, RejectsOtherSignatures)
{
  const Bytes png = Cat({kPNGSignature, SolidPng(2, 2, 0)});
  ImageListPtr images = Read(png);
  EXPECT_EQ(images, nullptr);
  EXPECT_EQ(exception_->reason(), std::string("NotAMNGImageFile"));
  // A datastream of layers only: MHDR and MEND give the background.
  images = Read(Mng({Mhdr(3, 2, 0), Chunk("MEND")}));
  ASSERT_NE(images, nullptr) << exception_->reason();
  EXPECT_EQ(images->columns, 3U);
  images = Read(Mng({Mhdr(3, 2, 0, 1), Chunk("MEND")}));
  EXPECT_EQ(images, nullptr);
  EXPECT_EQ(exception_->reason(), std::string("No visible images in file"));
}
} // namespace
} // namespace mng_test
