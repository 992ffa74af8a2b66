// Replacing a file by a write: a new file beside the target under a hidden
// name, followed through symbolic links, that takes the target's place (or
// is copied into a target with several names) once the write has succeeded.
#include "quarle/blob.h"
#include "quarle/blob_private.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "quarle/memory.h"
#include "quarle/random.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Symbolic links a write follows to the file they name, at most (the
// system's own bound for a path).
constexpr int MaxLinkDepth = 40;

// The length of a hidden name beside a file past the file's own name: a
// leading "." and the "." and six characters after it.
constexpr std::size_t HiddenNameExtra = 8;

// Replaces path, which names a symbolic link, with the path of what the link
// names: a relative link is taken from the folder the link lies in. False
// with errno when the link cannot be read or the path grows past
// MaxTextSize.
bool FollowLink(std::string *path)
{
  char text[MaxTextSize];
  const ssize_t n = readlink(path->c_str(), text, sizeof(text));
  if (n <= 0)
  {
    if (n == 0)
      errno = ENOENT;
    return false;
  }
  const std::size_t slash = path->rfind('/');
  std::string followed(text, static_cast<std::size_t>(n));
  if (text[0] != '/' && slash != std::string::npos)
    followed.insert(0, *path, 0, slash + 1);
  if (static_cast<std::size_t>(n) >= sizeof(text) || followed.size() >= MaxTextSize)
  {
    errno = ENAMETOOLONG;
    return false;
  }
  *path = std::move(followed);
  return true;
}

// Shortens *stem so that a hidden name made of it fits the name limit of the
// file system of folder, cut where a UTF-8 character begins; false when it
// already fits (a longer name is not what was refused) or cannot be cut.
bool ShortenHiddenStem(const std::string &folder, std::string *stem)
{
  long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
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
} // namespace

// Opens a new file beside filename for a write that must not harm an existing
// file of that name until it is complete: a descriptor open for writing, its
// path in blob->temporary_path and the path of the file it replaces in
// blob->target_path. A symbolic link (or a chain of them) is followed to the
// file it names, which is replaced beside itself, so that the link stays a
// link; a link whose file does not exist yet makes that file. -1 (and nothing
// recorded) with *direct set when the name leads to something other than a
// regular file (a device, a pipe), a file that does not exist yet whose
// folder takes no new file, or a name that cannot be looked at: the caller
// then writes the name directly. -1 with *direct clear and errno saying why
// when an existing regular file cannot be replaced (its folder takes no new
// file) or a link cannot be followed: writing over it instead would leave a
// partial file when the write fails, so the caller fails.
int OpenReplacementFile(BlobInfo *blob, const char *filename, bool *direct)
{
  *direct = true;
  std::string target = filename;
  struct stat attributes;
  bool exists = lstat(filename, &attributes) == 0;
  for (int depth = 0; exists && S_ISLNK(attributes.st_mode); depth++)
  {
    if (depth == MaxLinkDepth)
      errno = ELOOP;
    if (depth == MaxLinkDepth || !FollowLink(&target))
    {
      *direct = false;
      return -1;
    }
    exists = lstat(target.c_str(), &attributes) == 0;
  }
  if (exists && !S_ISREG(attributes.st_mode))
    return -1;
  if (!exists && errno != ENOENT)
    return -1;
  *direct = !exists;
  const std::size_t slash = target.rfind('/');
  const std::string folder(target, 0, slash == std::string::npos ? 0 : slash + 1);
  std::string stem(target, folder.size());
  int file = -1;
  std::string path;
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
    path = folder + "." + stem + "." + suffix;
    if (path.size() >= MaxTextSize)
    {
      errno = ENAMETOOLONG;
      return -1;
    }
    // Created as fopen would create the file, so the umask applies.
    file = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file == -1 && errno == ENAMETOOLONG && ShortenHiddenStem(folder, &stem))
      continue;
    if (file == -1 && errno != EEXIST)
      return -1;
  }
  if (file == -1)
    return -1;
  // A process ended by a termination signal mid-write leaves no partial file.
  RemoveFileOnSignal(path.c_str());
  if (exists)
  {
    // A replaced file keeps its owner and group where this process may set
    // them (the group alone when only that is allowed), then its permissions
    // (a change of owner clears the set-user and set-group bits).
    if (fchown(file, attributes.st_uid, attributes.st_gid) != 0)
      (void)fchown(file, static_cast<uid_t>(-1), attributes.st_gid);
    (void)fchmod(file, attributes.st_mode & 07777);
    // A file with other names (hard links) gets the new bytes copied into it
    // when the write has succeeded: a rename would part it from them.
    blob->copy_back = attributes.st_nlink > 1;
  }
  blob->target_path = AcquireString(target.c_str());
  blob->temporary_path = AcquireString(path.c_str());
  return file;
}

