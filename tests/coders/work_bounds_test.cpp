// Small hostile files that ask for much work (replayed loops, directories
// that name one large picture many times, packages of many tiny slides):
// each is read as a caller reads it, under the limits of untrusted input, and
// must fail with its reason or stop early, before the work it asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "quarle/quarle.h"
#include "quarle/resource.h"
#include "quarle/varnate_command.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/metafile_builder.h"
#include "tests/coders/mng_chunks.h"
#include "tests/coders/sfw_fixture.h"
#include "tests/coders/xcf_document.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace work_bounds_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;
using namespace mng_chunks;
using metafile_builder::EmfBuilder;
using metafile_builder::WmfBuilder;

namespace
{
unsigned long frames_announced = 0;

unsigned int CountFrames(const char *text, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  if (text != nullptr && std::strcmp(text, "Load/Images") == 0)
    frames_announced++;
  return 1;
}

using byte_words::LE16;
using byte_words::LE32;

// A zTXt chunk whose text inflates to bytes zeros.
Bytes InflatingText(std::size_t bytes)
{
  const Bytes zeros(bytes, 0);
  uLongf size = compressBound(static_cast<uLong>(zeros.size()));
  Bytes packed(size);
  (void)compress2(packed.data(), &size, zeros.data(), static_cast<uLong>(zeros.size()), 9);
  packed.resize(size);
  const std::string key = "Comment";
  return Chunk("zTXt", Cat({Bytes(key.begin(), key.end()), Bytes{0, 0}, packed}));
}

// An MNG whose loop of 100000 passes replays a 1x1 PNG with a zTXt of 20 MB.
Bytes ReplayedText()
{
  const Bytes png = SolidPng(1, 1, 0);
  const std::size_t ihdr = 25;
  const Bytes with_text = Cat({Bytes(png.begin(), png.begin() + ihdr), InflatingText(20 << 20),
                               Bytes(png.begin() + ihdr, png.end())});
  return Mng({Mhdr(1, 1, 100), Chunk("LOOP", Cat({Bytes{0}, BE32(100000)})), with_text,
              Chunk("ENDL", {0}), Chunk("MEND")});
}

// An MNG frame of 1 x 16777215 pixels (taller than the frames the reader
// takes, which it only warns about) whose one PNG of 256 rows is magnified to
// the frame's height, on a background layer and a framing layer of that
// height, all coalesced: seconds of rows filled, magnified and composited
// from 200 bytes.
Bytes TallFrame()
{
  const Bytes magnify = Chunk("MAGN", Cat({BE16(0), BE16(0), Bytes{1}, BE16(1), BE16(65535)}));
  return Mng({Mhdr(1, 16777215, 100), Chunk("FRAM", {3}), magnify, SolidPng(1, 256, 0x336699),
              Chunk("MEND")});
}

// An icon directory of 256 entries that all name one 2048x2048 PNG.
Bytes IconOfOnePicture()
{
  const Bytes png = Cat({kPNGSignature, SolidPng(2048, 2048, 0x336699)});
  Bytes file = Cat({LE16(0), LE16(1), LE16(256)});
  for (int i = 0; i < 256; i++)
    file = Cat({file, Bytes{0, 0, 0, 0}, LE16(1), LE16(32),
                LE32(static_cast<std::uint32_t>(png.size())), LE32(6 + 16 * 256)});
  return Cat({file, png});
}

// A PWP package of count copies of one SFW slide made from cjpeg's baseline
// JPEG; empty without cjpeg.
Bytes ManySlides(const TempDir &dir, unsigned count)
{
  std::string ppm = "P6\n8 8\n255\n" + std::string(192, '\x80');
  WriteBytes(dir.File("in.ppm"), ppm);
  if (!RunTool("cjpeg -baseline -outfile " + dir.File("in.jpg") + " " + dir.File("in.ppm")))
    return {};
  const Bytes jpeg = ReadBytes(dir.File("in.jpg"));
  const Bytes slide = sfw_fixture::ToSFW(jpeg);
  Bytes pwp = {'S', 'F', 'W', '9', '5'};
  pwp.resize(12, 0);
  const std::size_t length = slide.size() - 6;
  for (unsigned n = 0; n < count; n++)
  {
    pwp.push_back(static_cast<unsigned char>(length));
    pwp.push_back(static_cast<unsigned char>(length >> 8));
    pwp.push_back(static_cast<unsigned char>(length >> 16));
    pwp.resize(pwp.size() + 9, 0);
    pwp.insert(pwp.end(), slide.begin(), slide.end());
  }
  return pwp;
}

// An enhanced metafile of a 4000x4000 canvas (at 72 dots per inch) whose
// records fill it count times, each fill leaving gap rows at the top
// uncovered, in two colours by turns.
Bytes CanvasFills(int count, int gap)
{
  // The reference device has ten frame units to the pixel.
  constexpr int kFrame = 4000 * 2540 / 72;
  EmfBuilder emf(0, 0, kFrame, kFrame);
  emf.Brush(1, 0, 0x336699).Brush(2, 0, 0x996633);
  for (int i = 0; i < count; i++)
    emf.Select(1 + i % 2).Rectangle(-10, gap * 4, kFrame / 10 + 10, kFrame / 10 + 10);
  return emf.Build();
}

// The same as a Windows metafile (4000 units at 72 to the inch): a null pen
// and brush span the picture's box first.
Bytes WmfCanvasFills(int count, int gap)
{
  WmfBuilder wmf(0, 0, 4000, 4000, 72);
  wmf.WindowOrg(0, 0).WindowExt(4000, 4000).Pen(5, 0, 0).Select(0).Brush(1, 0).Select(1);
  wmf.Rectangle(-10, -10, 4010, 4010).Brush(0, 0x336699).Brush(0, 0x996633);
  for (int i = 0; i < count; i++)
    wmf.Select(2 + i % 2).Rectangle(-10, gap == 0 ? -10 : gap, 4010, 4010);
  return wmf.Build();
}

// An XCF whose count layer offsets all name one 1x1 layer of one raw tile.
Bytes RepeatedLayer(std::uint32_t count)
{
  const std::string head =
      std::string("gimp xcf file", 14) + BE32(1) + BE32(1) + BE32(0) + BE32(0) + BE32(0);
  const auto layer = static_cast<std::uint32_t>(head.size() + 4 * (count + 1));
  // The layer's size, type, name and end of properties take 34 bytes, its
  // hierarchy 20 and its level 16.
  const std::uint32_t hierarchy = layer + 34, level = hierarchy + 20, tile = level + 16;
  std::string file = head;
  for (std::uint32_t i = 0; i < count; i++)
    file += BE32(layer);
  file += BE32(0);
  file += BE32(1) + BE32(1) + BE32(0) + BE32(2) + std::string("L", 2) + BE32(0) + BE32(0) +
          BE32(hierarchy) + BE32(0);
  file += BE32(1) + BE32(1) + BE32(4) + BE32(level) + BE32(0);
  file += BE32(1) + BE32(1) + BE32(tile) + BE32(0) + xcf_document::RawTile(1, 10, 20, 30);
  return Bytes(file.begin(), file.end());
}

// The pages of text the limits hold, megabytes of memory and of disk: a page
// takes its pixels from memory while the memory limit has room, then from the
// disk (a mapped page is charged to the disk as well as to the map). The page's
// size is that of a page the TXT reader makes from one line.
unsigned long TextPagesTheLimitsHold(unsigned long memory, unsigned long disk)
{
  TempDir dir;
  const std::string path = dir.File("line.txt");
  WriteBytes(path, Bytes{'x', '\n'});
  ScopedException exception;
  ImageListPtr page = ReadNamed("txt:" + path, exception.get());
  if (page == nullptr || page->columns == 0 || page->rows == 0)
  {
    ADD_FAILURE() << "no page of text: " << exception.reason();
    return 0;
  }
  const unsigned long bytes = page->columns * page->rows * sizeof(PixelPacket);
  return (memory << 20) / bytes + (disk << 20) / bytes;
}

// The disk limit of every case, in megabytes.
constexpr unsigned long kDiskLimit = 1024;

struct WorkCase
{
  const char *name;
  const char *file; // the file's name, which gives its format
  // Empty bytes: the case is skipped. No function: file is read as it stands
  // (a device).
  std::function<Bytes(const TempDir &)> make;
  unsigned long memory_limit;   // megabytes
  unsigned long time_limit;     // seconds
  const char *reason;           // the failure's reason, or null when frames come back
  unsigned long most_frames;    // frames announced (and returned) at most
  SignedSize working_left = -1; // bytes of working memory left, or -1 for all
  // A second reason the failure may give: the limits, where a fast machine
  // fills them before the time limit comes.
  const char *other_reason = nullptr;
};

TEST(HostileWork, EachFileStopsBeforeTheWorkItAsksFor)
{
  const WorkCase cases[] = {
      // 100000 passes asked; each inflates 20 MB again, so the passes end
      // once their work passes the memory limit (before: 8193 frames).
      {"MNG loop replaying a 20 MB text", "loop.mng",
       [](const TempDir &) { return ReplayedText(); }, 256, 60, nullptr, 40},
      // The rows of the layers stop at the time limit (before: read whole
      // in 8 seconds under a limit of 6).
      {"MNG of a 16777215-row frame", "tall.mng", [](const TempDir &) { return TallFrame(); }, 256,
       1, "TimeLimitExceeded", 1},
      // 256 frames of 16 MB each cannot fit 256 MB of memory and 1 GB of
      // disk: refused before the first is decoded (before: 90 decoded).
      {"ICO of 256 entries naming one 2048x2048 PNG", "many.ico",
       [](const TempDir &) { return IconOfOnePicture(); }, 256, 60, "CacheResourcesExhausted", 0},
      // Every slide's records count as working memory (before: all 1000
      // slides decoded whatever the limit).
      {"PWP of 1000 tiny slides", "many.pwp",
       [](const TempDir &dir) { return ManySlides(dir, 1000); }, 256, 60, "MemoryAllocationFailed",
       1000, 2 << 20},
      // Fills that never cover the whole canvas are all drawn, on a disk
      // cache: the read stops at the time limit (before: all drawn).
      {"EMF of 2000 fills of a canvas on disk", "fills.emf",
       [](const TempDir &) { return CanvasFills(2000, 1); }, 16, 1, "TimeLimitExceeded", 0},
      {"WMF of 2000 fills of a canvas on disk", "fills.wmf",
       [](const TempDir &) { return WmfCanvasFills(2000, 1); }, 16, 1, "TimeLimitExceeded", 0},
      // Endless devices: loops that read until a terminator (a header's END
      // card, a viewbox line, the pixel data element) stop at the time limit
      // (before: none ended).
      {"FITS header cards of an endless device", "fits:/dev/zero", nullptr, 256, 1,
       "TimeLimitExceeded", 0},
      {"QVG viewbox search of an endless device", "qvg:/dev/zero", nullptr, 256, 1,
       "TimeLimitExceeded", 0},
      {"DCM data elements of an endless device", "dcm:/dev/zero", nullptr, 256, 1,
       "TimeLimitExceeded", 0},
      // The same for the loops that read up to the end of the data: the
      // header lines of XBM, the zero bytes and opcodes of PICT, the fill
      // bits of a fax, the copy handed to Ghostscript (before: none ended
      // within 20 seconds).
      {"XBM header lines of an endless device", "xbm:/dev/zero", nullptr, 256, 1,
       "TimeLimitExceeded", 0},
      {"PICT zero bytes of an endless device", "pict:/dev/zero", nullptr, 256, 1,
       "TimeLimitExceeded", 0},
      {"Fax fill bits of an endless device", "fax:/dev/zero", nullptr, 256, 1, "TimeLimitExceeded",
       0},
      // The whole text of XPM and of SFW is kept, so what working memory
      // leaves ends them; a fast machine reads 256 MB of zeros well within a
      // second, so the time limit here is long enough never to come first.
      {"XPM text of an endless device", "xpm:/dev/zero", nullptr, 256, 60, "MemoryAllocationFailed",
       0},
      {"SFW data of an endless device", "sfw:/dev/zero", nullptr, 256, 60, "MemoryAllocationFailed",
       0},
      {"PostScript copy of an endless device", "ps:/dev/zero", nullptr, 256, 1, "TimeLimitExceeded",
       0},
      // Text lines make page after page (612x792 at 72 dots per inch); the
      // time limit ends them at the next line (before: only a new page's
      // pixels looked at the clock). At most the pages the memory and disk
      // limits hold: a machine that fills them within the second stops there.
      {"TXT pages of an endless device", "txt:/dev/zero", nullptr, 256, 1, "TimeLimitExceeded",
       TextPagesTheLimitsHold(256, kDiskLimit), -1, "CacheResourcesExhausted"},
      // Every layer is a frame of about 16 KB of records, asked of the
      // working memory before it is made: the read stops at its bound within
      // seconds (before: 3.2 GB and more than 120 s under a time limit of 60).
      {"XCF of 200000 offsets naming one 1x1 layer", "layers.xcf",
       [](const TempDir &) { return RepeatedLayer(200000); }, 256, 60, "MemoryAllocationFailed", 0},
  };
  for (const WorkCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = c.file;
    if (c.make)
    {
      const Bytes bytes = c.make(dir);
      if (bytes.empty())
      {
        ADD_FAILURE() << "no fixture (cjpeg missing?)";
        continue;
      }
      path = dir.File(c.file);
      WriteBytes(path, bytes);
    }
    ScopedResourceLimit memory(MemoryResource, c.memory_limit);
    ScopedResourceLimit map(MapResource, 256);
    ScopedResourceLimit disk(DiskResource, kDiskLimit);
    ScopedResourceLimit time(TimeResource, c.time_limit);
    std::optional<ScopedWorkingMemoryLeft> working;
    if (c.working_left >= 0)
      working.emplace(c.working_left);
    const SignedSize working_before = GetWorkingMemory();
    frames_announced = 0;
    const ProgressMonitor saved = SetProgressMonitor(CountFrames);
    ScopedException exception;
    const auto start = std::chrono::steady_clock::now();
    ImageListPtr images = ReadNamed(path, exception.get());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)SetProgressMonitor(saved);
    EXPECT_LE(frames_announced, c.most_frames);
    // A read stopped by the time limit ends soon after it.
    EXPECT_LT(seconds, 10.0 * static_cast<double>(c.time_limit));
    if (c.reason != nullptr)
    {
      EXPECT_EQ(images, nullptr);
      if (c.other_reason == nullptr || exception.reason() != std::string(c.other_reason))
      {
        EXPECT_EQ(exception.reason(), std::string(c.reason));
      }
    }
    else
    {
      ASSERT_NE(images, nullptr) << exception.reason();
      EXPECT_LE(GetImageListLength(images.get()), c.most_frames);
    }
    // Every frame made, kept or not, gives its charge back.
    images.reset();
    EXPECT_EQ(GetWorkingMemory(), working_before);
  }
}

