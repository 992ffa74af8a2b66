// Replacing a file by a write: a new file beside the target under a hidden
// name, followed through symbolic links, that takes the target's place (or
// is copied into a target with several names) once the write has succeeded.
//
// Names are resolved by the kernel, once, when the write begins: the folder
// the target lies in is held open, the target is looked at through it, and
// every later step (the new file, the rename, the copy) works relative to
// that folder or through a descriptor opened then. A symbolic link is opened
// by the kernel (under its own rules, fs.protected_symlinks among them); the
// folder of the file it leads to is then found from the links' texts, each
// taken relative to the folder held before, and used only when the file found
// there is the one the kernel opened (same device and inode).
#include "quarle/blob.h"
#include "quarle/blob_private.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quarle/memory.h"
#include "quarle/random.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// A descriptor of ours, closed when it goes.
class Descriptor
{
public:
  explicit Descriptor(int file = -1) : file_(file) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return file_; }
  int release() { return std::exchange(file_, -1); }
  void reset(int file = -1)
  {
    if (file_ != -1)
      close(file_);
    file_ = file;
  }

private:
  int file_;
};
} // namespace

// A write under way to a regular file (OpenReplacementFile), until
// FinishReplacementFile ends it.
struct FileReplacement
{
  // The folder the target's entry lies in, and the entry's name in it.
  Descriptor folder;
  std::string name;
  // The path of that folder as text ("" for the current one), for messages.
  std::string folder_text;
  // The new file's name in folder (in elsewhere when that is open), and a
  // descriptor of it of our own.
  std::string hidden;
  Descriptor file;
  // The folder of the new file when the target's folder takes none (the
  // temporary folder: the new bytes are then copied into the target), and its
  // path as text.
  Descriptor elsewhere;
  std::string elsewhere_text;
  // The target as it was when the write began: whether it existed and which
  // file it was; for a target the new bytes are copied into, open for
  // writing.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  Descriptor target;

  // The folder the new file lies in, and its path as text.
  int new_folder() const { return elsewhere.get() != -1 ? elsewhere.get() : folder.get(); }
  const std::string &new_folder_text() const
  {
    return elsewhere.get() != -1 ? elsewhere_text : folder_text;
  }
};

