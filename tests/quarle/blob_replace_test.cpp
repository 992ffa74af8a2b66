// A file's replacement by a write: names of open streams, links the kernel
// refuses, names swapped during the write, locks, refused reservations, I/O
// errors part way and long paths.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarle/blob_private.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "quarle/startup.h"
#include "tests/common/blob_fixtures.h"
#include "tests/common/child_process.h"
#include "tests/common/scoped_env.h"

namespace blob_replace_test
{
using blob_fixtures::Bytes;
using blob_fixtures::ReadFileBytes;
using blob_fixtures::SeededBytes;
using blob_fixtures::TempFolder;
using blob_fixtures::TestImage;
using blob_fixtures::WriteFileBytes;
using blob_fixtures::WriteResult;

// The bytes of the file open on file, from its start.
Bytes DescriptorBytes(int file)
{
  Bytes bytes;
  unsigned char block[4096];
  for (off_t at = 0;;)
  {
    const ssize_t n = pread(file, block, sizeof(block), at);
    if (n <= 0)
      return bytes;
    bytes.insert(bytes.end(), block, block + n);
    at += n;
  }
}

// Writes bytes to path through a blob; while_open runs after the bytes are
// written, before the blob closes.
WriteResult WriteNamed(const std::string &path, const Bytes &bytes,
                       const std::function<void()> &while_open = nullptr)
{
  TestImage image;
  std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
  ImageInfo info{};
  WriteResult result;
  result.opened = OpenBlob(&info, image.get(), WriteBinaryBlobMode);
  if (result.opened)
  {
    WriteBlob(image.get(), bytes.size(), bytes.data());
    if (while_open)
      while_open();
    CloseBlob(image.get());
    result.status = image->blob->status;
  }
  result.reason = image->exception.reason != nullptr ? image->exception.reason : "";
  result.description = image->exception.description != nullptr ? image->exception.description : "";
  result.error_number = image->exception.error_number;
  return result;
}

// Runs body in a child process that a watchdog ends should it hang (a write
// that waits for ever); a generous bound, never a measure of speed.
int RunGuarded(const std::function<int()> &body)
{
  return RunInChild(
      [&]() -> int
      {
        alarm(120);
        return body();
      });
}

// Standard output (or standard error), redirected to a memfd, to a file that
// was then unlinked, or to a file in a folder, is written in place under
// each name of an open stream, at the stream's position: two writes follow
// each other as on a pipe, and no file is made anywhere (before, the link
// text was followed: a new "... (deleted)" file, for a memfd in "/", got the
// picture, the stream nothing, and the call answered success).
TEST(BlobReplace, NamesOfAnOpenStreamAreWrittenInPlace)
{
  TempFolder folder("replacetest");
  const Bytes first = SeededBytes(30000, 1), second = SeededBytes(20000, 2);
  const std::string memfd_name = "replacetest" + std::to_string(getpid());
  const std::string memfd_file = "/memfd:" + memfd_name + " (deleted)";
  enum class Kind
  {
    Memfd,
    Unlinked,
    Visible
  };
  const struct
  {
    const char *name;
    int stream;
  } names[] = {{"/dev/stdout", 1}, {"/dev/fd/1", 1}, {"/proc/self/fd/1", 1},
               {"/dev/stderr", 2}, {"/dev/fd/2", 2}, {"/proc/self/fd/2", 2}};
  for (const Kind kind : {Kind::Memfd, Kind::Unlinked, Kind::Visible})
    for (const auto &[name, stream] : names)
    {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(kind)));
      const int ended = RunGuarded(
          [&, name = name, stream = stream]() -> int
          {
            int file = -1;
            if (kind == Kind::Memfd)
              file = memfd_create(memfd_name.c_str(), 0);
            else
              file = open((folder / "out.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (file == -1 || (kind == Kind::Unlinked && unlink((folder / "out.bin").c_str()) != 0))
              return ChildSkipped;
            if (dup2(file, stream) != stream)
              return ChildSkipped;
            if (WriteNamed(name, first).status != 0 || WriteNamed(name, second).status != 0)
              return 1;
            Bytes both = first;
            both.insert(both.end(), second.begin(), second.end());
            if (DescriptorBytes(file) != both)
              return 2;
            return 0;
          });
      EXPECT_EQ(ended, 0);
      EXPECT_EQ(FolderNames(folder.path()), kind == Kind::Visible
                                                ? std::vector<std::string>{"out.bin"}
                                                : std::vector<std::string>{});
      EXPECT_FALSE(std::filesystem::exists(memfd_file));
      (void)unlink(memfd_file.c_str());
      (void)unlink((folder / "out.bin").c_str());
    }
  // A number that names no open stream fails to open, and makes nothing.
  EXPECT_FALSE(WriteNamed("/dev/fd/987", first).opened);
  EXPECT_FALSE(std::filesystem::exists("/dev/fd/987"));
}

// A link the kernel will not follow is not followed by the write either: on
// a file system mounted without following links the write fails with the
// kernel's reason and the file the link names keeps its bytes (before, the
// link's text was read and followed). Runs in a child, on a file system
// mounted in its own namespace.
TEST(BlobReplace, ALinkTheKernelRefusesIsNotFollowed)
{
  TempFolder folder("replacetest");
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(5000, 3);
  const int ended = RunGuarded(
      [&]() -> int
      {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.path().c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=1m") != 0)
          return ChildSkipped;
        WriteFileBytes(folder / "real.bin", old);
        if (symlink("real.bin", (folder / "link.bin").c_str()) != 0)
          return ChildSkipped;
        const WriteResult result = WriteNamed(folder / "link.bin", fresh);
        if (result.opened || result.reason != "UnableToOpenFile" || result.error_number != ELOOP)
        {
          std::fprintf(stderr, "opened %d, %s [%d]\n", result.opened, result.reason.c_str(),
                       result.error_number);
          return 1;
        }
        if (ReadFileBytes(folder / "real.bin") != old)
          return 2;
        return FolderNames(folder.path()) == std::vector<std::string>{"link.bin", "real.bin"} ? 0
                                                                                              : 3;
      });
  if (ended == ChildSkipped)
    GTEST_SKIP() << "a file system without links cannot be mounted here";
  EXPECT_EQ(ended, 0);
}

// Where the system protects links in sticky world-writable folders, a link
// planted there by another user is not followed by a write of root's: the
// write fails as the kernel's open does, and the file in a folder of root's
// alone keeps its bytes (before, the link's text was followed).
TEST(BlobReplace, ALinkPlantedInAStickyFolderIsNotFollowed)
{
  TempFolder folder("replacetest");
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(5000, 3);
  std::ifstream setting("/proc/sys/fs/protected_symlinks");
  int protected_links = 0;
  if (!(setting >> protected_links) || protected_links == 0 || geteuid() != 0)
    GTEST_SKIP() << "links in sticky folders are not protected here (or not root)";
  ASSERT_EQ(mkdir((folder / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(chmod((folder / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((folder / "private").c_str(), 0700), 0);
  WriteFileBytes(folder / "private/secret.bin", old);
  ASSERT_EQ(symlink((folder / "private/secret.bin").c_str(), (folder / "sticky/link").c_str()), 0);
  ASSERT_EQ(lchown((folder / "sticky/link").c_str(), 65534, 65534), 0);
  const WriteResult result = WriteNamed(folder / "sticky/link", fresh);
  EXPECT_FALSE(result.opened);
  EXPECT_EQ(result.error_number, EACCES);
  EXPECT_EQ(ReadFileBytes(folder / "private/secret.bin"), old);
}

// A name swapped during the write for a link to another file or for another
// file, or removed, does not take the picture and fails the write: a file
// with other names is not copied into (before, it was, through the descriptor
// opened when the write began, and success was reported though the name
// written to now held another file) and the new picture is kept beside it
// under the name the reason gives; a file with one name is not replaced.
TEST(BlobReplace, ANameSwappedDuringTheWriteFailsIt)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.bin", second = folder / "second.bin",
                    victim = folder / "victim.txt", swapped = folder / "swapped";
  const Bytes old = {'o', 'l', 'd'}, kept = {'k', 'e', 'p', 't'}, fresh = SeededBytes(70000, 4);
  enum class Swap
  {
    Link,
    File,
    Removed
  };
  for (const bool names : {true, false})
    for (const Swap swap : {Swap::Link, Swap::File, Swap::Removed})
    {
      SCOPED_TRACE(std::string(names ? "two names, " : "one name, ") +
                   std::to_string(static_cast<int>(swap)));
      WriteFileBytes(path, old);
      WriteFileBytes(victim, kept);
      if (names)
      {
        ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
      }
      const WriteResult result =
          WriteNamed(path, fresh,
                     [&]
                     {
                       if (swap == Swap::Removed)
                       {
                         ASSERT_EQ(unlink(path.c_str()), 0);
                         return;
                       }
                       if (swap == Swap::Link)
                         ASSERT_EQ(symlink("victim.txt", swapped.c_str()), 0);
                       else
                         WriteFileBytes(swapped, kept);
                       ASSERT_EQ(rename(swapped.c_str(), path.c_str()), 0);
                     });
      EXPECT_TRUE(result.opened);
      EXPECT_EQ(result.status, 1u);
      EXPECT_EQ(result.reason, "UnableToWriteFile");
      EXPECT_EQ(result.description.rfind(path + " (replaced by another file during the write)", 0),
                0u)
          << result.description;
      EXPECT_EQ(ReadFileBytes(victim), kept);
      EXPECT_EQ(std::filesystem::exists(path), swap != Swap::Removed);
      if (swap != Swap::Removed)
      {
        EXPECT_EQ(ReadFileBytes(path), kept);
        EXPECT_EQ(std::filesystem::is_symlink(path), swap == Swap::Link);
      }
      std::vector<std::string> expected = {"victim.txt"};
      if (swap != Swap::Removed)
        expected.insert(expected.begin(), "shared.bin");
      if (names)
      {
        EXPECT_EQ(ReadFileBytes(second), old);
        const std::vector<std::string> found = FolderNames(folder.path());
        const auto kept_as =
            std::find_if(found.begin(), found.end(),
                         [](const std::string &name) { return name.rfind("shared.bin.", 0) == 0; });
        ASSERT_NE(kept_as, found.end());
        EXPECT_EQ(ReadFileBytes(folder / *kept_as), fresh);
        EXPECT_NE(result.description.find("kept as " + folder / *kept_as), std::string::npos)
            << result.description;
        expected.insert(expected.begin(), "second.bin");
        expected.insert(std::upper_bound(expected.begin(), expected.end(), *kept_as), *kept_as);
      }
      EXPECT_EQ(FolderNames(folder.path()), expected);
      for (const std::string &name : expected)
        (void)unlink((folder / name).c_str());
    }
}

// A process that takes a lock on path (a flock of kind, or with fcntl a
// record lock when kind is 0) and holds it until the object goes.
class LockHolder
{
public:
  LockHolder(const std::string &path, int kind)
  {
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0)
      return;
    std::fflush(nullptr);
    child_ = fork();
    if (child_ == 0)
    {
      close(ready[0]);
      close(hold_[1]);
      const int file = open(path.c_str(), O_RDWR);
      struct flock record = {};
      record.l_type = F_RDLCK;
      record.l_whence = SEEK_SET;
      const bool locked =
          file != -1 && (kind != 0 ? flock(file, kind) == 0 : fcntl(file, F_SETLK, &record) == 0);
      const char byte = locked ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      char end;
      (void)!read(hold_[0], &end, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char byte = 'n';
    locked_ = child_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
  }
  ~LockHolder()
  {
    close(hold_[1]);
    if (child_ > 0)
      (void)waitpid(child_, nullptr, 0);
  }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  bool locked() const { return locked_; }

private:
  int hold_[2] = {-1, -1};
  pid_t child_ = -1;
  bool locked_ = false;
};

// A lock on a file with two names does not hold the write for ever: another
// process's flock (even a reader's shared one) and the caller's own locks
// leave the copy free (before, the write waited on them for ever, the
// caller's own lock included); another process's record lock is waited for
// up to the time limit, and the write then fails with a reason that names
// the file, keeping the old bytes.
TEST(BlobReplace, ALockDoesNotHoldTheWriteForEver)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.bin", second = folder / "second.bin";
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(70000, 5);
  enum class Lock
  {
    OtherShared,
    OtherExclusive,
    OwnFlock,
    OwnRecord,
    OtherRecord
  };
  for (const Lock lock : {Lock::OtherShared, Lock::OtherExclusive, Lock::OwnFlock, Lock::OwnRecord,
                          Lock::OtherRecord})
  {
    SCOPED_TRACE(static_cast<int>(lock));
    WriteFileBytes(path, old);
    (void)unlink(second.c_str());
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    const int ended = RunGuarded(
        [&]() -> int
        {
          SetQuarleResourceLimit(TimeResource, 1);
          std::unique_ptr<LockHolder> holder;
          int own = -1;
          if (lock == Lock::OtherShared || lock == Lock::OtherExclusive ||
              lock == Lock::OtherRecord)
          {
            holder = std::make_unique<LockHolder>(path, lock == Lock::OtherShared      ? LOCK_SH
                                                        : lock == Lock::OtherExclusive ? LOCK_EX
                                                                                       : 0);
            if (!holder->locked())
              return ChildSkipped;
          }
          else
          {
            own = open(path.c_str(), O_RDWR);
            struct flock record = {};
            record.l_type = F_WRLCK;
            record.l_whence = SEEK_SET;
            if (own == -1 ||
                (lock == Lock::OwnFlock ? flock(own, LOCK_EX) : fcntl(own, F_SETLK, &record)) != 0)
              return ChildSkipped;
          }
          const WriteResult result = WriteNamed(path, fresh);
          if (lock == Lock::OtherRecord)
          {
            if (result.status != 1 || result.reason != "UnableToWriteFile" ||
                result.error_number != EAGAIN || result.description.find(path) == std::string::npos)
            {
              std::fprintf(stderr, "status %u, %s (%s) [%d]\n", result.status,
                           result.reason.c_str(), result.description.c_str(), result.error_number);
              return 1;
            }
            return ReadFileBytes(path) == old && ReadFileBytes(second) == old ? 0 : 2;
          }
          if (result.status != 0)
            return 3;
          return ReadFileBytes(path) == fresh && ReadFileBytes(second) == fresh ? 0 : 4;
        });
    if (ended == ChildSkipped)
      GTEST_SKIP() << "a lock cannot be taken here";
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"second.bin", "shared.bin"}));
  }
}

// Refuses every reservation, as some file systems and C libraries do.
int RefuseReservation(int, off_t, off_t)
{
  return EOPNOTSUPP;
}

// The copy calls of the library, put back when the object goes.
class CopyCallsScope
{
public:
  explicit CopyCallsScope(FileCopyCalls calls) : saved_(SetFileCopyCalls(calls)) {}
  ~CopyCallsScope() { SetFileCopyCalls(saved_); }
  CopyCallsScope(const CopyCallsScope &) = delete;
  CopyCallsScope &operator=(const CopyCallsScope &) = delete;
  FileCopyCalls saved() const { return saved_; }

private:
  FileCopyCalls saved_;
};

// Where no reservation is made, a file with holes and two names on a nearly
// full disk is not cut: its holes get their blocks before an old byte is
// written over, and when there is no room for them the write fails with the
// system's reason and both names keep the old file (before, the copy ran out
// of room in the first hole and the file was cut). With room the same write
// goes through. Runs in a child, on a file system of 5 MB mounted in its own
// namespace.
TEST(BlobReplace, ARefusedReservationDoesNotCutAFileWithHoles)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "old.bin", second = folder / "other.bin";
  const int ended = RunInChild(
      [&]() -> int
      {
        if (!MountSmallFileSystem(folder.path(), "size=5m"))
          return ChildSkipped;
        const CopyCallsScope calls({RefuseReservation, pwrite});
        // 2 MB of which only the first and last 256 KB are written.
        constexpr off_t size = 2 << 20, part = 256 << 10;
        const Bytes head = SeededBytes(part, 1);
        Bytes old(size, 0);
        std::copy(head.begin(), head.end(), old.begin());
        std::copy(head.begin(), head.end(), old.end() - part);
        {
          const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
          if (file == -1 || pwrite(file, head.data(), head.size(), 0) != part ||
              pwrite(file, head.data(), head.size(), size - part) != part)
            return ChildSkipped;
          close(file);
        }
        if (link(path.c_str(), second.c_str()) != 0)
          return ChildSkipped;
        // Room for the new file beside it, not for the holes too.
        WriteFileBytes(folder / "filler", Bytes(2 << 20, 'f'));
        const Bytes fresh = SeededBytes(size, 2);
        WriteResult result = WriteNamed(path, fresh);
        if (!result.opened || result.status != 1 || result.reason != "UnableToWriteFile" ||
            result.error_number != ENOSPC)
        {
          std::fprintf(stderr, "status %u, %s [%d]\n", result.status, result.reason.c_str(),
                       result.error_number);
          return 1;
        }
        if (ReadFileBytes(path) != old || ReadFileBytes(second) != old)
          return 2;
        if (FolderNames(folder.path()) !=
            std::vector<std::string>{"filler", "old.bin", "other.bin"})
          return 3;
        (void)unlink((folder / "filler").c_str());
        result = WriteNamed(path, fresh);
        if (result.status != 0 || ReadFileBytes(path) != fresh || ReadFileBytes(second) != fresh)
          return 4;
        return FolderNames(folder.path()) == std::vector<std::string>{"old.bin", "other.bin"} ? 0
                                                                                              : 5;
      });
  if (ended == ChildSkipped)
    GTEST_SKIP() << "a small file system cannot be mounted here";
  EXPECT_EQ(ended, 0);
}

// Writes from this offset on fail with EIO.
std::atomic<off_t> failing_offset{0};

ssize_t FailingWrite(int file, const void *data, std::size_t n, off_t offset)
{
  if (offset + static_cast<off_t>(n) > failing_offset.load())
  {
    if (offset >= failing_offset.load())
    {
      errno = EIO;
      return -1;
    }
    n = static_cast<std::size_t>(failing_offset.load() - offset);
  }
  return pwrite(file, data, n, offset);
}

// An I/O error part way through the copy into a file with two names: when no
// old byte was written over, the file keeps its old size and bytes and the
// new file goes (before, the file was left grown by the reservation, with the
// new file kept beside it); when some were, the new file is kept and the
// error says that the file and its other names hold a damaged picture.
TEST(BlobReplace, AnIOErrorPartWaySaysWhatTheNamesHold)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "old.bin", second = folder / "other.bin";
  const Bytes old = SeededBytes(50000, 6), fresh = SeededBytes(300000, 7);
  for (const off_t failing : {off_t(0), off_t(100000)})
  {
    SCOPED_TRACE(failing);
    WriteFileBytes(path, old);
    (void)unlink(second.c_str());
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    failing_offset = failing;
    WriteResult result;
    {
      CopyCallsScope calls({nullptr, FailingWrite});
      SetFileCopyCalls({calls.saved().reserve, FailingWrite});
      result = WriteNamed(path, fresh);
    }
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.reason, "UnableToWriteFile");
    EXPECT_EQ(result.error_number, EIO);
    const bool damaged = result.description.find("damaged picture") != std::string::npos;
    const std::vector<std::string> names = FolderNames(folder.path());
    if (failing == 0)
    {
      EXPECT_FALSE(damaged) << result.description;
      EXPECT_EQ(ReadFileBytes(path), old);
      EXPECT_EQ(ReadFileBytes(second), old);
      EXPECT_EQ(names, (std::vector<std::string>{"old.bin", "other.bin"}));
    }
    else
    {
      EXPECT_TRUE(damaged) << result.description;
      ASSERT_EQ(names.size(), 3u);
      const std::string kept = names[1];
      EXPECT_EQ(kept.compare(0, 8, "old.bin."), 0) << kept;
      EXPECT_EQ(ReadFileBytes(folder / kept), fresh) << kept;
      EXPECT_NE(result.description.find(folder / kept), std::string::npos);
      std::filesystem::remove(folder / kept);
    }
  }
}

