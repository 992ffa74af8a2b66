// Linked lists and hash maps of untyped pointers, locked on change.
#include "quarle/hashmap.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "quarle/memory.h"
#include "quarle/semaphore.h"
#include "quarle/digest.h"
#include "quarle/base_types.h"

namespace
{
// A list node. The list owns the node but not what value points to: that is freed only when the
// caller hands a destructor to DestroyLinkedList or ClearLinkedList.
struct ElementInfo
{
  void *value;
  ElementInfo *next;
};

// What a bucket list stores as its value. The full hash is kept because the bucket number is only
// its remainder: with 10 buckets, hashes 3 and 13 both land in bucket 3 and are told apart here.
struct EntryInfo
{
  std::size_t hash;
  void *key;
  void *value;
};
} // namespace

// In an empty list head and tail are both null; otherwise tail is the node whose next is null. The
// next field is the built-in iterator: the node to be returned next, or null once the end is
// reached. Code that adds or removes nodes must keep all three and the count in step.
struct LinkedListInfo
{
  std::size_t capacity;
  std::size_t elements;
  ElementInfo *head;
  ElementInfo *tail;
  SemaphoreInfo *semaphore;
  ElementInfo *next;
  unsigned long signature;
};

// The iterator is the pair next and bucket_started: the bucket being walked, and whether that
// bucket's own list iterator has been reset yet. A null slot in buckets is a bucket that has not
// been used.
struct HashMapInfo
{
  ContainerHash hash;
  ContainerDestructor key_destructor;
  ContainerDestructor value_destructor;
  std::size_t capacity;
  std::size_t entries;
  std::size_t next;
  bool bucket_started;
  LinkedListInfo **buckets;
  SemaphoreInfo *semaphore;
  unsigned long signature;
};

namespace
{
ElementInfo *NewElement(const void *value)
{
  auto *element = static_cast<ElementInfo *>(AcquireMemory(sizeof(ElementInfo)));
  if (element == nullptr)
    return nullptr;
  element->value = const_cast<void *>(value);
  element->next = nullptr;
  return element;
}

// Frees every element (passing each value to the destructor) and leaves the
// list empty. The caller holds the list's lock.
void FreeElements(LinkedListInfo *list, ContainerDestructor destructor)
{
  ElementInfo *element = list->head;
  while (element != nullptr)
  {
    // The destructor gets the address of the node's own field, so it may clear the pointer there;
    // the node itself must stay allocated until the call returns.
    if (destructor != nullptr)
      destructor(&element->value);
    // Read before the node is released, since its link goes with it.
    ElementInfo *next = element->next;
    ReleaseMemory(&element);
    element = next;
  }
  list->head = nullptr;
  list->tail = nullptr;
  list->next = nullptr;
  list->elements = 0;
}

// Links element after tail. The caller holds the lock and has checked room.
void LinkAtEnd(LinkedListInfo *list, ElementInfo *element)
{
  if (list->elements == 0)
    list->head = element;
  else
    list->tail->next = element;
  list->tail = element;
  // An iterator at the end picks up the new element, so a walk that has already returned null
  // continues with values appended later. It also puts the iterator on the first element of an
  // empty list.
  if (list->next == nullptr)
    list->next = element;
  list->elements++;
}

// Unlinks element, whose predecessor is previous (null for the head), and
// returns its value. The caller holds the lock.
void *Unlink(LinkedListInfo *list, ElementInfo *previous, ElementInfo *element)
{
  if (previous == nullptr)
    list->head = element->next;
  else
    previous->next = element->next;
  // Removing the only element has a null previous, so tail becomes null together with head.
  if (list->tail == element)
    list->tail = previous;
  // An iterator standing on the removed node steps to its successor; otherwise it would point into
  // released memory.
  if (list->next == element)
    list->next = element->next;
  list->elements--;
  void *value = element->value;
  ReleaseMemory(&element);
  return value;
}

// The entry of a bucket list with the given hash, walked without the list's
// iterator so that lookups leave an iteration in progress alone.
EntryInfo *FindEntry(const LinkedListInfo *list, std::size_t hash, ElementInfo **previous)
{
  ElementInfo *before = nullptr;
  for (ElementInfo *e = list != nullptr ? list->head : nullptr; e != nullptr;
       before = e, e = e->next)
  {
    auto *entry = static_cast<EntryInfo *>(e->value);
    // Only hashes are compared, not the keys, so two keys that hash alike count as one.
    if (entry->hash == hash)
    {
      // Written only on a match. Callers set it to null beforehand, and a null after a match means
      // the entry is at the head.
      if (previous != nullptr)
        *previous = before;
      return entry;
    }
  }
  return nullptr;
}
} // namespace

