// Test helpers for the blob layer and its streams: a private folder, an image
// record with a fresh blob, whole files as bytes, standard input swapped for a
// descriptor, and a thread that gets EPIPE in place of the signal.
#ifndef TESTS_COMMON_BLOB_FIXTURES_H
#define TESTS_COMMON_BLOB_FIXTURES_H

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quarle/quarle.h"

namespace blob_fixtures
{
using Bytes = std::vector<unsigned char>;

// A private folder for the files of one test (its name begins with prefix),
// removed with everything in it.
class TempFolder
{
public:
  explicit TempFolder(const std::string &prefix = "blobtest")
  {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempFolder()
  {
    if (!path_.empty())
      std::filesystem::remove_all(path_);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// An image record with a fresh blob, as the image module allocates one.
struct TestImage
{
  Image image{};
  TestImage()
  {
    image.blob = CloneBlobInfo(nullptr);
    std::strcpy(image.format, "QIFF");
  }
  ~TestImage()
  {
    DestroyBlobInfo(&image);
    DestroyExceptionInfo(&image.exception);
  }
  TestImage(const TestImage &) = delete;
  TestImage &operator=(const TestImage &) = delete;
  Image *operator->() { return &image; }
  Image *get() { return &image; }
  void SetName(const std::string &name)
  {
    std::snprintf(image.filename, MaxTextSize, "%s", name.c_str());
  }
};

inline Bytes ReadFileBytes(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string &path, const Bytes &bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// size bytes that differ from those of another seed at nearly every offset.
inline Bytes SeededBytes(std::size_t size, unsigned int seed)
{
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; i++)
    bytes[i] = static_cast<unsigned char>((i * 31 + seed * 101) % 251);
  return bytes;
}

// What a write by name answered.
struct WriteResult
{
  bool opened = false;
  unsigned int status = 0;
  std::string reason, description;
  int error_number = 0;
};

// Holds SIGPIPE back in the calling thread: a write to a pipe or FIFO whose
// reader is gone fails with EPIPE in that thread, and the process lives on.
inline void HoldBackPipeSignal()
{
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

// Standard input replaced by descriptor for one scope.
class ScopedStandardInput
{
public:
  explicit ScopedStandardInput(int descriptor)
  {
    std::fflush(stdin);
    saved_ = dup(STDIN_FILENO);
    (void)dup2(descriptor, STDIN_FILENO);
    std::clearerr(stdin);
  }
  ~ScopedStandardInput()
  {
    if (saved_ < 0)
      return;
    std::fflush(stdin);
    (void)dup2(saved_, STDIN_FILENO);
    close(saved_);
    std::clearerr(stdin);
  }
  ScopedStandardInput(const ScopedStandardInput &) = delete;
  ScopedStandardInput &operator=(const ScopedStandardInput &) = delete;

private:
  int saved_ = -1;
};
} // namespace blob_fixtures

#endif