// The copy's calls interrupted once (EINTR) by a signal the caller handles,
// as a reservation is on a file system that stops one for any signal.
std::atomic<bool> interrupt_copy{false};

int InterruptedReservation(int file, off_t offset, off_t length)
{
  if (interrupt_copy.exchange(false))
    return EINTR;
  return posix_fallocate(file, offset, length);
}

ssize_t InterruptedWrite(int file, const void *data, std::size_t n, off_t offset)
{
  if (interrupt_copy.exchange(false))
  {
    errno = EINTR;
    return -1;
  }
  return pwrite(file, data, n, offset);
}

// A copy into a file with two names whose reservation or write a handled
// signal interrupts goes on: both names get the new picture and success is
// reported (before, an interrupted reservation failed the write with
// "Interrupted system call").
TEST(BlobReplace, AnInterruptedCopyGoesOn)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "old.bin", second = folder / "other.bin";
  const Bytes old = SeededBytes(50000, 8), fresh = SeededBytes(300000, 9);
  const FileCopyCalls cases[] = {{InterruptedReservation, pwrite},
                                 {posix_fallocate, InterruptedWrite}};
  for (const FileCopyCalls &calls : cases)
  {
    SCOPED_TRACE(calls.write_at == pwrite ? "reservation" : "write");
    WriteFileBytes(path, old);
    (void)unlink(second.c_str());
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    interrupt_copy = true;
    WriteResult result;
    {
      const CopyCallsScope scope(calls);
      result = WriteNamed(path, fresh);
    }
    EXPECT_FALSE(interrupt_copy);
    EXPECT_EQ(result.status, 0u) << result.reason << " " << result.description;
    EXPECT_EQ(ReadFileBytes(path), fresh);
    EXPECT_EQ(ReadFileBytes(second), fresh);
    EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"old.bin", "other.bin"}));
  }
}