LinkedListInfo *NewLinkedList(std::size_t capacity)
{
  auto *list = static_cast<LinkedListInfo *>(AcquireMemory(sizeof(LinkedListInfo)));
  if (list == nullptr)
    return nullptr;
  // Storing the largest size for "no limit" lets the insert functions use the same elements >=
  // capacity test for every list.
  list->capacity = capacity == 0 ? std::numeric_limits<std::size_t>::max() : capacity;
  list->elements = 0;
  list->head = nullptr;
  list->tail = nullptr;
  list->semaphore = nullptr;
  list->next = nullptr;
  list->signature = QuarleSignature;
  return list;
}

void DestroyLinkedList(LinkedListInfo *list, ContainerDestructor destructor)
{
  if (list == nullptr)
    return;
  {
    // The lock lives in an inner block so that it is let go before the semaphore it refers to is
    // destroyed.
    SemaphoreLock lock(&list->semaphore);
    FreeElements(list, destructor);
    list->signature = ~QuarleSignature;
  }
  DestroySemaphoreInfo(&list->semaphore);
  ReleaseMemory(&list);
}

void ClearLinkedList(LinkedListInfo *list, ContainerDestructor destructor)
{
  SemaphoreLock lock(&list->semaphore);
  FreeElements(list, destructor);
}

bool AppendValueToLinkedList(LinkedListInfo *list, const void *value)
{
  SemaphoreLock lock(&list->semaphore);
  if (list->elements >= list->capacity)
    return false;
  ElementInfo *element = NewElement(value);
  if (element == nullptr)
    return false;
  LinkAtEnd(list, element);
  return true;
}

bool InsertValueInLinkedList(LinkedListInfo *list, std::size_t index, const void *value)
{
  // GetNextValueInLinkedList answers null at the end, so a null value stored here could not be
  // told from it.
  if (value == nullptr)
    return false;
  SemaphoreLock lock(&list->semaphore);
  if (index > list->elements || list->elements >= list->capacity)
    return false;
  ElementInfo *element = NewElement(value);
  if (element == nullptr)
    return false;
  // LinkAtEnd counts the element itself, hence the return before the count at the bottom. Past
  // this point the list has at least one element and index names an existing one.
  if (list->elements == 0 || index == list->elements)
  {
    LinkAtEnd(list, element);
    return true;
  }
  if (index == 0)
  {
    element->next = list->head;
    // An iterator that had yet to return the old head moves back to the new one, so the walk
    // includes the inserted value.
    if (list->next == list->head)
      list->next = element;
    list->head = element;
  }
  else
  {
    ElementInfo *previous = list->head;
    // Stops at the node before index: for index 3 it takes two steps from element 0 and ends on
    // element 2, so the new node becomes element 3.
    for (std::size_t i = 1; i < index; i++)
      previous = previous->next;
    element->next = previous->next;
    if (list->next == element->next)
      list->next = element;
    previous->next = element;
  }
  list->elements++;
  return true;
}

