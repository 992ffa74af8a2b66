// The whole way through the dispatch: QIFF and PNM files and blobs written
// and read through the generic reader and writer, lists written to formats
// that hold one image, and many threads reading and writing at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "tests/coders/xcf_document.h"
#include "tests/common/scoped_env.h"
#include "quarle/color.h"
#include "quarle/read_write.h"
#include "quarle/delegate.h"
#include "quarle/format.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"
#include "quarle/type.h"

using namespace coder_fixtures;

namespace
{
TEST(CoderRoad, FilesByPrefixAndBlobsByDetection)
{
  for (const char *tag : {"QIFF", "PPM", "PGM", "PBM"})
  {
    SCOPED_TRACE(tag);
    ImageListPtr image = MakeImage(17, 5, std::string(tag) == "PPM" ? Kind::Direct : Kind::Pseudo);
    if (std::string(tag) == "PBM" || std::string(tag) == "PGM")
    {
      // Gray levels only, black and white for the bitmap.
      for (unsigned i = 0; i < image->colors; i++)
      {
        const Quantum level =
            std::string(tag) == "PBM" ? (i & 1 ? 255 : 0) : static_cast<Quantum>(i * 17);
        image->colormap[i] = PixelPacket{level, level, level, 0};
      }
      image->colors = std::string(tag) == "PBM" ? 2 : 16;
    }
    TempDir path_dir;
    const std::string path = path_dir.File("path.out");
    Options options(std::string(tag) + ":" + path, tag);
    std::snprintf(image->filename, MaxTextSize, "%s:%s", tag, path.c_str());
    // The colormap was changed behind the pixels: refresh them from it.
    for (unsigned long y = 0; image->storage_class == PseudoClass && y < image->rows; y++)
    {
      PixelPacket *q = GetImagePixels(image.get(), 0, static_cast<long>(y), image->columns, 1);
      IndexPacket *indexes = GetIndexes(image.get());
      for (unsigned long x = 0; x < image->columns; x++)
      {
        indexes[x] = static_cast<IndexPacket>(indexes[x] % image->colors);
        q[x] = image->colormap[indexes[x]];
      }
      ASSERT_TRUE(SyncImagePixels(image.get()));
    }
    ASSERT_TRUE(WriteImage(options.info, image.get())) << image->exception.reason;
    ScopedException exception;
    ImageListPtr read(ReadImage(options.info, exception.get()));
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(PixelDigest(image.get()), PixelDigest(read.get()));

    // The same bytes from memory, the format found by content.
    const std::string bytes = ReadBytes(path).text();
    Options detect("", "");
    read.reset(BlobToImage(detect.info, bytes.data(), bytes.size(), exception.get()));
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(PixelDigest(image.get()), PixelDigest(read.get()));
  }
}
// Fills the pixel pool with a block for a file of size bytes, as an earlier
// read leaves one; or empties it.
void PreparePool(bool warm, std::size_t size)
{
  DrainPixelMemoryPool();
  if (!warm)
    return;
  std::size_t mapped = 0;
  void *block = AcquirePixelMemory(size, &mapped);
  ASSERT_NE(block, nullptr);
  RelinquishPixelMemory(block, mapped);
}

// A file read by its name gives what its bytes give from memory, whichever
// way the file comes into memory: through the stream (a small file), brought
// into pooled pages (a pool left warm by an earlier read) or into fresh ones
// (an empty pool) as it is read, across more than one block, and cut short of
// what its header claims.
TEST(CoderRoad, AFileReadsAsItsBytesDoFromMemory)
{
  struct Case
  {
    const char *tag;
    unsigned long columns, rows;
  } cases[] = {{"BMP", 60, 40},   {"BMP", 600, 560},  {"BMP", 1800, 1700}, {"PPM", 600, 560},
               {"PNG", 600, 560}, {"JPEG", 600, 560}, {"TIFF", 600, 560},  {"TGA", 600, 560},
               {"SGI", 600, 560}, {"PCX", 600, 560},  {"SUN", 300, 300},   {"GIF", 300, 300},
               {"QIFF", 300, 300}};
  TempDir dir;
  for (const Case &c : cases)
  {
    ImageListPtr image =
        MakeImage(c.columns, c.rows, std::string(c.tag) == "GIF" ? Kind::Pseudo : Kind::Direct);
    const std::string written = dir.File(std::string("written.") + c.tag);
    ASSERT_TRUE(EncodeToFile(c.tag, image.get(), written));
    const std::string bytes = ReadBytes(written).text();
    for (const std::size_t length : {bytes.size(), bytes.size() * 2 / 3})
      for (const bool warm : {false, true})
      {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.columns) + " bytes " +
                     std::to_string(length) + (warm ? " warm" : " cold"));
        const std::string path = dir.File("file.bin");
        WriteBytes(path, bytes.substr(0, length));
        Options detect("", "");
        ScopedException memory_exception;
        ImageListPtr expected(
            BlobToImage(detect.info, bytes.data(), length, memory_exception.get()));
        PreparePool(warm, length);
        ScopedException file_exception;
        ImageListPtr read = ReadNamed(path, file_exception.get());
        ASSERT_EQ(read != nullptr, expected != nullptr) << file_exception.reason();
        EXPECT_EQ(file_exception.record.severity, memory_exception.record.severity);
        // libtiff's reasons name the file the bytes came from, when there is one.
        const std::string reason = file_exception.reason(), named = path + ": ";
        EXPECT_EQ(reason.rfind(named, 0) == 0 ? reason.substr(named.size()) : reason,
                  memory_exception.reason());
        if (read != nullptr)
        {
          EXPECT_TRUE(SamePixels(expected.get(), read.get()));
        }
      }
  }
  DrainPixelMemoryPool();
}

