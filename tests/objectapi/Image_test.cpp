// Object API image handle: sharing and copy-on-write, registry ids, validity,
// reading and writing files and blobs, pixel access, signatures and
// comparisons, and handles shared between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "objectapi/Exception.h"
#include "objectapi/Image.h"
#include "objectapi/ImageSequence.h"
#include "objectapi/Pixels.h"
#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/read_write.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/registry.h"
#include "quarle/resource.h"
#include "tests/common/blob_fixtures.h"
#include "tests/common/child_process.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/long_names.h"
#include "tests/objectapi/image_fixture.h"
#include "tests/common/scoped_env.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace image_test
{

namespace
{
using image_fixture::MakeHandle;
using image_fixture::MakeUniform;
using image_fixture::PixelText;
using Quarle::Blob;
using Quarle::Color;
using Quarle::Geometry;

// A list of six 2x2 frames (frame i grey 40 i) encoded as QIFF.
Blob SixFrameBlob()
{
  // Starts as an empty list; AppendImageToList takes the address of head because the first append
  // has to set it.
  Image *head = NewImageList();
  for (int i = 0; i < 6; i++)
  {
    // A 2x2 RGB frame takes 12 bytes, and filling them all with 40 i makes it uniform: frame 0 is
    // 0 (#000000), frame 5 is 200 (#C8C8C8), the two values the six-frame test looks for.
    std::vector<unsigned char> rgb(12, static_cast<unsigned char>(40 * i));
    ScopedException exception;
    Image *frame = ConstituteImage(2, 2, "RGB", CharPixel, rgb.data(), exception.get());
    EXPECT_NE(frame, nullptr);
    if (frame != nullptr)
      AppendImageToList(&head, frame);
  }
  // Ownership passes to the guard after the loop, when head no longer changes; the list is then
  // released on the way out, while the encoded bytes live on in the blob.
  ImageListPtr list(head);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  // With adjoin set the encoder puts the whole list into one blob instead of one picture per file.
  // The format is set on the head frame, as the image info here names none.
  info->adjoin = 1;
  CopyFixedText(head->format, "QIFF");
  ScopedException exception;
  std::size_t length = 0;
  void *data = ImageToBlob(info.get(), head, &length, exception.get());
  EXPECT_NE(data, nullptr) << exception.reason();
  Blob blob;
  // The blob takes over the encoder's buffer without copying it, so the buffer must not be
  // released here; CoreAllocator tells the blob which allocator it came from. After a failed
  // encoding the blob stays empty, which the caller checks by its length.
  if (data != nullptr)
    blob.updateNoCopy(data, length, Blob::CoreAllocator);
  return blob;
}

// Writes the blob's bytes to a file in the folder and returns its path. The stream is a temporary,
// so it is flushed and closed at the end of its statement, and the file is complete before the
// path is handed out.
std::string WriteFile(const ScratchFolder &folder, const std::string &name, const Blob &blob)
{
  const std::string path = folder / name;
  std::ofstream(path, std::ios::binary)
      .write(static_cast<const char *>(blob.data()), static_cast<std::streamsize>(blob.length()));
  return path;
}

// Equal constImage() pointers mean that two handles share one image. A change through one handle
// must first give it an image and options of its own; the test does this once through an option
// (the font) and once through a pixel.
TEST(ObjectApiImage, CopyThenChangeKeepsTheOriginal)
{
  Quarle::Image a = MakeUniform(2, 2, 255, 0, 0);
  a.font("Courier");
  Quarle::Image b = a;
  EXPECT_EQ(a.constImage(), b.constImage());
  b.font("Times");
  EXPECT_NE(a.constImage(), b.constImage());
  EXPECT_NE(a.constOptions(), b.constOptions());
  EXPECT_EQ(a.font(), "Courier");
  EXPECT_EQ(b.font(), "Times");

  // a is shared again here, now with c. Writing one pixel of c must copy the whole picture first,
  // so pixel (1, 1) of c is still red while (0, 0) of a has not turned blue.
  Quarle::Image c = a;
  c.pixelColor(0, 0, Color(0, 0, 255));
  EXPECT_EQ(PixelText(a, 0, 0), "#FF0000");
  EXPECT_EQ(PixelText(c, 0, 0), "#0000FF");
  EXPECT_EQ(PixelText(c, 1, 1), "#FF0000");
  // The copy took a copy of the options.
  EXPECT_EQ(c.font(), "Courier");
}

// The addresses of the image and its options are the evidence: a handle that shares with nobody
// must keep both through changes, and one that shares must get a new image address.
TEST(ObjectApiImage, SoleOwnerChangesInPlace)
{
  Quarle::Image a = MakeUniform(2, 2, 255, 0, 0);
  const Image *core = a.constImage();
  const Quarle::Options *options = a.constOptions();
  a.animationDelay(7);
  a.pixelColor(1, 0, Color(0, 255, 0));
  a.fillColor(Color(1, 2, 3));
  EXPECT_EQ(a.constImage(), core);
  EXPECT_EQ(a.constOptions(), options);
  EXPECT_EQ(a.animationDelay(), 7u);

  {
    Quarle::Image b = a; // shared, then let go: a is sole owner again
  }
  a.animationDelay(8);
  EXPECT_EQ(a.constImage(), core);

  // Self-assignment must not drop the one reference before taking it again, or the image would be
  // destroyed under its own handle.
  a = a;
  EXPECT_EQ(a.constImage(), core);
  Quarle::Image d;
  // Assignment over a blank handle shares the image as copying does, so the change of the delay to
  // 9 moves d to a new image and leaves a at 8.
  d = a;
  EXPECT_EQ(d.constImage(), core);
  d.animationDelay(9);
  EXPECT_NE(d.constImage(), core);
  EXPECT_EQ(a.animationDelay(), 8u);
}

// Tells whether the registry still has an image under the id. The registry hands out a copy that
// belongs to the caller, so the copy is destroyed here and asking does not alter the entry. An
// entry of another type counts as a failure of the test.
bool RegistryHolds(long id)
{
  ScopedException exception;
  RegistryType type = UndefinedRegistryType;
  std::size_t length = 0;
  void *copy = GetQuarleRegistry(id, &type, &length, exception.get());
  if (copy == nullptr)
    return false;
  EXPECT_EQ(type, ImageRegistryType);
  DestroyImageList(static_cast<Image *>(copy));
  return true;
}

// An id stands for one state of the content: asking twice without a change gives the same id, and
// a change ends it. The entry also has to go when the last handle sharing the image goes.
TEST(ObjectApiImage, RegistryIds)
{
  Quarle::Image a = MakeUniform(2, 2, 9, 9, 9);
  const long id = a.registerId();
  EXPECT_GE(id, 0);
  EXPECT_EQ(a.registerId(), id);
  EXPECT_TRUE(RegistryHolds(id));

  // A change of a sole owner deletes the entry made for the old content.
  a.animationDelay(3);
  EXPECT_FALSE(RegistryHolds(id));
  // The changed content is registered afresh, and the old number is not handed out again for it.
  const long id2 = a.registerId();
  EXPECT_NE(id2, id);

  // A shared handle that changes gets a new holder; the other keeps the id.
  Quarle::Image b = a;
  // a and b share the holder with id2 at this point. The change moves b to a new holder without an
  // id, so id2 must survive although one of its former sharers changed.
  b.animationDelay(4);
  EXPECT_EQ(a.registerId(), id2);
  const long id3 = b.registerId();
  EXPECT_NE(id3, id2);
  EXPECT_TRUE(RegistryHolds(id2));

  a.unregisterId();
  EXPECT_FALSE(RegistryHolds(id2));
  {
    // The second handle keeps the image alive while b is replaced by a blank one. The last
    // reference is dropped at the closing brace, and with it the entry id3 must leave the
    // registry.
    Quarle::Image gone = b;
    b = Quarle::Image();
  }
  EXPECT_FALSE(RegistryHolds(id3));
}

TEST(ObjectApiImage, Validity)
{
  Quarle::Image blank;
  EXPECT_FALSE(blank.isValid());
  Quarle::Image a = MakeUniform(2, 2, 1, 2, 3);
  a.font("Courier");
  Quarle::Image b = a;
  // Invalidating a handle gives it a fresh blank state, options included, which is why the font of
  // b is empty afterwards. The image and options it shared with a have to stay untouched.
  b.isValid(false);
  EXPECT_FALSE(b.isValid());
  EXPECT_EQ(b.font(), "");
  EXPECT_TRUE(a.isValid());
  EXPECT_EQ(a.font(), "Courier");
  EXPECT_EQ(PixelText(a, 1, 1), "#010203");

  // A valid handle is left alone.
  const Image *core = a.constImage();
  a.isValid(true);
  EXPECT_EQ(a.constImage(), core);
}

TEST(ObjectApiImage, ValidTrueMakesABlackPixel)
{
  SKIP_WITHOUT_XC();
  Quarle::Image blank;
  // Asking a blank handle to be valid has to give it something to hold: a single black pixel. A
  // handle that is valid already keeps its image, as the test before this one checks.
  blank.isValid(true);
  ASSERT_TRUE(blank.isValid());
  EXPECT_EQ(blank.size(), Geometry(1, 1));
  EXPECT_EQ(PixelText(blank, 0, 0), "#000000");
}

TEST(ObjectApiImage, CanvasConstructor)
{
  SKIP_WITHOUT_XC();
  Quarle::Image canvas(Geometry(3, 2), Color("red"));
  EXPECT_EQ(canvas.constImage()->columns, 3u);
  EXPECT_EQ(canvas.constImage()->rows, 2u);
  // All six pixels are checked, so a canvas filled in part or with its sides swapped does not
  // pass.
  for (long y = 0; y < 2; y++)
    for (long x = 0; x < 3; x++)
      EXPECT_EQ(PixelText(canvas, x, y), "#FF0000");
}

// The reading roads differ in how much of a list they keep: a read by name installs the first
// frame alone, a read or ping of a blob installs the whole list. Code that walks next from a
// handle's image depends on this.
TEST(ObjectApiImage, SixFramesByNameKeepOneFromABlobKeepSix)
{
  ScratchFolder folder;
  const Blob blob = SixFrameBlob();
  ASSERT_GT(blob.length(), 0u);
  const std::string path = WriteFile(folder, "six.qiff", blob);

  Quarle::Image byName(path);
  ASSERT_TRUE(byName.isValid());
  EXPECT_EQ(byName.constImage()->next, nullptr);
  EXPECT_EQ(byName.fileName(), path);

  Quarle::Image fromBlob(blob);
  ASSERT_TRUE(fromBlob.isValid());
  EXPECT_EQ(GetImageListLength(fromBlob.constImage()), 6u);
  EXPECT_EQ(PixelText(fromBlob, 0, 0), "#000000");

  // Copy-on-write of a handle with six frames keeps all six.
  Quarle::Image copy = fromBlob;
  copy.animationDelay(5);
  EXPECT_NE(copy.constImage(), fromBlob.constImage());
  EXPECT_EQ(GetImageListLength(copy.constImage()), 6u);
  EXPECT_EQ(GetImageListLength(fromBlob.constImage()), 6u);
  // Frame 5 is cloned because a handle owns the image it is given, while this frame still belongs
  // to the list of copy. The clone must show grey 200, or C8 in hex. The temporary exception lives
  // until the end of the full expression, long enough for the clone call.
  EXPECT_EQ(PixelText(Quarle::Image(CloneImage(GetImageFromList(copy.constImage(), 5), 0, 0, true,
                                               ScopedException().get())),
                      0, 0),
            "#C8C8C8");

  Quarle::Image pinged;
  // Pinging a blob keeps the list length too, so the count of frames can be had this way as well
  // as by a full read.
  pinged.ping(blob);
  EXPECT_EQ(pinged.constImage()->columns, 2u);
  EXPECT_EQ(GetImageListLength(pinged.constImage()), 6u);
}

TEST(ObjectApiImage, FailedReadLeavesABlankHandle)
{
  ScratchFolder folder;
  Quarle::Image a = MakeUniform(2, 2, 5, 5, 5);
  a.fileName("kept.ppm");
  // b shares with a, so the failed read has to blank b without touching the image or the file name
  // that a still uses.
  Quarle::Image b = a;
  EXPECT_THROW(b.read(folder / "missing.ppm"), Quarle::Error);
  EXPECT_FALSE(b.isValid());
  EXPECT_TRUE(a.isValid());
  EXPECT_EQ(a.fileName(), "kept.ppm");
  EXPECT_THROW(Quarle::Image(folder / "missing.ppm"), Quarle::Error);

  Quarle::Image c;
  // The 19 bytes are the text without its terminating null. They match no format, and the empty
  // blob below has nothing to match at all; both must throw and leave the handle blank.
  EXPECT_THROW(c.read(Blob("not an image at all", 19)), Quarle::Exception);
  EXPECT_FALSE(c.isValid());
  EXPECT_THROW(c.read(Blob()), Quarle::Exception);
  EXPECT_FALSE(c.isValid());
}

// A read by name of a file on which another process holds a write lease
// waits for the holder to give it up (half a second after it is asked), as
// `cat` does (before, the read threw at once, "Resource temporarily
// unavailable").
TEST(ObjectApiImage, AReadWaitsForALeaseToBeGivenUp)
{
  ScratchFolder folder;
  const std::string path = folder / "leased.ppm";
  {
    // The inner block closes the stream before the lease is asked for: the system grants a write
    // lease only while nobody else has the file open.
    std::ofstream out(path, std::ios::binary);
    // A complete binary PPM: two pixels by one, three bytes each, hence six bytes after the
    // header.
    out << "P6\n2 1\n255\n" << std::string(6, '\x7f');
  }
  // The holder gives the lease up 500 ms after it is asked to, so the read below has to outlast
  // that time rather than fail on the first attempt to open the file.
  const LeaseHolder holder(path, F_WRLCK, 500);
  // Not every system or file system grants leases; without one the read would pass while proving
  // nothing, so the test is skipped.
  if (!holder.leased())
    GTEST_SKIP() << "a lease cannot be taken here";
  Quarle::Image image;
  EXPECT_NO_THROW(image.read(path));
  EXPECT_TRUE(image.isValid());
  EXPECT_EQ(image.constImage()->columns, 2u);
}

// A PNG that ends early is a corrupt image, with the reason a short file of
// any format gives.
TEST(ObjectApiImage, TruncatedPNGIsACorruptImage)
{
  Quarle::Image source = MakeUniform(16, 16, 10, 200, 30);
  Blob png;
  source.write(&png, "PNG");
  // Keeps the longer of the two cuts above 20 bytes, well past the 8-byte signature, so the two
  // lengths are truly different cases.
  ASSERT_GT(png.length(), 40u);
  // 8 bytes leave the PNG signature and no chunk at all. Taking 20 off the end removes the 12-byte
  // IEND chunk and the last 8 bytes of the chunk before it.
  for (const std::size_t length : {std::size_t{8}, std::size_t{png.length() - 20}})
  {
    SCOPED_TRACE(length);
    Quarle::Image handle;
    try
    {
      handle.read(Blob(png.data(), length));
      ADD_FAILURE() << "no exception";
    }
    catch (const Quarle::ErrorCorruptImage &error)
    {
      // This handler must stand before the one for Exception, since the first handler that matches
      // is taken and the base class would catch the corrupt-image error too.
      EXPECT_NE(std::string(error.what()).find(": InsufficientImageDataInFile"), std::string::npos)
          << error.what();
    }
    catch (const Quarle::Exception &other)
    {
      ADD_FAILURE() << "another class: " << other.what();
    }
    EXPECT_FALSE(handle.isValid());
  }
}

// A read whose rows the pixel cache could not store (here no cache file may be
// made) throws the cache's error from every reading road, the sequence read
// too (before, only the first frame's record was looked at there), instead of
// handing over a picture with rows missing as a clean read.
TEST(ObjectApiImage, UnstoredRowsThrowTheCachesError)
{
  ScratchFolder folder, temporary;
  // Points temporary files at a folder of the test's own for the whole test, so that a cache file
  // would be made there and not in the system's folder.
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  std::vector<unsigned char> rgb;
  // Gives neighbouring pixels different values: red counts along, green goes in steps of 7 modulo
  // 256, and blue is the row number, from 0 to 63.
  for (int i = 0; i < 64 * 64; i++)
    rgb.insert(rgb.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(i * 7),
                           static_cast<unsigned char>(i / 64)});
  Quarle::Image source = MakeHandle(64, 64, rgb);
  for (const char *tag : {"PNG", "BMP", "TIFF", "TGA"})
  {
    SCOPED_TRACE(tag);
    Blob blob;
    source.write(&blob, tag);
    const std::string path =
        folder.Write(std::string("picture.") + tag,
                     std::string(static_cast<const char *>(blob.data()), blob.length()));
    // The member initialisers save the three limits before the constructor body sets them to zero,
    // and the destructor puts them back at the end of each round. The guard has to come after the
    // blob and the file are made, as encoding the next format needs the limits restored.
    struct Limits
    {
      unsigned long memory = GetQuarleResourceLimit(MemoryResource),
                    map = GetQuarleResourceLimit(MapResource),
                    files = GetQuarleResourceLimit(FileResource);
      Limits()
      {
        SetQuarleResourceLimit(MemoryResource, 0);
        SetQuarleResourceLimit(MapResource, 0);
        SetQuarleResourceLimit(FileResource, 0);
      }
      ~Limits()
      {
        SetQuarleResourceLimit(MemoryResource, memory);
        SetQuarleResourceLimit(MapResource, map);
        SetQuarleResourceLimit(FileResource, files);
      }
    } limits;
    // Three roads are tried under the zero limits: the constructor by name, a read from a blob,
    // and the sequence read. Each has to report the cache's own error class.
    EXPECT_THROW(Quarle::Image{path}, Quarle::ErrorCache);
    Quarle::Image handle;
    // A blob brings no file name whose ending could tell the format, so the handle is told it
    // beforehand.
    handle.quarle(tag);
    EXPECT_THROW(handle.read(blob), Quarle::ErrorCache);
    std::vector<Quarle::Image> frames;
    EXPECT_THROW(Quarle::readImageSequence(&frames, path), Quarle::ErrorCache);
  }
}

// A progress hook that answers 0 at its first call, which asks the core to give up the running
// operation. It looks at none of its arguments, so it stops whatever reports progress while it is
// installed, not reads alone.
unsigned int StopEveryRead(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

// A read the progress hook stops throws the stop, from every reading road,
// whatever its decoder made of the rows it did not get.
TEST(ObjectApiImage, StoppedReadsThrowTheStop)
{
  ScratchFolder folder;
  std::vector<unsigned char> rgb;
  for (int i = 0; i < 64 * 48; i++)
    rgb.insert(rgb.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(i * 7),
                           static_cast<unsigned char>(i / 64)});
  Quarle::Image source = MakeHandle(64, 48, rgb);
  for (const char *tag : {"PPM", "GIF", "JPEG"})
  {
    SCOPED_TRACE(tag);
    Blob blob;
    source.write(&blob, tag);
    const std::string path =
        folder.Write(std::string("picture.") + tag,
                     std::string(static_cast<const char *>(blob.data()), blob.length()));
    // Installs the hook for the rest of this round and puts the previous one back at its end, also
    // when an exception passes. It comes after the write of the blob, because the hook would be
    // asked about the encoding too.
    struct Stop
    {
      ProgressMonitor previous = SetProgressMonitor(StopEveryRead);
      ~Stop() { SetProgressMonitor(previous); }
    } stop;
    // Runs one read and requires it to throw. The text is searched for OperationCancelled because
    // a decoder that complains about its missing rows may throw a Quarle::Error as well, and that
    // would hide the stop.
    auto expect_stop = [](const std::function<void()> &read)
    {
      try
      {
        read();
        ADD_FAILURE() << "nothing thrown";
      }
      catch (const Quarle::Error &error)
      {
        EXPECT_NE(std::strstr(error.what(), "OperationCancelled"), nullptr) << error.what();
      }
    };
    expect_stop([&] { Quarle::Image image(path); });
    expect_stop(
        [&]
        {
          Quarle::Image handle;
          handle.quarle(tag);
          handle.read(blob);
        });
    expect_stop(
        [&]
        {
          std::vector<Quarle::Image> frames;
          Quarle::readImageSequence(&frames, path);
        });
  }
}

// A read that succeeds with a recorded warning installs the image and then
// throws the warning; the reading constructors swallow it.
TEST(ObjectApiImage, WarningsOfAReadArriveAfterTheImage)
{
  std::vector<unsigned char> rgb;
  for (int i = 0; i < 32 * 32; i++)
    rgb.insert(rgb.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(i * 7),
                           static_cast<unsigned char>(255 - i)});
  Quarle::Image source = MakeHandle(32, 32, rgb);
  Blob jpeg;
  source.write(&jpeg, "JPEG");
  // With more than 400 bytes to begin with, two thirds leave at least 267, so the cut takes away
  // picture data rather than most of the headers.
  ASSERT_GT(jpeg.length(), 400u);
  const Blob truncated(jpeg.data(), jpeg.length() * 2 / 3);

  Quarle::Image handle;
  // An exception does not mean an empty handle here: callers that catch the warning find the image
  // installed at its full width of 32, although part of its data was missing.
  EXPECT_THROW(handle.read(truncated), Quarle::WarningCorruptImage);
  EXPECT_TRUE(handle.isValid());
  EXPECT_EQ(handle.constImage()->columns, 32u);

  // The constructor must not let the warning out, since an exception from a constructor would
  // leave the caller with no object and so no image.
  Quarle::Image constructed(truncated);
  EXPECT_TRUE(constructed.isValid());
  // The image's record was emptied by the conversion: later calls do not
  // throw the warning again.
  EXPECT_NO_THROW(constructed.animationDelay(1));
  EXPECT_NO_THROW(constructed.throwImageException());
}

