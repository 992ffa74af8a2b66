// Linked lists and hash maps: capacities, index and sorted insertion, the
// shared iterators, removal, destructors and concurrent insertion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarle/hashmap.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
// Values are one-letter texts; a list prints as the letters in order.
std::string Letters(LinkedListInfo *list)
{
  // The extra element keeps data() non-null even for an empty list, because LinkedListToArray is
  // expected to refuse a null array.
  std::vector<void *> values(GetNumberOfElementsInLinkedList(list) + 1);
  EXPECT_TRUE(LinkedListToArray(list, values.data()));
  std::string text;
  // Drops the spare element, so that the loop below turns only real list values into text.
  values.pop_back();
  for (void *value : values)
    text += static_cast<const char *>(value);
  return text;
}

// A list of separate texts, one per letter (distinct pointers even for equal
// letters).
LinkedListInfo *ListOf(const std::string &letters, std::vector<std::string> &store)
{
  // The list keeps the pointers given by c_str(), so the strings must not move. Reserving 64
  // places up front prevents reallocation as long as the store never holds more than 64 letters.
  // The store must also outlive each use of the list's values.
  store.reserve(64);
  LinkedListInfo *list = NewLinkedList(0);
  for (char c : letters)
  {
    store.emplace_back(1, c);
    EXPECT_TRUE(AppendValueToLinkedList(list, store.back().c_str()));
  }
  return list;
}

// Gives strcmp order: negative, zero or positive. Zero marks two texts as equals even when their
// addresses differ, which the sorted insertion test depends on.
int CompareText(const void *a, const void *b)
{
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Shared by all tests in this file, since a plain function used as destructor has nowhere else to
// count. A test must set it to 0 before it relies on the total.
int destroyed = 0;
// Receives the address of the stored pointer, as ReleaseMemory does, so it only suits lists whose
// values came from the heap, not string literals.
void CountingRelease(void **pointer)
{
  destroyed++;
  ReleaseMemory(pointer);
}

TEST(LinkedList, CapacityLimitsEveryInsertion)
{
  // Capacity 0 means no limit.
  LinkedListInfo *unlimited = NewLinkedList(0);
  static const char value[] = "v";
  for (int i = 0; i < 1000; i++)
    ASSERT_TRUE(AppendValueToLinkedList(unlimited, value));
  EXPECT_EQ(GetNumberOfElementsInLinkedList(unlimited), 1000U);
  DestroyLinkedList(unlimited, nullptr);

  LinkedListInfo *two = NewLinkedList(2);
  EXPECT_TRUE(AppendValueToLinkedList(two, "a"));
  EXPECT_TRUE(InsertValueInLinkedList(two, 0, "b"));
  // With two elements present, append, indexed insertion and sorted insertion must all refuse.
  // Index 1 and the comparator are valid here, so the capacity is the only reason to fail, and the
  // list must still read "ba" afterwards.
  EXPECT_FALSE(AppendValueToLinkedList(two, "c"));
  EXPECT_FALSE(InsertValueInLinkedList(two, 1, "c"));
  EXPECT_FALSE(InsertValueInSortedLinkedList(two, CompareText, nullptr, "c"));
  EXPECT_EQ(Letters(two), "ba");
  DestroyLinkedList(two, nullptr);
}

// One insertion into a list built from letters. The result holds the expected letters afterwards,
// which for a refused insertion are the original ones.
struct InsertCase
{
  const char *letters;
  // Position the new value will take. Valid values run from 0 to the element count, and the count
  // itself means append.
  std::size_t index;
  const char *value;
  bool inserted;
  const char *result;
};

class LinkedListInsert : public ::testing::TestWithParam<InsertCase>
{
};

TEST_P(LinkedListInsert, InsertsAtIndex)
{
  std::vector<std::string> store;
  LinkedListInfo *list = ListOf(GetParam().letters, store);
  EXPECT_EQ(InsertValueInLinkedList(list, GetParam().index, GetParam().value), GetParam().inserted);
  EXPECT_EQ(Letters(list), GetParam().result);
  const std::string result = GetParam().result;
  // Each value is one letter, so the length of the expected text is also the expected element
  // count.
  EXPECT_EQ(GetNumberOfElementsInLinkedList(list), result.size());
  // back() and front() must not be called on an empty string. For other results, the checks
  // confirm that the last and first values were kept up to date by the insertion.
  if (!result.empty())
  {
    EXPECT_EQ(*static_cast<const char *>(GetLastValueInLinkedList(list)), result.back());
    EXPECT_EQ(*static_cast<const char *>(GetValueFromLinkedList(list, 0)), result.front());
  }
  DestroyLinkedList(list, nullptr);
}

// For "ac", index 1 inserts between the letters, index 2 equals the count and appends, and index 3
// is out of range. A null value is refused even at a valid index.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedListInsert,
    ::testing::Values(InsertCase{"ac", 1, "b", true, "abc"}, InsertCase{"ac", 0, "z", true, "zac"},
                      InsertCase{"ac", 2, "d", true, "acd"}, InsertCase{"", 0, "a", true, "a"},
                      InsertCase{"abcd", 3, "x", true, "abcxd"},
                      InsertCase{"ac", 3, "x", false, "ac"}, InsertCase{"", 1, "x", false, ""},
                      InsertCase{"ac", 1, nullptr, false, "ac"}));