// A large file comes into memory as it is read: into pooled pages when the
// pool holds some and its decoder reads it front to back, else into fresh
// pages, block by block; a small one a decoder reads front to back comes into
// the heap whole; a ping or a format that may read a part alone gets the C
// stream when small. A large file's area reads as the file, holds only the
// blocks read, refuses writes and seeks past its end; a small one lets a seek
// pass its end as the stream does. The area goes back (pooled pages to the
// pool), its charge released, when the blob closes.
TEST(CoderRoad, FilesComeIntoMemoryByTheirOwnRoad)
{
  enum Road
  {
    Pooled,
    Fresh,
    Heap,
    Stream
  };
  struct Case
  {
    const char *format;
    std::size_t size;
    bool warm, ping, squeezed;
    Road road;
  } cases[] = {
      {"BMP", 3000000, true, false, false, Pooled}, {"PNG", 300000, true, false, false, Pooled},
      {"BMP", 3000000, false, false, false, Fresh}, {"BMP", 300000, true, true, false, Fresh},
      {"PSD", 300000, true, false, false, Fresh},   {"BMP", 300000, true, false, true, Fresh},
      {"BMP", 65536, false, false, false, Heap},    {"BMP", 65537, false, false, false, Fresh},
      {"BMP", 30000, false, true, false, Stream},   {"PSD", 30000, false, false, false, Stream}};
  TempDir dir;
  const std::string path = dir.File("file.bin");
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.size) + (c.warm ? " warm" : "") +
                 (c.ping ? " ping" : "") + (c.squeezed ? " squeezed" : ""));
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); i++)
      bytes[i] = static_cast<char>(i % 251);
    WriteBytes(path, bytes);
    PreparePool(c.warm, bytes.size());
    // Working memory is bounded only under a memory limit.
    std::optional<ScopedResourceLimit> limit;
    std::optional<ScopedWorkingMemoryLeft> squeeze;
    if (c.squeezed)
    {
      limit.emplace(MemoryResource, 1024);
      squeeze.emplace(100000);
    }
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->format, c.format);
    info->ping = c.ping;
    ImageListPtr image(AllocateImage(info.get()));
    CopyFixedText(image->filename, path);
    const SignedSize working = GetWorkingMemory();
    ASSERT_TRUE(OpenBlob(info.get(), image.get(), ReadBinaryBlobMode));
    BlobInfo *blob = image->blob;
    EXPECT_EQ(blob->type, c.road == Stream ? FileStream : MemoryStream);
    EXPECT_EQ(blob->file_area != nullptr, c.road == Pooled || c.road == Fresh);
    EXPECT_EQ(blob->mapped, 0u);
    EXPECT_EQ(blob->owned != 0, c.road == Heap);
    EXPECT_EQ(GetBlobSize(image.get()), static_cast<SignedSize>(bytes.size()));
    if (c.road == Heap)
    {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(blob->data), blob->length), bytes);
    }
    const SignedSize past = static_cast<SignedSize>(bytes.size()) + 1;
    if (c.road == Pooled || c.road == Fresh)
    {
      // Nothing is held before a read (a fresh area charges nothing); a
      // read of a few bytes far in holds one block, charged, and every byte
      // reads as the file. Working memory that cannot take a block fails
      // the read with its reason.
      EXPECT_EQ(blob->length, 0u);
      if (c.road == Fresh)
      {
        EXPECT_EQ(GetWorkingMemory(), working);
      }
      const std::size_t middle = bytes.size() / 2;
      ASSERT_EQ(SeekBlob(image.get(), static_cast<SignedSize>(middle), SEEK_SET),
                static_cast<SignedSize>(middle));
      char four[4];
      if (c.squeezed)
      {
        EXPECT_EQ(ReadBlob(image.get(), 4, four), 0u);
        EXPECT_STREQ(image->exception.reason, "MemoryAllocationFailed");
      }
      else
      {
        ASSERT_EQ(ReadBlob(image.get(), 4, four), 4u);
        EXPECT_EQ(std::string(four, 4), bytes.substr(middle, 4));
        if (c.road == Fresh)
        {
          EXPECT_GT(GetWorkingMemory(), working);
          EXPECT_LE(GetWorkingMemory() - working, SignedSize(1) << 20);
        }
        std::string all(bytes.size(), '\0');
        ASSERT_EQ(SeekBlob(image.get(), 0, SEEK_SET), 0);
        ASSERT_EQ(ReadBlob(image.get(), all.size(), all.data()), all.size());
        EXPECT_EQ(all, bytes);
      }
      EXPECT_EQ(WriteBlob(image.get(), 4, "abcd"), 0u);
      EXPECT_EQ(SeekBlob(image.get(), past, SEEK_SET), -1);
    }
    else
      EXPECT_EQ(SeekBlob(image.get(), past, SEEK_SET), past);
    const std::size_t pooled_before = GetPixelMemoryPoolInfo().bytes;
    CloseBlob(image.get());
    EXPECT_EQ(blob->file_area, nullptr);
    if (c.road == Pooled)
    {
      EXPECT_GT(GetPixelMemoryPoolInfo().bytes, pooled_before);
    }
    EXPECT_EQ(GetWorkingMemory(), working);
    squeeze.reset();
    limit.reset();
  }
  DrainPixelMemoryPool();
}