TEST(ObjectApiImage, SignatureAndItsRecomputation)
{
  Quarle::Image red = MakeUniform(1, 1, 255, 0, 0);
  // A fixed value rather than a computed one, so that a change in how signatures are made shows up
  // even if it is the same for all images.
  const std::string redSignature =
      "231f5cecc61699ca90f5e9acdbc4c47552f66daeb7ef55327cb7574cda9f29e5";
  EXPECT_EQ(red.signature(), redSignature);
  // Passing true computes the signature again from the pixels instead of answering with a stored
  // one; for unchanged pixels the two must agree.
  EXPECT_EQ(red.signature(true), redSignature);
  Quarle::Image shared = red;
  EXPECT_EQ(shared.signature(), redSignature);

  const std::string greenSignature = MakeUniform(1, 1, 0, 255, 0).signature();
  EXPECT_NE(greenSignature, redSignature);
  // Changing a pixel must make the stored signature of shared out of date, and must do so on its
  // own copy, since red still has to report the old one.
  shared.pixelColor(0, 0, Color(0, 255, 0));
  EXPECT_EQ(shared.signature(), greenSignature);
  EXPECT_EQ(red.signature(), redSignature);

  // Now the pixel is changed through a pointer, with no setter that could notice it. Red becomes
  // green by two channels, as blue is 0 already; syncPixels stores the region, and the next
  // signature must follow the new pixels.
  PixelPacket *pixel = red.getPixels(0, 0, 1, 1);
  ASSERT_NE(pixel, nullptr);
  pixel->red = 0;
  pixel->green = 255;
  red.syncPixels();
  EXPECT_EQ(red.signature(), greenSignature);
  EXPECT_TRUE(red == shared);
}

