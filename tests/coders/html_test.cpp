// HTML writer: the page, its image map (whole image or montage tiles), the
// GIF beside it, the map file, and escaping of names.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/child_process.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/long_names.h"
#include "tests/common/pixel_fixture.h"
#include "tests/common/scoped_env.h"

namespace
{
using coder_fixtures::ReadBytes;

ImageListPtr Solid(unsigned long columns, unsigned long rows)
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  image->background_color = PixelPacket{0, 0, 200, 0};
  EXPECT_TRUE(SetImage(image.get(), FullyOpaque));
  return image;
}

bool Write(Image *image, const std::string &name)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, name);
  CopyFixedText(image->filename, name);
  return WriteImage(info.get(), image);
}

TEST(HTMLWriter, PageGifAndMapForAPlainImage)
{
  ScratchFolder folder;
  ImageListPtr image = Solid(30, 20);
  ASSERT_TRUE(Write(image.get(), folder / "page.html")) << image->exception.reason;
  const std::string page = ReadBytes(folder / "page.html").text();
  const std::string area =
      "  <area href=\"" + (folder / "page.html") + "\" shape=rect coords=\"0,0,29,19\">\n";
  EXPECT_EQ(page.rfind("<html version=\"2.0\">\n<head>\n<title>page</title>\n", 0), 0U);
  EXPECT_NE(page.find("<img ismap usemap=\"#page.map\" src=\"" + (folder / "page.gif") +
                      "\" border=0>\n<map name=\"page.map\">\n" + area + "</map>\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(ReadBytes(folder / "page_map.shtml").text(),
            "<map name=\"page.map\">\n" + area + "</map>\n");
  ScopedException exception;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, folder / "page.gif");
  ImageListPtr gif(ReadImage(info.get(), exception.get()));
  ASSERT_NE(gif, nullptr) << exception.reason();
  EXPECT_EQ(gif->columns, 30U);
  EXPECT_STREQ(gif->format, "GIF");
  // The caller's image keeps its name and pixels.
  EXPECT_EQ(std::string(image->filename), folder / "page.html");
}

TEST(HTMLWriter, ShtmlWritesOnlyTheMap)
{
  ScratchFolder folder;
  ImageListPtr image = Solid(8, 8);
  ASSERT_TRUE(Write(image.get(), "shtml:" + (folder / "only.shtml")));
  EXPECT_EQ(folder.List(), std::vector<std::string>{"only.shtml"});
  EXPECT_EQ(ReadBytes(folder / "only.shtml").text().rfind("<map name=\"only.map\">\n", 0), 0U);
}

TEST(HTMLWriter, MontageTilesStepRightAndDown)
{
  ScratchFolder folder;
  ImageListPtr image = Solid(30, 20);
  (void)CloneString(&image->montage, "10x10+0+0");
  (void)CloneString(&image->directory, "a.png\nb&\"c\".png\n<d>.png\nlast.png\n");
  ASSERT_TRUE(Write(image.get(), folder / "m.html"));
  const std::string map = ReadBytes(folder / "m_map.shtml").text();
  EXPECT_EQ(map, "<map name=\"m.map\">\n"
                 "  <area href=\"a.png\" shape=rect coords=\"0,0,9,9\">\n"
                 "  <area href=\"b&amp;&quot;c&quot;.png\" shape=rect coords=\"10,0,19,9\">\n"
                 "  <area href=\"&lt;d&gt;.png\" shape=rect coords=\"20,0,29,9\">\n"
                 "  <area href=\"last.png\" shape=rect coords=\"0,10,9,19\">\n"
                 "</map>\n");
  // The montage background becomes transparent in the GIF.
  ScopedException exception;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, folder / "m.gif");
  ImageListPtr gif(ReadImage(info.get(), exception.get()));
  ASSERT_NE(gif, nullptr);
  EXPECT_EQ(AcquireOnePixel(gif.get(), 5, 5, exception.get()).opacity, FullyTransparent);
  EXPECT_EQ(AcquireOnePixel(image.get(), 5, 5, exception.get()).opacity, FullyOpaque);
}

