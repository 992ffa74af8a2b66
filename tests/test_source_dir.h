// Where the test programs find their data files: the source folder of the
// build, compiled into one small generated unit so that no other test source
// depends on the checkout's path (a clone elsewhere reuses the compiler cache).
#ifndef QUARLE_TESTS_TEST_SOURCE_DIR_H
#define QUARLE_TESTS_TEST_SOURCE_DIR_H

#include <string>

// The checkout's top folder, without a trailing '/'.
std::string TestSourceDir();

#endif
