// Test helpers: a body run in a child process, which takes its limits and
// mounts with it, a small file system mounted in the child's own mount
// namespace, and a process that holds a lease on a file.
#ifndef TESTS_COMMON_CHILD_PROCESS_H
#define TESTS_COMMON_CHILD_PROCESS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Starts body in a child process, its exit code the child's; -1 when the
// fork fails.
inline pid_t StartChild(const std::function<int()> &body)
{
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0)
    _exit(body());
  return child;
}

// Waits for the children until seconds have passed since the call, then
// kills those still running: answers how each ended, as RunInChild does, and
// -2 for one still running then (hung), or one that could not be started.
inline std::vector<int> AwaitChildren(const std::vector<pid_t> &children, int seconds)
{
  std::vector<int> ends(children.size(), -2);
  std::vector<bool> done(children.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (std::size_t left = children.size();;)
  {
    for (std::size_t i = 0; i < children.size(); i++)
    {
      int status = 0;
      if (done[i] || (children[i] > 0 && waitpid(children[i], &status, WNOHANG) != children[i]))
        continue;
      done[i] = true;
      left--;
      if (children[i] > 0)
        ends[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (left == 0 || std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::size_t i = 0; i < children.size(); i++)
    if (!done[i])
    {
      kill(children[i], SIGKILL);
      int status = 0;
      (void)waitpid(children[i], &status, 0);
    }
  return ends;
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

// A process that holds a lease of kind (F_RDLCK or F_WRLCK) on path (as file
// servers take them) until the object goes: one that gives the lease up
// give_up_ms after the kernel asks, or one that never does (give_up_ms < 0;
// the kernel then breaks it after the system's lease-break time, tens of
// seconds).
class LeaseHolder
{
public:
  LeaseHolder(const std::string &path, int kind, int give_up_ms)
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
      lease_file = open(path.c_str(), kind == F_WRLCK ? O_RDWR : O_RDONLY);
      give_up_ns = static_cast<long>(give_up_ms) * 1000000;
      signal(SIGIO, give_up_ms >= 0 ? GiveUp : SIG_IGN);
      const bool taken = lease_file != -1 && fcntl(lease_file, F_SETLEASE, kind) == 0;
      const char byte = taken ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      char end;
      while (read(hold_[0], &end, 1) < 0 && errno == EINTR)
      {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char byte = 'n';
    leased_ = child_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
  }
  ~LeaseHolder()
  {
    close(hold_[1]);
    if (child_ > 0)
      (void)waitpid(child_, nullptr, 0);
  }
  LeaseHolder(const LeaseHolder &) = delete;
  LeaseHolder &operator=(const LeaseHolder &) = delete;
  bool leased() const { return leased_; }

private:
  // The holder's leased descriptor, and how long it keeps the lease once asked.
  static inline int lease_file = -1;
  static inline long give_up_ns = 0;
  static void GiveUp(int)
  {
    const timespec pause = {give_up_ns / 1000000000, give_up_ns % 1000000000};
    nanosleep(&pause, nullptr);
    (void)fcntl(lease_file, F_SETLEASE, F_UNLCK);
  }
  int hold_[2] = {-1, -1};
  pid_t child_ = -1;
  bool leased_ = false;
};

#endif