// A list of three frames (rows 2, 3 and 4) written to a format that holds one
// image: every frame reaches a file of its own, whether the format comes from
// the extension, a prefix or the frames' own tag, and a scene pattern numbers
// the files.
TEST(CoderRoad, SingleImageFormatsWriteEveryFrameOfAList)
{
  struct Form
  {
    const char *name;
    std::string (*file)(const std::string &lower, const std::string &tag);
    const char *written[3]; // the files, from the folder, with %s for the extension
  } forms[] = {
      {"extension",
       [](const std::string &lower, const std::string &) { return "out." + lower; },
       {"out.%s.0", "out.%s.1", "out.%s.2"}},
      {"prefix",
       [](const std::string &, const std::string &tag) { return tag + ":out"; },
       {"out.0", "out.1", "out.2"}},
      {"frame tag",
       [](const std::string &, const std::string &) { return std::string("out"); },
       {"out.0", "out.1", "out.2"}},
      {"pattern",
       [](const std::string &lower, const std::string &) { return "frame%02d." + lower; },
       {"frame00.%s", "frame01.%s", "frame02.%s"}},
  };
  for (const char *tag : {"PNG", "DPX", "PDB", "JPEG", "BMP", "PCX", "JP2", "PICT", "XPM", "PCL"})
  {
    std::string lower = tag;
    for (char &c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Form &form : forms)
    {
      SCOPED_TRACE(std::string(tag) + " by " + form.name);
      TempDir folder;
      ImageListPtr list(NewImageList());
      for (unsigned i = 0; i < 3; i++)
      {
        ImageListPtr frame = MakeImage(8, 2 + i, {Kind::Direct, i});
        CopyFixedText(frame->format, tag);
        Image *head = list.release();
        AppendImageToList(&head, frame.release());
        list.reset(head);
      }
      const std::string name = form.file(lower, tag);
      const std::size_t colon = name.find(':');
      const std::string path = colon == std::string::npos ? folder.File(name)
                                                          : name.substr(0, colon + 1) +
                                                                folder.File(name.substr(colon + 1));
      ImageInfoPtr info = NewImageInfo();
      ScopedException exception;
      ASSERT_TRUE(WriteImages(info.get(), list.get(), path.c_str(), exception.get()))
          << exception.reason();
      for (unsigned i = 0; i < 3; i++)
      {
        char written[64];
        std::snprintf(written, sizeof(written), form.written[i], lower.c_str());
        if (std::string(tag) == "PCL")
        {
          // No reader: the page is there, its rows in its raster header.
          EXPECT_NE(
              ReadBytes(folder.File(written)).text().find("\x1b*r" + std::to_string(2 + i) + "T"),
              std::string::npos)
              << written;
          continue;
        }
        Options read(std::string(tag) + ":" + folder.File(written), tag);
        ImageListPtr back(ReadImage(read.info, exception.get()));
        ASSERT_NE(back, nullptr) << written << ": " << exception.reason();
        EXPECT_EQ(GetImageListLength(back.get()), 1U) << written;
        EXPECT_EQ(back->rows, 2 + i) << written;
      }
    }
  }
}
// Eight threads at once write and read back images of the newer formats,
// through files and through blobs, and read one XCF document; each thread
// takes the formats in its own order (./build.sh tsan runs this under
// ThreadSanitizer).
TEST(CoderRoadThreads, EightThreadsWriteAndReadNewerFormats)
{
  const char *formats[] = {"PSD", "DPX", "JP2", "TIFF", "PNG", "JPEG", "PCX", "SGI", "PDB", "PICT"};
  const std::string xcf = xcf_document::Document(
      6, 5, 0, 0, {{.width = 6, .height = 5, .tiles = {xcf_document::RawTile(30, 9, 99, 199)}}});
  TempDir folder;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          const auto fail = [&](const std::string &what, const ScopedException &exception)
          {
            failures++;
            ADD_FAILURE() << what << ": " << exception.reason();
          };
          for (std::size_t n = 0; n < std::size(formats); n++)
          {
            const char *tag = formats[(n + static_cast<std::size_t>(t)) % std::size(formats)];
            const std::string what = std::string(tag) + " on thread " + std::to_string(t);
            // PDB rounds the width up to 16: the rows tell the threads apart.
            const unsigned long rows = 4 + static_cast<unsigned long>(t);
            ImageListPtr image = MakeImage(16, rows, {Kind::Direct, static_cast<unsigned>(t)});
            CopyFixedText(image->format, tag);
            // A file.
            const std::string path =
                std::string(tag) + ":" +
                folder.File(std::string("t").append(std::to_string(t)) + "." + tag);
            Options options(path, tag);
            CopyFixedText(image->filename, path);
            ScopedException exception;
            if (!WriteImage(options.info, image.get()))
              fail(what + " write", exception);
            ImageListPtr back(ReadImage(options.info, exception.get()));
            if (back == nullptr || back->columns != 16 || back->rows != rows)
              fail(what + " read", exception);
            // A blob.
            Options blob(std::string(tag) + ":", tag);
            std::size_t length = 0;
            void *data = ImageToBlob(blob.info, image.get(), &length, exception.get());
            if (data == nullptr)
              fail(what + " to blob", exception);
            back.reset(data != nullptr ? BlobToImage(blob.info, data, length, exception.get())
                                       : nullptr);
            if (data != nullptr && (back == nullptr || back->rows != rows))
              fail(what + " from blob", exception);
            ReleaseMemory(&data);
          }
          Options options("XCF:", "XCF");
          ScopedException exception;
          ImageListPtr document(BlobToImage(options.info, xcf.data(), xcf.size(), exception.get()));
          if (document == nullptr || document->columns != 6)
            fail("XCF on thread " + std::to_string(t), exception);
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Eight threads at once through the formats that reach process-wide state:
// colour names (XPM), the PostScript interpreter and its temporary files (EPS,
// PDF), and the font list with its first scan (LABEL), each list loaded by
// whichever thread comes first.
TEST(CoderRoadThreads, EightThreadsThroughSharedListsAndDelegates)
{
  DestroyColorInfo();
  DestroyTypeInfo();
  DestroyDelegateInfo();
  const char *formats[] = {"XPM", "EPS", "PDF", "QIFF"};
  TempDir folder;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          for (std::size_t n = 0; n < std::size(formats); n++)
          {
            const char *tag = formats[(n + static_cast<std::size_t>(t)) % std::size(formats)];
            const unsigned long rows = 4 + static_cast<unsigned long>(t);
            ImageListPtr image = MakeImage(8, rows, {Kind::Pseudo, static_cast<unsigned>(t)});
            const std::string path =
                std::string(tag) + ":" + folder.File("t" + std::to_string(t) + "." + tag);
            Options options(path, tag);
            CopyFixedText(image->filename, path);
            ScopedException exception;
            const bool written = WriteImage(options.info, image.get());
            ImageListPtr back(written ? ReadImage(options.info, exception.get()) : nullptr);
            // A PDF page is a whole letter sheet with the image on it.
            const bool page = std::string(tag) == "PDF";
            if (back == nullptr || (!page && (back->columns != 8 || back->rows != rows)))
            {
              failures++;
              ADD_FAILURE() << tag << " on thread " << t << (written ? " read: " : " write: ")
                            << exception.reason()
                            << (image->exception.reason != nullptr ? image->exception.reason : "")
                            << (back != nullptr ? " " + std::to_string(back->columns) + "x" +
                                                      std::to_string(back->rows)
                                                : "");
            }
          }
          Options label("label:thread " + std::to_string(t), "LABEL");
          ScopedException exception;
          ImageListPtr text(ReadImage(label.info, exception.get()));
          if (text == nullptr || text->columns == 0)
          {
            failures++;
            ADD_FAILURE() << "LABEL on thread " << t << ": " << exception.reason();
          }
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}
} // namespace