TEST(ObjectApiImage, ComparisonsByAreaAndContent)
{
  // Both have 200 pixels but different content, so neither is less, greater or equal, and <= and
  // >= are false too. Code that sorts images must not take "not less and not greater" to mean
  // "equal".
  const Quarle::Image tall = MakeUniform(10, 20, 255, 0, 0);
  const Quarle::Image wide = MakeUniform(20, 10, 0, 0, 255);
  EXPECT_FALSE(tall < wide);
  EXPECT_FALSE(tall > wide);
  EXPECT_FALSE(tall == wide);
  EXPECT_TRUE(tall != wide);
  EXPECT_FALSE(tall <= wide);
  EXPECT_FALSE(tall >= wide);

  // 4 pixels against 200: the order goes by area alone, whatever the colours are.
  const Quarle::Image small = MakeUniform(2, 2, 1, 1, 1);
  EXPECT_TRUE(small < tall);
  EXPECT_TRUE(tall > small);
  EXPECT_TRUE(small <= tall);

  const Quarle::Image same = MakeUniform(10, 20, 255, 0, 0);
  EXPECT_TRUE(tall == same);
  EXPECT_TRUE(tall <= same);
  EXPECT_TRUE(tall >= same);
  EXPECT_FALSE(tall < same);
}

TEST(ObjectApiImage, BlobWriteKeepsTheEncodersBytes)
{
  // Eighteen different byte values for 3x2 RGB pixels, so swapped channels or rows would change
  // the encoded bytes.
  Quarle::Image image =
      MakeHandle(3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  Blob blob;
  image.write(&blob, "PPM");
  EXPECT_EQ(image.quarle(), "PPM");

  // The same encoding straight from the core.
  ScopedException exception;
  // The write above left PPM as the format of the image, and the clone carries it along; that is
  // how the core knows the encoder, as the image info names none.
  ImagePtr copy(CloneImage(image.constImage(), 0, 0, true, exception.get()));
  ImageInfoPtr info(CloneImageInfo(nullptr));
  std::size_t length = 0;
  void *bytes = ImageToBlob(info.get(), copy.get(), &length, exception.get());
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(blob.length(), length);
  EXPECT_EQ(std::memcmp(blob.data(), bytes, length), 0);
  // The encoded buffer belongs to the caller of ImageToBlob and is not handed to a Blob here, so
  // it is released by hand.
  ReleaseMemory(&bytes);

  Quarle::Image back(blob);
  EXPECT_TRUE(back == image);

  // An encoder that does not exist leaves the blob as it was.
  const Blob before = blob;
  Quarle::Image other = image;
  other.quarle("NOSUCH9");
  EXPECT_THROW(other.write(&blob), Quarle::Error);
  // The copy named before shares its bytes with blob, so an equal address shows that the failed
  // write did not replace or detach them.
  EXPECT_EQ(blob.data(), before.data());
}

TEST(ObjectApiImage, WriteAndReadFiles)
{
  ScratchFolder folder;
  Quarle::Image image = MakeUniform(4, 3, 10, 20, 30);
  Quarle::Image shared = image;
  const std::string path = folder / "out.ppm";
  image.write(path);
  // Writing to a path also names the image after it. That is a change like any other: the handle
  // that shared the image must still have an empty name.
  EXPECT_EQ(image.fileName(), path);
  EXPECT_EQ(shared.fileName(), "");
  Quarle::Image back(path);
  EXPECT_TRUE(back == image);
  Quarle::Image pinged;
  pinged.ping(path);
  EXPECT_EQ(pinged.constImage()->columns, 4u);
  EXPECT_THROW(image.write(folder / "no/such/folder/out.ppm"), Quarle::Exception);
}

TEST(ObjectApiImage, RawBlobsNeedTheirSize)
{
  const unsigned char gray[] = {0, 50, 100, 150, 200, 250};
  const Blob blob(gray, sizeof(gray));
  // Raw samples carry no header, so size, depth and channel order come from the arguments. At one
  // byte per pixel, pixel (2, 1) of a 3x2 image is sample 1 * 3 + 2 = 5, which is 250 or FA in
  // hex.
  Quarle::Image image(blob, Geometry(3, 2), 8, "GRAY");
  ASSERT_TRUE(image.isValid());
  EXPECT_EQ(image.size(), Geometry(3, 2));
  EXPECT_EQ(PixelText(image, 2, 1), "#FAFAFA");
  // The same six bytes read as 2x3, with the depth left to its default: pixel (1, 0) is sample 1,
  // which is 50 or 32 in hex.
  Quarle::Image other(blob, Geometry(2, 3), "GRAY");
  EXPECT_EQ(other.size(), Geometry(2, 3));
  EXPECT_EQ(PixelText(other, 1, 0), "#323232");
}

TEST(ObjectApiImage, PixelArraysInAndOut)
{
  const float rgba[] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f};
  Quarle::Image image(2, 1, "RGBA", FloatPixel, rgba);
  ASSERT_TRUE(image.isValid());
  EXPECT_EQ(PixelText(image, 0, 0), "#FF0000");
  unsigned char out[6] = {};
  image.write(0, 0, 2, 1, "RGB", CharPixel, out);
  const unsigned char expected[6] = {255, 0, 0, 0, 0, 255};
  EXPECT_EQ(std::memcmp(out, expected, 6), 0);
  // Q is not a channel letter, so the map is refused; the next line does the same for a width of
  // zero.
  EXPECT_THROW(image.write(0, 0, 2, 1, "RGBQ", CharPixel, out), Quarle::Error);
  EXPECT_THROW(Quarle::Image(0, 1, "RGB", CharPixel, out), Quarle::Error);
}

