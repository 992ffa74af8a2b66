// Image description: golden one-line and verbose forms of small fixtures, with
// the stopwatch clocks injected so the time fields are fixed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/quarle/test_coder.h"

namespace
{
// Prints images with DescribeImage into a string and compares the text with what is expected,
// either whole or in part. The time fields depend on two fake clocks kept in these variables:
// FixedClocks installs them, Advance moves them, and its destructor takes them out again. A
// FixedClocks object has to exist before the image is made, because the image's timer takes its
// start value then. The last two tests put real files in a scratch folder and check which
// directory entries the report opens and which it just prints.
double fake_elapsed = 0.0;
double fake_user = 0.0;
double ElapsedClock()
{
  return fake_elapsed;
}
double UserClock()
{
  return fake_user;
}

// Installs fixed clocks: frames made now start at 100 s, and are read at
// 100 s plus the given elapsed and user seconds.
class FixedClocks
{
public:
  // The values are set before the clocks are installed, so a timer cannot read what an earlier
  // test left behind.
  FixedClocks()
  {
    fake_elapsed = 100.0;
    fake_user = 10.0;
    SetTimerClocks(ElapsedClock, UserClock);
  }
  // The clocks serve the whole process, so they must not stay installed for tests that do not use
  // them.
  ~FixedClocks() { SetTimerClocks(nullptr, nullptr); }
  // A copy would take the clocks out when destroyed, while the first object still needs them.
  FixedClocks(const FixedClocks &) = delete;
  FixedClocks &operator=(const FixedClocks &) = delete;
  // The seconds count from the fixed start and do not add up over calls: Advance(0.0, 0.0) sets
  // the clocks back to 100 and 10.
  void Advance(double elapsed, double user)
  {
    fake_elapsed = 100.0 + elapsed;
    fake_user = 10.0 + user;
  }
};

std::string Describe(Image *image, bool verbose)
{
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *file = open_memstream(&buffer, &size);
  DescribeImage(image, file, verbose);
  // The buffer and its size are final once the stream is closed, so this must come before the
  // string is built. The buffer then belongs to the caller and is freed below.
  std::fclose(file);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// The caller owns the returned image. The names are copied without a length check, so they must
// fit the image's fixed arrays.
Image *Frame(const char *name, const char *format, unsigned long columns, unsigned long rows)
{
  Image *image = AllocateImage(nullptr);
  std::strcpy(image->filename, name);
  std::strcpy(image->format, format);
  image->columns = columns;
  image->rows = rows;
  return image;
}

TEST(DescribeImage, OneLine)
{
  FixedClocks clocks;
  Image *image = Frame("a.gif", "GIF", 640, 480);
  EXPECT_TRUE(SetImage(image, FullyOpaque));
  // Elapsed time is rounded up to whole seconds, so 61.2 becomes 62 and prints as 1:02. User time
  // keeps three decimals.
  clocks.Advance(61.2, 0.25);
  EXPECT_EQ(Describe(image, false), "a.gif GIF 640x480+0+0 DirectClass 8-bit 0.250u 1:02\n");

  // As-read name and size, colours and the scene of a frame in a list.
  std::strcpy(image->read_filename, "orig.png");
  image->read_columns = 320;
  image->read_rows = 240;
  image->page.x = -3;
  image->page.y = 7;
  // 1536 / 1024 = 1.5, printed as "1.5kb" in the place of the colour count.
  image->total_colors = 1536;
  Image *list = image;
  // These two frames start their timers at the clocks as they stand now, 161.2 elapsed and 10.25
  // user, and not at the fixed start.
  AppendImageToList(&list, Frame("b.gif", "GIF", 1, 1));
  AppendImageToList(&list, Frame("c.gif", "GIF", 1, 1));
  clocks.Advance(0.0, 0.0);
  std::string line = Describe(image, false);
  // The comparison stops before the user time, since this check is about names, sizes and colours.
  EXPECT_EQ(line.substr(0, line.find(" 0.")),
            "orig.png=>a.gif[0] GIF 320x240=>640x480-3+7 DirectClass 1.5kb 8-bit");

  Image *third = GetImageFromList(GetFirstImageInList(list), 2);
  third->scene = 2;
  ASSERT_TRUE(AllocateImageColormap(third, 4));
  // More original colours than the 4 palette entries gives "9=>4c" followed by the three error
  // figures, of which the mean error 12.7 is cut to 12.
  third->total_colors = 9;
  third->error.mean_error_per_pixel = 12.7;
  third->error.normalized_mean_error = 0.25;
  third->error.normalized_maximum_error = 0.5;
  // The user clock now reads 12.0 and the frame began at 10.25, hence 1.750u.
  clocks.Advance(300.0, 2.0); // 238.8 s after the frame was made at 161.2
  EXPECT_EQ(Describe(third, false), "c.gif[2] GIF 1x1+0+0 PseudoClass 9=>4c "
                                    "12/0.250000/0.500000e 8-bit 1.750u 3:59\n");
  // With no original colour count, the line shows just the palette size and drops the error
  // figures.
  third->total_colors = 0;
  line = Describe(third, false);
  EXPECT_EQ(line.substr(0, line.find("-bit") + 4), "c.gif[2] GIF 1x1+0+0 PseudoClass 4c 8-bit");
  DestroyImageList(GetFirstImageInList(list));
}

// A 2x1 palette image with an IPTC caption and a few attributes. Its colours
// have no names, so the report does not depend on the colour list's order.
Image *ReportFixture()
{
  Image *image = Frame("pal.qiff", "QIFF", 2, 1);
  EXPECT_TRUE(AllocateImageColormap(image, 2));
  // PixelPacket is filled in the order blue, green, red, opacity, so {30, 20, 10, 0} is printed as
  // (10, 20, 30) and #0A141E.
  image->colormap[0] = PixelPacket{30, 20, 10, 0};
  image->colormap[1] = PixelPacket{50, 100, 200, 0};
  image->background_color = PixelPacket{4, 2, 1, 0};
  image->matte_color = PixelPacket{8, 9, 9, 0};
  PixelPacket *q = SetImagePixels(image, 0, 0, 2, 1);
  // The indexes belong to the pixel area opened by SetImagePixels, so they are fetched after it;
  // SyncImagePixels then stores pixels and indexes together.
  IndexPacket *indexes = GetIndexes(image);
  indexes[0] = 0;
  indexes[1] = 1;
  q[0] = image->colormap[0];
  q[1] = image->colormap[1];
  EXPECT_TRUE(SyncImagePixels(image));
  const unsigned char iptc[] = {0x1c, 0x02, 0x78, 0x00, 0x0b, 'l',  'i',  'n',  'e',  '1',  '\n',
                                'l',  'i',  'n',  'e',  '2',  0x1c, 0x02, 0xc9, 0x00, 0x40, 'x'};
  // The array is gone when this function returns while the image lives on, so the profile needs
  // its own copy.
  image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(sizeof(iptc)));
  std::memcpy(image->iptc_profile.info, iptc, sizeof(iptc));
  image->iptc_profile.length = sizeof(iptc);
  image->gamma = 0.45;
  // Zero iterations still get a line in the report, while the value 1 is left out, as the
  // transparent frame below shows.
  image->iterations = 0;
  image->delay = 20;
  image->dispose = BackgroundDispose;
  image->compression = RLECompression;
  // Two of these entries look like a shell command and a list file. None names an image that can
  // be read, so the report must show them unchanged.
  image->directory = AcquireString("one.png\n|rm -rf /\n@list\n");
  SetImageAttribute(image, "comment", "made by hand");
  // An attribute whose name starts with a bracket must not appear in the report, so the expected
  // text has no line for it.
  SetImageAttribute(image, "[QVG]", "hidden");
  return image;
}

TEST(DescribeImage, Report)
{
  FixedClocks clocks;
  ImagePtr image(ReportFixture());
  clocks.Advance(125.5, 1.5);
  const std::string report = Describe(image.get(), true);
  // The signature is fetched from the image after the report has been made and put into the
  // expected text, so the test does not fix its value.
  const ImageAttribute *signature = GetImageAttribute(image.get(), "signature");
  ASSERT_NE(signature, nullptr);
  EXPECT_EQ(report, std::string("Image: pal.qiff\n"
                                "  Format: QIFF (Quarle Image File Format)\n"
                                "  Geometry: 2x1\n"
                                "  Class: PseudoClass\n"
                                "  Type: palette\n"
                                "  Depth: 8 bits-per-pixel component\n"
                                "  Colors: 2\n"
                                "    0: ( 10, 20, 30)\t  #0A141E\n"
                                "    1: (200,100, 50)\t  #C86432\n"
                                "  Gamma: 0.45\n"
                                "  Profile-iptc: 22 bytes\n"
                                "    Caption:\n"
                                "  line1\n"
                                "  line2\n"
                                "    Custom Field 2:\n"
                                "  x\n"
                                "  Resolution: 72x72 pixels/inch\n"
                                "  Filesize: 0.0\n"
                                "  Interlace: None\n"
                                "  Background Color: #010204\n"
                                "  Border Color: #DFDFDF\n"
                                "  Matte Color: #090908\n"
                                "  Dispose: Background\n"
                                "  Delay: 20\n"
                                "  Iterations: 0\n"
                                "  Compression: Runlength Encoded\n"
                                "  Directory:\n"
                                "    one.png\n"
                                "    |rm -rf /\n"
                                "    @list\n"
                                "  comment: made by hand\n"
                                "  signature: ") +
                        signature->value +
                        "\n"
                        "  Tainted: True\n"
                        "  User Time: 1.500u\n"
                        "  Elapsed Time: 2:06\n");
}

TEST(DescribeImage, ReportOfTransparentDirectClassFrame)
{
  FixedClocks clocks;
  ImagePtr image(Frame("t.qiff", "QIFF", 2, 2));
  // SetImage fills the frame with the background colour, so this has to be set first. Three blue
  // pixels and the one changed below make the 2 colours expected.
  image->background_color = PixelPacket{0, 0, 255, 0};
  EXPECT_TRUE(SetImage(image.get(), FullyOpaque));
  // The pixel is fetched, overwritten and synced, which leaves the other three as they were. It is
  // green with opacity 255, shown as #00FF00FF.
  PixelPacket *q = GetImagePixels(image.get(), 1, 1, 1, 1);
  *q = PixelPacket{0, 255, 0, FullyTransparent};
  EXPECT_TRUE(SyncImagePixels(image.get()));
  image->matte = 1;
  image->iterations = 1;
  const std::string report = Describe(image.get(), true);
  EXPECT_NE(report.find("  Type: palette with transparency\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  Opacity: (  0,255,  0,255)\t  #00FF00FF\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("  Colors: 2\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("Iterations"), std::string::npos);
}
TEST(DescribeImage, DirectoryNamesAreReadOnlyAsLocalFiles)
{
  // The report can only open the tile if a decoder for its format is registered.
  testcoder::Register();
  char folder[] = "/tmp/describe-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string tile = dir + "/tile.qtst";
  std::ofstream(tile, std::ios::binary) << testcoder::Encode({{2, 1, 0, 50}});
  // This file appears only if the "|touch" entry is run as a command.
  const std::string marker = dir + "/ran";
  // The list file names the tile, so if the "@" entry were followed, the tile would show up a
  // second time.
  std::ofstream(dir + "/list") << tile << "\n";

  ImagePtr image(Frame("dir.qiff", "QIFF", 1, 1));
  // Just the first entry is a plain path to an existing file and is opened. The command, the list,
  // the format prefix, the frame subscript and the missing file must come out as bare names.
  const std::string names = tile + "\n|touch " + marker + "\n@" + dir + "/list\nQTJPG:" + tile +
                            "\n" + tile + "[0]\n" + dir + "/missing\n";
  image->directory = AcquireString(names.c_str());
  const std::string report = Describe(image.get(), true);
  const std::size_t start = report.find("  Directory:\n");
  ASSERT_NE(start, std::string::npos) << report;
  // The signature that follows the opened tile marks the end of its entry, so the search begins at
  // the directory heading.
  const std::size_t signature = report.find("  signature:\n", start);
  ASSERT_NE(signature, std::string::npos) << report;
  EXPECT_EQ(report.substr(start, signature - start), "  Directory:\n    " + tile + " 2x1 QTGIF\n");
  // The heading is 13 characters long with its line break. After it come the tile's signature of
  // 64 characters and a line break, 65 in all.
  const std::string rest = report.substr(signature + 13, 65);
  EXPECT_EQ(rest.size(), 65u);
  EXPECT_EQ(rest.back(), '\n');
  EXPECT_NE(report.find("    |touch " + marker + "\n    @" + dir + "/list\n    QTJPG:" + tile +
                        "\n    " + tile + "[0]\n    " + dir + "/missing\n"),
            std::string::npos)
      << report;
  EXPECT_FALSE(testcoder::Exists(marker));
  // rmdir works on an empty folder only, so the files are removed before it.
  image.reset();
  unlink(tile.c_str());
  unlink((dir + "/list").c_str());
  rmdir(folder);
}

// A local file whose content names a format without a decoder of its own is
// listed, never handed to that format's delegate.
TEST(DescribeImage, DirectoryNamesNeverReachADelegate)
{
  testcoder::Register();
  // A static local is initialised once per process, so the format is not registered again when the
  // test is repeated in one run.
  static const bool registered = []
  {
    QuarleInfo *info = AllocateQuarleInfo("QTDELEG");
    // The length is tested first, so that memcmp does not read past the end of a short file.
    info->magic = [](const unsigned char *magic, const std::size_t length)
    { return length >= 7 && std::memcmp(magic, "QTDELEG", 7) == 0; };
    info->description = AcquireString("Test-only format read by a delegate");
    RegisterQuarleInfo(info);
    return true;
  }();
  (void)registered;
  char folder[] = "/tmp/describe-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  // The name data.bin says nothing about the format, so it can be recognised from the content
  // alone.
  const std::string data = dir + "/data.bin", tile = dir + "/tile.qtst", marker = dir + "/ran";
  std::ofstream(data, std::ios::binary) << "QTDELEG payload";
  std::ofstream(tile, std::ios::binary) << testcoder::Encode({{2, 1, 0, 50}});
  // The lookup below is made for its side effect and its result is dropped: it has the registry
  // read in before SetDelegateInfo changes it.
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  (void)GetDelegateInfo("QTDELEG", nullptr, &exception);
  DestroyExceptionInfo(&exception);
  const std::string command = "touch '" + marker + "'";
  // This decode record would create the marker if the format's delegate were used, which makes a
  // call visible without examining the registry.
  DelegateInfo delegate{};
  delegate.decode = const_cast<char *>("QTDELEG");
  delegate.mode = 1;
  delegate.commands = const_cast<char *>(command.c_str());
  SetDelegateInfo(&delegate);

  ImagePtr image(Frame("dir.qiff", "QIFF", 1, 1));
  // The tile comes second, so the report must carry on after an entry it does not open and still
  // describe the next one.
  image->directory = AcquireString((data + "\n" + tile + "\n").c_str());
  const std::string report = Describe(image.get(), true);
  EXPECT_NE(report.find("  Directory:\n    " + data + "\n    " + tile + " 2x1 QTGIF\n"),
            std::string::npos)
      << report;
  EXPECT_FALSE(testcoder::Exists(marker));
  image.reset();
  // The marker exists only when the test has failed; removing it lets rmdir succeed in that case
  // too.
  unlink(marker.c_str());
  unlink(data.c_str());
  unlink(tile.c_str());
  rmdir(folder);
}
} // namespace
