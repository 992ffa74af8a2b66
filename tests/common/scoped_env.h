// Test helpers: environment variables restored at scope end, and a private
// folder removed with its contents.
#ifndef TESTS_COMMON_SCOPED_ENV_H
#define TESTS_COMMON_SCOPED_ENV_H

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Sets (or with a null value unsets) variables and puts the old values back.
class ScopedEnv
{
public:
  ScopedEnv() = default;
  ScopedEnv(const char *name, const char *value) { Set(name, value); }
  ~ScopedEnv()
  {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

  void Set(const char *name, const char *value)
  {
    const char *old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes folder the current folder and puts the old one back at scope end.
class ScopedCurrentFolder
{
public:
  explicit ScopedCurrentFolder(const std::string &folder) : saved_(std::filesystem::current_path())
  {
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentFolder()
  {
    std::error_code error;
    std::filesystem::current_path(saved_, error);
  }
  ScopedCurrentFolder(const ScopedCurrentFolder &) = delete;
  ScopedCurrentFolder &operator=(const ScopedCurrentFolder &) = delete;

private:
  std::filesystem::path saved_;
};

// The names of the files in folder, sorted.
inline std::vector<std::string> FolderNames(const std::string &folder)
{
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh folder under the system temporary folder, removed at scope end.
class ScratchFolder
{
public:
  ScratchFolder()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarle-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~ScratchFolder()
  {
    std::error_code error;
    if (!path_.empty())
      std::filesystem::remove_all(path_, error);
  }
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  // Writes text into the named file (folders are created) and returns its path.
  std::string Write(const std::string &name, const std::string &text) const
  {
    const std::string file = *this / name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // The names of the files in the folder, sorted.
  std::vector<std::string> List() const { return FolderNames(path_); }

private:
  std::string path_;
};

#endif