TEST(ObjectApiImage, PixelAccess)
{
  Quarle::Image image = MakeUniform(4, 4, 10, 10, 10);
  // Read-only regions may reach outside the image.
  const PixelPacket *p = image.getConstPixels(-2, -2, 8, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(image.getConstIndexes(), nullptr);

  // setPixels hands out a region to be filled, so both of its pixels are written in full here
  // before syncPixels stores them. The fields of PixelPacket run blue, green, red, opacity: {0, 0,
  // 200, 0} is therefore red, #C80000.
  PixelPacket *q = image.setPixels(1, 1, 2, 1);
  ASSERT_NE(q, nullptr);
  q[0] = PixelPacket{0, 0, 200, 0};
  q[1] = PixelPacket{200, 0, 0, 0};
  image.syncPixels();
  EXPECT_EQ(PixelText(image, 1, 1), "#C80000");
  EXPECT_EQ(PixelText(image, 2, 1), "#0000C8");

  // Packed rows of the last region, out and back in.
  ASSERT_NE(image.getConstPixels(1, 1, 2, 1), nullptr);
  unsigned char packed[6] = {};
  // writePixels and readPixels take no coordinates: they work on the region selected last, so the
  // getConstPixels call above must come first. Two RGB pixels need 6 bytes, and a buffer of 5 is
  // refused instead of overrun.
  image.writePixels(RGBQuantum, packed, sizeof(packed));
  const unsigned char expected[6] = {200, 0, 0, 0, 0, 200};
  EXPECT_EQ(std::memcmp(packed, expected, 6), 0);
  EXPECT_THROW(image.writePixels(RGBQuantum, packed, 5), Quarle::Exception);

  ASSERT_NE(image.getPixels(0, 3, 2, 1), nullptr);
  const unsigned char row[6] = {1, 2, 3, 4, 5, 6};
  // Unpacks the row into the writable region chosen just before; syncPixels then stores it. The
  // second pixel gets bytes 4, 5, 6, which reads back as #040506.
  image.readPixels(RGBQuantum, row, sizeof(row));
  image.syncPixels();
  EXPECT_EQ(PixelText(image, 1, 3), "#040506");
}

TEST(ObjectApiImage, InstallResultKeepsTheImageWhenTheOperationFailed)
{
  Quarle::Image image = MakeUniform(2, 2, 3, 3, 3);
  const Image *core = image.constImage();
  ScopedException failed;
  ThrowException(failed.get(), ImageError, "UnableToProcessImage", "test");
  // A null result together with a recorded error means that the operation failed. The error is
  // thrown before the current image is given up, so the handle stays usable.
  EXPECT_THROW(image.installResult(nullptr, failed.record), Quarle::Error);
  EXPECT_EQ(image.constImage(), core);
  EXPECT_TRUE(image.isValid());

  ScopedException fine;
  ScopedException clone;
  // The clone is 1x1, made from the old image while that is still installed. installResult takes
  // ownership of it without copying, as the equal address shows, so the caller must not destroy
  // it.
  Image *result = CloneImage(core, 1, 1, true, clone.get());
  ASSERT_NE(result, nullptr);
  image.installResult(result, fine.record);
  EXPECT_EQ(image.constImage(), result);
}

// The state of a handle that changes through another handle would show.
struct Snapshot
{
  std::vector<std::string> pixels;
  std::vector<IndexPacket> indexes;
  std::string optionsFileName, imageFileName, comment, colormap0;
  std::size_t icc = 0, iptc = 0;
  unsigned long genericProfiles = 0;

  // Collects what a change through another handle could reach: the first row's pixels and indexes,
  // names, comment, first colormap entry and profile sizes. Only row 0 is read, which is enough
  // for the 2x1 images of the test below; taller images would need more.
  explicit Snapshot(const Quarle::Image &image)
  {
    const Image *core = image.constImage();
    for (long x = 0; x < static_cast<long>(core->columns); x++)
      pixels.push_back(PixelText(image, x, 0));
    ScopedException exception;
    // GetIndexes refers to the region acquired last, so the row is acquired first. An image
    // without indexes leaves the vector empty, which compares equal to another empty one.
    if (AcquireImagePixels(core, 0, 0, core->columns, 1, exception.get()) != nullptr &&
        GetIndexes(core) != nullptr)
      indexes.assign(GetIndexes(core), GetIndexes(core) + core->columns);
    // The file name is kept both in the options and in the core image. The two are recorded apart
    // so that a leak into either one shows.
    optionsFileName = image.fileName();
    imageFileName = core->filename;
    comment = image.comment();
    colormap0 = core->colormap != nullptr ? std::string(Color(core->colormap[0])) : "";
    icc = core->color_profile.length;
    iptc = core->iptc_profile.length;
    genericProfiles = core->generic_profiles;
  }
  // Compares member by member, so a field added to the struct is taken into the comparison without
  // further code.
  bool operator==(const Snapshot &) const = default;
};

// Every way of changing a handle leaves a handle that shared its image as it
// was.
TEST(ObjectApiImage, ChangesNeverShowThroughAnotherHandle)
{
  ScratchFolder folder;
  const std::string other = folder / "other.ppm";
  MakeUniform(3, 3, 7, 7, 7).write(other);
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Blob profileBytes(bytes, sizeof(bytes));
  // The changes are plain function pointers, so the lambdas capture nothing; the file to read and
  // the profile bytes reach them as arguments, and a case that needs neither leaves them unnamed.
  struct Case
  {
    const char *name;
    void (*change)(Quarle::Image &, const std::string &, const Blob &);
  } cases[] = {
      {"read by name", [](Quarle::Image &b, const std::string &f, const Blob &) { b.read(f); }},
      {"ping by name", [](Quarle::Image &b, const std::string &f, const Blob &) { b.ping(f); }},
      {"write by name",
       [](Quarle::Image &b, const std::string &f, const Blob &) { b.write(f + ".qiff"); }},
      {"writable indexes after a read-only region",
       [](Quarle::Image &b, const std::string &, const Blob &)
       {
         // A read-only region may still point into the shared image. Asking for writable indexes
         // after it must either give null or indexes that belong to b alone.
         ASSERT_NE(b.getConstPixels(0, 0, 2, 1), nullptr);
         IndexPacket *indexes = b.getIndexes();
         if (indexes != nullptr)
           indexes[0] = indexes[1];
       }},
      {"writable indexes",
       [](Quarle::Image &b, const std::string &, const Blob &)
       {
         ASSERT_NE(b.getPixels(0, 0, 2, 1), nullptr);
         IndexPacket *indexes = b.getIndexes();
         ASSERT_NE(indexes, nullptr);
         // The first pixel takes the index of the second, which turns it from red to blue. With
         // shared indexes a would show two blue pixels.
         indexes[0] = indexes[1];
         b.syncPixels();
       }},
      {"packed rows",
       [](Quarle::Image &b, const std::string &, const Blob &)
       {
         ASSERT_NE(b.getConstPixels(0, 0, 2, 1), nullptr);
         const unsigned char row[6] = {9, 9, 9, 9, 9, 9};
         // Whether unpacking into a read-only region succeeds or throws is left open here; what
         // counts is that a is unchanged either way.
         try
         {
           b.readPixels(RGBQuantum, row, sizeof(row));
         }
         catch (const Quarle::Exception &)
         {
         }
       }},
      {"pixels",
       [](Quarle::Image &b, const std::string &, const Blob &)
       {
         // Writes straight through the returned pointer, so the image has to be made b's own at
         // the moment the region is handed out; doing it in syncPixels would be too late.
         b.getPixels(0, 0, 1, 1)->green = 99;
         b.syncPixels();
       }},
      {"pixel view",
       [](Quarle::Image &b, const std::string &, const Blob &)
       {
         // A view is a second way to the pixels beside the handle's own regions, and it has to
         // separate b from a just the same.
         Quarle::Pixels view(b);
         view.get(1, 0, 1, 1)->blue = 77;
         view.sync();
       }},
      {"pixel colour", [](Quarle::Image &b, const std::string &, const Blob &)
       { b.pixelColor(0, 0, Color(0, 255, 0)); }},
      {"colormap entry", [](Quarle::Image &b, const std::string &, const Blob &)
       { b.colorMap(0, Color(0, 255, 0)); }},
      {"ICC profile",
       [](Quarle::Image &b, const std::string &, const Blob &p) { b.iccColorProfile(p); }},
      {"IPTC profile",
       [](Quarle::Image &b, const std::string &, const Blob &p) { b.iptcProfile(p); }},
      {"named profile",
       [](Quarle::Image &b, const std::string &, const Blob &p) { b.profile("xtra", p); }},
      {"file name",
       [](Quarle::Image &b, const std::string &, const Blob &) { b.fileName("changed"); }},
      {"comment", [](Quarle::Image &b, const std::string &, const Blob &) { b.comment("new"); }},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // One red and one blue pixel, turned into a colormapped image, so that the cases which change
    // indexes or colormap entries have something to change.
    Quarle::Image a = MakeHandle(2, 1, {255, 0, 0, 0, 0, 255});
    a.classType(PseudoClass);
    ASSERT_EQ(a.classType(), PseudoClass);
    a.fileName("first.ppm");
    // The state is taken before b exists, and b is made just before the change, so the two handles
    // share one image when the change begins.
    const Snapshot before(a);
    Quarle::Image b = a;
    c.change(b, other, profileBytes);
    EXPECT_TRUE(Snapshot(a) == before);
    EXPECT_EQ(a.signature(true), Quarle::Image(a).signature());
  }
}

// Eight threads copy, change and drop handles to one shared image; the image
// stays as it was.
TEST(ObjectApiImage, ThreadsCopyChangeAndDropSharedHandles)
{
  const Quarle::Image shared = MakeUniform(16, 16, 40, 50, 60);
  // Computed before the threads start, so they compare against a plain string and do not all ask
  // the shared handle for its signature.
  const std::string signature = shared.signature();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&shared, &failures, &signature, t]
        {
          try
          {
            for (int i = 0; i < 25; i++)
            {
              Quarle::Image copy = shared;
              // Each thread writes its own column t, from 0 to 7. Red 255 differs from the shared
              // 40, so the changed copy must get another signature even for i = 0.
              copy.pixelColor(t, i % 16, Color(255, static_cast<Quantum>(i), 0));
              Quarle::Image second = copy;
              second.animationDelay(static_cast<unsigned int>(i));
              second.comment("thread");
              // Checks both directions at once: the changed copy differs from the shared image,
              // and the delay set through second has not reached copy, whose delay stays 0.
              if (second.signature() == signature || copy.animationDelay() != 0)
                failures++;
              // third takes a reference to the shared image and at once drops it for another, so
              // threads count the same image up and down at the same time.
              Quarle::Image third = shared;
              third = second;
            }
          }
          catch (const std::exception &)
          {
            // An exception that left the thread's function would end the whole program, so it is
            // counted as a failure instead.
            failures++;
          }
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Recomputed from the pixels, since a stored signature would not show a stray write. The colour
  // 40, 50, 60 is 28, 32, 3C in hex.
  EXPECT_EQ(shared.signature(true), signature);
  EXPECT_EQ(PixelText(shared, 3, 3), "#28323C");
}
} // namespace

