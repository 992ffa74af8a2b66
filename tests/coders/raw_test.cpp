// Raw GRAY, RGB and CMYK samples: the frame geometry of the options (size,
// extract, offset), the four interlace layouts at 8 and 16 bits, frames that
// follow one another, short files, and interchange with netpbm and Pillow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "tests/common/child_process.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "tests/common/scoped_env.h"
#include "coders/raw_codec.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace raw_test
{

using namespace coder_fixtures;
using namespace raster_oracle;
using raster_oracle::RunShell;

namespace
{
// Per-read and per-write settings for the raw coders. An empty size or extract means the option is
// left unset, while interlace and depth are always applied.
struct RawOptions
{
  // The constructor is not explicit and every argument has a default, so the tests can pass
  // {"4x2"} or {} where RawOptions is expected.
  RawOptions(std::string size_ = "", std::string extract_ = "",
             InterlaceType interlace_ = NoInterlace, unsigned long depth_ = 8)
      : size(std::move(size_)), extract(std::move(extract_)), interlace(interlace_), depth(depth_)
  {
  }
  std::string size, extract;
  InterlaceType interlace;
  unsigned long depth;
};

// Copies the options into an ImageInfo for both reading and writing, so the two directions of a
// round trip run with the same geometry, layout and depth.
void Apply(ImageInfo *info, const RawOptions &options)
{
  // An empty string is skipped rather than stored. The "no size" case relies on this to get
  // MustSpecifyImageSize.
  if (!options.size.empty())
    CloneString(&info->size, options.size.c_str());
  if (!options.extract.empty())
    CloneString(&info->extract, options.extract.c_str());
  info->interlace = options.interlace;
  info->depth = options.depth;
}

// Runs the given decoder over bytes in memory. The lambda holds options by reference, so it is
// valid only during this call. Partition layout needs ReadPath instead, because its samples lie in
// several files.
ImageListPtr ReadMemory(Decoder decoder, const char *tag, const std::string &bytes,
                        const RawOptions &options, ScopedException &exception)
{
  return Decode(
      tag, bytes, exception.get(), [&](ImageInfo *info) { Apply(info, options); }, decoder);
}

// Like ReadMemory, but hands the decoder a path, from which the names of Partition channel files
// can be formed.
ImageListPtr ReadPath(Decoder decoder, const char *tag, const std::string &path,
                      const RawOptions &options, ScopedException &exception)
{
  return Decode(
      tag, InFile(path), exception.get(), [&](ImageInfo *info) { Apply(info, options); }, decoder);
}

// Calls the encoder directly instead of going through WriteImage, so no filename prefix takes part
// in choosing the format.
bool WritePath(Encoder encoder, const char *tag, Image *image, const std::string &path,
               const RawOptions &options)
{
  Options o(path, tag);
  Apply(o.info, options);
  // Every frame of the list gets the path and tag, not just the first. snprintf cuts an overlong
  // path but keeps it terminated.
  for (Image *p = image; p != nullptr; p = p->next)
  {
    std::snprintf(p->filename, MaxTextSize, "%s", path.c_str());
    std::snprintf(p->format, MaxTextSize, "%s", tag);
  }
  return encoder(o.info, image);
}

// Reads one pixel of a single frame. The exception is local, so the lookup leaves the caller's
// record untouched for later checks of its reason.
PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

// The samples of a frame as the tag stores them, one byte each.
std::string Samples(const Image *image, const char *tag)
{
  const std::string t = tag;
  std::string bytes;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    const IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      if (t == "GRAY")
      {
        // One channel is enough for gray, since MakeGray and the gray reader's pictures are
        // compared on red alone.
        bytes += static_cast<char>(p[x].red);
        continue;
      }
      // For CMYK tags the red, green and blue fields hold cyan, magenta and yellow, so these three
      // lines serve both colour models.
      bytes += static_cast<char>(p[x].red);
      bytes += static_cast<char>(p[x].green);
      bytes += static_cast<char>(p[x].blue);
      if (t == "RGBA")
        bytes += static_cast<char>(255 - p[x].opacity);
      // Black lives in the opacity field of a CMYK pixel. That leaves no room for transparency
      // there, which is why CMYKA takes its alpha from the index channel below.
      if (t == "CMYK" || t == "CMYKA")
        bytes += static_cast<char>(p[x].opacity);
      // The index channel stores opacity, the inverse of the alpha byte in the file: index 0 gives
      // 255. With no index channel the pixel counts as opaque.
      if (t == "CMYKA")
        bytes += static_cast<char>(255 - (indexes != nullptr ? indexes[x] : 0));
    }
  }
  DestroyExceptionInfo(&exception);
  return bytes;
}