// An existing file under a path of 2,045 to 2,052 bytes is written over, and
// a link whose file's path passes 2,052 bytes is written through (before,
// the hidden name beside the file made a path past the limit and the write
// failed): the write works relative to the folder it opened.
TEST(BlobReplace, AFileUnderALongPathIsReplaced)
{
  TempFolder folder("replacetest");
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(5000, 8);
  for (std::size_t length = 2045; length <= 2052; length++)
  {
    SCOPED_TRACE(length);
    // Folders of 200 bytes down to a file name that makes the length.
    std::string path = folder.path();
    std::string relative;
    while (length - path.size() > 250)
    {
      path += "/" + std::string(200, 'd');
      relative += std::string(200, 'd') + "/";
      std::filesystem::create_directory(path);
    }
    const std::string name(length - path.size() - 1, 'f');
    path += "/" + name;
    relative += name;
    ASSERT_EQ(path.size(), length);
    WriteFileBytes(path, old);
    ASSERT_EQ(ReadFileBytes(path), old);
    const WriteResult result = WriteNamed(path, fresh);
    EXPECT_EQ(result.status, 0u) << result.reason << " " << result.error_number;
    EXPECT_EQ(ReadFileBytes(path), fresh);
    // A link in the top folder, whose text makes a path longer than itself.
    WriteFileBytes(path, old);
    const std::string link_path = folder / "link.bin";
    (void)unlink(link_path.c_str());
    ASSERT_EQ(symlink(("./" + relative).c_str(), link_path.c_str()), 0);
    const WriteResult linked = WriteNamed(link_path, fresh);
    EXPECT_EQ(linked.status, 0u) << linked.reason << " " << linked.error_number;
    EXPECT_EQ(ReadFileBytes(path), fresh);
    EXPECT_TRUE(std::filesystem::is_symlink(link_path));
    std::filesystem::remove(path);
    EXPECT_EQ(FolderNames(std::filesystem::path(path).parent_path()), std::vector<std::string>{});
  }
}
// The caller's own open file description's lock on a file with two names,
// taken through another descriptor of it, is never waited for, with a time
// limit or without: the write fails at once, saying whose lock holds the
// file, and both names keep the old bytes (before, the write waited for ever
// without a limit, and with one failed at the limit saying that another
// process held the lock).
TEST(BlobReplace, TheCallersOwnDescriptionLockIsNeverWaitedFor)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.bin", second = folder / "second.bin";
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(70000, 5);
  constexpr unsigned long limit = 2;
  for (const unsigned long time_limit : {static_cast<unsigned long>(ResourceInfinity), limit})
  {
    SCOPED_TRACE(time_limit);
    WriteFileBytes(path, old);
    (void)unlink(second.c_str());
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    const int ended = RunInChild(
        [&]() -> int
        {
          // A write that waits for ever ends here.
          alarm(limit * 10);
          SetQuarleResourceLimit(TimeResource, time_limit);
          const int own = open(second.c_str(), O_RDWR);
          struct flock lock = {};
          lock.l_type = F_WRLCK;
          lock.l_whence = SEEK_SET;
          if (own == -1 || fcntl(own, F_OFD_SETLK, &lock) != 0)
            return ChildSkipped;
          const auto start = std::chrono::steady_clock::now();
          const WriteResult result = WriteNamed(path, fresh);
          const auto took = std::chrono::steady_clock::now() - start;
          if (result.status != 1 || result.reason != "UnableToWriteFile" ||
              result.error_number != EDEADLK ||
              result.description != path + " (locked by this process, through another open file "
                                           "description)")
          {
            std::fprintf(stderr, "status %u, %s (%s) [%d]\n", result.status, result.reason.c_str(),
                         result.description.c_str(), result.error_number);
            return 1;
          }
          if (took >= std::chrono::seconds(limit))
            return 2;
          return ReadFileBytes(path) == old && ReadFileBytes(second) == old ? 0 : 3;
        });
    if (ended == ChildSkipped)
      GTEST_SKIP() << "an open file description's lock cannot be taken here";
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"second.bin", "shared.bin"}));
  }
}