bool InsertValueInSortedLinkedList(LinkedListInfo *list, ContainerCompare compare, void **replaced,
                                   const void *value)
{
  if (compare == nullptr || value == nullptr)
    return false;
  SemaphoreLock lock(&list->semaphore);
  // Tested before the search, so a full list also refuses a value that would merely have replaced
  // an equal one.
  if (list->elements >= list->capacity)
    return false;
  ElementInfo *previous = nullptr;
  ElementInfo *element = list->head;
  // Without replaced, equal values are passed over: putting 3 into 1, 3, 5 goes on past the 3,
  // stops at 5 and gives 1, 3, 3, 5. The list must already be in the order of compare, as the walk
  // ends at the first greater value.
  for (; element != nullptr; previous = element, element = element->next)
  {
    const int order = compare(value, element->value);
    if (order < 0)
      break;
    if (order == 0 && replaced != nullptr)
    {
      // The equal element takes the new value in its place; an iterator
      // standing on it stays valid.
      *replaced = element->value;
      element->value = const_cast<void *>(value);
      return true;
    }
  }
  ElementInfo *inserted = NewElement(value);
  if (inserted == nullptr)
    return false;
  if (element == nullptr)
  {
    // Appended: unlike LinkAtEnd the iterator does not move.
    if (list->elements == 0)
      list->head = inserted;
    else
      list->tail->next = inserted;
    list->tail = inserted;
  }
  else
  {
    // The iterator is left alone here as well: if it stands on element, the inserted value in
    // front of it is not returned by the current walk.
    inserted->next = element;
    if (previous == nullptr)
      list->head = inserted;
    else
      previous->next = inserted;
  }
  list->elements++;
  return true;
}

// Reading takes no lock; callers that share a list between threads must keep changes away while
// they read.
void *GetValueFromLinkedList(LinkedListInfo *list, std::size_t index)
{
  if (index >= list->elements)
    return nullptr;
  if (index == 0)
    return list->head->value;
  // Saves walking the whole list for its last value. The subtraction cannot wrap, because an empty
  // list was turned away by the index test.
  if (index == list->elements - 1)
    return list->tail->value;
  ElementInfo *element = list->head;
  for (std::size_t i = 0; i < index; i++)
    element = element->next;
  return element->value;
}

void *GetLastValueInLinkedList(LinkedListInfo *list)
{
  return list->elements == 0 ? nullptr : list->tail->value;
}

std::size_t GetNumberOfElementsInLinkedList(const LinkedListInfo *list)
{
  return list->elements;
}

bool IsLinkedListEmpty(const LinkedListInfo *list)
{
  return list->elements == 0;
}

bool LinkedListToArray(LinkedListInfo *list, void **array)
{
  if (array == nullptr)
    return false;
  std::size_t i = 0;
  for (ElementInfo *element = list->head; element != nullptr; element = element->next)
    array[i++] = element->value;
  return true;
}

void *RemoveElementFromLinkedList(LinkedListInfo *list, std::size_t index)
{
  SemaphoreLock lock(&list->semaphore);
  if (index >= list->elements)
    return nullptr;
  // The links run forward only, so the walk carries the predecessor that Unlink needs. For index 0
  // it stays null, which tells Unlink to move the head.
  ElementInfo *previous = nullptr;
  ElementInfo *element = list->head;
  for (std::size_t i = 0; i < index; i++)
  {
    previous = element;
    element = element->next;
  }
  return Unlink(list, previous, element);
}

// Compares the pointers, not what they point to, and removes just the first match.
void *RemoveElementByValueFromLinkedList(LinkedListInfo *list, const void *value)
{
  SemaphoreLock lock(&list->semaphore);
  ElementInfo *previous = nullptr;
  for (ElementInfo *element = list->head; element != nullptr;
       previous = element, element = element->next)
    if (element->value == value)
      return Unlink(list, previous, element);
  return nullptr;
}

void *RemoveLastElementFromLinkedList(LinkedListInfo *list)
{
  SemaphoreLock lock(&list->semaphore);
  if (list->elements == 0)
    return nullptr;
  ElementInfo *previous = nullptr;
  // Walks the whole list to find the node before the tail, so the cost grows with its length. A
  // single element leaves previous null.
  for (ElementInfo *element = list->head; element != list->tail; element = element->next)
    previous = element;
  return Unlink(list, previous, list->tail);
}

void ResetLinkedListIterator(LinkedListInfo *list)
{
  list->next = list->head;
}

void *GetNextValueInLinkedList(LinkedListInfo *list)
{
  if (list->next == nullptr)
    return nullptr;
  void *value = list->next->value;
  // The iterator moves on before the value is handed out, so the caller may remove the element it
  // has just received and carry on walking.
  list->next = list->next->next;
  return value;
}