namespace
{
// The pixels of a handle's image, row by row.
std::vector<PixelPacket> HandlePixels(const Quarle::Image &image)
{
  return fixture::ReadPixels(image.constImage());
}

// Eight threads, each with a copy of one handle (the copies share the
// picture), each blurring or rotating its copy: every copy ends as the same
// change of a handle of its own does, and the shared picture stays as it was,
// with its pixels in memory, in a mapped file and in a file on disk.
TEST(ObjectApiImage, ThreadsBlurAndRotateCopiesOfOneImage)
{
  struct Kind
  {
    const char *name;
    bool memory, map; // whether the kind keeps the limit as it is, or refuses
    CacheType type;
  };
  // With memory refused the pixels go to a mapped file, and with mapping refused as well to a file
  // on disk. The last field is the cache type the shared picture must turn out to have.
  const Kind kinds[] = {{"memory", true, true, MemoryCache},
                        {"mapped", false, true, MapCache},
                        {"disk", false, false, DiskCache}};
  const std::function<void(Quarle::Image &)> changes[] = {
      [](Quarle::Image &image) { image.blur(2.0, 1.0); },
      [](Quarle::Image &image) { image.rotate(27.0); }};
  // Over 64 KB of pixels, so that a picture refused memory is mapped.
  std::vector<unsigned char> rgb(150 * 120 * 3);
  // 150 * 120 pixels of four bytes make 72000 bytes, above the 65536 named above. A row is 450
  // bytes, so i / 450 is the row number, and adding 11 times that makes the rows differ, so a
  // misplaced row shows.
  for (std::size_t i = 0; i < rgb.size(); i++)
    rgb[i] = static_cast<unsigned char>((i * 37 + i / 450 * 11) & 0xff);
  for (const Kind &kind : kinds)
  {
    SCOPED_TRACE(kind.name);
    // Passing the current limit back leaves things as they are, while 0 refuses the resource. Both
    // guards last for one round of the loop, so the next kind starts from the original limits.
    const coder_fixtures::ScopedResourceLimit memory(
        MemoryResource, kind.memory ? GetQuarleResourceLimit(MemoryResource) : 0);
    const coder_fixtures::ScopedResourceLimit map(
        MapResource, kind.map ? GetQuarleResourceLimit(MapResource) : 0);
    // Made after the limits are set, because the kind of cache is settled when the pixels are
    // stored.
    const Quarle::Image shared = MakeHandle(150, 120, rgb);
    const std::vector<PixelPacket> before = HandlePixels(shared);
    std::vector<std::vector<PixelPacket>> expected;
    for (const auto &change : changes)
    {
      // The expected results come from handles that share with nobody, changed one after another
      // before any thread runs. The threads then just read them.
      Quarle::Image alone = MakeHandle(150, 120, rgb);
      change(alone);
      expected.push_back(HandlePixels(alone));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back(
          [&, t]
          {
            for (int round = 0; round < 3; round++)
            {
              // Neighbouring threads start with different changes and alternate: thread 0 does
              // blur, rotate, blur while thread 1 does rotate, blur, rotate. So both kinds of
              // change work from the shared picture at the same time.
              const std::size_t which = static_cast<std::size_t>(t + round) % 2;
              Quarle::Image copy = shared;
              try
              {
                changes[which](copy);
                if (HandlePixels(copy) != expected[which])
                  wrong++;
              }
              catch (const std::exception &)
              {
                wrong++;
              }
            }
          });
    for (std::thread &thread : threads)
      thread.join();
    // Confirms that the limits had the intended effect; without this check all three rounds could
    // run in memory and still pass.
    EXPECT_EQ(shared.constImage()->cache->type, kind.type);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(HandlePixels(shared) == before);
  }
}
} // namespace

namespace
{
// Eight threads at once write and read images of the newer formats through
// the object API, to files and to blobs; each thread takes the formats in its
// own order (./build.sh tsan runs this under ThreadSanitizer).
TEST(ObjectApiImage, ThreadsWriteAndReadFilesAndBlobs)
{
  const char *formats[] = {"PSD", "DPX", "JP2", "TIFF", "PNG", "PCX", "SGI", "PICT"};
  ScratchFolder folder;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          for (std::size_t n = 0; n < std::size(formats); n++)
          {
            // With eight threads and eight formats each thread begins at another one: thread 3
            // goes TIFF, PNG, PCX, SGI, PICT, PSD, DPX, JP2.
            const std::string tag = formats[(n + static_cast<std::size_t>(t)) % std::size(formats)];
            try
            {
              // The width, 5 to 12, and the green value, 0 to 210, depend on the thread, so a
              // picture mixed up with another thread's is noticed.
              const auto columns = static_cast<unsigned int>(5 + t);
              Quarle::Image image =
                  MakeUniform(columns, 4, 20, static_cast<unsigned char>(t * 30), 200);
              // The prefix names the format, and the file name holds both thread and format, for
              // example PNG:.../t3.PNG, so no two threads write to one file.
              const std::string path =
                  tag + ":" + folder / (std::string("t").append(std::to_string(t)) + "." + tag);
              image.write(path);
              Quarle::Image file(path);
              Blob blob;
              image.write(&blob, tag);
              Quarle::Image memory;
              memory.read(blob);
              if (file.constImage()->columns != columns ||
                  PixelText(memory, 1, 1) != PixelText(image, 1, 1))
              {
                failures++;
                ADD_FAILURE() << tag << " on thread " << t;
              }
            }
            catch (const std::exception &error)
            {
              failures++;
              ADD_FAILURE() << tag << " on thread " << t << ": " << error.what();
            }
          }
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}
} // namespace
} // namespace image_test

