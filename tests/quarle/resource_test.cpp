// Tests of the resource limits and of temporary files.
#include "quarle/resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "quarle/handles.h"
#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/image.h"
#include "quarle/log.h"
#include "quarle/profile.h"
#include "tests/common/long_names.h"
#include "tests/common/scoped_env.h"

namespace
{
constexpr SignedSize kMegabyte = SignedSize(1) << 20;
constexpr ResourceType kTypes[] = {FileResource, MemoryResource, MapResource, DiskResource,
                                   TimeResource};

// Keeps the limits of the process and puts them back, with the usages the
// test leaves behind released.
class ResourceTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    for (ResourceType type : kTypes)
      saved_[type] = GetQuarleResourceLimit(type);
  }
  void TearDown() override
  {
    for (ResourceType type : kTypes)
      SetQuarleResourceLimit(type, saved_[type]);
  }
  unsigned long saved_[6] = {};
};

std::string Listing()
{
  std::FILE *file = std::tmpfile();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  EXPECT_TRUE(ListQuarleResourceInfo(file, &exception));
  DestroyExceptionInfo(&exception);
  std::string text(4096, '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return text;
}

// Creates a temporary file, closes its descriptor and returns its path ("" on failure).
std::string MakeTemporaryFile()
{
  char path[MaxTextSize];
  const int file = AcquireTemporaryFileDescriptor(path);
  if (file == -1)
    return std::string();
  close(file);
  return path;
}

// True when name is "magic" and six characters of "0"-"9" and "a"-"v".
bool IsTemporaryName(const std::string &name)
{
  if (name.size() != 11 || name.compare(0, 5, "magic") != 0)
    return false;
  for (char c : name.substr(5))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')))
      return false;
  return true;
}

bool Exists(const std::string &path)
{
  return std::filesystem::exists(path);
}
} // namespace

TEST_F(ResourceTest, LimitsFromTheEnvironment)
{
  struct Case
  {
    const char *files, *memory, *map, *disk, *time;
    unsigned long expected[5]; // files, memory, map, disk, time
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, {1024, 1024, 4096, 0xFFFFFFFF, 60}},
      {"2", "16", "32", "100", "3", {2, 16, 32, 100, 3}},
      {"-1", "-1", "-1", "-1", "-1", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
      // A value that is not a number leaves the limit as it was.
      {"0", "99999999999", "4096", "junk", "soon", {0, 0xFFFFFFFF, 4096, 0xFFFFFFFF, 60}},
  };
  for (const Case &c : cases)
  {
    SetQuarleResourceLimit(DiskResource, ResourceInfinity);
    ScopedEnv env;
    env.Set("QUARLE_FILES_LIMIT", c.files);
    env.Set("QUARLE_MEMORY_LIMIT", c.memory);
    env.Set("QUARLE_MAP_LIMIT", c.map);
    env.Set("QUARLE_DISK_LIMIT", c.disk);
    env.Set("QUARLE_TIME_LIMIT", c.time);
    InitializeQuarleResources();
    for (int i = 0; i < 5; i++)
      EXPECT_EQ(GetQuarleResourceLimit(kTypes[i]), c.expected[i]) << i << " " << c.files;
  }
  InitializeQuarleResources();
  SetQuarleResourceLimit(DiskResource, ResourceInfinity);
  EXPECT_EQ(Listing(), "File    Memory       Map       Disk\n"
                       "-----------------------------------\n"
                       "1024    1024mb    4096mb  4194303gb\n");
}

// A limit that is not a whole number is ignored (and logged) instead of
// becoming 0, which would refuse everything.
TEST_F(ResourceTest, UnparsableLimitsAreIgnored)
{
  struct Case
  {
    const char *value;
    unsigned long limit;
  };
  const Case cases[] = {{"lots", 1024}, {"", 1024},   {"12abc", 1024},
                        {"2048", 2048}, {" 64 ", 64}, {"-1", ResourceInfinity}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.value);
    ScopedEnv env("QUARLE_MEMORY_LIMIT", c.value);
    InitializeQuarleResources();
    EXPECT_EQ(GetQuarleResourceLimit(MemoryResource), c.limit);
  }
}