// Identity of the address: two equal texts stored at different addresses are different keys under
// this hash.
std::size_t HashPointer(const void *key)
{
  return static_cast<std::size_t>(reinterpret_cast<uintptr_t>(key));
}

std::size_t HashString(const void *key)
{
  const char *text = static_cast<const char *>(key);
  SignatureInfo digest;
  InitializeSignatureInfo(&digest);
  UpdateSignature(&digest, reinterpret_cast<const unsigned char *>(text), std::strlen(text));
  FinalizeSignature(&digest);
  uint32_t hash = 0;
  // Combines the digest words by exclusive or, so each of them affects the result: words 0x0F and
  // 0xF0 alone would give 0xFF.
  for (uint32_t word : digest.digest)
    hash ^= word;
  return hash;
}

HashMapInfo *NewHashMap(std::size_t capacity, ContainerHash hash,
                        ContainerDestructor key_destructor, ContainerDestructor value_destructor)
{
  // The bucket of a key is its hash modulo the capacity: none is no map.
  std::size_t size;
  if (capacity == 0 || !CheckedMultiply(capacity, sizeof(LinkedListInfo *), &size))
    return nullptr;
  auto *map = static_cast<HashMapInfo *>(AcquireMemory(sizeof(HashMapInfo)));
  if (map == nullptr)
    return nullptr;
  map->buckets = static_cast<LinkedListInfo **>(AcquireMemory(size));
  if (map->buckets == nullptr)
  {
    ReleaseMemory(&map);
    return nullptr;
  }
  // Null slots mark unused buckets; PutEntryInHashMap creates a bucket's list when its first entry
  // arrives.
  std::memset(map->buckets, 0, size);
  map->hash = hash != nullptr ? hash : HashPointer;
  map->key_destructor = key_destructor;
  map->value_destructor = value_destructor;
  map->capacity = capacity;
  map->entries = 0;
  map->next = 0;
  map->bucket_started = false;
  map->semaphore = nullptr;
  map->signature = QuarleSignature;
  return map;
}

void DestroyHashMap(HashMapInfo *map)
{
  if (map == nullptr)
    return;
  {
    SemaphoreLock lock(&map->semaphore);
    for (std::size_t i = 0; i < map->capacity; i++)
    {
      LinkedListInfo *list = map->buckets[i];
      if (list == nullptr)
        continue;
      // The keys and values go first, while the entries that hold them still exist.
      // DestroyLinkedList then frees the entries themselves through ReleaseMemory, and the nodes
      // with them.
      for (ElementInfo *e = list->head; e != nullptr; e = e->next)
      {
        auto *entry = static_cast<EntryInfo *>(e->value);
        if (map->key_destructor != nullptr)
          map->key_destructor(&entry->key);
        if (map->value_destructor != nullptr)
          map->value_destructor(&entry->value);
      }
      DestroyLinkedList(list, ReleaseMemory);
    }
    ReleaseMemory(&map->buckets);
    map->signature = ~QuarleSignature;
  }
  DestroySemaphoreInfo(&map->semaphore);
  ReleaseMemory(&map);
}

