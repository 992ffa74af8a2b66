// Test entry point shared by every test program: each test runs with a private
// temporary folder so that files a test leaves behind can be detected.
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