TEST(LinkedList, IndexLookup)
{
  std::vector<std::string> store;
  LinkedListInfo *list = ListOf("a", store);
  EXPECT_STREQ(static_cast<const char *>(GetValueFromLinkedList(list, 0)), "a");
  EXPECT_EQ(GetValueFromLinkedList(list, 1), nullptr);
  AppendValueToLinkedList(list, "b");
  AppendValueToLinkedList(list, "c");
  EXPECT_STREQ(static_cast<const char *>(GetValueFromLinkedList(list, 1)), "b");
  // Three elements occupy indexes 0 to 2, so 3 is the first index past the end.
  EXPECT_EQ(GetValueFromLinkedList(list, 3), nullptr);
  DestroyLinkedList(list, nullptr);

  // On an empty list, lookups and removals answer with null instead of failing, and a conversion
  // into a null array reports false.
  LinkedListInfo *empty = NewLinkedList(0);
  EXPECT_TRUE(IsLinkedListEmpty(empty));
  EXPECT_EQ(GetValueFromLinkedList(empty, 0), nullptr);
  EXPECT_EQ(GetLastValueInLinkedList(empty), nullptr);
  EXPECT_EQ(RemoveLastElementFromLinkedList(empty), nullptr);
  EXPECT_EQ(RemoveElementFromLinkedList(empty, 0), nullptr);
  EXPECT_FALSE(LinkedListToArray(empty, nullptr));
  DestroyLinkedList(empty, nullptr);
}

TEST(LinkedList, IteratorFollowsInsertionAndRemoval)
{
  std::vector<std::string> store;
  LinkedListInfo *list = ListOf("ac", store);
  // Puts the iterator on the head. Each later call returns the value it stands on and then steps
  // forward, so after "a" it stands on c.
  ResetLinkedListIterator(list);
  EXPECT_STREQ(static_cast<const char *>(GetNextValueInLinkedList(list)), "a");
  // The iterator stands on c; inserting b before c moves it to b.
  EXPECT_TRUE(InsertValueInLinkedList(list, 1, "b"));
  EXPECT_STREQ(static_cast<const char *>(GetNextValueInLinkedList(list)), "b");
  // Removing the element under the iterator moves it to the successor.
  EXPECT_STREQ(static_cast<const char *>(RemoveElementFromLinkedList(list, 2)), "c");
  // The iterator had moved on to c after returning b. With c removed there is no successor, so the
  // walk is at its end.
  EXPECT_EQ(GetNextValueInLinkedList(list), nullptr);
  // At the end, an appended value is the next one.
  AppendValueToLinkedList(list, "d");
  EXPECT_STREQ(static_cast<const char *>(GetNextValueInLinkedList(list)), "d");
  EXPECT_EQ(GetNextValueInLinkedList(list), nullptr);
  // Standing on the head, inserting at 0 makes the new head next.
  ResetLinkedListIterator(list);
  InsertValueInLinkedList(list, 0, "z");
  EXPECT_STREQ(static_cast<const char *>(GetNextValueInLinkedList(list)), "z");
  EXPECT_EQ(Letters(list), "zabd");
  DestroyLinkedList(list, nullptr);
}