TEST_F(ResourceTest, RequestsAreJudgedAgainstTheirOwnLimit)
{
  SetQuarleResourceLimit(MemoryResource, 1);
  ASSERT_EQ(GetQuarleResource(MemoryResource), 0);
  EXPECT_TRUE(AcquireQuarleResource(MemoryResource, kMegabyte));
  EXPECT_FALSE(AcquireQuarleResource(MemoryResource, 1));
  EXPECT_EQ(GetQuarleResource(MemoryResource), 1);
  ReleaseQuarleResource(MemoryResource, kMegabyte);
  EXPECT_EQ(GetQuarleResource(MemoryResource), 0);

  // The default map limit is 4096 megabytes, 2^32 bytes: it must not wrap.
  SetQuarleResourceLimit(MapResource, 4096);
  SetQuarleResourceLimit(DiskResource, 1);
  EXPECT_FALSE(AcquireQuarleResource(DiskResource, 1024 * kMegabyte));
  SetQuarleResourceLimit(DiskResource, ResourceInfinity);
  EXPECT_TRUE(AcquireQuarleResource(DiskResource, 8192 * kMegabyte));
  EXPECT_TRUE(AcquireQuarleResource(MapResource, 4096 * kMegabyte));
  EXPECT_EQ(GetQuarleResource(MapResource), 4096);
  EXPECT_FALSE(AcquireQuarleResource(MapResource, 1));
  ReleaseQuarleResource(MapResource, 4096 * kMegabyte);
  ReleaseQuarleResource(DiskResource, 8192 * kMegabyte);
  EXPECT_EQ(GetQuarleResource(DiskResource), 0);

  // Other types are always granted and never counted.
  EXPECT_TRUE(AcquireQuarleResource(UndefinedResource, 1));
  EXPECT_EQ(GetQuarleResource(UndefinedResource), 0);
}