// Two threads of one process that write one file with two names take turns:
// the lock of the first one's copy is another copy's, not the caller's own,
// and the second write waits for it and then goes through; so too in a child
// whose /proc is empty, where a copy's lock is told by the copy's own
// descriptor.
TEST(BlobReplace, CopiesOfTwoThreadsTakeTurns)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.bin", second = folder / "second.bin";
  const Bytes first = SeededBytes(70000, 6), then = SeededBytes(70000, 7);
  // The first copy holds its lock while the second write begins and meets it.
  static std::atomic<int> stage;
  static FileCopyCalls library;
  const auto both = [&]() -> int
  {
    stage = 0;
    CopyCallsScope calls({[](int file, off_t offset, off_t length)
                          { return library.reserve(file, offset, length); },
                          [](int file, const void *data, std::size_t n, off_t offset) -> ssize_t
                          {
                            int expected = 0;
                            if (stage.compare_exchange_strong(expected, 1))
                            {
                              while (stage.load() < 2)
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              std::this_thread::sleep_for(std::chrono::milliseconds(200));
                            }
                            return library.write_at(file, data, n, offset);
                          }});
    library = calls.saved();
    WriteResult first_result, then_result;
    std::thread other([&] { first_result = WriteNamed(path, first); });
    while (stage.load() < 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    then_result = WriteNamed(path, then, [] { stage = 2; });
    other.join();
    for (const WriteResult *result : {&first_result, &then_result})
      if (result->status != 0)
      {
        std::fprintf(stderr, "%s (%s) [%d]\n", result->reason.c_str(), result->description.c_str(),
                     result->error_number);
        return 1;
      }
    return 0;
  };
  for (const bool empty_proc : {false, true})
  {
    SCOPED_TRACE(empty_proc ? "empty /proc" : "/proc");
    WriteFileBytes(path, {'o', 'l', 'd'});
    (void)unlink(second.c_str());
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    const int ended = empty_proc ? RunGuarded(
                                       [&]() -> int
                                       {
                                         if (!MountSmallFileSystem("/proc", "size=1m"))
                                           return ChildSkipped;
                                         return both();
                                       })
                                 : both();
    if (ended == ChildSkipped)
      GTEST_SKIP() << "an empty /proc cannot be mounted here";
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(ReadFileBytes(path), then);
    EXPECT_EQ(ReadFileBytes(second), then);
    EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"second.bin", "shared.bin"}));
  }
}