TEST(LinkedList, SortedInsertion)
{
  std::vector<std::string> store;
  LinkedListInfo *list = ListOf("abc", store);
  // Keeps the address of the original b, since the texts alone could not tell the old value from
  // the new one.
  const char *old_b = static_cast<const char *>(GetValueFromLinkedList(list, 1));
  // Moves the iterator onto b before it is replaced, so the test can see that the iterator then
  // yields the new value rather than the old one.
  ResetLinkedListIterator(list);
  GetNextValueInLinkedList(list);
  // With a result address the equal element is replaced and returned.
  static const char new_b[] = "b";
  void *replaced = nullptr;
  EXPECT_TRUE(InsertValueInSortedLinkedList(list, CompareText, &replaced, new_b));
  EXPECT_EQ(replaced, old_b);
  EXPECT_EQ(GetNumberOfElementsInLinkedList(list), 3U);
  EXPECT_EQ(GetNextValueInLinkedList(list), new_b);
  // Without one, the new value goes after its equals.
  static const char other_b[] = "b";
  EXPECT_TRUE(InsertValueInSortedLinkedList(list, CompareText, nullptr, other_b));
  // The order is now a, new_b, other_b, c, so the later equal stands at index 2.
  EXPECT_EQ(GetValueFromLinkedList(list, 2), other_b);
  EXPECT_TRUE(InsertValueInSortedLinkedList(list, CompareText, nullptr, "0"));
  EXPECT_TRUE(InsertValueInSortedLinkedList(list, CompareText, nullptr, "z"));
  // The digit sorts before the letters in strcmp order and becomes the head, while z becomes the
  // tail.
  EXPECT_EQ(Letters(list), "0abbcz");
  EXPECT_STREQ(static_cast<const char *>(GetLastValueInLinkedList(list)), "z");
  EXPECT_FALSE(InsertValueInSortedLinkedList(list, nullptr, nullptr, "q"));
  EXPECT_FALSE(InsertValueInSortedLinkedList(list, CompareText, nullptr, nullptr));
  DestroyLinkedList(list, nullptr);
}

TEST(LinkedList, RemovalFixesHeadAndTail)
{
  std::vector<std::string> store;
  LinkedListInfo *list = ListOf("abcd", store);
  EXPECT_STREQ(static_cast<const char *>(RemoveLastElementFromLinkedList(list)), "d");
  EXPECT_STREQ(static_cast<const char *>(RemoveElementFromLinkedList(list, 0)), "a");
  // After d and a are gone only b and c remain, so index 2 is out of range and nothing is removed.
  EXPECT_EQ(RemoveElementFromLinkedList(list, 2), nullptr);
  void *c = GetValueFromLinkedList(list, 1);
  EXPECT_EQ(RemoveElementByValueFromLinkedList(list, c), c);
  // A second removal of the same value finds nothing and returns null.
  EXPECT_EQ(RemoveElementByValueFromLinkedList(list, c), nullptr);
  // The tail moved back: appending links after b.
  AppendValueToLinkedList(list, "e");
  EXPECT_EQ(Letters(list), "be");
  // Removing the tail and then the head empties the list. The append that follows must set up both
  // ends again.
  RemoveElementFromLinkedList(list, 1);
  RemoveElementFromLinkedList(list, 0);
  EXPECT_TRUE(IsLinkedListEmpty(list));
  AppendValueToLinkedList(list, "f");
  EXPECT_EQ(Letters(list), "f");
  DestroyLinkedList(list, nullptr);
}