TEST_F(ResourceTest, TemporaryFilesAreCreatedExclusivelyAndLimited)
{
  ScratchFolder folder;
  ScopedEnv env;
  env.Set("TMPDIR", folder.path().c_str());
  env.Set("QUARLE_FILES_LIMIT", "2");
  InitializeQuarleResources();
  ASSERT_EQ(GetQuarleResource(FileResource), 0);

  const std::string first = MakeTemporaryFile(), second = MakeTemporaryFile();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(IsTemporaryName(std::filesystem::path(first).filename()));
  EXPECT_EQ(std::filesystem::path(first).parent_path(), folder.path());
  struct stat attributes;
  ASSERT_EQ(stat(first.c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 0777, 0600u);

  // The third is refused and leaves nothing on disk.
  char path[MaxTextSize];
  EXPECT_EQ(AcquireTemporaryFileDescriptor(path), -1);
  EXPECT_EQ(folder.List().size(), 2u);
  EXPECT_EQ(GetQuarleResource(FileResource), 2);

  // A path the library did not create is not deleted, nor is its record
  // counted back.
  const std::string foreign = folder.Write("foreign", "keep me");
  RelinquishTemporaryFile(foreign.c_str());
  EXPECT_TRUE(Exists(foreign));
  EXPECT_EQ(GetQuarleResource(FileResource), 2);

  RelinquishTemporaryFile(first.c_str());
  EXPECT_FALSE(Exists(first));
  EXPECT_EQ(GetQuarleResource(FileResource), 1);
  RelinquishTemporaryFile(first.c_str());
  EXPECT_EQ(GetQuarleResource(FileResource), 1);
  RelinquishTemporaryFile(second.c_str());
  EXPECT_EQ(folder.List(), std::vector<std::string>{"foreign"});
  EXPECT_EQ(GetQuarleResource(FileResource), 0);
}

TEST_F(ResourceTest, NoTemporaryFileSurvivesTeardown)
{
  ScratchFolder folder;
  ScopedEnv env("TMPDIR", folder.path().c_str());
  std::vector<std::string> paths;
  for (int i = 0; i < 3; i++)
    paths.push_back(MakeTemporaryFile());
  // Relinquishing the middle one keeps the list whole for the other two.
  RelinquishTemporaryFile(paths[1].c_str());
  EXPECT_TRUE(Exists(paths[0]));
  EXPECT_FALSE(Exists(paths[1]));
  EXPECT_TRUE(Exists(paths[2]));
  const std::string more = MakeTemporaryFile();
  EXPECT_EQ(folder.List().size(), 3u);
  DestroyQuarleResources();
  EXPECT_TRUE(folder.List().empty());
  EXPECT_EQ(GetQuarleResource(FileResource), 0);
  // The library works again after a teardown.
  const std::string again = MakeTemporaryFile();
  EXPECT_TRUE(Exists(again));
  RelinquishTemporaryFile(again.c_str());
  EXPECT_TRUE(folder.List().empty());
}

TEST_F(ResourceTest, SignalCleanupUnlinksRecordedFiles)
{
  ScratchFolder folder;
  ScopedEnv env("TMPDIR", folder.path().c_str());
  const std::string path = MakeTemporaryFile();
  RemoveTemporaryFilesOnSignal();
  EXPECT_FALSE(Exists(path));
  RelinquishTemporaryFile(path.c_str());
  EXPECT_EQ(GetQuarleResource(FileResource), 0);
}

TEST_F(ResourceTest, TemporaryFolderChoice)
{
  ScratchFolder folder;
  const std::string not_a_folder = folder.Write("plain", "");
  const std::string with_slash = folder.path() + "/";
  // The longest folder a template fits under (2,038 characters: with a
  // separator and the name, 2,050), and one a character longer.
  const long_names::LongNameFolder longest(2040, "/x"), too_long(2041, "/x");
  const std::string fits = longest.folder(), refused = too_long.folder();
  ASSERT_EQ(refused.size(), 2039U);
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  struct Case
  {
    const char *tmpdir, *tmp, *temp;
    std::string expected; // "" for a folder refused
  } cases[] = {
      {fits.c_str(), nullptr, nullptr, fits + "/magicXXXXXX"},
      // Refused, never cut nor left for the working folder, whichever names it.
      {refused.c_str(), folder.path().c_str(), nullptr, ""},
      {nullptr, refused.c_str(), nullptr, ""},
      {nullptr, nullptr, refused.c_str(), ""},
      {folder.path().c_str(), "/nowhere", nullptr, folder / "magicXXXXXX"},
      // The first one set decides: a later one that names a folder is not taken.
      {"/nowhere", folder.path().c_str(), nullptr, "magicXXXXXX"},
      {nullptr, nullptr, with_slash.c_str(), folder / "magicXXXXXX"},
      {nullptr, not_a_folder.c_str(), nullptr, "magicXXXXXX"},
      {nullptr, "/no/such/folder", nullptr, "magicXXXXXX"},
      {nullptr, nullptr, nullptr, "/tmp/magicXXXXXX"},
  };
  for (const Case &c : cases)
  {
    ScopedEnv env;
    env.Set("TMPDIR", c.tmpdir);
    env.Set("TMP", c.tmp);
    env.Set("TEMP", c.temp);
    char path[MaxTextSize];
    errno = 0;
    EXPECT_EQ(GetTemporaryFileTemplate(path), !c.expected.empty());
    EXPECT_EQ(std::string(path), c.expected);
    if (c.expected.empty())
    {
      // Making a file fails with the reason, and makes none anywhere.
      EXPECT_EQ(errno, ENAMETOOLONG);
      EXPECT_EQ(MakeTemporaryFile(), "");
      EXPECT_EQ(errno, ENAMETOOLONG);
      EXPECT_EQ(folder.List().size(), 1U);
    }
  }
  {
    // A file named by TMP: the file goes into the current folder.
    ScopedEnv env;
    env.Set("TMPDIR", nullptr);
    env.Set("TMP", not_a_folder.c_str());
    const std::string local = MakeTemporaryFile();
    EXPECT_TRUE(IsTemporaryName(local));
    EXPECT_TRUE(Exists(folder / local));
    RelinquishTemporaryFile(local.c_str());
    EXPECT_FALSE(Exists(folder / local));
    // So does a disk cache, when the limits send the pixels to disk.
    SetQuarleResourceLimit(MemoryResource, 0);
    SetQuarleResourceLimit(MapResource, 0);
    ImagePtr image(AllocateImage(nullptr));
    image->columns = 8;
    image->rows = 8;
    ASSERT_NE(SetImagePixels(image.get(), 0, 0, 8, 8), nullptr);
    std::vector<std::string> caches;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path()))
      if (IsTemporaryName(entry.path().filename().string()))
        caches.push_back(entry.path().filename().string());
    EXPECT_EQ(caches.size(), 1u);
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(ResourceTest, UsageLinesAreLogged)
{
  ScratchFolder folder;
  folder.Write("log.qrl", "<quarlelog>\n<log events=\"Resource\" output=\"stdout\" "
                          "format=\"%e\" />\n</quarlelog>\n");
  {
    ScopedEnv env("QUARLE_HOME", folder.path().c_str());
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    ASSERT_TRUE(ReadLogConfigureFile("log.qrl", 0, &exception));
    DestroyExceptionInfo(&exception);
  }
  SetQuarleResourceLimit(FileResource, 10);
  SetQuarleResourceLimit(MemoryResource, 2);
  SetQuarleResourceLimit(MapResource, 0);
  SetQuarleResourceLimit(DiskResource, ResourceInfinity);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(AcquireQuarleResource(FileResource, 3));
  EXPECT_FALSE(AcquireQuarleResource(MemoryResource, 3 * kMegabyte));
  EXPECT_FALSE(AcquireQuarleResource(MapResource, 1));
  // No limit: nothing is logged on the way in, but the release is.
  EXPECT_TRUE(AcquireQuarleResource(DiskResource, 2048 * kMegabyte));
  ReleaseQuarleResource(DiskResource, 1024 * kMegabyte);
  ReleaseQuarleResource(DiskResource, 1024 * kMegabyte);
  ReleaseQuarleResource(FileResource, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "file +3/3/10\n"
                                                    "memory +3mb/3mb/2mb\n"
                                                    "map +0mb/0mb/0mb\n"
                                                    "disk -1024mb/1gb/4194303gb\n"
                                                    "disk -1024mb/0gb/4194303gb\n"
                                                    "file -3/0/10\n");
  DestroyLogInfo();
}

TEST_F(ResourceTest, ThreadsShareTheListAndTheCounts)
{
  ScratchFolder folder;
  ScopedEnv env("TMPDIR", folder.path().c_str());
  SetQuarleResourceLimit(FileResource, ResourceInfinity);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        []
        {
          std::vector<std::string> mine;
          for (int i = 0; i < 40; i++)
          {
            mine.push_back(MakeTemporaryFile());
            AcquireQuarleResource(MemoryResource, 1000);
          }
          for (const std::string &path : mine)
          {
            RelinquishTemporaryFile(path.c_str());
            ReleaseQuarleResource(MemoryResource, 1000);
          }
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_TRUE(folder.List().empty());
  EXPECT_EQ(GetQuarleResource(FileResource), 0);
  EXPECT_EQ(GetQuarleResource(MemoryResource), 0);
}

// The outermost scope starts the clock; nested scopes keep its deadline, and
// outside every scope nothing is ever out of time.
TEST_F(ResourceTest, TimeLimitScopesShareTheOutermostDeadline)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  SetQuarleResourceLimit(TimeResource, 0);
  EXPECT_FALSE(TimeLimitReached());
  {
    TimeLimitScope outer;
    EXPECT_TRUE(TimeLimitReached());
    SetQuarleResourceLimit(TimeResource, 3600);
    {
      TimeLimitScope nested; // does not start the clock again
      EXPECT_TRUE(CheckTimeLimit(&exception, "drawing"));
    }
    EXPECT_EQ(exception.severity, ResourceLimitError);
    EXPECT_STREQ(exception.reason, "TimeLimitExceeded");
    EXPECT_STREQ(exception.description, "drawing");
  }
  EXPECT_FALSE(TimeLimitReached());
  {
    TimeLimitScope generous;
    EXPECT_FALSE(TimeLimitReached());
  }
  SetQuarleResourceLimit(TimeResource, ResourceInfinity);
  {
    TimeLimitScope unlimited;
    EXPECT_FALSE(TimeLimitReached());
  }
  DestroyExceptionInfo(&exception);
}

// What the library holds beside pixel caches is bounded by the larger of the
// memory limit and a floor, and never counts as pixel memory: a small memory
// limit sends caches to disk without refusing the records of ordinary files.
TEST_F(ResourceTest, WorkingMemoryHasAFloorAndItsOwnUsage)
{
  const SignedSize before = GetWorkingMemory();
  struct Case
  {
    unsigned long limit; // megabytes
    SignedSize fits;     // more bytes that fit
    SignedSize refused;  // more bytes that do not (0: no bound)
  };
  const Case cases[] = {
      {0, WorkingMemoryFloor - before, WorkingMemoryFloor - before + 1},
      {1, WorkingMemoryFloor / 2, WorkingMemoryFloor - before + 1},
      {512, 384 * kMegabyte, 512 * kMegabyte - before + 1},
      {ResourceInfinity, 8192 * kMegabyte, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.limit);
    SetQuarleResourceLimit(MemoryResource, c.limit);
    const SignedSize pixels = GetQuarleResource(MemoryResource);
    EXPECT_TRUE(AcquireWorkingMemory(c.fits));
    EXPECT_EQ(GetWorkingMemory(), before + c.fits);
    EXPECT_EQ(GetQuarleResource(MemoryResource), pixels);
    ReleaseWorkingMemory(c.fits);
    if (c.refused != 0)
    {
      EXPECT_FALSE(AcquireWorkingMemory(c.refused));
    }
    EXPECT_EQ(GetWorkingMemory(), before);
    EXPECT_EQ(GetWorkingMemoryAvailable(),
              c.limit == ResourceInfinity
                  ? -1
                  : std::max<SignedSize>(c.limit * kMegabyte, WorkingMemoryFloor) - before);
  }
  // A charge is kept past the bound (the memory is held in any case) and
  // answers that it does not fit; the owner gives back all it took.
  SetQuarleResourceLimit(MemoryResource, 0);
  EXPECT_FALSE(ChargeWorkingMemory(WorkingMemoryFloor + 1));
  EXPECT_EQ(GetWorkingMemory(), before + WorkingMemoryFloor + 1);
  EXPECT_EQ(GetWorkingMemoryAvailable(), 0);
  ReleaseWorkingMemory(WorkingMemoryFloor + 1);
  {
    WorkingMemoryCharge charge;
    EXPECT_TRUE(charge.Acquire(kMegabyte));
    EXPECT_TRUE(charge.Acquire(kMegabyte));
    EXPECT_FALSE(charge.Acquire(static_cast<std::uint64_t>(WorkingMemoryFloor)));
    EXPECT_EQ(charge.bytes(), static_cast<std::uint64_t>(2 * kMegabyte));
    EXPECT_EQ(GetWorkingMemory(), before + 2 * kMegabyte);
  }
  EXPECT_EQ(GetWorkingMemory(), before);
}

// The owner is the one way to hold working memory: a forced charge is held
// past the bound and says so, a count handed to a plain record comes back
// into an owner, a moved owner gives back once, and the allocator built on it
// refuses what does not fit and gives back what it freed.
TEST_F(ResourceTest, WorkingMemoryOwnerForcesHandsOverAndMoves)
{
  const SignedSize before = GetWorkingMemory();
  SetQuarleResourceLimit(MemoryResource, 0);
  const auto past = static_cast<std::uint64_t>(WorkingMemoryFloor - before + 1);
  {
    WorkingMemoryCharge forced;
    EXPECT_FALSE(forced.Force(past));
    EXPECT_EQ(forced.bytes(), past);
    EXPECT_EQ(GetWorkingMemoryAvailable(), 0);
    WorkingMemoryCharge moved(std::move(forced));
    EXPECT_EQ(forced.bytes(), 0u);
    EXPECT_EQ(GetWorkingMemory(), before + static_cast<SignedSize>(past));
    const std::uint64_t field = moved.Detach();
    EXPECT_EQ(GetWorkingMemory(), before + static_cast<SignedSize>(past));
    auto adopted = WorkingMemoryCharge::Adopt(field);
    adopted.Release(field - 1);
    EXPECT_EQ(GetWorkingMemory(), before + 1); // the last byte goes at the end of scope
  }
  EXPECT_EQ(GetWorkingMemory(), before);
  {
    std::vector<int, ChargedAllocator<int>> points(1000);
    EXPECT_EQ(GetWorkingMemory(), before + SignedSize(1000 * sizeof(int)));
    EXPECT_THROW(points.reserve(static_cast<std::size_t>(WorkingMemoryFloor)), std::bad_alloc);
    EXPECT_EQ(points.size(), 1000u);
  }
  EXPECT_EQ(GetWorkingMemory(), before);
}

// Frame records, attributes and profiles are working memory, charged when
// they are stored and given back with the image; pixel memory sees none of it.
TEST_F(ResourceTest, ImagesChargeTheirRecordsAttributesAndProfiles)
{
  const SignedSize before = GetWorkingMemory();
  const SignedSize pixels = GetQuarleResource(MemoryResource);
  ImagePtr image(AllocateImage(nullptr));
  EXPECT_EQ(GetWorkingMemory(), before + GetImageRecordBytes());
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", "one"));
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", "two"));
  const SignedSize attribute = GetAttributeRecordBytes("comment", "onetwo");
  EXPECT_EQ(GetWorkingMemory(), before + GetImageRecordBytes() + attribute);
  std::vector<unsigned char> data(100000, 7);
  ASSERT_TRUE(ProfileImage(image.get(), "xmp", data.data(), data.size(), true));
  const SignedSize profile = GetProfileRecordBytes("xmp", data.size());
  EXPECT_EQ(GetWorkingMemory(), before + GetImageRecordBytes() + attribute + profile);
  // A clone holds copies: it is charged as much.
  ImagePtr clone(CloneImage(image.get(), 0, 0, true, nullptr));
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(GetWorkingMemory(), before + 2 * (GetImageRecordBytes() + attribute + profile));
  clone.reset();
  ASSERT_TRUE(ProfileImage(image.get(), "xmp", nullptr, 0, true));
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", nullptr));
  EXPECT_EQ(GetWorkingMemory(), before + GetImageRecordBytes());
  // What passes the bound is refused before it is stored.
  SetQuarleResourceLimit(MemoryResource, 0);
  const SignedSize filler = WorkingMemoryFloor - before - GetImageRecordBytes() - 1000;
  (void)ChargeWorkingMemory(filler);
  EXPECT_FALSE(ProfileImage(image.get(), "xmp", data.data(), data.size(), true));
  EXPECT_EQ(image->exception.severity, ResourceLimitError);
  EXPECT_STREQ(image->exception.reason, "MemoryAllocationFailed");
  EXPECT_FALSE(SetImageAttribute(image.get(), "comment", std::string(2000, 'x').c_str()));
  EXPECT_EQ(GetImageAttribute(image.get(), "comment"), nullptr);
  ReleaseWorkingMemory(filler);
  EXPECT_EQ(GetQuarleResource(MemoryResource), pixels);
  image.reset();
  EXPECT_EQ(GetWorkingMemory(), before);
}