// A legitimate large metafile whose fills each cover the whole canvas, on a
// disk cache: only the last fill can show, so 200 of them read about as fast
// as one (before: 200 passes over the disk cache).
TEST(HostileWork, CoveredFillsOfALargeCanvasAreNotDrawn)
{
  ScopedResourceLimit memory(MemoryResource, 16);
  ScopedResourceLimit disk(DiskResource, 1024);
  TempDir dir;
  for (const char *suffix : {".emf", ".wmf"})
  {
    SCOPED_TRACE(suffix);
    double seconds[2] = {};
    const int counts[] = {1, 200};
    for (int i = 0; i < 2; i++)
    {
      const std::string path = dir.File("fills" + std::to_string(i) + suffix);
      WriteBytes(path, suffix[1] == 'e' ? CanvasFills(counts[i], 0) : WmfCanvasFills(counts[i], 0));
      ScopedException exception;
      const auto start = std::chrono::steady_clock::now();
      ImageListPtr image = ReadNamed(path, exception.get());
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ASSERT_NE(image, nullptr) << exception.reason();
      ASSERT_EQ(image->columns, 4000u);
      // The last fill's colour (COLORREF 0x336699 or 0x996633: red low).
      const PixelPacket *p = AcquireImagePixels(image.get(), 2000, 3999, 1, 1, exception.get());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->red, counts[i] % 2 == 1 ? 0x99 : 0x33);
    }
    EXPECT_LT(seconds[1], 10 * seconds[0] + 1.0);
  }
}
// Names inside files reach only what they may: a persistent cache's pixel
// file must be a regular file, an MPEG reader's delegates read the one file
// named as the MPEG stream its first bytes show, and a format word names a
// format and is never opened. Each case ends with its reason at once.
TEST(HostileNames, ReachNothingButTheirOwnFile)
{
  TempDir dir;
  const std::string qpc_header = "id=QuarleCache\nclass=DirectClass columns=2 rows=2\n"
                                 "\x0c\x0a\x3a\x1a";
  // A video of 25 frames that a playlist names (a transport stream, which
  // the playlist reader follows), and the playlist saved as an MPEG file.
  const std::string video = dir.File("other.ts");
  ASSERT_TRUE(RunTool("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x24:rate=25 "
                      "-frames:v 25 -c:v mpeg1video -f mpegts " +
                      video))
      << "ffmpeg missing?";
  const std::string touched = dir.File("touched");
  struct NameCase
  {
    const char *name;
    std::function<void()> make;               // makes the files
    std::function<bool(ExceptionInfo *)> run; // true when it (wrongly) succeeded
    const char *reason;
    const char *description_part; // within the description, or null
  };
  const auto read = [](const std::string &path)
  { return [path](ExceptionInfo *exception) { return ReadNamed(path, exception) != nullptr; }; };
  const NameCase cases[] = {
      // Before: the read blocked for ever on the FIFO.
      {"QPC whose pixel file is a FIFO",
       [&]
       {
         WriteBytes(dir.File("fifo.qpc"), Bytes(qpc_header.begin(), qpc_header.end()));
         ASSERT_EQ(mkfifo(dir.File("fifo.cache").c_str(), 0600), 0);
       },
       read(dir.File("fifo.qpc")), "UnableToPersistPixelCache", "NotARegularFile"},
      // Before: read "successfully", with no readable pixel.
      {"QPC whose pixel file is a folder",
       [&]
       {
         WriteBytes(dir.File("folder.qpc"), Bytes(qpc_header.begin(), qpc_header.end()));
         ASSERT_EQ(mkdir(dir.File("folder.cache").c_str(), 0700), 0);
       },
       read(dir.File("folder.qpc")), "UnableToPersistPixelCache", "NotARegularFile"},
      // Before: the 25 frames of the other video came back.
      {"HLS playlist saved as .mpg",
       [&]
       {
         const std::string list =
             "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + video + "\n#EXT-X-ENDLIST\n";
         WriteBytes(dir.File("list.mpg"), Bytes(list.begin(), list.end()));
       },
       read(dir.File("list.mpg")), "NotAnMPEGImageFile", nullptr},
      // Before: "sh -c 'touch FILE:'" ran and a temporary file stayed recorded.
      {"format word naming a command", [] {},
       [&](ExceptionInfo *exception)
       {
         const std::string format = "|touch " + touched;
         const std::string input = dir.File("in.png");
         const char *argv[] = {"varnate", "-format", format.c_str(), input.c_str()};
         ImageInfoPtr info = NewImageInfo();
         return VarnateCommand(info.get(), 4, argv, nullptr, exception);
       },
       "UnrecognizedImageFormat", nullptr},
  };
  for (const NameCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    c.make();
    const SignedSize files = GetQuarleResource(FileResource);
    ScopedException exception;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.run(exception.get()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(exception.reason(), std::string(c.reason));
    if (c.description_part != nullptr)
    {
      EXPECT_NE(exception.description().find(c.description_part), std::string::npos)
          << exception.description();
    }
    EXPECT_EQ(GetQuarleResource(FileResource), files);
  }
  EXPECT_NE(access(touched.c_str(), F_OK), 0);
  EXPECT_NE(access((touched + ":").c_str(), F_OK), 0);

  // The video the playlist named, itself saved as .mpg, still reads: a
  // transport stream, as a program stream and as an elementary stream.
  const char *const muxers[] = {"mpegts", "mpeg", "mpeg1video"};
  for (const char *muxer : muxers)
  {
    SCOPED_TRACE(muxer);
    const std::string clip = dir.File(std::string("clip-") + muxer + ".mpg");
    ASSERT_TRUE(
        RunTool("ffmpeg -nostdin -v error -y -i " + video + " -c copy -f " + muxer + " " + clip));
    ScopedException exception;
    ImageListPtr frames = ReadNamed(clip, exception.get());
    ASSERT_NE(frames, nullptr) << exception.reason();
    EXPECT_EQ(GetImageListLength(frames.get()), 25u);
    EXPECT_EQ(frames->columns, 32u);
  }
}
} // namespace
} // namespace work_bounds_test
