// A file named by exactly the longest name the file-name fields hold (2052
// characters, made of nested folders since one component is at most 255
// bytes), and names longer than the fields that begin with that name: the
// fixture of the tests that a name too long is refused, never cut.
#ifndef TESTS_COMMON_LONG_NAMES_H
#define TESTS_COMMON_LONG_NAMES_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "quarle/quarle.h"
#include "tests/common/blob_fixtures.h"

namespace long_names
{
class LongNameFolder
{
public:
  // The file itself is the caller's to make (victim() names it).
  LongNameFolder() : folder_("longname")
  {
    const std::string leaf = "/victim.png";
    const std::size_t longest = MaxTextSize - 1;
    std::string path = folder_.path();
    // Folders of 150 characters, then one that brings the name to its length
    // (between 50 and 200 characters).
    while (longest - path.size() - leaf.size() > 201)
    {
      path += "/" + std::string(150, 'd');
      (void)mkdir(path.c_str(), 0700);
    }
    path += "/" + std::string(longest - path.size() - leaf.size() - 1, 'e');
    (void)mkdir(path.c_str(), 0700);
    victim_ = path + leaf;
  }
  // The name of exactly 2052 characters.
  const std::string &victim() const { return victim_; }
  // A name of length characters (more than 2052) whose first 2052 are the
  // victim's name: what a cut would turn it into.
  std::string Longer(std::size_t length) const
  {
    return victim_ + std::string(length - victim_.size(), 'x');
  }
  // Whether a file of that name exists (false for one the system cannot name).
  static bool Exists(const std::string &name) { return access(name.c_str(), F_OK) == 0; }

private:
  blob_fixtures::TempFolder folder_;
  std::string victim_;
};
} // namespace long_names

#endif
