// Object API blob: sharing between copies, copy on change, the allocator that
// frees a handed-over buffer, and Base64 in and out.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "objectapi/Blob.h"
#include "quarle/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace
{
std::string bytesOf(const Quarle::Blob &blob)
{
  if (blob.data() == nullptr)
    return {};
  return std::string(static_cast<const char *>(blob.data()), blob.length());
}

// True when the block at p has been freed (AddressSanitizer keeps freed blocks
// poisoned for a while); the tests that use it are skipped without it.
bool isFreed(const void *p)
{
#if defined(__SANITIZE_ADDRESS__)
  return __asan_address_is_poisoned(p) != 0;
#else
  (void)p;
  return false;
#endif
}

#if defined(__SANITIZE_ADDRESS__)
#define REQUIRE_SANITIZER()
#else
#define REQUIRE_SANITIZER() GTEST_SKIP() << "needs AddressSanitizer to see frees"
#endif
} // namespace

TEST(ObjectApiBlob, EmptyAndCopiedBytes)
{
  Quarle::Blob empty;
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.length(), 0u);

  const char source[] = "abc";
  Quarle::Blob blob(source, 3);
  EXPECT_NE(blob.data(), static_cast<const void *>(source));
  EXPECT_EQ(bytesOf(blob), "abc");

  // A length without bytes would promise data that is not there.
  Quarle::Blob none(nullptr, 5);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.length(), 0u);
}

TEST(ObjectApiBlob, CopiesShareUntilOneIsUpdated)
{
  REQUIRE_SANITIZER();
  auto first = std::make_unique<Quarle::Blob>("old", 3);
  Quarle::Blob second(*first);
  EXPECT_EQ(second.data(), first->data());

  second.update("new!", 4);
  EXPECT_EQ(bytesOf(*first), "old");
  EXPECT_EQ(bytesOf(second), "new!");

  // The first blob is the only user again: letting it go frees its bytes.
  const void *old_bytes = first->data();
  EXPECT_FALSE(isFreed(old_bytes));
  first.reset();
  EXPECT_TRUE(isFreed(old_bytes));
  EXPECT_EQ(bytesOf(second), "new!");
}

TEST(ObjectApiBlob, AssignmentSharesAndReleases)
{
  REQUIRE_SANITIZER();
  Quarle::Blob a("aaaa", 4);
  const void *a_bytes = a.data();
  a = a;
  EXPECT_EQ(a.data(), a_bytes);
  EXPECT_EQ(bytesOf(a), "aaaa");

  Quarle::Blob b("bb", 2);
  const void *b_bytes = b.data();
  Quarle::Blob c(b);
  b = a; // c still holds b's old bytes
  EXPECT_EQ(b.data(), a_bytes);
  EXPECT_FALSE(isFreed(b_bytes));
  c = a; // last reference gone
  EXPECT_TRUE(isFreed(b_bytes));
  EXPECT_EQ(bytesOf(c), "aaaa");
}

TEST(ObjectApiBlob, HandedOverBuffersAreFreedWithTheirAllocator)
{
  REQUIRE_SANITIZER();
  // A mismatched free (array delete of an AcquireMemory block, or the other
  // way round) is reported by the sanitizer and fails the run.
  void *core = AcquireMemory(16);
  std::memset(core, 'c', 16);
  auto *array = new unsigned char[8];
  std::memset(array, 'a', 8);

  Quarle::Blob blob;
  blob.updateNoCopy(core, 16, Quarle::Blob::CoreAllocator);
  EXPECT_EQ(blob.data(), core);
  EXPECT_EQ(bytesOf(blob), std::string(16, 'c'));
  blob.updateNoCopy(array, 8, Quarle::Blob::ArrayAllocator);
  EXPECT_TRUE(isFreed(core));
  blob = Quarle::Blob();
  EXPECT_TRUE(isFreed(array));
}

TEST(ObjectApiBlob, UpdateFromItsOwnBytes)
{
  Quarle::Blob blob("abcdef", 6);
  blob.update(static_cast<const char *>(blob.data()) + 2, 3);
  EXPECT_EQ(bytesOf(blob), "cde");
}

// The shared count is what ./build.sh tsan checks here; whether the bytes are
// freed only at the last drop needs AddressSanitizer to see.
TEST(ObjectApiBlob, CopiesMadeAndDroppedOnManyThreads)
{
  auto shared = std::make_unique<Quarle::Blob>("shared", 6);
  const void *bytes = shared->data();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back(
        [&shared]
        {
          for (int i = 0; i < 2000; i++)
          {
            Quarle::Blob copy(*shared);
            Quarle::Blob other;
            other = copy;
          }
        });
  for (std::thread &t : threads)
    t.join();
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(isFreed(bytes));
  shared.reset();
  EXPECT_TRUE(isFreed(bytes));
#else
  EXPECT_EQ(bytesOf(*shared), "shared");
  (void)bytes;
#endif
}

TEST(ObjectApiBlob, Base64Vectors)
{
  struct Case
  {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    const Quarle::Blob blob(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(blob.base64(), c.text);
    Quarle::Blob decoded;
    decoded.base64(c.text);
    EXPECT_EQ(bytesOf(decoded), c.bytes);
  }
  EXPECT_EQ(Quarle::Blob().base64(), "");

  // Every byte value survives the round trip.
  std::string all;
  for (int i = 0; i < 256; i++)
    all += static_cast<char>(i);
  const Quarle::Blob source(all.data(), all.size());
  Quarle::Blob back;
  back.base64(source.base64());
  EXPECT_EQ(bytesOf(back), all);

  Quarle::Blob spaced;
  spaced.base64("Zm9v\nYmFy ");
  EXPECT_EQ(bytesOf(spaced), "foobar");
}

TEST(ObjectApiBlob, TextThatIsNotBase64LeavesTheBlob)
{
  Quarle::Blob blob("keep", 4);
  const void *before = blob.data();
  for (const char *bad : {"Zm9v!", "Zg=", "Zh==", "Zm9vY", "=Zm9", "Zg==Zg=="})
  {
    SCOPED_TRACE(bad);
    blob.base64(bad);
    EXPECT_EQ(blob.data(), before);
    EXPECT_EQ(bytesOf(blob), "keep");
  }
}