namespace
{
// A format that holds one image or cannot code in memory, as the registry
// describes it.
struct ListFormat
{
  std::string tag;
  bool adjoin;
  bool blob_support;
};

// Tags that code as another tag does (the same rows of the registry, and a
// coder that tells them apart nowhere): writing a list to them again adds
// nothing, and each takes the PostScript interpreter or the video encoder.
const struct
{
  const char *tag, *as;
} kSameCoding[] = {{"EPSF", "EPS"}, {"EPSI", "EPI"}, {"MPG", "MPEG"}};

// Every registered format with a decoder and an encoder that does not join
// frames in one file (one_image) or, joining them, has no blob support, taken
// from the registry; the tags that code as another are left out.
std::vector<ListFormat> FormatsWrittenThroughFiles(bool one_image)
{
  ScopedException exception;
  std::vector<ListFormat> formats;
  for (const QuarleInfo *p = GetQuarleInfo("*", exception.get()); p != nullptr; p = p->next)
  {
    const bool listed = one_image ? !p->adjoin : p->adjoin && !p->blob_support;
    if (p->decoder == nullptr || p->encoder == nullptr || !listed)
      continue;
    const auto same = std::find_if(std::begin(kSameCoding), std::end(kSameCoding),
                                   [&](const auto &row) { return p->tag == std::string(row.tag); });
    if (same == std::end(kSameCoding))
    {
      formats.push_back({p->tag, p->adjoin != 0, p->blob_support != 0});
      continue;
    }
    // Left out only while the registry still describes it as its twin.
    const QuarleInfo *twin = GetQuarleInfo(same->as, exception.get());
    EXPECT_TRUE(twin != nullptr && twin->decoder == p->decoder && twin->encoder == p->encoder &&
                twin->adjoin == p->adjoin && twin->blob_support == p->blob_support)
        << p->tag << " no longer codes as " << same->as;
  }
  return formats;
}

// The rows of the frames a file holds, read as tag (with the size given for
// the raw formats); empty, with the reason in why, when it does not read back.
std::vector<unsigned long> FramesIn(const std::string &tag, const std::string &path,
                                    unsigned long rows, std::string *why)
{
  Options options(tag + ":" + path, tag.c_str());
  const std::string size = "16x" + std::to_string(rows);
  CloneString(&options.info->size, size.c_str());
  ScopedException exception;
  ImageListPtr back(ReadImage(options.info, exception.get()));
  std::vector<unsigned long> frames;
  for (const Image *p = back.get(); p != nullptr; p = p->next)
    frames.push_back(p->rows);
  if (back == nullptr)
    *why = exception.reason() + " (" +
           std::to_string(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0) +
           " bytes)";
  return frames;
}

std::vector<std::string> FilesIn(const std::string &folder)
{
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A list of three frames (rows 2, 3 and 4) written to each format whose
// frames the registry says are written to files of their own or through a
// temporary file: by WriteImages, by WriteImage on the head of the list and
// by ImageToBlob. A format that joins frames gets them all in one file; one
// that does not gets each frame in a file of its own (a blob holds the
// first), and each such file reads back as the frame does when written alone.
// No temporary file stays. Formats that do not give back a frame written alone
// in a file (profiles, window stubs, the image registry, the clipboard) are
// left out.
void ExpectListsWrittenWhole(const std::vector<ListFormat> &formats)
{
  ASSERT_FALSE(formats.empty());
  for (const ListFormat &format : formats)
  {
    SCOPED_TRACE(format.tag);
    const std::string tag = format.tag;
    TempDir folder;
    TempDir temporary;
    ScopedEnv temporary_env("TMPDIR", temporary.File("").c_str());
    ImageListPtr list(NewImageList());
    std::vector<std::vector<unsigned long>> alone; // what each frame gives alone
    bool holds_frames = true;
    for (unsigned i = 0; i < 3; i++)
    {
      Image *frame = MakeImage(16, 2 + i, {Kind::Direct, i}).release();
      CopyFixedText(frame->format, tag);
      const std::string path = folder.File("alone" + std::to_string(i));
      Options info(tag + ":" + path, tag.c_str());
      ImageListPtr copy(CloneImage(frame, 0, 0, true, &frame->exception));
      CopyFixedText(copy->filename, tag + ":" + path);
      std::string why;
      const bool written = WriteImage(info.info, copy.get()) && std::filesystem::exists(path) &&
                           std::filesystem::file_size(path) != 0;
      alone.push_back(written ? FramesIn(tag, path, 2 + i, &why) : std::vector<unsigned long>{});
      holds_frames = holds_frames && !alone.back().empty();
      Image *head = list.release();
      AppendImageToList(&head, frame);
      list.reset(head);
    }
    if (!holds_frames)
      continue;
    // The frames a file must hold: all three, or the one given.
    const auto expect = [&](const std::string &path, int frame)
    {
      std::string why;
      const std::vector<unsigned long> read =
          FramesIn(tag, path, 2 + static_cast<unsigned long>(std::max(frame, 0)), &why);
      EXPECT_FALSE(read.empty()) << path << " does not read back: " << why;
      if (frame >= 0)
        EXPECT_EQ(read, alone[static_cast<std::size_t>(frame)]) << path;
      else
        EXPECT_EQ(read.size(), alone[0].size() + alone[1].size() + alone[2].size()) << path;
    };
    {
      ImageInfoPtr info = NewImageInfo();
      ScopedException exception;
      const std::string path = folder.File("list");
      EXPECT_TRUE(WriteImages(info.get(), list.get(), (tag + ":" + path).c_str(), exception.get()))
          << exception.reason();
      for (int i = 0; i < (format.adjoin ? 1 : 3); i++)
        expect(format.adjoin ? path : path + "." + std::to_string(i), format.adjoin ? -1 : i);
    }
    {
      const std::string path = folder.File("head");
      Options info(tag + ":" + path, tag.c_str());
      CopyFixedText(list->filename, tag + ":" + path);
      EXPECT_TRUE(WriteImage(info.info, list.get())) << list->exception.reason;
      expect(format.adjoin ? path : path + ".0", format.adjoin ? -1 : 0);
    }
    {
      Options info(tag + ":", tag.c_str());
      ScopedException exception;
      std::size_t length = 0;
      void *data = ImageToBlob(info.info, list.get(), &length, exception.get());
      EXPECT_NE(data, nullptr) << exception.reason();
      const std::string path = folder.File("blob");
      WriteBytes(path, std::string(static_cast<const char *>(data), length));
      ReleaseMemory(&data);
      expect(path, format.adjoin ? -1 : 0);
    }
    EXPECT_EQ(FilesIn(temporary.File("")), std::vector<std::string>{});
  }
}

// The formats that hold one image, and those that join frames but code
// through a file: two tests, so that neither runs long.
TEST(CoderRoad, ListsReachFormatsOfOneImageWhole)
{
  ExpectListsWrittenWhole(FormatsWrittenThroughFiles(true));
}

TEST(CoderRoad, ListsReachFormatsWithoutBlobsWhole)
{
  ExpectListsWrittenWhole(FormatsWrittenThroughFiles(false));
}
} // namespace