namespace
{
// Symbolic links a write follows to the file they name, at most (the
// system's own bound for a path).
constexpr int MaxLinkDepth = 40;

// What a description adds for a file that stayed leased past the time limit.
constexpr const char *LeaseRefusal =
    " (leased, and the lease was not given up within the time limit)";

// The length of a hidden name beside a file past the file's own name: a
// leading "." and the "." and six characters after it.
constexpr std::size_t HiddenNameExtra = 8;

// A lock another copy holds, or a lease another process holds, is asked for
// again after this pause at first, doubled up to the longer one.
constexpr long FirstLockPause = 1000000L, LongestLockPause = 50000000L;

int ReserveRoom(int file, off_t offset, off_t length)
{
  return posix_fallocate(file, offset, length);
}

FileCopyCalls copy_calls = {ReserveRoom, pwrite};

// Splits a path into its folder (with its last "/", "" for none) and the name
// after it.
void SplitPath(const std::string &path, std::string *folder, std::string *name)
{
  const std::size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens folder (a path from SplitPath) relative to the folder at, to look at
// and make names in; -1 with errno.
int OpenFolder(int at, const std::string &folder)
{
  return openat(at, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool IsPlainName(const std::string &name)
{
  return !name.empty() && name != "." && name != "..";
}

// From the entry *name in *folder, a symbolic link, walks the links to the
// entry the last one names, each link's text taken relative to the folder the
// link lies in; *folder_text follows as text. 1 with the entry's attributes
// in *entry when it exists, 0 when it does not, -1 with errno when a link
// cannot be read or a folder opened.
int FollowLinks(Descriptor *folder, std::string *name, std::string *folder_text, struct stat *entry)
{
  std::vector<char> text(PATH_MAX);
  for (int depth = 0;; depth++)
  {
    if (fstatat(folder->get(), name->c_str(), entry, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? 0 : -1;
    if (!S_ISLNK(entry->st_mode))
      return 1;
    if (depth == MaxLinkDepth)
    {
      errno = ELOOP;
      return -1;
    }
    const ssize_t n = readlinkat(folder->get(), name->c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size())
    {
      if (n >= 0)
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
      return -1;
    }
    std::string part;
    SplitPath(std::string(text.data(), static_cast<std::size_t>(n)), &part, name);
    if (!IsPlainName(*name))
    {
      errno = EISDIR;
      return -1;
    }
    if (!part.empty())
    {
      const int next = OpenFolder(folder->get(), part);
      if (next == -1)
        return -1;
      folder->reset(next);
      *folder_text = part[0] == '/' ? part : *folder_text + part;
    }
  }
}

// Shortens *stem so that a hidden name made of it fits the name limit of the
// file system of folder, cut where a UTF-8 character begins; false when it
// already fits (a longer name is not what was refused) or cannot be cut.
bool ShortenHiddenStem(int folder, std::string *stem)
{
  long limit = fpathconf(folder, _PC_NAME_MAX);
  if (limit <= 0)
    limit = NAME_MAX;
  if (static_cast<std::size_t>(limit) <= HiddenNameExtra)
    return false;
  std::size_t length = static_cast<std::size_t>(limit) - HiddenNameExtra;
  if (stem->size() <= length)
    return false;
  while (length > 0 && ((*stem)[length] & 0xC0) == 0x80)
    length--;
  if (length == 0)
    return false;
  stem->resize(length);
  return true;
}

bool SameFile(const struct stat &a, const struct stat &b)
{
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the entry name in folder, found to hold the regular file described by
// attributes, for the copy into it: read-write, or write-only where it may
// not be read; a lease on it is waited for as OpenPastLease does. -1 with
// errno (and *leased set as OpenPastLease sets it); ESTALE when the entry
// holds another file by now.
int OpenForCopy(int folder, const std::string &name, const struct stat &attributes, bool *leased)
{
  Descriptor file(OpenPastLease(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, leased));
  if (file.get() == -1 && errno == EACCES)
    file.reset(OpenPastLease(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, leased));
  struct stat opened;
  if (file.get() == -1 || fstat(file.get(), &opened) != 0)
    return -1;
  if (!SameFile(opened, attributes))
  {
    errno = ESTALE;
    return -1;
  }
  return file.release();
}

// The temporary folder, opened to make names in (see OpenFolder), with its
// path as text in *text.
int OpenTemporaryFolder(std::string *text)
{
  char path[MaxTextSize];
  if (!GetTemporaryFileTemplate(path))
  {
    *text = GetTemporaryFolder();
    return -1;
  }
  std::string name;
  SplitPath(path, text, &name);
  return OpenFolder(AT_FDCWD, *text);
}
} // namespace

int OpenPastLease(int folder, const char *name, int flags, bool *leased)
{
  if (leased != nullptr)
    *leased = false;
  const std::int64_t deadline = TimeLimitDeadline();
  long pause = FirstLockPause;
  for (;;)
  {
    const int file = openat(folder, name, flags | O_NONBLOCK);
    if (file != -1 || errno != EWOULDBLOCK)
      return file;
    // Only a lease makes opening a regular file would-block (the open began
    // its break); a device may answer so for reasons of its own, which no
    // wait mends.
    struct stat attributes;
    if (fstatat(folder, name, &attributes, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) !=
            0 ||
        !S_ISREG(attributes.st_mode))
    {
      errno = EWOULDBLOCK;
      return -1;
    }
    if (deadline != 0 && TimeLimitClock() >= deadline)
    {
      if (leased != nullptr)
        *leased = true;
      errno = EWOULDBLOCK;
      return -1;
    }
    const timespec wait = {0, pause};
    nanosleep(&wait, nullptr);
    pause = std::min(pause * 2, LongestLockPause);
  }
}

void RecordLeaseRefusal(ExceptionInfo *exception, const char *filename)
{
  const std::string description = filename + std::string(LeaseRefusal);
  ThrowSystemException(exception, ResourceLimitError, "TimeLimitExceeded", description.c_str(),
                       EWOULDBLOCK);
}

int StreamNameDescriptor(const char *filename)
{
  static const char *const prefixes[] = {"/dev/fd/", "/proc/self/fd/"};
  if (std::strcmp(filename, "-") == 0 || std::strcmp(filename, "/dev/stdout") == 0)
    return STDOUT_FILENO;
  if (std::strcmp(filename, "/dev/stderr") == 0)
    return STDERR_FILENO;
  for (const char *prefix : prefixes)
  {
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(filename, prefix, length) != 0)
      continue;
    const char *digits = filename + length;
    const std::size_t count = std::strspn(digits, "0123456789");
    if (count == 0 || count > 9 || digits[count] != '\0')
      return -1;
    return std::atoi(digits);
  }
  return -1;
}

bool IsWritableDescriptor(int file)
{
  const int flags = fcntl(file, F_GETFL);
  if (flags == -1)
    return false;
  if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY)
  {
    errno = EBADF;
    return false;
  }
  return true;
}

bool IsStreamName(const char *filename)
{
  struct stat attributes;
  return StreamNameDescriptor(filename) != -1 ||
         (stat(filename, &attributes) == 0 && S_ISCHR(attributes.st_mode));
}

int OpenStreamName(const char *filename)
{
  // "-" is standard output's own road (OpenBlob).
  const int number = std::strcmp(filename, "-") != 0 ? StreamNameDescriptor(filename) : -1;
  if (number == -1)
    return -2;
  if (!IsWritableDescriptor(number))
    return -1;
  return fcntl(number, F_DUPFD_CLOEXEC, 0);
}

namespace
{
// OpenReplacementFile but for recording why it failed: on a failure with
// *direct clear, errno says why and *description names what failed (the
// target, or the temporary folder that refused the new file).
int BeginReplacement(BlobInfo *blob, const char *filename, bool *direct, std::string *description)
{
  *direct = true;
  std::unique_ptr<FileReplacement> replacement(new (std::nothrow) FileReplacement);
  if (replacement == nullptr)
    return -1;
  FileReplacement &r = *replacement;
  std::string name;
  SplitPath(filename, &r.folder_text, &name);
  if (!IsPlainName(name))
    return -1;
  r.folder.reset(OpenFolder(AT_FDCWD, r.folder_text));
  if (r.folder.get() == -1)
    return -1;
  struct stat attributes;
  bool exists = fstatat(r.folder.get(), name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT)
    return -1;
  if (exists && S_ISLNK(attributes.st_mode))
  {
    // The kernel follows the link, under its rules; the file it reaches (if
    // any) is the one to replace, beside itself, so that the link stays.
    const Descriptor opened(openat(r.folder.get(), name.c_str(), O_PATH | O_CLOEXEC));
    struct stat file_attributes;
    if (opened.get() == -1 && errno != ENOENT)
    {
      *direct = false;
      return -1;
    }
    if (opened.get() != -1 && fstat(opened.get(), &file_attributes) != 0)
    {
      *direct = false;
      return -1;
    }
    if (opened.get() != -1 && !S_ISREG(file_attributes.st_mode))
      return -1;
    const int found = FollowLinks(&r.folder, &name, &r.folder_text, &attributes);
    if (found == -1)
    {
      *direct = false;
      return -1;
    }
    exists = opened.get() != -1;
    // The walk must end where the kernel did.
    if (exists ? found == 0 || !SameFile(attributes, file_attributes) : found == 1)
    {
      *direct = false;
      errno = ESTALE;
      return -1;
    }
  }
  else if (exists && !S_ISREG(attributes.st_mode))
    return -1;
  *direct = !exists;
  bool leased = false;
  if (exists && attributes.st_nlink > 1)
  {
    // A file with other names (hard links) gets the new bytes copied into it
    // when the write has succeeded (a rename would part it from them),
    // through this descriptor: the name is not opened again.
    r.target.reset(OpenForCopy(r.folder.get(), name, attributes, &leased));
    if (r.target.get() == -1)
    {
      if (leased)
        *description += LeaseRefusal;
      return -1;
    }
  }
  std::string stem = name;
  int file = -1;
  bool temporary = false;
  // Names are drawn again only while they are taken, or once with a shorter
  // stem when the file system refuses the name as too long: the hidden name
  // is longer than the target's, which may itself be near the limit.
  for (int attempt = 0; attempt < 64 && file == -1; attempt++)
  {
    unsigned char key[6];
    GetRandomKey(key, sizeof(key));
    std::string suffix;
    for (const unsigned char byte : key)
    {
      const int v = byte & 0x1f;
      suffix += static_cast<char>(v <= 9 ? '0' + v : 'a' + (v - 10));
    }
    r.hidden = "." + stem + "." + suffix;
    // Created as fopen would create the file, so the umask applies; in the
    // temporary folder, which others may read, for this user alone.
    file = openat(r.new_folder(), r.hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                  r.elsewhere.get() != -1 ? 0600 : 0666);
    if (file == -1 && errno == ENAMETOOLONG && ShortenHiddenStem(r.new_folder(), &stem))
      continue;
    if (file == -1 && errno == EACCES && exists && r.elsewhere.get() == -1)
    {
      // A folder that takes no new file, holding a file this process may
      // write: the new file is made in the temporary folder and copied into
      // the target once the write has succeeded, as for a file with other
      // names, so the old file stays whole until then.
      temporary = true;
      r.elsewhere.reset(OpenTemporaryFolder(&r.elsewhere_text));
      if (r.elsewhere.get() == -1)
        break;
      if (r.target.get() == -1)
        r.target.reset(OpenForCopy(r.folder.get(), name, attributes, &leased));
      if (r.target.get() == -1)
      {
        if (leased)
          *description += LeaseRefusal;
        return -1;
      }
      stem = name;
      continue;
    }
    if (file == -1 && errno != EEXIST)
      break;
  }
  if (file == -1)
  {
    // The temporary folder, when it refused the new file, is what failed
    // (not when this process ran out of descriptors).
    if (temporary && errno != EMFILE && errno != ENFILE)
      *description = (r.elsewhere_text.empty() ? std::string("./") : r.elsewhere_text) +
                     " (the temporary folder, where the new picture of " + filename +
                     " is made: its own folder takes no new file)";
    return -1;
  }
  const std::string path = r.new_folder_text() + r.hidden;
  // A process ended by a termination signal mid-write leaves no partial file.
  RemoveFileOnSignal(path.c_str());
  if (exists && r.elsewhere.get() == -1)
  {
    // A replaced file keeps its owner and group where this process may set
    // them (the group alone when only that is allowed), then its permissions
    // (a change of owner clears the set-user and set-group bits).
    if (fchown(file, attributes.st_uid, attributes.st_gid) != 0)
      (void)fchown(file, static_cast<uid_t>(-1), attributes.st_gid);
    (void)fchmod(file, attributes.st_mode & 07777);
  }
  if (exists)
  {
    r.exists = true;
    r.device = attributes.st_dev;
    r.inode = attributes.st_ino;
    if (r.target.get() != -1)
      r.file.reset(fcntl(file, F_DUPFD_CLOEXEC, 0));
    if (r.target.get() != -1 && r.file.get() == -1)
    {
      // A file that takes a copy takes no rename (it would part the file
      // from its other names, or bring a file from the temporary folder):
      // without the descriptor the copy reads from, the write fails.
      const int error = errno;
      close(file);
      (void)unlinkat(r.new_folder(), r.hidden.c_str(), 0);
      ForgetFileOnSignal(path.c_str());
      errno = error;
      return -1;
    }
    blob->copy_back = r.target.get() != -1;
  }
  r.name = std::move(name);
  blob->target_path = AcquireString((r.folder_text + r.name).c_str());
  blob->temporary_path = AcquireString(path.c_str());
  blob->replacement = replacement.release();
  return file;
}
} // namespace

int OpenReplacementFile(Image *image, const char *filename, bool *direct)
{
  std::string description = filename;
  const int file = BeginReplacement(image->blob, filename, direct, &description);
  if (file == -1 && !*direct)
    ThrowSystemException(&image->exception, FileOpenError, "UnableToOpenFile", description.c_str(),
                         errno);
  return file;
}

FileCopyCalls SetFileCopyCalls(FileCopyCalls calls)
{
  return std::exchange(copy_calls, calls);
}

namespace
{
// The block a copy reads and writes through, taken before the copy begins:
// while termination signals are held (TerminationHold), the copy makes
// system calls only, and takes no lock a signal handler's thread may hold.
constexpr std::size_t CopyBlockSize = std::size_t(1) << 16;

// Copies bytes [begin, end) of the file open on from to the same place in
// the file open on to, through buffer (CopyBlockSize bytes); false with errno
// when a read or write failed. *reached (when given) is where the bytes
// written in order end.
bool CopyFileRange(int from, int to, off_t begin, off_t end, unsigned char *buffer,
                   off_t *reached = nullptr)
{
  while (begin < end)
  {
    if (reached != nullptr)
      *reached = begin;
    const ssize_t n = pread(
        from, buffer,
        static_cast<std::size_t>(std::min<off_t>(end - begin, static_cast<off_t>(CopyBlockSize))),
        begin);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      if (n == 0)
        errno = EIO; // the source is shorter than it was
      return false;
    }
    for (ssize_t done = 0; done < n;)
    {
      const ssize_t m =
          copy_calls.write_at(to, buffer + done, static_cast<std::size_t>(n - done), begin + done);
      if (m < 0 && errno == EINTR)
        continue;
      if (m <= 0)
      {
        if (m == 0)
          errno = ENOSPC;
        if (reached != nullptr)
          *reached = begin + done;
        return false;
      }
      done += m;
    }
    begin += n;
  }
  if (reached != nullptr)
    *reached = end;
  return true;
}

// Gives the holes of the file open on file before end blocks of their own by
// writing zeros (zeros, CopyBlockSize bytes, cleared here) into them: the
// file reads as it did, and a later write over those bytes needs no room it
// does not have. 0, or the system's error.
int FillHoles(int file, off_t end, unsigned char *zeros)
{
  std::memset(zeros, 0, CopyBlockSize);
  for (off_t at = 0; at < end;)
  {
    const off_t hole = lseek(file, at, SEEK_HOLE);
    // A file system that does not say where holes are has none.
    if (hole < 0)
      return errno == EINVAL || errno == ENXIO ? 0 : errno;
    if (hole >= end)
      break;
    off_t data = lseek(file, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO)
      return errno;
    data = data < 0 ? end : std::min(data, end);
    for (at = hole; at < data;)
    {
      const ssize_t n = copy_calls.write_at(
          file, zeros,
          static_cast<std::size_t>(std::min<off_t>(data - at, static_cast<off_t>(CopyBlockSize))),
          at);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return n == 0 ? ENOSPC : errno;
      at += n;
    }
  }
  return 0;
}

// The descriptors of this process's copies (CopyIntoFile) that hold, or are
// about to take, their lock: a lock of this process found on one of them is
// another thread's copy, to be waited for, not the caller's own lock.
std::mutex copy_locks_mutex;
[[maybe_unused]] const bool copy_locks_mutex_registered = RegisterLibraryLock(&copy_locks_mutex);
std::vector<int> copy_locks;

// Keeps a copy's descriptor among copy_locks for its lifetime.
class CopyLockEntry
{
public:
  explicit CopyLockEntry(int file) : file_(file)
  {
    const std::lock_guard<std::mutex> lock(copy_locks_mutex);
    copy_locks.push_back(file);
  }
  ~CopyLockEntry()
  {
    // The copy's errno outlives the entry.
    const int error_number = errno;
    {
      const std::lock_guard<std::mutex> lock(copy_locks_mutex);
      const auto entry = std::find(copy_locks.begin(), copy_locks.end(), file_);
      if (entry != copy_locks.end())
        copy_locks.erase(entry);
    }
    errno = error_number;
  }
  CopyLockEntry(const CopyLockEntry &) = delete;
  CopyLockEntry &operator=(const CopyLockEntry &) = delete;

private:
  int file_;
};

// Whether the open file description of descriptor file (of this process)
// holds an open file description's lock: the system lists the locks a
// description holds among what it says of the descriptor. 1 or 0; -1 when
// that cannot be read (no /proc, no descriptor left to read it with).
int HoldsDescriptionLock(int file)
{
  const std::string path = "/proc/self/fdinfo/" + std::to_string(file);
  const Descriptor info(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (info.get() == -1)
    return errno == ENOENT ? 0 : -1; // a descriptor closed meanwhile holds nothing
  std::string text;
  char block[4096];
  for (ssize_t n; (n = read(info.get(), block, sizeof(block))) != 0;)
  {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    text.append(block, static_cast<std::size_t>(n));
  }
  return text.find(" OFDLCK ") != std::string::npos ? 1 : 0;
}

// Who, besides other processes, holds an open file description's lock on the
// file open on file: another copy of this process (Copy), or a description
// the caller opened (Caller), which no wait of this thread would ever see
// given up; Elsewhere when no other description of this process does, and
// Unknown when this process's descriptions cannot be looked at (no /proc, or
// no descriptor left to look with).
enum class LockOwner
{
  Elsewhere,
  Copy,
  Caller,
  Unknown
};

// Whether another copy of this process holds the lock on the file open on
// file: asked through each listed copy's own descriptor, which meets no
// conflict with its own description's lock. No /proc and no descriptor is
// needed for it. Called with copy_locks_mutex held, so no listed descriptor
// is closed meanwhile.
bool HeldByCopy(int file, const struct stat &target)
{
  for (const int other : copy_locks)
  {
    struct stat attributes;
    if (other == file || fstat(other, &attributes) != 0 || !SameFile(attributes, target))
      continue;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(other, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK)
      return true;
  }
  return false;
}

LockOwner FindLockOwner(int file)
{
  struct stat target;
  if (fstat(file, &target) != 0)
    return LockOwner::Unknown;
  // A copy takes its lock only once it is listed, and leaves the list only
  // after it gave the lock up: the list is held while the lock's owner is
  // looked for.
  const std::lock_guard<std::mutex> lock(copy_locks_mutex);
  if (HeldByCopy(file, target))
    return LockOwner::Copy;
  DIR *descriptors = opendir("/proc/self/fd");
  if (descriptors == nullptr)
    return LockOwner::Unknown;
  LockOwner owner = LockOwner::Elsewhere;
  for (const dirent *entry;
       owner == LockOwner::Elsewhere && (entry = readdir(descriptors)) != nullptr;)
  {
    char *end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number > INT_MAX || number == file ||
        number == dirfd(descriptors))
      continue;
    const int other = static_cast<int>(number);
    // Looked at through its name in /proc, never through the descriptor
    // itself: another thread may close it, or open another under its
    // number, meanwhile.
    const std::string path = "/proc/self/fd/" + std::to_string(other);
    struct stat attributes;
    if (stat(path.c_str(), &attributes) != 0)
    {
      if (errno != ENOENT)
        owner = LockOwner::Unknown;
      continue;
    }
    if (!SameFile(attributes, target))
      continue;
    const int holds = HoldsDescriptionLock(other);
    if (holds == 1)
      owner = std::find(copy_locks.begin(), copy_locks.end(), other) != copy_locks.end()
                  ? LockOwner::Copy
                  : LockOwner::Caller;
    else if (holds == -1)
      owner = LockOwner::Unknown;
  }
  closedir(descriptors);
  return owner;
}

// Takes the lock copies into one file hold while they copy: an open file
// description's lock on the whole file, which no flock of another process (or
// of the caller) touches. Another copy's lock is waited for, up to the time
// limit when there is one; a process's own record lock (the caller's) lets
// the copy go ahead without; another process's record lock is waited for
// only up to the time limit. The caller's own open file description's lock
// is never waited for, and neither is one whose owner cannot be told. 1 when
// taken, 0 when the copy goes ahead without, -1 with errno EAGAIN when the
// file stays locked, EDEADLK when the caller holds it, ENOLCK when its owner
// cannot be told.
int LockForCopy(int file)
{
  const std::int64_t deadline = TimeLimitDeadline();
  long pause = FirstLockPause;
  for (;;)
  {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(file, F_OFD_SETLK, &lock) == 0)
      return 1;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR)
      return 0; // no such locks here
    struct flock holder = lock;
    if (fcntl(file, F_OFD_GETLK, &holder) != 0)
      return 0;
    if (holder.l_type == F_UNLCK)
      continue;
    if (holder.l_pid == getpid())
      return 0;
    // An open file description's lock shows no process: another copy's, in
    // this process or another, or one the caller took.
    const bool description = holder.l_pid == -1;
    const LockOwner owner = description ? FindLockOwner(file) : LockOwner::Elsewhere;
    if (owner == LockOwner::Caller || owner == LockOwner::Unknown)
    {
      errno = owner == LockOwner::Caller ? EDEADLK : ENOLCK;
      return -1;
    }
    if (deadline != 0 ? TimeLimitClock() >= deadline : !description)
    {
      errno = EAGAIN;
      return -1;
    }
    const timespec wait = {0, pause};
    nanosleep(&wait, nullptr);
    pause = std::min(pause * 2, LongestLockPause);
  }
}

// Gives the file name in folder the name visible instead, unless that name
// is taken; whether it did. System calls only.
bool RenameUnlessTaken(int folder, const char *name, const char *visible)
{
  if (linkat(folder, name, folder, visible, 0) != 0)
    return false;
  (void)unlinkat(folder, name, 0);
  return true;
}

// Removes the source of a copy that ended with outcome, or keeps it (see
// CopySource); errno stays. System calls only: a termination signal may be
// held meanwhile.
void SettleSource(CopySource *source, CopyOutcome outcome)
{
  if (source == nullptr)
    return;
  const int error_number = errno;
  source->renamed = false;
  if (outcome != CopyOutcome::TargetCut)
    (void)unlinkat(source->folder, source->name, 0);
  else if (source->keep_as != nullptr)
    source->renamed = RenameUnlessTaken(source->folder, source->name, source->keep_as);
  // The handler would remove a source kept under its own name.
  ForgetFileRecordOnSignal(source->record);
  errno = error_number;
}
} // namespace

CopyOutcome CopyIntoFile(int from, int to, CopySource *source)
{
  struct stat source_attributes, target_attributes;
  if (fstat(from, &source_attributes) != 0 || fstat(to, &target_attributes) != 0)
  {
    SettleSource(source, CopyOutcome::TargetKept);
    return CopyOutcome::TargetKept;
  }
  const CopyLockEntry entry(to);
  const int locked = LockForCopy(to);
  if (locked == -1)
  {
    SettleSource(source, CopyOutcome::TargetKept);
    return CopyOutcome::TargetKept;
  }
  CopyOutcome outcome = CopyOutcome::TargetKept;
  int error_number = 0;
  const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[CopyBlockSize]);
  // A termination signal waits until the copy has ended and its source is
  // removed or kept: part way, the file would hold neither picture, the
  // handler would remove the new one, and a process ended by the signal's
  // default action would leave it hidden.
  const TerminationHold hold;
  if (buffer == nullptr)
    error_number = ENOMEM;
  else if (!hold.begun())
    error_number = EINTR;
  // Taken again under the lock: another copy may have just ended.
  else if (fstat(to, &target_attributes) != 0)
    error_number = errno;
  else
  {
    const off_t size = source_attributes.st_size, old_size = target_attributes.st_size;
    // The new bytes from this offset on are in place once room is reserved.
    off_t placed = size;
    // A signal the caller handles may stop a reservation (some file systems
    // give up on any signal): it is asked again, as a write is.
    if (size > 0)
      while ((error_number = copy_calls.reserve(to, 0, size)) == EINTR)
      {
      }
    if (error_number == EOPNOTSUPP || error_number == EINVAL)
    {
      // No reservation on this file system: the new bytes past the old end
      // are written first, which takes their room without touching an old
      // byte, and the holes among the old bytes get blocks of zeros; the old
      // bytes are then written over in blocks they hold.
      placed = std::min(size, old_size);
      error_number = CopyFileRange(from, to, placed, size, buffer.get()) ? 0 : errno;
      if (error_number == 0)
        error_number = FillHoles(to, placed, buffer.get());
    }
    off_t reached = 0;
    if (error_number == 0 && CopyFileRange(from, to, 0, placed, buffer.get(), &reached) &&
        ftruncate(to, size) == 0)
      outcome = CopyOutcome::Copied;
    else
    {
      if (error_number == 0)
      {
        error_number = errno;
        if (reached > 0)
          outcome = CopyOutcome::TargetCut;
      }
      // What a reservation (or the bytes past the old end) added is cut off
      // again when no old byte was written over.
      struct stat now;
      if (outcome == CopyOutcome::TargetKept && fstat(to, &now) == 0 && now.st_size != old_size)
        (void)ftruncate(to, old_size);
    }
  }
  if (locked == 1)
  {
    struct flock unlock = {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    (void)fcntl(to, F_OFD_SETLK, &unlock);
  }
  errno = error_number;
  SettleSource(source, outcome);
  return outcome;
}

namespace
{
// Gives the new file, kept because the write's name no longer leads to the
// file it was to go into, a visible name (its name without the leading "."),
// unless that name is taken; the path it is now kept under.
std::string KeepNewFile(const FileReplacement &r)
{
  const std::string visible = r.hidden.substr(1);
  const bool renamed = RenameUnlessTaken(r.new_folder(), r.hidden.c_str(), visible.c_str());
  return r.new_folder_text() + (renamed ? visible : r.hidden);
}

// Whether the target of a copy is still the file its name leads to. False
// with errno (ESTALE, or why the entry could not be looked at) when the name
// leads elsewhere or nowhere: the caller's name would not show the picture,
// whatever other names the file has left.
bool StillNamed(const FileReplacement &r)
{
  struct stat now;
  if (fstatat(r.folder.get(), r.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (now.st_dev == r.device && now.st_ino == r.inode)
    return true;
  errno = ESTALE;
  return false;
}
} // namespace

bool FinishReplacementFile(Image *image, bool succeeded)
{
  BlobInfo *blob = image->blob;
  const std::unique_ptr<FileReplacement> replacement(blob->replacement);
  blob->replacement = nullptr;
  FileReplacement &r = *replacement;
  bool replaced = false;
  // The new file is kept (the picture is whole nowhere else), or was already
  // removed or kept by the copy.
  bool kept = false, settled = false;
  std::string kept_as;
  const bool copy_back = blob->copy_back && r.target.get() != -1 && r.file.get() != -1;
  if (succeeded)
  {
    CopyOutcome outcome = CopyOutcome::TargetKept;
    std::string description = blob->target_path;
    int error_number = 0;
    if (copy_back && !StillNamed(r))
    {
      // The name leads to another file, or to none: copied into the file
      // the write began with, the picture would not show under it (as a
      // rename would not put it there). It is kept where the reason says.
      error_number = errno;
      description += " (replaced by another file during the write); the new picture is kept as " +
                     KeepNewFile(r);
      kept = true;
    }
    else if (copy_back)
    {
      // The new file goes, or is kept under its visible name, within the
      // copy: before a termination signal held meanwhile ends the process.
      const std::string visible = r.hidden.substr(1);
      CopySource source = {r.new_folder(), r.hidden.c_str(), visible.c_str(),
                           FileRecordOnSignal(blob->temporary_path), false};
      outcome = CopyIntoFile(r.file.get(), r.target.get(), &source);
      replaced = outcome == CopyOutcome::Copied;
      error_number = errno;
      settled = true;
      kept_as = r.new_folder_text() + (source.renamed ? visible : r.hidden);
      if (outcome == CopyOutcome::TargetKept && error_number == EAGAIN)
        description += " (locked by another process)";
      else if (outcome == CopyOutcome::TargetKept && error_number == EDEADLK)
        description += " (locked by this process, through another open file description)";
      else if (outcome == CopyOutcome::TargetKept && error_number == ENOLCK)
        description += " (locked through an open file description whose owner cannot be told: "
                       "this process's descriptors cannot be looked at)";
    }
    else
    {
      // The entry is replaced only while it is the file the write began with
      // (or, for a new file, while it is no other file of the write's).
      struct stat now;
      const bool stated = fstatat(r.folder.get(), r.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
      if (r.exists && (!stated || now.st_dev != r.device || now.st_ino != r.inode))
      {
        error_number = stated ? ESTALE : errno;
        description += " (replaced by another file during the write)";
      }
      else
      {
        replaced = renameat(r.folder.get(), r.hidden.c_str(), r.folder.get(), r.name.c_str()) == 0;
        error_number = errno;
      }
    }
    if (!replaced)
    {
      if (outcome == CopyOutcome::TargetCut)
        description += "; the new file is kept as " + kept_as +
                       ", and the file and its other names hold a damaged picture";
      ThrowSystemException(&image->exception, FileOpenError, "UnableToWriteFile",
                           description.c_str(), error_number);
    }
  }
  if ((!replaced || copy_back) && !kept && !settled)
    (void)unlinkat(r.new_folder(), r.hidden.c_str(), 0);
  ForgetFileOnSignal(blob->temporary_path);
  ReleaseMemory(&blob->target_path);
  ReleaseMemory(&blob->temporary_path);
  blob->copy_back = 0;
  return replaced;
}

void DiscardReplacementFile(BlobInfo *blob)
{
  if (blob->replacement == nullptr)
    return;
  const std::unique_ptr<FileReplacement> replacement(blob->replacement);
  blob->replacement = nullptr;
  (void)unlinkat(replacement->new_folder(), replacement->hidden.c_str(), 0);
  if (blob->temporary_path != nullptr)
    ForgetFileOnSignal(blob->temporary_path);
}