// A lease another process holds holds a write into a file with two names
// (a read lease), and a read or ping by name (a write lease), only until the
// time limit, which they then fail with (a read with "TimeLimitExceeded", as
// every read the limit stops), saying so and keeping both names' old bytes
// (before, the write waited for the kernel's lease-break time, tens of
// seconds, whatever the limit); a holder that gives the lease up half a
// second after it is asked lets each through, with a limit or without, as
// `cat` waits for it (before, a read or ping failed at once with "Resource
// temporarily unavailable").
TEST(BlobReplace, ALeaseHoldsAWriteOrReadOnlyUntilTheTimeLimit)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.ppm", second = folder / "second.ppm";
  const std::string header = "P6\n2 1\n255\n";
  Bytes old(header.begin(), header.end());
  for (const unsigned char byte : {1, 2, 3, 4, 5, 6})
    old.push_back(byte);
  const Bytes fresh = SeededBytes(70000, 5);
  constexpr unsigned long limit = 1;
  constexpr unsigned long none = ResourceInfinity;
  enum class Step
  {
    Write,
    Read,
    Ping
  };
  const struct
  {
    Step step;
    int give_up_ms;
    unsigned long time_limit;
  } cases[] = {{Step::Write, -1, limit}, {Step::Write, 500, limit}, {Step::Write, 500, none},
               {Step::Read, -1, limit},  {Step::Read, 500, limit},  {Step::Read, 500, none},
               {Step::Ping, -1, limit},  {Step::Ping, 500, none}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + " " + std::to_string(c.give_up_ms) +
                 " " + std::to_string(c.time_limit));
    const bool writes = c.step == Step::Write;
    WriteFileBytes(path, old);
    (void)unlink(second.c_str());
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    auto holder = std::make_unique<LeaseHolder>(path, writes ? F_RDLCK : F_WRLCK, c.give_up_ms);
    if (!holder->leased())
      GTEST_SKIP() << "a lease cannot be taken here";
    const auto start = std::chrono::steady_clock::now();
    const int ended = RunGuarded(
        [&]() -> int
        {
          SetQuarleResourceLimit(TimeResource, c.time_limit);
          std::string reason, description;
          int error_number = 0;
          bool done = false;
          if (writes)
          {
            const WriteResult result = WriteNamed(path, fresh);
            done = result.opened && result.status == 0;
            reason = result.reason;
            description = result.description;
            error_number = result.error_number;
          }
          else
          {
            ImageInfoPtr info(CloneImageInfo(nullptr));
            std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
            ScopedException exception;
            ImageListPtr image(c.step == Step::Ping ? PingImage(info.get(), &exception.record)
                                                    : ReadImage(info.get(), &exception.record));
            done = image != nullptr && image->columns == 2;
            reason = exception.record.reason != nullptr ? exception.record.reason : "";
            description =
                exception.record.description != nullptr ? exception.record.description : "";
            error_number = exception.record.error_number;
          }
          if (c.give_up_ms >= 0)
            return done ? 0 : 1;
          // A read the limit stopped says so, as every read does.
          if (done || reason != (writes ? "UnableToOpenFile" : "TimeLimitExceeded") ||
              error_number != EWOULDBLOCK ||
              description != path + " (leased, and the lease was not given up within the time "
                                    "limit)")
          {
            std::fprintf(stderr, "%s (%s) [%d]\n", reason.c_str(), description.c_str(),
                         error_number);
            return 2;
          }
          return 0;
        });
    holder.reset();
    // The limit (or the holder's half second) and a margin of a few times
    // the limit: never the lease-break time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(limit * 5));
    EXPECT_EQ(ended, 0);
    const bool written = writes && c.give_up_ms >= 0;
    EXPECT_EQ(ReadFileBytes(path), written ? fresh : old);
    EXPECT_EQ(ReadFileBytes(second), written ? fresh : old);
    EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"second.ppm", "shared.ppm"}));
  }
}