// Stores the two pointers as they are, without copying what they point to. When it fails, the new
// key and value are not destroyed and remain the caller's.
bool PutEntryInHashMap(HashMapInfo *map, const void *key, const void *value)
{
  if (key == nullptr || value == nullptr)
    return false;
  auto *entry = static_cast<EntryInfo *>(AcquireMemory(sizeof(EntryInfo)));
  if (entry == nullptr)
    return false;
  entry->hash = map->hash(key);
  entry->key = const_cast<void *>(key);
  entry->value = const_cast<void *>(value);
  SemaphoreLock lock(&map->semaphore);
  // A reference to the slot, so that a list created below is stored in the bucket array itself.
  // Hash 27 in a map of 10 buckets uses slot 7.
  LinkedListInfo *&list = map->buckets[entry->hash % map->capacity];
  bool replaced = false;
  if (list != nullptr)
  {
    ElementInfo *previous = nullptr;
    EntryInfo *old = FindEntry(list, entry->hash, &previous);
    if (old != nullptr)
    {
      // Held for this block only: InsertValueInLinkedList takes the same list's lock again further
      // down.
      SemaphoreLock list_lock(&list->semaphore);
      // FindEntry returns the entry, not its node, so the node is recovered from its predecessor,
      // or from the head when there is none.
      Unlink(list, previous, previous == nullptr ? list->head : previous->next);
      // A key or value stored again under the same hash belongs to the new
      // entry: only what is no longer stored is destroyed.
      if (map->key_destructor != nullptr && old->key != key)
        map->key_destructor(&old->key);
      if (map->value_destructor != nullptr && old->value != value)
        map->value_destructor(&old->value);
      ReleaseMemory(&old);
      replaced = true;
    }
  }
  else
  {
    list = NewLinkedList(map->capacity);
    if (list == nullptr)
    {
      ReleaseMemory(&entry);
      return false;
    }
  }
  // Inserting at index 0 puts the newest entry first in its bucket, the order in which
  // GetNextKeyInHashMap returns them.
  if (!InsertValueInLinkedList(list, 0, entry))
  {
    ReleaseMemory(&entry);
    // The old entry is already gone and no new one took its place, so the map holds one entry
    // fewer.
    if (replaced)
      map->entries--;
    return false;
  }
  if (!replaced)
    map->entries++;
  return true;
}

void *GetValueFromHashMap(HashMapInfo *map, const void *key)
{
  if (key == nullptr)
    return nullptr;
  const std::size_t hash = map->hash(key);
  // An unused bucket needs no test here, as FindEntry treats a null list as empty. The iterator is
  // not touched, so lookups are allowed in the middle of a walk.
  EntryInfo *entry = FindEntry(map->buckets[hash % map->capacity], hash, nullptr);
  return entry != nullptr ? entry->value : nullptr;
}

void *RemoveEntryFromHashMap(HashMapInfo *map, const void *key)
{
  if (key == nullptr)
    return nullptr;
  const std::size_t hash = map->hash(key);
  SemaphoreLock lock(&map->semaphore);
  LinkedListInfo *list = map->buckets[hash % map->capacity];
  ElementInfo *previous = nullptr;
  EntryInfo *entry = FindEntry(list, hash, &previous);
  if (entry == nullptr)
    return nullptr;
  {
    SemaphoreLock list_lock(&list->semaphore);
    Unlink(list, previous, previous == nullptr ? list->head : previous->next);
  }
  // Applies to the stored key, which may be the very pointer the caller passed in; if the
  // destructor frees it, the caller must not use that pointer afterwards.
  if (map->key_destructor != nullptr)
    map->key_destructor(&entry->key);
  void *value = entry->value;
  ReleaseMemory(&entry);
  map->entries--;
  return value;
}

std::size_t GetNumberOfEntriesInHashMap(const HashMapInfo *map)
{
  return map->entries;
}

bool IsHashMapEmpty(const HashMapInfo *map)
{
  return map->entries == 0;
}

void ResetHashMapIterator(HashMapInfo *map)
{
  map->next = 0;
  map->bucket_started = false;
}

const void *GetNextKeyInHashMap(HashMapInfo *map)
{
  while (map->next < map->capacity)
  {
    LinkedListInfo *list = map->buckets[map->next];
    if (list != nullptr)
    {
      // Resets the list's iterator once on entering a bucket; without the flag each call would
      // start again and return the same first key. With keys in buckets 0 and 2 of 3, successive
      // calls return the key of 0, skip the unused 1, return the key of 2, then null.
      if (!map->bucket_started)
      {
        ResetLinkedListIterator(list);
        map->bucket_started = true;
      }
      auto *entry = static_cast<EntryInfo *>(GetNextValueInLinkedList(list));
      // Stored entries are never null, so a null here means the end of this bucket, and the flag
      // is cleared for the next one.
      if (entry != nullptr)
        return entry->key;
      map->bucket_started = false;
    }
    map->next++;
  }
  return nullptr;
}