// A file that cannot be opened says why in the exception's text, as the
// system gave it: a missing file, a folder, a name through a file.
TEST(ObjectApiImage, AFailedOpenSaysTheSystemsReason)
{
  // mkdtemp replaces the six X in place, so the string itself holds the real folder name
  // afterwards and the paths below are built from that.
  std::string folder = ::testing::TempDir() + "objectapi_open_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  std::ofstream(folder + "/plain.txt") << "x";
  const struct
  {
    // The names are complete paths: one that does not exist, the folder itself, and one that
    // treats plain.txt as a folder.
    std::string name;
    const char *reason;
  } cases[] = {{folder + "/nope.png", "No such file or directory"},
               {folder, "Is a directory"},
               {folder + "/plain.txt/inner.png", "Not a directory"}};
  for (const auto &c : cases)
    for (const bool ping : {false, true})
    {
      SCOPED_TRACE(c.name + (ping ? " ping" : " read"));
      Quarle::Image image;
      // Stays empty when nothing is thrown, so the search below fails in that case too and no
      // separate check is needed.
      std::string what;
      try
      {
        if (ping)
          image.ping(c.name);
        else
          image.read(c.name);
      }
      catch (const Quarle::Exception &e)
      {
        what = e.what();
      }
      EXPECT_NE(what.find(std::string("[") + c.reason + "]"), std::string::npos) << what;
    }
  // The file goes first, since rmdir removes empty folders only.
  std::remove((folder + "/plain.txt").c_str());
  rmdir(folder.c_str());
}