// A file this process may write, in a folder that takes no new file from it,
// is written: the picture is made in the temporary folder and copied into
// the file (the same file, its owner and permissions kept) once the write has
// succeeded; a failed write leaves the old bytes. Nothing is left in either
// folder (before, the write failed with "Permission denied"). Run by an
// unprivileged user in a child.
TEST(BlobReplace, AFileInAFolderThatTakesNoNewFileIsWrittenThrough)
{
  TempFolder root("replacetest");
  const std::string locked = root / "locked", temporary = root / "temporary";
  const std::string path = locked + "/picture.bin";
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
  if (chown(temporary.c_str(), nobody, nobody) != 0)
    GTEST_SKIP() << "files cannot be given to another user here";
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(70000, 9);
  for (const bool fails : {false, true})
  {
    SCOPED_TRACE(fails);
    WriteFileBytes(path, old);
    ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int ended = RunGuarded(
        [&]() -> int
        {
          if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0 ||
              access(path.c_str(), W_OK) != 0 || access(locked.c_str(), W_OK) == 0)
            return ChildSkipped;
          setenv("TMPDIR", temporary.c_str(), 1);
          TestImage image;
          image.SetName(path);
          ImageInfo info{};
          if (!OpenBlob(&info, image.get(), WriteBinaryBlobMode))
          {
            return 1;
          }
          WriteBlob(image.get(), fresh.size(), fresh.data());
          if (fails)
            MarkBlobWriteFailed(image.get());
          CloseBlob(image.get());
          return image->blob->status == 0 && image->blob->write_failed == (fails ? 1u : 0u) ? 0 : 2;
        });
    if (ended == ChildSkipped)
      GTEST_SKIP() << "no user without rights on the folder here";
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(ReadFileBytes(path), fails ? old : fresh);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, nobody);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(FolderNames(locked), std::vector<std::string>{"picture.bin"});
    EXPECT_EQ(FolderNames(temporary), std::vector<std::string>{});
  }
}

// On the road of a file this process may write in a folder that takes no new
// file from it, the name replaced by another file (as `mv other f` does) or
// removed during the write fails the write, as the rename road does, and the
// new picture is kept in the temporary folder under the name the reason gives
// (before, success was reported and the picture went into the old, nameless
// file). A temporary folder that refuses the new picture is named in the
// reason (before, the reason named the file). Run by an unprivileged user in a
// child, which takes root back only to change the folder.
TEST(BlobReplace, TheTemporaryFolderRoadKeepsOneWholePicture)
{
  TempFolder root("replacetest");
  const std::string locked = root / "locked", temporary = root / "temporary";
  const std::string path = locked + "/picture.bin", other = locked + "/other.bin";
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
  const Bytes old = {'o', 'l', 'd'}, kept = {'k', 'e', 'p', 't'}, fresh = SeededBytes(70000, 9);
  enum class Change
  {
    Replaced,
    Removed,
    TemporaryRefuses
  };
  for (const Change change : {Change::Replaced, Change::Removed, Change::TemporaryRefuses})
  {
    SCOPED_TRACE(static_cast<int>(change));
    WriteFileBytes(path, old);
    WriteFileBytes(other, kept);
    if (chown(path.c_str(), nobody, nobody) != 0 ||
        chown(temporary.c_str(), change == Change::TemporaryRefuses ? 0 : nobody, 0) != 0)
      GTEST_SKIP() << "files cannot be given to another user here";
    const int ended = RunGuarded(
        [&]() -> int
        {
          if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
              setresuid(nobody, nobody, 0) != 0 || access(path.c_str(), W_OK) != 0 ||
              access(locked.c_str(), W_OK) == 0)
            return ChildSkipped;
          setenv("TMPDIR", temporary.c_str(), 1);
          const WriteResult result =
              WriteNamed(path, fresh,
                         [&]
                         {
                           if (change == Change::TemporaryRefuses || seteuid(0) != 0)
                             return;
                           if (change == Change::Replaced)
                             (void)rename(other.c_str(), path.c_str());
                           else
                             (void)unlink(path.c_str());
                           (void)seteuid(nobody);
                         });
          if (change == Change::TemporaryRefuses)
            return !result.opened && result.reason == "UnableToOpenFile" &&
                           result.error_number == EACCES &&
                           result.description.rfind(temporary + "/ (the temporary folder", 0) ==
                               0 &&
                           result.description.find(path) != std::string::npos
                       ? 0
                       : 1;
          const std::string kept_as = "the new picture is kept as " + temporary + "/picture.bin.";
          if (result.status != 1 || result.reason != "UnableToWriteFile" ||
              result.description.rfind(
                  path + " (replaced by another file during the write); " + kept_as, 0) != 0)
          {
            std::fprintf(stderr, "status %u, %s (%s) [%d]\n", result.status, result.reason.c_str(),
                         result.description.c_str(), result.error_number);
            return 2;
          }
          return 0;
        });
    if (ended == ChildSkipped)
      GTEST_SKIP() << "no user without rights on the folder here";
    EXPECT_EQ(ended, 0);
    const std::vector<std::string> names = FolderNames(temporary);
    if (change == Change::TemporaryRefuses)
    {
      EXPECT_EQ(ReadFileBytes(path), old);
      EXPECT_EQ(names, std::vector<std::string>{});
    }
    else
    {
      EXPECT_EQ(std::filesystem::exists(path), change == Change::Replaced);
      if (change == Change::Replaced)
      {
        EXPECT_EQ(ReadFileBytes(path), kept);
      }
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0].rfind("picture.bin.", 0), 0u) << names[0];
      EXPECT_EQ(ReadFileBytes(temporary + "/" + names[0]), fresh);
      std::filesystem::remove(temporary + "/" + names[0]);
    }
    (void)unlink(path.c_str());
    (void)unlink(other.c_str());
  }
}