// A gray test picture: red = green = blue.
ImageListPtr MakeGray(unsigned long columns, unsigned long rows, unsigned seed)
{
  ImageListPtr image = MakeImage(columns, rows, {Kind::Direct, seed});
  for (unsigned long y = 0; y < rows; y++)
  {
    // Each row is fetched, changed and synced before the next is requested, so the edit reaches
    // the image before the pixel pointer is replaced.
    PixelPacket *q = GetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    for (unsigned long x = 0; x < columns; x++)
      q[x].green = q[x].blue = q[x].red;
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  return image;
}

// Byte i is start + 7i modulo 256, so Ramp(4, 1) gives 1, 8, 15, 22. As 7 is odd, no value repeats
// within 256 bytes, and a read that is off by a few bytes shows up as a wrong sample.
std::string Ramp(std::size_t length, unsigned start = 0)
{
  std::string bytes;
  for (std::size_t i = 0; i < length; i++)
    bytes += static_cast<char>((start + i * 7) & 0xff);
  return bytes;
}

// Ties a format tag to its codec and to the picture kind that fills all of its channels. The
// channels field gives the samples per pixel used to predict file sizes.
struct TagCase
{
  const char *tag;
  Decoder decoder;
  Encoder encoder;
  unsigned channels;
  Kind kind;
  // One letter per channel, each used as the extension of that channel's file. It is empty for
  // GRAY, which stays in a single file even under PartitionInterlace.
  const char *letters; // Partition files
};

// RGB and RGBA share one reader and writer, as do CMYK and CMYKA, so only the tag tells the codec
// whether alpha is present.
const TagCase kTags[] = {
    {"GRAY", ReadGRAYImage, WriteGRAYImage, 1, Kind::Direct, ""},
    {"RGB", ReadRGBImage, WriteRGBImage, 3, Kind::Direct, "RGB"},
    {"RGBA", ReadRGBImage, WriteRGBImage, 4, Kind::DirectMatte, "RGBA"},
    {"CMYK", ReadCMYKImage, WriteCMYKImage, 4, Kind::CMYK, "CMYK"},
    {"CMYKA", ReadCMYKImage, WriteCMYKImage, 5, Kind::CMYKMatte, "CMYKA"},
};

// Writes, measures and rereads 40 combinations: five tags, four layouts and two depths.
TEST(RawSamples, EveryTagLayoutAndDepthRoundTrips)
{
  const InterlaceType layouts[] = {NoInterlace, LineInterlace, PlaneInterlace, PartitionInterlace};
  // Width and height differ, so swapping them would not go unnoticed. The "13x5" in the options
  // below must be kept equal to these numbers, since the raw data carry no size of their own.
  const unsigned long columns = 13, rows = 5;
  for (const TagCase &t : kTags)
    for (const InterlaceType interlace : layouts)
      for (const unsigned long depth : {8UL, 16UL})
      {
        SCOPED_TRACE(std::string(t.tag) + " interlace " + std::to_string(interlace) + " depth " +
                     std::to_string(depth));
        // GRAY stores one sample per pixel, so the source must have equal channels to survive the
        // round trip.
        ImageListPtr image = std::string(t.tag) == "GRAY" ? MakeGray(columns, rows, 1)
                                                          : MakeImage(columns, rows, {t.kind, 1});
        image->depth = depth;
        TempDir path_dir;
        const std::string path = path_dir.File("path.raw");
        RawOptions options{"13x5", "", interlace, depth};
        ASSERT_TRUE(WritePath(t.encoder, t.tag, image.get(), path, options))
            << (image->exception.reason ? image->exception.reason : "");
        EXPECT_STREQ(image->filename, path.c_str());
        // Bytes per sample: 1 at depth 8, 2 at depth 16. A CMYKA file at 16 bits thus has 13 * 5 *
        // 5 * 2 = 650 bytes.
        const std::size_t sample = depth / 8;
        const bool partition = interlace == PartitionInterlace && t.channels > 1;
        if (partition)
        {
          // One file per channel letter, none under the name itself.
          EXPECT_EQ(ReadBytes(path).text(), "");
          for (const char *letter = t.letters; *letter != '\0'; letter++)
          {
            // Drops the three characters "raw" and appends the letter, so "path.raw" becomes
            // "path.R". A path with an extension of another length would break this.
            const std::string part = path.substr(0, path.size() - 3) + *letter;
            EXPECT_EQ(ReadBytes(part).size(), columns * rows * sample) << part;
          }
        }
        else
        {
          const std::string bytes = ReadBytes(path).text();
          EXPECT_EQ(bytes.size(), columns * rows * t.channels * sample);
          if (depth == 16)
          {
            EXPECT_EQ(bytes[0], bytes[1]); // an 8-bit sample widens to the byte twice
          }
        }
        ScopedException exception;
        ImageListPtr read = ReadPath(t.decoder, t.tag, path, options, exception);
        ASSERT_NE(read, nullptr) << exception.reason();
        EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
        EXPECT_EQ(GetImageListLength(read.get()), 1u);
        // Even after a Partition read the image must carry the name that was asked for, not that
        // of a channel file.
        EXPECT_STREQ(read->filename, path.c_str());
        // This holds at depth 16 too: a byte b is written as b * 257 and narrowing divides by 257
        // again, so nothing is lost.
        EXPECT_EQ(Samples(read.get(), t.tag), Samples(image.get(), t.tag));
        if (partition)
          for (const char *letter = t.letters; *letter != '\0'; letter++)
            std::remove((path.substr(0, path.size() - 3) + *letter).c_str());
      }
}

// A 4x2 RGB frame takes 24 bytes, 12 per row. The cases expect a short frame to be kept, with an
// error recorded, once it holds at least one whole row, and to be dropped otherwise.
TEST(RawSamples, FramesFollowUntilTheDataEnd)
{
  struct Case
  {
    const char *name;
    RawOptions options;
    std::size_t bytes;
    // With 36 bytes the second frame has one full row and counts; with 30 it has only 6 bytes and
    // does not. With 23 the first frame has one row and 11 spare bytes, so it is still returned.
    std::size_t frames;
    // The expected exception reason; an empty string means the read must record nothing. A reason
    // can come together with returned frames.
    const char *reason;
  } cases[] = {
      {"one frame", {"4x2"}, 24, 1, ""},
      {"two frames", {"4x2"}, 48, 2, ""},
      {"a frame and a half", {"4x2"}, 36, 2, "UnexpectedEndOfFile"},
      {"offset", {"4x2+10"}, 34, 1, ""},
      {"offset past the data", {"4x2+40"}, 34, 0, "UnexpectedEndOfFile"},
      {"short of one row", {"4x2"}, 23, 1, "UnexpectedEndOfFile"},
      {"no size", {}, 24, 0, "MustSpecifyImageSize"},
      {"huge frame, tiny file", {"30000x20000"}, 10, 0, "UnexpectedEndOfFile"},
      {"a frame and a few bytes", {"4x2"}, 30, 1, "UnexpectedEndOfFile"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string bytes = Ramp(c.bytes);
    ScopedException exception;
    ImageListPtr image = ReadMemory(ReadRGBImage, "RGB", bytes, c.options, exception);
    EXPECT_EQ(exception.reason(), c.reason);
    EXPECT_EQ(image == nullptr ? 0 : GetImageListLength(image.get()), c.frames);
    if (image == nullptr)
      continue;
    EXPECT_EQ(image->scene, 0u);
    if (image->next != nullptr)
    {
      EXPECT_EQ(image->next->scene, 1u);
    }
    // The case is found by its name, so renaming the "offset" row means changing this line too.
    // There the first red sample is byte 10, with value 70.
    const std::size_t skip = std::string(c.name) == "offset" ? 10 : 0;
    EXPECT_EQ(At(image.get(), 0, 0).red, static_cast<Quantum>(bytes[skip]));
    if (c.frames == 2)
    {
      // Row 0 of the second frame starts at byte 24.
      EXPECT_EQ(At(image->next, 0, 0).green, static_cast<Quantum>(bytes[25]));
    }
  }
}

TEST(RawSamples, ExtractRegionsAndRanges)
{
  // A 4x3 RGB frame; the region 2x2 at 1,1 keeps the lower right pixels in
  // every layout, and a region past the frame's edge is cut.
  const std::string bytes = Ramp(4 * 3 * 3 * 2, 1);
  // PartitionInterlace is left out because a single memory block cannot stand for separate channel
  // files.
  for (const InterlaceType interlace : {NoInterlace, LineInterlace, PlaneInterlace})
  {
    SCOPED_TRACE(interlace);
    ScopedException exception;
    RawOptions options{"4x3", "2x2+1+1", interlace};
    ImageListPtr image = ReadMemory(ReadRGBImage, "RGB", bytes, options, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    EXPECT_EQ(image->columns, 2u);
    EXPECT_EQ(image->rows, 2u);
    // The region is cut from each frame, and the 72 bytes hold two frames of 36, so the list keeps
    // its length.
    EXPECT_EQ(GetImageListLength(image.get()), 2u);
    // Sample s of pixel (x, y) and channel c in each layout.
    auto sample = [&](unsigned x, unsigned y, unsigned c)
    {
      // For pixel (1, 1), channel 0, the index is 15 without interlace, 13 by line and 5 by plane.
      // The ramp gives these bytes the values 106, 92 and 36, so a wrongly chosen layout fails.
      std::size_t index = 0;
      if (interlace == NoInterlace)
        index = (y * 4 + x) * 3 + c;
      else if (interlace == LineInterlace)
        index = (y * 3 + c) * 4 + x;
      else
        index = (c * 3 + y) * 4 + x;
      return static_cast<Quantum>(bytes[index]);
    };
    // Coordinates in the cropped image are the frame's less the offset 1,1, so pixel (0, 0) here
    // is (1, 1) in the frame.
    EXPECT_EQ(At(image.get(), 0, 0).red, sample(1, 1, 0));
    EXPECT_EQ(At(image.get(), 1, 1).blue, sample(2, 2, 2));
    EXPECT_EQ(At(image.get(), 1, 0).green, sample(2, 1, 1));
  }
  ScopedException exception;
  // From offset 2,1 only 4 - 2 = 2 columns and 3 - 1 = 2 rows remain of the requested 5x5.
  ImageListPtr image = ReadMemory(ReadRGBImage, "RGB", bytes, {"4x3", "5x5+2+1"}, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 2u);
  EXPECT_EQ(image->rows, 2u);
  EXPECT_EQ(At(image.get(), 1, 1).red, static_cast<Quantum>(bytes[(2 * 4 + 3) * 3]));
  // An x offset of 4 equals the frame width, so no column is left, and the reader reports this as
  // a missing size.
  image = ReadMemory(ReadRGBImage, "RGB", bytes, {"4x3", "2x2+4+0"}, exception);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.reason(), "MustSpecifyImageSize");
  // The subimage range picks the second of two frames.
  Options o("memory", "GRAY");
  const std::string frames = Ramp(8);
  // The blob points straight into the string's buffer, so frames must stay alive and unchanged
  // until the read is done.
  o.info->blob = const_cast<char *>(frames.data());
  o.info->length = frames.size();
  CloneString(&o.info->size, "2x2");
  // Counting starts at 0, so 1 is the second frame. It keeps scene number 1 even though it is the
  // only frame returned, and its first sample is byte 4 of the ramp.
  o.info->subimage = 1;
  o.info->subrange = 1;
  // A fresh exception is needed because the other one still holds the reason of the failed read
  // above.
  ScopedException range;
  image.reset(ReadGRAYImage(o.info, range.get()));
  ASSERT_NE(image, nullptr) << range.reason();
  EXPECT_EQ(GetImageListLength(image.get()), 1u);
  EXPECT_EQ(image->scene, 1u);
  EXPECT_EQ(At(image.get(), 0, 0).red, static_cast<Quantum>(frames[4]));
}

TEST(RawSamples, AlphaAndSampleWidths)
{
  // RGBA of an image without matte writes opaque alpha.
  ImageListPtr image = MakeImage(3, 2, Kind::Direct);
  TempDir path_dir;
  const std::string path = path_dir.File("path.rgba");
  ASSERT_TRUE(WritePath(WriteRGBImage, "RGBA", image.get(), path, {"3x2"}));
  const std::string bytes = ReadBytes(path).text();
  ASSERT_EQ(bytes.size(), 24u);
  // The cast matters where char is signed: 0xFF would otherwise compare as -1.
  for (std::size_t i = 3; i < bytes.size(); i += 4)
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), 255u);
  // CMYKA at depth 8 takes 5 bytes per pixel; the fifth is alpha.
  ScopedException exception;
  // The length is given explicitly because the last byte is zero and would otherwise end the
  // string early.
  const std::string cmyka = std::string("\x10\x20\x30\x40\xFF\x01\x02\x03\x04\x00", 10);
  image = ReadMemory(ReadCMYKImage, "CMYKA", cmyka, {"2x1"}, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colorspace, CMYKColorspace);
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(GetImageListLength(image.get()), 1u);
  EXPECT_EQ(Samples(image.get(), "CMYKA"), cmyka);
  // 16-bit gray samples narrow by 257.
  image = ReadMemory(ReadGRAYImage, "GRAY", std::string("\xFF\xFF\x10\x10\x02\x00", 6),
                     {"3x1", "", NoInterlace, 16}, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(At(image.get(), 0, 0).red, 255);
  EXPECT_EQ(At(image.get(), 1, 0).red, 0x10);
  // 0x0200 is 512, and 512 / 257 is truncated to 1, not rounded to 2. The two samples before it
  // divide exactly, to 255 and 16.
  EXPECT_EQ(At(image.get(), 2, 0).red, 1);
  EXPECT_EQ(exception.reason(), "");
}

TEST(RawSamples, SingleLetterTagsAndPrefixes)
{
  // "c:name" names the format C (there are no drive letters): gray samples.
  TempDir path_dir;
  const std::string path = path_dir.File("path.dat");
  WriteBytes(path, "\x05\x06\x07\x08");
  ImageInfo *info = CloneImageInfo(nullptr);
  // The prefix is part of the filename and ReadImage must split it off; no decoder is named here,
  // unlike in the other reads.
  std::snprintf(info->filename, MaxTextSize, "c:%s", path.c_str());
  CloneString(&info->size, "2x2");
  ScopedException exception;
  ImageListPtr image(ReadImage(info, exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_STREQ(image->format, "C");
  EXPECT_EQ(At(image.get(), 1, 1).red, 8);
  image.reset();
  // A missing Partition file fails to open.
  CloneString(&info->size, "2x2");
  // The file path.dat does exist, but in this layout the reader looks for channel files beside it,
  // and none were made.
  info->interlace = PartitionInterlace;
  std::snprintf(info->filename, MaxTextSize, "rgb:%s", path.c_str());
  image.reset(ReadImage(info, exception.get()));
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.reason(), "UnableToOpenFile");
  DestroyImageInfo(info);
}

// A partitioned write to a name of an open stream ("-", "/dev/stdout",
// "/dev/fd/1") or to a device ("/dev/null") has no place for its channel
// files: with standard output a regular file it fails, saying so, and makes
// no file in /dev nor in the current folder (before, "/dev/stdout.R", ".G"
// and ".B" were made, "/dev/null.R" and the others too, and "-" made "R:-"
// and the others in the current folder). Each write runs in a child over a
// /dev of its own, which no other program's files show in.
TEST(RawSamples, APartitionToAStreamFails)
{
  // The redirected output goes to a second folder, so the current folder must stay entirely empty
  // and any stray channel file shows up in its listing.
  ScratchFolder folder, outputs;
  ScopedCurrentFolder here(folder.path());
  ImageListPtr image = MakeImage(4, 3, {Kind::Direct, 1});
  ASSERT_NE(image, nullptr);
  const std::string output = outputs / "out";
  for (const char *name : {"-", "/dev/stdout", "/dev/fd/1", "/dev/null"})
  {
    SCOPED_TRACE(name);
    // The child's exit code tells what happened: 0 is the expected failure, 1 a write that
    // succeeded, 2 a failed redirection, 3 a wrong reason or description, and 4 a changed number
    // of names in /dev.
    const int ended = RunInChild(
        [&]()
        {
          if (!MountPrivateDevices())
            return ChildSkipped;
          // O_TRUNC empties the file for each name, so the size check after one write is not
          // affected by the one before.
          const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (file == -1 || dup2(file, STDOUT_FILENO) != STDOUT_FILENO)
            return 2;
          ImageInfoPtr info(CloneImageInfo(nullptr));
          info->interlace = PartitionInterlace;
          const std::string target = std::string("rgb:") + name;
          CopyFixedText(info->filename, target);
          CopyFixedText(image->filename, target);
          const bool ok = WriteImage(info.get(), image.get());
          // Pushes buffered output into the file before the child ends, so that the parent's check
          // for an empty file covers those bytes as well.
          std::fflush(stdout);
          const std::string expected =
              std::string(name) + " (a stream has no channel files beside it)";
          // Checked before the write's result, so a file left in /dev is reported as 4 whether or
          // not the write failed.
          if (FolderNames("/dev").size() != std::size(PrivateDeviceNames))
            return 4;
          return ok ? 1
                 : std::string(image->exception.reason) == "UnableToOpenFile" &&
                         expected == image->exception.description
                     ? 0
                     : 3;
        });
    // Skipping ends the whole test, not just this name, as the other names need the same mount.
    if (ended == ChildSkipped)
      GTEST_SKIP() << "no file system can be mounted over /dev here";
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(ReadBytes(output).text(), "");
    EXPECT_TRUE(folder.List().empty());
  }
}

TEST(RawSamples, SameSamplesAsNetpbmAndPillow)
{
  const unsigned columns = 7, rows = 3;
  const std::string rgb = Ramp(columns * rows * 3, 5);
  TempDir path_dir;
  const std::string path = path_dir.File("path.rgb");
  WriteBytes(path, rgb);
  ScopedException exception;
  ImageListPtr image = ReadPath(ReadRGBImage, "RGB", path, {"7x3"}, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // The outside tools are optional: where one is not installed, its comparison is left out and the
  // rest still runs.
  if (HaveProgram("rawtoppm"))
  {
    TempDir ppm_dir;
    const std::string ppm = ppm_dir.File("ppm.ppm");
    ASSERT_TRUE(RunShell("rawtoppm 7 3 " + path + " > " + ppm));
    const std::string netpbm = ReadBytes(ppm).text();
    // The PPM header comes before the pixels, so taking the last 63 bytes drops it without
    // parsing.
    EXPECT_EQ(netpbm.substr(netpbm.size() - rgb.size()), Samples(image.get(), "RGB"));
  }
  if (HavePillow())
  {
    TempDir out_dir;
    const std::string out = out_dir.File("out.out");
    ASSERT_TRUE(RunPython("d = open('" + path + "', 'rb').read()\nopen('" + out +
                          "', 'wb').write(Image.frombytes('RGB', (7, 3), d).tobytes())\n"));
    EXPECT_EQ(ReadBytes(out).text(), Samples(image.get(), "RGB"));
  }
  image.reset();
  // Gray at 16 bits: netpbm keeps the full value, ours is value / 257.
  const std::string gray16 = Ramp(columns * rows * 2, 3);
  TempDir gray_path_dir;
  const std::string gray_path = gray_path_dir.File("gray_path.gray");
  WriteBytes(gray_path, gray16);
  image = ReadPath(ReadGRAYImage, "GRAY", gray_path, {"7x3", "", NoInterlace, 16}, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  if (HaveProgram("rawtopgm"))
  {
    TempDir pgm_dir;
    const std::string pgm = pgm_dir.File("pgm.pgm");
    ASSERT_TRUE(RunShell("rawtopgm -bpp 2 7 3 " + gray_path + " > " + pgm));
    const std::string netpbm = ReadBytes(pgm).text();
    const std::string data = netpbm.substr(netpbm.size() - gray16.size());
    // Narrows netpbm's big-endian pairs as the reader does. The first pair, 3 and 10, is 778 and
    // gives 3. Where the ramp wraps, 255 and 6 make 65286, which gives 254, so merely keeping the
    // high byte would not match.
    std::string expected;
    for (std::size_t i = 0; i < data.size(); i += 2)
      expected += static_cast<char>(
          ((static_cast<unsigned char>(data[i]) << 8) | static_cast<unsigned char>(data[i + 1])) /
          257);
    EXPECT_EQ(expected, Samples(image.get(), "GRAY"));
  }
  image.reset();
  // CMYK: Pillow's raw CMYK decoder stores the same four samples.
  const std::string cmyk = Ramp(columns * rows * 4, 9);
  TempDir cmyk_path_dir;
  const std::string cmyk_path = cmyk_path_dir.File("cmyk_path.cmyk");
  WriteBytes(cmyk_path, cmyk);
  image = ReadPath(ReadCMYKImage, "CMYK", cmyk_path, {"7x3"}, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  if (HavePillow())
  {
    TempDir out_dir;
    const std::string out = out_dir.File("out.out");
    ASSERT_TRUE(RunPython("d = open('" + cmyk_path + "', 'rb').read()\nopen('" + out +
                          "', 'wb').write(Image.frombytes('CMYK', (7, 3), d).tobytes())\n"));
    // Samples puts cyan, magenta, yellow and black back in file order, so equality also shows that
    // black was read into the opacity field.
    EXPECT_EQ(ReadBytes(out).text(), Samples(image.get(), "CMYK"));
  }
}
} // namespace
} // namespace raw_test
