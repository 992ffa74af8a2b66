// Generic containers of untyped pointers: a linked list with an optional
// capacity and one built-in iterator, and a hash map whose buckets are lists.
#ifndef QUARLE_HASHMAP_H
#define QUARLE_HASHMAP_H

#include <cstddef>

struct LinkedListInfo;
struct HashMapInfo;

// Release-style destructor: receives the address of the stored pointer, frees
// what it points to and may clear it (ReleaseMemory fits).
using ContainerDestructor = void (*)(void **);
// Ordering of two values: negative, zero or positive.
using ContainerCompare = int (*)(const void *, const void *);
// Hash of a key; keys with equal hashes are the same key.
using ContainerHash = std::size_t (*)(const void *);

// A new empty list holding at most capacity values (0: no limit); null when
// memory runs out.
LinkedListInfo *NewLinkedList(std::size_t capacity);
// Passes every value's address to destructor (when given), then frees the list.
void DestroyLinkedList(LinkedListInfo *list, ContainerDestructor destructor);
// As destroy, but the list stays, empty, with its iterator at the end.
void ClearLinkedList(LinkedListInfo *list, ContainerDestructor destructor);
// Appends value; false when the list is full or memory runs out.
bool AppendValueToLinkedList(LinkedListInfo *list, const void *value);
// Inserts value before the element at index (index = count appends); false for
// a null value, an index above the count, a full list or no memory.
bool InsertValueInLinkedList(LinkedListInfo *list, std::size_t index, const void *value);
// Inserts value before the first element that compares greater. With replaced
// given, an equal element's value is returned through it and replaced by
// value; without, value goes after its equals. False for no compare, a null
// value, a full list or no memory.
bool InsertValueInSortedLinkedList(LinkedListInfo *list, ContainerCompare compare, void **replaced,
                                   const void *value);
// The value at index, or null when index is not below the count.
void *GetValueFromLinkedList(LinkedListInfo *list, std::size_t index);
// The last value, or null for an empty list.
void *GetLastValueInLinkedList(LinkedListInfo *list);
std::size_t GetNumberOfElementsInLinkedList(const LinkedListInfo *list);
bool IsLinkedListEmpty(const LinkedListInfo *list);
// Copies the values in order into array (room for the count); false for a
// null array.
bool LinkedListToArray(LinkedListInfo *list, void **array);
// Each removal unlinks one element and returns its value, or null when there
// is no such element.
void *RemoveElementFromLinkedList(LinkedListInfo *list, std::size_t index);
void *RemoveElementByValueFromLinkedList(LinkedListInfo *list, const void *value);
void *RemoveLastElementFromLinkedList(LinkedListInfo *list);
// Moves the list's iterator to its first element.
void ResetLinkedListIterator(LinkedListInfo *list);
// The value at the iterator, which then advances; null at the end.
void *GetNextValueInLinkedList(LinkedListInfo *list);

// Hashes: the pointer itself, or the SHA-256 of a NUL-terminated text folded to
// 32 bits.
std::size_t HashPointer(const void *key);
std::size_t HashString(const void *key);

// A new empty map of capacity buckets (each holding at most capacity entries);
// hash defaults to HashPointer. Null when memory runs out or capacity is 0.
HashMapInfo *NewHashMap(std::size_t capacity, ContainerHash hash,
                        ContainerDestructor key_destructor, ContainerDestructor value_destructor);
// Passes every key and value through the destructors and frees the map.
void DestroyHashMap(HashMapInfo *map);
// Stores value under key, replacing (and destroying) an entry with the same
// hash; false for a null key or value, no memory or a full bucket.
bool PutEntryInHashMap(HashMapInfo *map, const void *key, const void *value);
// The value stored under key, or null.
void *GetValueFromHashMap(HashMapInfo *map, const void *key);
// Removes the entry of key, destroys its key and returns its value (not
// destroyed); null when absent.
void *RemoveEntryFromHashMap(HashMapInfo *map, const void *key);
std::size_t GetNumberOfEntriesInHashMap(const HashMapInfo *map);
bool IsHashMapEmpty(const HashMapInfo *map);
// Moves the map's iterator to the first bucket.
void ResetHashMapIterator(HashMapInfo *map);
// The next key in bucket order (newest first within a bucket); null at the end.
const void *GetNextKeyInHashMap(HashMapInfo *map);

#endif