// The signal a copy calls for on its first write, and the pause of each;
// writes from failing_offset on fail, as FailingWrite makes them.
std::atomic<int> copy_signal{0};

ssize_t SignallingWrite(int file, const void *data, std::size_t n, off_t offset)
{
  if (const int signal = copy_signal.exchange(0); signal != 0)
    kill(getpid(), signal);
  const timespec pause = {0, 50000000};
  nanosleep(&pause, nullptr);
  return FailingWrite(file, data, n, offset);
}

// A termination signal during the copy into a file with two names ends the
// process once the new file is removed, or kept under a visible name when the
// copy failed part way: with the library's handler (SIGINT, SIGTERM), and, in
// a thread alone, for a signal whose default action ends the process (SIGHUP,
// SIGQUIT, SIGTERM left to the program). Both names then hold the new picture,
// or after a failed copy the kept file does, and nothing else is left
// (before, the names held the new header over the zeros of the reserved room
// and the handler removed the only whole copy; the hidden new file was left
// beside them when no handler removed it, and a copy failed part way left the
// new picture hidden, or removed it). A signal with the default action that
// an idle thread takes ends the process at once: the whole new picture stays
// under its hidden name.
TEST(BlobReplace, ATerminationSignalDuringACopyLeavesOneWholePicture)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.bin", second = folder / "second.bin";
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(300000, 11);
  const struct
  {
    int signal;
    bool library_handler;
    bool idle_thread;
    bool copy_fails;
  } cases[] = {{SIGTERM, true, false, false},  {SIGINT, true, true, false},
               {SIGTERM, true, true, false},   {SIGHUP, false, false, false},
               {SIGQUIT, false, false, false}, {SIGTERM, false, false, false},
               {SIGTERM, true, false, true},   {SIGINT, true, true, true},
               {SIGHUP, false, false, true},   {SIGHUP, false, true, false}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.signal) + (c.library_handler ? " handled" : " default") +
                 (c.idle_thread ? " with a thread" : " alone") +
                 (c.copy_fails ? ", copy fails" : ""));
    WriteFileBytes(path, old);
    (void)unlink(second.c_str());
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    const int ended = RunGuarded(
        [&]() -> int
        {
          struct sigaction action = {};
          action.sa_handler = c.library_handler ? QuarleSignalHandler : SIG_DFL;
          sigemptyset(&action.sa_mask);
          // No core file for SIGQUIT.
          const rlimit no_core = {0, 0};
          if (sigaction(c.signal, &action, nullptr) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0)
            return ChildSkipped;
          int idle[2];
          if (pipe(idle) != 0)
            return ChildSkipped;
          std::thread waiting;
          if (c.idle_thread)
            waiting = std::thread(
                [&]
                {
                  char byte;
                  (void)!read(idle[0], &byte, 1);
                });
          const FileCopyCalls library = SetFileCopyCalls({nullptr, nullptr});
          SetFileCopyCalls({library.reserve, SignallingWrite});
          failing_offset = c.copy_fails ? 100000 : off_t(1) << 40;
          copy_signal = c.signal;
          (void)WriteNamed(path, fresh);
          // Reached only when the signal did not end the process.
          close(idle[1]);
          if (waiting.joinable())
            waiting.join();
          return 1;
        });
    EXPECT_EQ(ended, 128 + c.signal);
    const std::vector<std::string> names = FolderNames(folder.path());
    std::vector<std::string> expected = {"second.bin", "shared.bin"};
    if (c.copy_fails || (c.idle_thread && !c.library_handler))
    {
      // The new picture, whole, under the name it is kept by.
      ASSERT_EQ(names.size(), 3u);
      const std::string kept = names[c.copy_fails ? 2 : 0];
      EXPECT_EQ(kept.rfind(c.copy_fails ? "shared.bin." : ".shared.bin.", 0), 0u) << kept;
      EXPECT_EQ(ReadFileBytes(folder / kept), fresh);
      expected.insert(c.copy_fails ? expected.end() : expected.begin(), kept);
    }
    else
    {
      EXPECT_EQ(ReadFileBytes(path), fresh);
      EXPECT_EQ(ReadFileBytes(second), fresh);
    }
    EXPECT_EQ(names, expected);
    for (const std::string &name : names)
      std::filesystem::remove(folder / name);
  }
}