TEST(LinkedList, ClearAndDestroyPassValuesToDestructor)
{
  LinkedListInfo *list = NewLinkedList(0);
  for (int i = 0; i < 3; i++)
    AppendValueToLinkedList(list, AcquireString("x"));
  destroyed = 0;
  ClearLinkedList(list, CountingRelease);
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(IsLinkedListEmpty(list));
  // Clearing also leaves the iterator with nothing to return, and the list can still be filled
  // again afterwards.
  EXPECT_EQ(GetNextValueInLinkedList(list), nullptr);
  AppendValueToLinkedList(list, AcquireString("y"));
  EXPECT_EQ(Letters(list), "y");
  DestroyLinkedList(list, CountingRelease);
  // Three values from the clear plus the one appended later make four.
  EXPECT_EQ(destroyed, 4);
}

TEST(HashMap, StringHashFoldsDigestWords)
{
  // SHA-256("abc") with its eight words combined by exclusive or.
  EXPECT_EQ(HashString("abc"), 0x49924a5bU);
  int local = 0;
  // A pointer's hash is its own address, which lets other tests choose keys for a known bucket.
  EXPECT_EQ(HashPointer(&local), reinterpret_cast<std::size_t>(&local));
}

TEST(HashMap, PutGetReplaceRemove)
{
  int values_destroyed = 0;
  // The value destructor is a lambda without captures, so it can only reach the counter through a
  // static pointer. The pointer refers to a local, which stays alive until the map is destroyed.
  static int *counter = nullptr;
  counter = &values_destroyed;
  // The map owns keys and values: both are released through these two destructors, so both must be
  // heap copies when a put succeeds.
  HashMapInfo *map = NewHashMap(17, HashString, ReleaseMemory,
                                [](void **value)
                                {
                                  (*counter)++;
                                  ReleaseMemory(value);
                                });
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(IsHashMapEmpty(map));
  EXPECT_TRUE(PutEntryInHashMap(map, AcquireString("red"), AcquireString("1")));
  EXPECT_TRUE(PutEntryInHashMap(map, AcquireString("green"), AcquireString("2")));
  EXPECT_STREQ(static_cast<const char *>(GetValueFromHashMap(map, "red")), "1");
  // A second put of a key replaces its value and destroys the old one.
  EXPECT_TRUE(PutEntryInHashMap(map, AcquireString("red"), AcquireString("3")));
  EXPECT_EQ(values_destroyed, 1);
  EXPECT_EQ(GetNumberOfEntriesInHashMap(map), 2U);
  EXPECT_STREQ(static_cast<const char *>(GetValueFromHashMap(map, "red")), "3");
  // Storing the same value again under its key keeps it alive.
  void *three = GetValueFromHashMap(map, "red");
  // The key is a new copy but the value is the pointer already stored. Destroying the old value
  // here would leave the entry pointing at freed memory.
  EXPECT_TRUE(PutEntryInHashMap(map, AcquireString("red"), three));
  EXPECT_EQ(values_destroyed, 1);
  EXPECT_STREQ(static_cast<const char *>(GetValueFromHashMap(map, "red")), "3");

  EXPECT_EQ(GetValueFromHashMap(map, "blue"), nullptr);
  EXPECT_EQ(GetValueFromHashMap(map, nullptr), nullptr);
  EXPECT_EQ(RemoveEntryFromHashMap(map, "blue"), nullptr);
  EXPECT_EQ(GetNumberOfEntriesInHashMap(map), 2U);
  // Removal destroys the key and hands the value back.
  char *green = static_cast<char *>(RemoveEntryFromHashMap(map, "green"));
  EXPECT_STREQ(green, "2");
  EXPECT_EQ(values_destroyed, 1);
  // The value destructor does not run on removal, so the caller now owns the text and must release
  // it.
  ReleaseMemory(&green);
  EXPECT_EQ(GetNumberOfEntriesInHashMap(map), 1U);
  // Literals are harmless here only because both puts are refused and the map never tries to
  // release them.
  EXPECT_FALSE(PutEntryInHashMap(map, nullptr, "v"));
  EXPECT_FALSE(PutEntryInHashMap(map, "k", nullptr));
  DestroyHashMap(map);
  // The value "1" was destroyed when it was replaced and "3" with the map. The removed "2" was
  // released by the test and is not counted.
  EXPECT_EQ(values_destroyed, 2);
}

