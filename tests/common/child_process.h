// Test helpers: a body run in a child process, which takes its limits and
// mounts with it, and a small file system mounted in the child's own mount
// namespace.
#ifndef TESTS_COMMON_CHILD_PROCESS_H
#define TESTS_COMMON_CHILD_PROCESS_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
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

#endif