// In a child: lowers the limit of descriptors so that exactly left numbers
// stay free below it; false when it cannot.
bool LeaveDescriptors(int left)
{
  int number = 0;
  for (int found = 0; found < left; number++)
    if (fcntl(number, F_GETFD) == -1 && errno == EBADF)
      found++;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  limit.rlim_cur = static_cast<rlim_t>(number);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A write to a file with two names that cannot take every descriptor its
// copy needs fails with the system's reason and leaves both names the old
// picture, with 0 to 3 descriptors left (before, with 3 left it took the
// rename road: the names then held different pictures, and success was
// reported); with 4 left it goes through.
TEST(BlobReplace, AWriteWithTooFewDescriptorsLeftKeepsBothNamesOld)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.bin", second = folder / "second.bin";
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(70000, 12);
  for (int left = 0; left <= 4; left++)
  {
    SCOPED_TRACE(left);
    WriteFileBytes(path, old);
    (void)unlink(second.c_str());
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    const int ended = RunGuarded(
        [&]() -> int
        {
          // Whatever the library opens once, on its first write, is open.
          (void)WriteNamed(folder / "first.bin", old);
          (void)unlink((folder / "first.bin").c_str());
          if (!LeaveDescriptors(left))
            return ChildSkipped;
          const WriteResult result = WriteNamed(path, fresh);
          if (left == 4)
            return result.opened && result.status == 0 ? 0 : 1;
          return !result.opened && result.reason == "UnableToOpenFile" &&
                         result.error_number == EMFILE
                     ? 0
                     : 2;
        });
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(ReadFileBytes(path), left == 4 ? fresh : old);
    EXPECT_EQ(ReadFileBytes(second), left == 4 ? fresh : old);
    EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"second.bin", "shared.bin"}));
  }
}

// The caller's own open file description's lock on a file with two names,
// where this process's descriptors cannot be looked at (an empty /proc, as in
// a container, or no descriptor left to look with), fails the write at once,
// with a time limit or without, saying that the lock's owner cannot be told;
// both names keep the old bytes (before, the write waited for ever without a
// limit, and with one failed at the limit blaming another process).
TEST(BlobReplace, ALockWhoseOwnerCannotBeToldIsNeverWaitedFor)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.bin", second = folder / "second.bin";
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(70000, 13);
  constexpr unsigned long limit = 2;
  for (const bool empty_proc : {true, false})
    for (const unsigned long time_limit : {static_cast<unsigned long>(ResourceInfinity), limit})
    {
      SCOPED_TRACE(std::string(empty_proc ? "empty /proc, " : "4 descriptors left, ") +
                   std::to_string(time_limit));
      WriteFileBytes(path, old);
      (void)unlink(second.c_str());
      ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
      const int ended = RunInChild(
          [&]() -> int
          {
            // A write that waits for ever ends here.
            alarm(limit * 10);
            SetQuarleResourceLimit(TimeResource, time_limit);
            const int own = open(second.c_str(), O_RDWR);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (own == -1 || fcntl(own, F_OFD_SETLK, &lock) != 0)
              return ChildSkipped;
            (void)WriteNamed(folder / "first.bin", old);
            (void)unlink((folder / "first.bin").c_str());
            if (empty_proc ? !MountSmallFileSystem("/proc", "size=1m") : !LeaveDescriptors(4))
              return ChildSkipped;
            const auto start = std::chrono::steady_clock::now();
            const WriteResult result = WriteNamed(path, fresh);
            const auto took = std::chrono::steady_clock::now() - start;
            if (result.status != 1 || result.reason != "UnableToWriteFile" ||
                result.error_number != ENOLCK ||
                result.description != path + " (locked through an open file description whose "
                                             "owner cannot be told: this process's descriptors "
                                             "cannot be looked at)")
            {
              std::fprintf(stderr, "status %u, %s (%s) [%d]\n", result.status,
                           result.reason.c_str(), result.description.c_str(), result.error_number);
              return 1;
            }
            return took < std::chrono::seconds(limit) ? 0 : 2;
          });
      if (ended == ChildSkipped)
        GTEST_SKIP() << "an empty /proc cannot be mounted, or a lock taken, here";
      EXPECT_EQ(ended, 0);
      EXPECT_EQ(ReadFileBytes(path), old);
      EXPECT_EQ(ReadFileBytes(second), old);
      EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"second.bin", "shared.bin"}));
    }
}

// The name a copy that failed part way keeps the new picture under is taken
// (here by a file planted during the copy): the picture stays under its hidden
// name, and a SIGINT that came during the copy, under the library's handler,
// does not remove it (before, the handler removed the only whole picture
// while both names held a damaged one).
TEST(BlobReplace, ASignalAfterAFailedCopyKeepsThePictureWhoseNameIsTaken)
{
  TempFolder folder("replacetest");
  const std::string path = folder / "shared.bin", second = folder / "second.bin";
  const Bytes old = SeededBytes(300000, 1), fresh = SeededBytes(300000, 2);
  WriteFileBytes(path, old);
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  static std::string planted_in;
  planted_in = folder.path();
  const int ended = RunGuarded(
      [&]() -> int
      {
        struct sigaction action = {};
        action.sa_handler = QuarleSignalHandler;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGINT, &action, nullptr) != 0)
          return ChildSkipped;
        const FileCopyCalls library = SetFileCopyCalls({nullptr, nullptr});
        SetFileCopyCalls({library.reserve,
                          [](int file, const void *data, std::size_t n, off_t offset)
                          {
                            // Takes the visible name of the new file on the first write.
                            const std::string in = std::exchange(planted_in, "");
                            for (const std::string &name :
                                 in.empty() ? std::vector<std::string>() : FolderNames(in))
                              if (name.rfind(".shared.bin.", 0) == 0)
                                WriteFileBytes(in + "/" + name.substr(1), {'x'});
                            return SignallingWrite(file, data, n, offset);
                          }});
        failing_offset = 100000;
        copy_signal = SIGINT;
        (void)WriteNamed(path, fresh);
        return 1;
      });
  EXPECT_EQ(ended, 128 + SIGINT);
  const std::vector<std::string> names = FolderNames(folder.path());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].rfind(".shared.bin.", 0), 0u) << names[0];
  EXPECT_EQ(ReadFileBytes(folder / names[0]), fresh);
  EXPECT_EQ(names[3], names[0].substr(1));
  for (const std::string &name : names)
    std::filesystem::remove(folder / name);
}

} // namespace blob_replace_test