// A list goes to one page per frame, each with its own picture and map, the
// picture named in the page; no other file is left.
TEST(HTMLWriter, EveryFrameOfAListGetsAPageThatShowsItsPicture)
{
  ScratchFolder folder;
  Image *list = NewImageList();
  for (unsigned long i = 0; i < 3; i++)
    AppendImageToList(&list, Solid(10 + i, 5).release());
  ImageListPtr images(list);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  ScopedException exception;
  const std::string page = folder / "page.html";
  ASSERT_TRUE(WriteImages(info.get(), images.get(), page.c_str(), exception.get()))
      << exception.reason();
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"page.0.gif", "page.0_map.shtml", "page.1.gif",
                                      "page.1_map.shtml", "page.2.gif", "page.2_map.shtml",
                                      "page.html.0", "page.html.1", "page.html.2"}));
  for (unsigned long i = 0; i < 3; i++)
  {
    SCOPED_TRACE(i);
    const std::string text = ReadBytes(page + "." + std::to_string(i)).text();
    const std::string picture = folder / ("page." + std::to_string(i) + ".gif");
    EXPECT_NE(text.find("src=\"" + picture + "\""), std::string::npos) << text;
    EXPECT_NE(ReadBytes(folder / ("page." + std::to_string(i) + "_map.shtml")).text().find("0,0,"),
              std::string::npos);
    ImageInfoPtr read(CloneImageInfo(nullptr));
    CopyFixedText(read->filename, picture);
    ImageListPtr gif(ReadImage(read.get(), exception.get()));
    ASSERT_NE(gif, nullptr) << exception.reason();
    EXPECT_EQ(gif->columns, 10 + i);
  }
}

