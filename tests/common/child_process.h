// Test helpers: a body run in a child process, which takes its limits and
// mounts with it, and a small file system mounted in the child's own mount
// namespace.
#ifndef TESTS_COMMON_CHILD_PROCESS_H
#define TESTS_COMMON_CHILD_PROCESS_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

// The exit code a child body gives when what it needs cannot be set up here
// (reported as skipped).
constexpr int ChildSkipped = 77;

// Runs body in a child process and answers how it ended: its exit code, or 128
// and the number of the signal that ended it.
inline int RunInChild(const std::function<int()> &body)
{
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0)
    _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: mounts a file system of options ("size=4m") on folder in a
// mount namespace of the child's own, gone with it; false when it cannot be
// mounted here.
inline bool MountSmallFileSystem(const std::string &folder, const char *options,
                                 const char *type = "tmpfs")
{
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(type, folder.c_str(), type, 0, options) == 0;
}

// In a child: mounts a /dev of the child's own (see MountSmallFileSystem)
// that holds the null and full devices and the links of the standard streams
// and of "fd", as the system's does, so that a test can look at what a write
// made there without seeing other programs' files; false when it cannot be
// set up here.
inline bool MountPrivateDevices()
{
  if (!MountSmallFileSystem("/dev", "size=64k"))
    return false;
  const std::pair<const char *, unsigned> devices[] = {{"/dev/null", 3}, {"/dev/full", 7}};
  for (const auto &[path, minor] : devices)
    if (mknod(path, S_IFCHR | 0666, makedev(1, minor)) != 0 || chmod(path, 0666) != 0)
      return false;
  const std::pair<const char *, const char *> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                         {"/proc/self/fd/0", "/dev/stdin"},
                                                         {"/proc/self/fd/1", "/dev/stdout"},
                                                         {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto &[target, path] : links)
    if (symlink(target, path) != 0)
      return false;
  return true;
}

// The names MountPrivateDevices puts in /dev, sorted.
inline const char *const PrivateDeviceNames[] = {"fd", "full", "null", "stderr", "stdin", "stdout"};

#endif
