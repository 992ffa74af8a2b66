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
  // The file itself is the caller's to make (victim() names it). By default
  // the victim's name is the longest a field holds, ending in "/victim.png";
  // length and leaf give a name of another length and last part, such as
  // the 1024 characters a name cut by "%.1024s" has.
  explicit LongNameFolder(std::size_t length = MaxTextSize - 1,
                          const std::string &leaf = "/victim.png")
      : folder_("longname")
  {
    const std::size_t longest = length;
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
  // The name of exactly 2052 (or length) characters.
  const std::string &victim() const { return victim_; }
  // The folder that holds it.
  std::string folder() const { return victim_.substr(0, victim_.rfind('/')); }
  // A name of length characters (more than the victim's) that begins with
  // the victim's name: what a cut would turn it into.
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