TEST(HTMLWriter, NamesInThePageAreEscaped)
{
  ScratchFolder folder;
  ImageListPtr image = Solid(4, 4);
  ASSERT_TRUE(Write(image.get(), folder / "a<b>&c.html"));
  const std::string page = ReadBytes(folder / "a<b>&c.html").text();
  EXPECT_NE(page.find("<title>a&lt;b&gt;&amp;c</title>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

unsigned int StopAtOnce(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

// A part that cannot be written (a folder where the GIF or the map should go)
// or a stop asked by the progress hook fails the write, and every file stays
// as it was: the parts replace theirs only after the page has replaced its
// own (before, a map that failed after the picture left the new picture).
TEST(HTMLWriter, AFailedPartLeavesEveryOldFile)
{
  struct Case
  {
    const char *what;
    const char *blocked; // a folder in the way of this part, or null
  };
  const Case cases[] = {
      {"GIF", "x.gif"},
      {"map", "x_map.shtml"},
      {"progress hook stops", nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    std::vector<std::string> left;
    for (const char *name : {"x.gif", "x.html", "x_map.shtml"})
    {
      left.push_back(name);
      if (c.blocked != nullptr && std::string(name) == c.blocked)
        std::filesystem::create_directory(folder / name);
      else
        folder.Write(name, std::string("old ") + name);
    }
    std::optional<fixture::ScopedProgressMonitor> monitor;
    if (c.blocked == nullptr)
      monitor.emplace(StopAtOnce);
    ImageListPtr image = Solid(4, 4);
    EXPECT_FALSE(Write(image.get(), folder / "x.html"));
    monitor.reset();
    EXPECT_GE(image->exception.severity, ErrorException);
    EXPECT_EQ(folder.List(), left);
    for (const std::string &name : left)
    {
      if (c.blocked == nullptr || name != c.blocked)
      {
        EXPECT_EQ(ReadBytes(folder / name).text(), "old " + name);
      }
    }
  }
}

// A page that meets a full disk (the file-size limit, its signal ignored, so
// that the write fails as on a full disk) when the last of its bytes reach
// the file is no page: the write fails and the old page and its parts stay.
// The limit leaves room for the GIF and the map, which are smaller than the
// page.
// A map file whose name ("NAME_map.shtml") grows past the 2052 characters of
// the fields is refused with FileNameTooLong (before, cut to "NAME_map.", a
// file that was replaced), and the old page stays.
TEST(HTMLWriter, AMapFileNameTooLongIsRefusedNeverCut)
{
  long_names::LongNameFolder names(MaxTextSize - 1, "/p.html");
  const std::string cut = names.folder() + "/p_map.";
  ASSERT_EQ(cut.size(), MaxTextSize - 1);
  for (const std::string &file : {cut, names.victim()})
    std::ofstream(file, std::ios::binary) << "kept";
  ImageListPtr image = Solid(8, 6);
  EXPECT_FALSE(Write(image.get(), names.victim()));
  EXPECT_STREQ(image->exception.reason, "FileNameTooLong");
  for (const std::string &file : {cut, names.victim()})
    EXPECT_EQ(ReadBytes(file).text(), "kept");
  EXPECT_FALSE(long_names::LongNameFolder::Exists(names.folder() + "/p.gif"));
}

TEST(HTMLWriter, APageCutByAFullDiskIsAFailure)
{
  ScratchFolder folder;
  ImageListPtr image = Solid(4, 4);
  ASSERT_TRUE(Write(image.get(), folder / "x.html"));
  const std::size_t page = ReadBytes(folder / "x.html").size();
  const std::size_t room =
      std::max(ReadBytes(folder / "x.gif").size(), ReadBytes(folder / "x_map.shtml").size());
  ASSERT_LT(room, page);
  for (const char *name : {"x.gif", "x.html", "x_map.shtml"})
    folder.Write(name, "old");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {room, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool written = Write(image.get(), folder / "x.html");
  (void)setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
  EXPECT_FALSE(written);
  EXPECT_STREQ(image->exception.reason, "AnErrorHasOccurredWritingToFile");
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"x.gif", "x.html", "x_map.shtml"}));
  for (const char *name : {"x.gif", "x.html", "x_map.shtml"})
    EXPECT_EQ(ReadBytes(folder / name).text(), "old") << name;
}

// Whether /dev holds what MountPrivateDevices put there, and nothing else.
bool DevicesUntouched()
{
  return FolderNames("/dev") ==
         std::vector<std::string>(std::begin(PrivateDeviceNames), std::end(PrivateDeviceNames));
}

// A page sent to a device, a FIFO or standard output (named directly, or
// through a link) holds the page alone, as one in memory does: no picture or
// map file is written anywhere, neither in the current folder nor beside the
// device. A list sent to a device is a stream of pages (before, pages
// "/dev/null.0", ".1", ".2" were made, each with its picture and map). A
// write that fails there (a full device) leaves nothing new either. What is
// made in /dev is looked at in children over a /dev of their own.
TEST(HTMLWriter, APageOnADeviceOrAStreamHoldsThePageAlone)
{
  ScratchFolder folder;
  ScopedCurrentFolder here(folder.path());
  ImageListPtr image = Solid(4, 4);
  const int on_devices = RunInChild(
      [&]()
      {
        if (!MountPrivateDevices())
          return ChildSkipped;
        if (symlink("/dev/null", (folder / "null.html").c_str()) != 0)
          return 2;
        for (const std::string &name : {std::string("html:/dev/null"), folder / "null.html"})
          if (!Write(image.get(), name) || folder.List() != std::vector<std::string>{"null.html"})
            return 3;
        ScopedException exception;
        Image *list = NewImageList();
        for (int i = 0; i < 3; i++)
          AppendImageToList(&list, CloneImage(image.get(), 0, 0, true, exception.get()));
        const ImageListPtr pages(list);
        ImageInfoPtr info(CloneImageInfo(nullptr));
        if (!WriteImages(info.get(), pages.get(), "html:/dev/null", exception.get()) ||
            folder.List() != std::vector<std::string>{"null.html"})
          return 4;
        if (symlink("/dev/full", (folder / "page.html").c_str()) != 0)
          return 2;
        for (const std::string &name : {std::string("html:/dev/full"), folder / "page.html"})
          if (Write(image.get(), name) || image->exception.severity < ErrorException ||
              folder.List() != std::vector<std::string>{"null.html", "page.html"})
            return 5;
        return DevicesUntouched() ? 0 : 6;
      });
  if (on_devices == ChildSkipped)
    GTEST_SKIP() << "no file system can be mounted over /dev here";
  EXPECT_EQ(on_devices, 0);
  for (const char *link : {"null.html", "page.html"})
    std::filesystem::remove(folder / link);

  // A FIFO gets the whole page, and only the page.
  ASSERT_EQ(mkfifo((folder / "fifo.html").c_str(), 0600), 0);
  std::string received;
  std::thread reader(
      [&]()
      {
        std::ifstream in(folder / "fifo.html", std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), {});
      });
  const bool written = Write(image.get(), folder / "fifo.html");
  reader.join();
  EXPECT_TRUE(written) << image->exception.reason;
  EXPECT_EQ(received.rfind("<html version=\"2.0\">\n", 0), 0U) << received;
  EXPECT_EQ(received.substr(received.size() - 8), "</html>\n");
  EXPECT_EQ(folder.List(), std::vector<std::string>{"fifo.html"});
  std::filesystem::remove(folder / "fifo.html");

  // Standard output (a pipe), in a child whose output the pipe takes.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int ended = RunInChild(
      [&]()
      {
        close(ends[0]);
        if (dup2(ends[1], STDOUT_FILENO) != STDOUT_FILENO)
          return 2;
        close(ends[1]);
        const bool ok = Write(image.get(), "html:-");
        std::fflush(stdout);
        return ok ? 0 : 1;
      });
  close(ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof(buffer))) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  close(ends[0]);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(out.rfind("<html version=\"2.0\">\n", 0), 0U) << out;
  EXPECT_EQ(out.substr(out.size() - 8), "</html>\n");
  EXPECT_TRUE(folder.List().empty());

  // Standard output a regular file, under its other names, is a stream as
  // "-" is: the file gets the page alone, naming its picture by the name's
  // last part, and no file is made beside the name in /dev (before,
  // "/dev/stdout.gif" and "/dev/stdout_map.shtml" were).
  ScratchFolder outputs;
  for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
  {
    SCOPED_TRACE(name);
    const std::string output = outputs / "out.html";
    const int to_file = RunInChild(
        [&]()
        {
          if (!MountPrivateDevices())
            return ChildSkipped;
          const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (file == -1 || dup2(file, STDOUT_FILENO) != STDOUT_FILENO)
            return 2;
          const bool ok = Write(image.get(), std::string("html:") + name);
          std::fflush(stdout);
          return !ok ? 1 : DevicesUntouched() ? 0 : 3;
        });
    if (to_file == ChildSkipped)
      GTEST_SKIP() << "no file system can be mounted over /dev here";
    EXPECT_EQ(to_file, 0);
    const std::string page = ReadBytes(output).text();
    EXPECT_EQ(page.rfind("<html version=\"2.0\">\n", 0), 0U) << page;
    const std::string last = std::strrchr(name, '/') + 1;
    EXPECT_NE(page.find("src=\"" + last + ".gif\""), std::string::npos) << page;
    EXPECT_EQ(outputs.List(), std::vector<std::string>{"out.html"});
    std::filesystem::remove(output);
  }
  EXPECT_TRUE(folder.List().empty());
}

// Written into memory, the blob holds the page (and not the map that is
// written after it).
TEST(HTMLWriter, ABlobHoldsThePage)
{
  ScratchFolder folder;
  ScopedCurrentFolder here(folder.path());
  ImageListPtr image = Solid(4, 4);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, "HTML");
  CopyFixedText(image->format, "HTML");
  ScopedException exception;
  std::size_t length = 0;
  void *data = ImageToBlob(info.get(), image.get(), &length, exception.get());
  ASSERT_NE(data, nullptr) << exception.reason();
  const std::string page(static_cast<const char *>(data), length);
  ReleaseMemory(&data);
  EXPECT_EQ(page.rfind("<html version=\"2.0\">\n", 0), 0U) << page;
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  EXPECT_TRUE(folder.List().empty());
}

TEST(HTMLWriter, MagicNeedsFiveBytes)
{
  ScopedException exception;
  const QuarleInfo *info = GetQuarleInfo("HTML", exception.get());
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->magic, nullptr);
  EXPECT_TRUE(info->magic(reinterpret_cast<const unsigned char *>("<HtMl>"), 5));
  EXPECT_FALSE(info->magic(reinterpret_cast<const unsigned char *>("<html"), 4));
}
} // namespace
