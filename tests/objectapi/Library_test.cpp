// Object API library start and stop: repeated starts, one teardown, and the
// teardown at exit.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "objectapi/Library.h"
#include "quarle/handles.h"
#include "quarle/resource.h"
#include "tests/common/scoped_env.h"

namespace
{
TEST(ObjectApiLibrary, StartedTwiceTornDownOnce)
{
  ScratchFolder temporary;
  ScopedEnv tmp("TMPDIR", temporary.path().c_str());
  Quarle::InitializeLibrary(nullptr);
  Quarle::InitializeLibrary("");
  TemporaryFile first;
  ASSERT_GE(first.Create(), 0);
  EXPECT_EQ(temporary.List().size(), 1u);
  first.Release();

  // The teardown deletes the library's temporary files.
  Quarle::ShutdownLibrary();
  EXPECT_TRUE(temporary.List().empty());

  // A second call finds the library torn down already and leaves it alone.
  TemporaryFile second;
  const int file = second.Create();
  ASSERT_GE(file, 0);
  close(file);
  Quarle::ShutdownLibrary();
  EXPECT_EQ(temporary.List().size(), 1u);
}

// In a child process: the teardown registered by the first start runs at
// exit and deletes the library's temporary files.
TEST(ObjectApiLibrary, TeardownRunsAtExit)
{
  ScratchFolder temporary;
  ScopedEnv tmp("TMPDIR", temporary.path().c_str());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    Quarle::InitializeLibrary(nullptr);
    Quarle::InitializeLibrary(nullptr);
    char path[MaxTextSize];
    const int file = AcquireTemporaryFileDescriptor(path);
    if (file < 0)
      _exit(2);
    close(file);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(temporary.List().empty());
}
} // namespace
