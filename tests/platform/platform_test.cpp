// The Linux platform layer: folder listing, file mapping, the module loader,
// clocks, error texts and system values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "quarle/quarle.h"

namespace
{
namespace fs = std::filesystem;

// Makes a uniquely named folder under the system's temporary directory and removes it with its
// contents in the destructor. A test that leaves early through a failed ASSERT therefore still
// cleans up.
class ScratchFolder
{
public:
  ScratchFolder()
  {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string that ends
    // in them.
    std::string pattern = (fs::temp_directory_path() / "platform_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

TEST(Directory, ListsEveryEntry)
{
  EXPECT_EQ(OpenDirectory("/no/such/folder"), nullptr);
  EXPECT_EQ(OpenDirectory(""), nullptr);
  EXPECT_EQ(ReadDirectory(nullptr), nullptr);
  CloseDirectory(nullptr);

  ScratchFolder folder;
  std::ofstream(folder.path() + "/x.png") << "x";
  fs::create_directory(folder.path() + "/sub");
  DirectoryInfo *directory = OpenDirectory(folder.path().c_str());
  ASSERT_NE(directory, nullptr);
  std::vector<std::string> names;
  // Each name is copied into the vector before the next read, so nothing depends on how long the
  // returned pointer stays valid.
  for (const char *name = ReadDirectory(directory); name != nullptr;
       name = ReadDirectory(directory))
    names.emplace_back(name);
  CloseDirectory(directory);
  // The system returns entries in no fixed order, so they are sorted first. The dot entries count
  // as entries too.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "sub", "x.png"}));
}

class Mapping : public ::testing::Test
{
protected:
  void SetUp() override
  {
    page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Three pages leave room for the furthest view: with 4096-byte pages it starts at 4097, is
    // 4106 long and ends at 8203, inside the 12288 bytes.
    bytes.resize(3 * page);
    // Neighbouring bytes differ by 7, so a view that starts a few bytes off fails the comparison.
    for (std::size_t i = 0; i < bytes.size(); i++)
      bytes[i] = static_cast<char>(i * 7 + 3);
    path = folder.path() + "/data";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  }
  ScratchFolder folder;
  std::string path;
  std::vector<char> bytes;
  std::size_t page = 0;
};

TEST_F(Mapping, ReadsAtAnyOffset)
{
  const int file = open(path.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  // mmap itself takes only multiples of the page size. Offset 5 and the offset one byte into the
  // second page check that the layer hides this, and that unmapping works with the pointer and
  // length the caller knows.
  for (std::int64_t offset :
       {std::int64_t{0}, std::int64_t{5}, static_cast<std::int64_t>(page + 1)})
  {
    const std::size_t length = page + 10;
    void *view = MapFileRegion(nullptr, length, 1, 0, file, offset);
    ASSERT_NE(view, MAP_FAILED) << offset;
    EXPECT_EQ(std::memcmp(view, bytes.data() + offset, length), 0) << offset;
    EXPECT_EQ(UnmapFileRegion(view, length), 0);
  }
  // Writing needs a descriptor open for writing; nothing maps zero bytes or a
  // closed descriptor.
  EXPECT_EQ(MapFileRegion(nullptr, page, 3, 0, file, 0), MAP_FAILED);
  EXPECT_EQ(MapFileRegion(nullptr, 0, 1, 0, file, 0), MAP_FAILED);
  close(file);
  EXPECT_EQ(MapFileRegion(nullptr, page, 1, 0, file, 0), MAP_FAILED);
  EXPECT_EQ(UnmapFileRegion(MAP_FAILED, page), -1);
}

TEST_F(Mapping, WritesThroughAReadWriteView)
{
  const int file = open(path.c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  // Protection 3 is read and write, 1 is read only. Offset 9 lies inside a page, so the four bytes
  // must land at 9 to 12 of the file.
  char *view = static_cast<char *>(MapFileRegion(nullptr, 4, 3, 0, file, 9));
  ASSERT_NE(static_cast<void *>(view), MAP_FAILED);
  std::memcpy(view, "QRLE", 4);
  EXPECT_EQ(UnmapFileRegion(view, 4), 0);
  close(file);
  // Reading through a fresh stream shows that the write reached the file and not a private copy.
  // The nine bytes before it must be untouched.
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.substr(9, 4), "QRLE");
  EXPECT_EQ(content.substr(0, 9), std::string(bytes.data(), 9));
}

TEST_F(Mapping, ReadOnlyViewFaultsOnWrite)
{
  // The descriptor is open for writing, so the fault can only come from the protection of the
  // view.
  const int file = open(path.c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  volatile char *view = static_cast<char *>(MapFileRegion(nullptr, page, 1, 0, file, 0));
  ASSERT_NE(const_cast<char *>(view), MAP_FAILED);
  // The write runs in a child process, which leaves the parent's view usable. The volatile pointer
  // keeps the compiler from dropping the store.
  EXPECT_DEATH(view[0] = 'x', "");
  UnmapFileRegion(const_cast<char *>(view), page);
  close(file);
}

TEST(ModuleLoader, LoadsFindsAndCloses)
{
  EXPECT_EQ(InitializeModuleLoader(), 0);
  void *module = OpenModuleLibrary("libm.so.6");
  ASSERT_NE(module, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(GetModuleSymbol(module, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(GetModuleSymbol(module, "no_such_symbol_here"), nullptr);
  // The error text is read straight after the failed lookup, before another loader call can
  // replace it.
  EXPECT_NE(std::string(GetModuleLoaderError()).find("no_such_symbol_here"), std::string::npos);
  EXPECT_EQ(CloseModuleLibrary(module), 0);
  EXPECT_NE(CloseModuleLibrary(nullptr), 0);
  EXPECT_EQ(OpenModuleLibrary("libquarle_absent.so"), nullptr);
  EXPECT_NE(std::string(GetModuleLoaderError()).find("libquarle_absent.so"), std::string::npos);
  EXPECT_EQ(ExitModuleLoader(), 0);
}

TEST(ModuleLoader, SearchPathFindsACopiedLibrary)
{
  // A copy of the maths library under a name that only the search path finds.
  void *libm = dlopen("libm.so.6", RTLD_NOW);
  ASSERT_NE(libm, nullptr);
  // dladdr reports which file holds cos. Its path is used before dlclose, because the string
  // belongs to the loaded library.
  Dl_info info{};
  ASSERT_NE(dladdr(dlsym(libm, "cos"), &info), 0);
  ScratchFolder folder;
  fs::copy_file(info.dli_fname, folder.path() + "/libquarle_probe.so");
  dlclose(libm);

  EXPECT_EQ(OpenModuleLibrary("libquarle_probe.so"), nullptr);
  // Both ':' and ';' separate folders. A missing folder comes first and must be passed over, and
  // the second path also ends in an empty entry.
  for (const std::string &path : {"/no/such:" + folder.path(), "/no/such;" + folder.path() + ";"})
  {
    EXPECT_EQ(SetModuleSearchPath(path.c_str()), 0);
    void *module = OpenModuleLibrary("libquarle_probe.so");
    ASSERT_NE(module, nullptr) << path;
    EXPECT_EQ(CloseModuleLibrary(module), 0);
  }
  // A null path drops the search folders again, which also keeps them from reaching later tests.
  SetModuleSearchPath(nullptr);
  EXPECT_EQ(OpenModuleLibrary("libquarle_probe.so"), nullptr);
}

TEST(System, ClocksPathsAndValues)
{
  // The clock counts from 1601, which is 11644473600 seconds before the Unix epoch. Five seconds
  // allow for the time between the two readings.
  const double now = static_cast<double>(std::time(nullptr)) + 11644473600.0;
  EXPECT_NEAR(GetSystemClockSeconds(), now, 5.0);
  const double used = GetProcessUserTime();
  EXPECT_GE(used, 0.0);
  // The volatile sum keeps the compiler from removing the loop that uses up processor time.
  volatile double sink = 0;
  for (int i = 0; i < 1000000; i++)
    sink = sink + std::sqrt(static_cast<double>(i));
  EXPECT_GE(GetProcessUserTime(), used);

  char path[MaxTextSize];
  ASSERT_TRUE(GetExecutablePath(path));
  EXPECT_EQ(path[0], '/');
  EXPECT_TRUE(IsAccessible(path));
  EXPECT_EQ(fs::path(path).filename(), "platform_tests");
  char execution[MaxTextSize];
  ASSERT_TRUE(GetExecutionPath(execution));
  EXPECT_STREQ(execution, path);

  EXPECT_EQ(GetSystemValue(PageSizeValue), sysconf(_SC_PAGESIZE));
  EXPECT_GT(GetSystemValue(PhysicalPagesValue), 0);
  EXPECT_EQ(GetSystemValue(0), 0);
  EXPECT_FALSE(IsWindowsDriveLetter("c"));
  EXPECT_FALSE(IsWindowsDriveLetter("cd"));
  EXPECT_FALSE(IsWindows95Family());
}

TEST(System, LastErrorText)
{
  // errno is set right before the call, since other library calls may change it. The caller owns
  // the returned text and releases it.
  errno = ENOENT;
  char *text = GetLastErrorText();
  EXPECT_STREQ(text, "No such file or directory");
  ReleaseMemory(&text);
  errno = 0;
  text = GetLastErrorText();
  EXPECT_STREQ(text, "An unknown error occurred");
  ReleaseMemory(&text);
}
} // namespace