// A name longer than the 2052 characters the name fields hold throws
// ErrorFileOpen naming the limit from every call that takes one, never cut:
// the file its first 2052 characters name keeps its bytes (before, a write
// replaced it and a read returned its picture), and no file is made. The
// longest name that fits is written and read.
TEST(ObjectApiImage, ANameTooLongForTheFieldsThrowsNeverCut)
{
  long_names::LongNameFolder folder;
  const std::string &victim = folder.victim();
  Quarle::Image picture = image_fixture::MakeUniform(4, 3, 10, 20, 30);
  // Writes and reads the picture under the longest name that fits, which proves the limit is not
  // drawn too low; the bytes kept below are the measure for the refused calls.
  picture.write(victim);
  EXPECT_EQ(Quarle::Image(victim).constImage()->columns, 4u);
  const blob_fixtures::Bytes before = blob_fixtures::ReadFileBytes(victim);
  Quarle::Montage montage;
  // These are std::function objects rather than function pointers because the last road captures
  // the montage, whose file name is one more place where a long name can enter.
  const std::function<void(Quarle::Image &, const std::string &)> roads[] = {
      [](Quarle::Image &image, const std::string &name) { image.write(name); },
      [](Quarle::Image &image, const std::string &name) { image.read(name); },
      [](Quarle::Image &image, const std::string &name) { image.ping(name); },
      [](Quarle::Image &image, const std::string &name) { image.fileName(name); },
      [](Quarle::Image &, const std::string &name)
      {
        std::vector<Quarle::Image> frames;
        Quarle::readImageSequence(&frames, name);
      },
      [&](Quarle::Image &image, const std::string &name)
      {
        montage.fileName(name);
        std::vector<Quarle::Image> pages, input{image};
        Quarle::montageSequence(&pages, input.begin(), input.end(), montage);
      },
  };
  // 2053 is the first length over the limit and 4000 is far over it. A format prefix counts too:
  // the victim's own name fits, but with the four characters of png: before it the whole is too
  // long.
  for (const std::string &name : {folder.Longer(2053), folder.Longer(4000), "png:" + victim})
    for (std::size_t road = 0; road < std::size(roads); road++)
    {
      SCOPED_TRACE(testing::Message() << "road " << road << ", " << name.size() << " characters");
      // A new image for each call, so that what an earlier road did to its handle cannot affect
      // the next.
      Quarle::Image image = image_fixture::MakeUniform(2, 2, 1, 2, 3);
      std::string what;
      try
      {
        roads[road](image, name);
      }
      catch (const Quarle::ErrorFileOpen &e)
      {
        // Just ErrorFileOpen is caught; an exception of another class leaves the test body and
        // fails it.
        what = e.what();
      }
      // The message may hold the long name itself, so a failure prints its first 100 characters
      // only.
      EXPECT_NE(what.find("FileNameTooLong"), std::string::npos) << what.substr(0, 100);
      EXPECT_NE(what.find("at most 2052 characters"), std::string::npos);
      EXPECT_EQ(blob_fixtures::ReadFileBytes(victim), before);
      EXPECT_FALSE(long_names::LongNameFolder::Exists(name));
    }
}
