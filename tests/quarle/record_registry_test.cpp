// The registries' shared lifecycle: the record list's order through appends,
// ordered inserts, moves to the front and unlinks; the load run once; and the
// teardown that frees every record and loads again on the next use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarle/record_registry.h"

namespace record_registry_test
{
struct Entry
{
  char name;
  Entry *previous;
  Entry *next;
};

int freed = 0;

void FreeEntry(Entry *entry)
{
  freed++;
  delete entry;
}

// The names from the head forwards, checked against the walk from the last
// record backwards, so a broken link in either direction shows.
std::string Order(const RecordRegistry<Entry> &registry)
{
  std::string forwards;
  for (const Entry *p = registry.Head(); p != nullptr; p = p->next)
    forwards += p->name;
  std::string backwards;
  for (const Entry *p = registry.Last(); p != nullptr; p = p->previous)
    backwards.insert(backwards.begin(), p->name);
  EXPECT_EQ(forwards, backwards);
  return forwards;
}

Entry *Find(const RecordRegistry<Entry> &registry, char name)
{
  for (Entry *p = registry.Head(); p != nullptr; p = p->next)
    if (p->name == name)
      return p;
  return nullptr;
}

TEST(RecordRegistryTest, ListOperationsKeepBothDirections)
{
  RecordRegistry<Entry> registry(FreeEntry);
  SemaphoreLock lock(registry.Lock());
  for (char name : std::string("abc"))
    registry.Append(new Entry{name, nullptr, nullptr});
  EXPECT_EQ(Order(registry), "abc");

  struct Step
  {
    const char *action; // "front", "unlink" or "before" (name, then the new one)
    char name;
    char other;
    const char *order;
  };
  const Step steps[] = {
      {"front", 'c', 0, "cab"},     // the last record moves up: Last() follows
      {"front", 'c', 0, "cab"},     // the head stays
      {"front", 'a', 0, "acb"},     // from the middle
      {"before", 'a', 'x', "xacb"}, // before the head: a new head
      {"before", 'b', 'y', "xacyb"}, {"before", 0, 'z', "xacybz"}, // before nothing: appended
      {"unlink", 'z', 0, "xacyb"},                                 // the last record
      {"unlink", 'x', 0, "acyb"},                                  // the head
      {"unlink", 'c', 0, "ayb"},
  };
  for (const Step &step : steps)
  {
    const std::string action = step.action;
    if (action == "front")
      registry.MoveToFront(Find(registry, step.name));
    else if (action == "before")
      registry.InsertBefore(step.name != 0 ? Find(registry, step.name) : nullptr,
                            new Entry{step.other, nullptr, nullptr});
    else
    {
      Entry *entry = Find(registry, step.name);
      registry.Unlink(entry);
      EXPECT_EQ(entry->previous, nullptr);
      EXPECT_EQ(entry->next, nullptr);
      delete entry;
    }
    EXPECT_EQ(Order(registry), step.order) << action << " " << step.name;
  }
  freed = 0;
  registry.Destroy();
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(registry.Head(), nullptr);
  EXPECT_EQ(registry.Last(), nullptr);
}

TEST(RecordRegistryTest, LoadsOnceUntilTeardown)
{
  RecordRegistry<Entry> registry(FreeEntry);
  int loads = 0;
  auto load = [&]
  {
    loads++;
    // A load that looks the registry up again does not start over.
    registry.LoadOnce([&] { loads += 100; });
    registry.Append(new Entry{'a', nullptr, nullptr});
  };
  {
    SemaphoreLock lock(registry.Lock());
    registry.LoadOnce(load);
    registry.LoadOnce(load);
  }
  EXPECT_EQ(loads, 1);
  freed = 0;
  registry.Destroy();
  EXPECT_EQ(freed, 1);
  {
    SemaphoreLock lock(registry.Lock());
    registry.LoadOnce(load);
    // Loading while empty asks the list, not the loaded state.
    registry.LoadWhenEmpty([&] { loads += 1000; });
  }
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(Order(registry), "a");
  registry.Destroy();
}
} // namespace record_registry_test