TEST(HashMap, CapacityOneHoldsOneEntry)
{
  // Without destructors the map leaves keys and values alone, so literals can be stored.
  HashMapInfo *map = NewHashMap(1, HashString, nullptr, nullptr);
  EXPECT_TRUE(PutEntryInHashMap(map, "a", "1"));
  // Replacing the value of a present key adds no entry, so it works in a full map where a new key
  // is refused.
  EXPECT_TRUE(PutEntryInHashMap(map, "a", "2"));
  EXPECT_FALSE(PutEntryInHashMap(map, "b", "3"));
  EXPECT_EQ(GetNumberOfEntriesInHashMap(map), 1U);
  EXPECT_STREQ(static_cast<const char *>(GetValueFromHashMap(map, "a")), "2");
  DestroyHashMap(map);
  // Unlike a list, a map cannot be created with capacity 0.
  EXPECT_EQ(NewHashMap(0, nullptr, nullptr, nullptr), nullptr);
}

TEST(HashMap, IterationInBucketOrderNewestFirst)
{
  // Pointer keys chosen so that buckets are known: the hash is the address.
  static char block[64];
  HashMapInfo *map = NewHashMap(4, nullptr, nullptr, nullptr);
  const std::size_t base = reinterpret_cast<std::size_t>(block);
  // Adding 4 - base % 4 reaches a multiple of 4, so the bucket number becomes the address modulo
  // 4, and each round steps to another key in that bucket. If base % 4 is 1, key(2, 0) has offset
  // 3 + 2 = 5 and its address leaves remainder 2. The largest offset used is 4 + 2 + 8 = 14, well
  // inside the block.
  const auto key = [&](std::size_t bucket, std::size_t round)
  { return block + ((4 - base % 4) + bucket + 4 * round) % 64; };
  EXPECT_TRUE(PutEntryInHashMap(map, key(2, 0), "x"));
  EXPECT_TRUE(PutEntryInHashMap(map, key(0, 0), "x"));
  EXPECT_TRUE(PutEntryInHashMap(map, key(2, 1), "x"));
  EXPECT_TRUE(PutEntryInHashMap(map, key(2, 2), "x"));
  // Bucket 0 comes first, then bucket 2 with its rounds in reverse order of insertion. Buckets 1
  // and 3 are empty and skipped.
  const void *expected[] = {key(0, 0), key(2, 2), key(2, 1), key(2, 0)};
  ResetHashMapIterator(map);
  for (const void *k : expected)
  {
    EXPECT_EQ(GetNextKeyInHashMap(map), k);
    // Lookups during the walk leave it alone.
    EXPECT_NE(GetValueFromHashMap(map, key(2, 1)), nullptr);
  }
  EXPECT_EQ(GetNextKeyInHashMap(map), nullptr);
  DestroyHashMap(map);
}

TEST(HashMap, ConcurrentPutsAllLand)
{
  HashMapInfo *map = NewHashMap(1024, nullptr, nullptr, nullptr);
  // Only the addresses matter: each byte is a distinct key, and every thread has its own row, so
  // no two puts share a key.
  static char keys[4][500];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back(
        [map, t]()
        {
          // The lambda copies t, because the loop variable changes while the threads run. Results
          // of the puts are not checked here; a lost one shows in the final count.
          for (int i = 0; i < 500; i++)
            PutEntryInHashMap(map, &keys[t][i], "v");
        });
  // All threads must finish before the entries are counted and the map is destroyed.
  for (std::thread &thread : threads)
    thread.join();
  // 4 threads with 500 keys each give 2000 entries, more than the 1024 asked for at creation.
  EXPECT_EQ(GetNumberOfEntriesInHashMap(map), 2000U);
  DestroyHashMap(map);
}
} // namespace