namespace
{
// Copies bytes [begin, end) of the file open on from to the same place in
// the file open on to; false with errno when a read or write failed.
bool CopyFileRange(int from, int to, off_t begin, off_t end)
{
  std::vector<unsigned char> buffer(std::size_t(1) << 16);
  while (begin < end)
  {
    const ssize_t n = pread(
        from, buffer.data(),
        static_cast<std::size_t>(std::min<off_t>(end - begin, static_cast<off_t>(buffer.size()))),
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
          pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), begin + done);
      if (m < 0 && errno == EINTR)
        continue;
      if (m <= 0)
      {
        if (m == 0)
          errno = ENOSPC;
        return false;
      }
      done += m;
    }
    begin += n;
  }
  return true;
}

} // namespace

CopyOutcome CopyIntoFile(const char *source, const char *target)
{
  const int from = open(source, O_RDONLY | O_CLOEXEC);
  if (from == -1)
    return CopyOutcome::TargetKept;
  // Open for reading too: where the system has no reservation of its own,
  // posix_fallocate looks at the blocks it fills.
  const int to = open(target, O_RDWR | O_CLOEXEC);
  if (to == -1)
  {
    const int error_number = errno;
    close(from);
    errno = error_number;
    return CopyOutcome::TargetKept;
  }
  while (flock(to, LOCK_EX) != 0 && errno == EINTR)
  {
  }
  CopyOutcome outcome = CopyOutcome::TargetKept;
  int error_number = 0;
  struct stat source_attributes, target_attributes;
  if (fstat(from, &source_attributes) != 0 || fstat(to, &target_attributes) != 0)
    error_number = errno;
  else
  {
    const off_t size = source_attributes.st_size, old_size = target_attributes.st_size;
    // The new bytes from this offset on are in place once room is reserved.
    off_t placed = size;
    if (size > 0)
      error_number = posix_fallocate(to, 0, size);
    if (error_number == EOPNOTSUPP || error_number == EINVAL)
    {
      // No reservation on this file system: the new bytes past the old end
      // are written first, which takes their room without touching an old
      // byte; the old bytes are then written over in blocks they hold.
      placed = std::min(size, old_size);
      error_number = CopyFileRange(from, to, placed, size) ? 0 : errno;
    }
    if (error_number != 0)
    {
      // What a failed reservation added is cut off again.
      struct stat now;
      if (fstat(to, &now) == 0 && now.st_size != old_size)
        (void)ftruncate(to, old_size);
    }
    else if (!CopyFileRange(from, to, 0, placed) || ftruncate(to, size) != 0)
    {
      error_number = errno;
      outcome = CopyOutcome::TargetCut;
    }
    else
      outcome = CopyOutcome::Copied;
  }
  // Closing lets the lock go.
  if (close(to) != 0 && outcome == CopyOutcome::Copied)
  {
    error_number = errno;
    outcome = CopyOutcome::TargetCut;
  }
  close(from);
  errno = error_number;
  return outcome;
}

namespace
{
// Gives the new file at path, left beside its target by a copy that cut the
// target, a visible name (path without its leading "."), unless that name is
// taken; the name it is now kept under.
std::string KeepNewFile(const std::string &path)
{
  const std::size_t slash = path.rfind('/');
  std::string visible = path;
  visible.erase(slash == std::string::npos ? 0 : slash + 1, 1);
  if (link(path.c_str(), visible.c_str()) != 0)
    return path;
  (void)unlink(path.c_str());
  return visible;
}
} // namespace

// Ends a write begun by OpenReplacementFile: the new file replaces the target
// (or, for a target with other names, is copied into it) when the write
// succeeded, and is removed otherwise. Records why that failed; true when the
// target now holds the new file. A copy that fails part way keeps the new
// file beside the cut target, under the name the error's description gives.
bool FinishReplacementFile(Image *image, bool succeeded)
{
  BlobInfo *blob = image->blob;
  bool replaced = false;
  bool kept = false;
  if (succeeded)
  {
    CopyOutcome outcome = CopyOutcome::TargetKept;
    if (blob->copy_back)
      replaced =
          (outcome = CopyIntoFile(blob->temporary_path, blob->target_path)) == CopyOutcome::Copied;
    else
      replaced = std::rename(blob->temporary_path, blob->target_path) == 0;
    if (!replaced)
    {
      const int error_number = errno;
      std::string description = blob->target_path;
      if (outcome == CopyOutcome::TargetCut)
      {
        description += "; the new file is kept as " + KeepNewFile(blob->temporary_path);
        kept = true;
      }
      ThrowSystemException(&image->exception, FileOpenError, "UnableToWriteFile",
                           description.c_str(), error_number);
    }
  }
  if ((!replaced || blob->copy_back) && !kept)
    (void)unlink(blob->temporary_path);
  ForgetFileOnSignal(blob->temporary_path);
  ReleaseMemory(&blob->target_path);
  ReleaseMemory(&blob->temporary_path);
  blob->copy_back = 0;
  return replaced;
}
