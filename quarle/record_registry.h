// The lifecycle the registries share: one lock, a load run once under it on
// first use, and a teardown at exit after which the next use loads again; and
// the list of records that most of them keep.
#ifndef QUARLE_RECORD_REGISTRY_H
#define QUARLE_RECORD_REGISTRY_H

#include "quarle/semaphore.h"

// A registry's lock and its loaded state. Both are plain members with constant
// initialisers, so a registry at namespace scope is ready before any static
// constructor runs.
class RegistryLifecycle
{
public:
  constexpr RegistryLifecycle() = default;
  RegistryLifecycle(const RegistryLifecycle &) = delete;
  RegistryLifecycle &operator=(const RegistryLifecycle &) = delete;

  // The registry's lock, for SemaphoreLock: recursive, so a load that calls
  // back into the registry may take it again.
  SemaphoreInfo **Lock() { return &semaphore_; }

  // With the lock held: runs load the first time since start or teardown.
  // The registry counts as loaded before load runs, so a load that looks the
  // registry up again does not start over.
  template <typename Load> void LoadOnce(Load &&load)
  {
    if (loaded_)
      return;
    loaded_ = true;
    load();
  }

  // Takes the lock, runs clear (which empties the registry), marks the
  // registry unloaded and frees the lock: the teardown at exit.
  template <typename Clear> void Destroy(Clear &&clear)
  {
    {
      SemaphoreLock lock(&semaphore_);
      clear();
      loaded_ = false;
    }
    DestroySemaphoreInfo(&semaphore_);
  }

private:
  SemaphoreInfo *semaphore_ = nullptr;
  bool loaded_ = false;
};

// A registry of records in a doubly linked list (Record has next and previous
// pointers), in the order they were appended until a look-up moves one to the
// front. Every member but the teardown expects the caller to hold Lock().
template <typename Record> class RecordRegistry : public RegistryLifecycle
{
public:
  using FreeRecord = void (*)(Record *record);
  explicit constexpr RecordRegistry(FreeRecord free_record) : free_record_(free_record) {}

  Record *Head() const { return head_; }
  Record *Last() const { return last_; }

  // Runs load whenever the registry holds no record: for the registries whose
  // own reader may fill them before the first look-up.
  template <typename Load> void LoadWhenEmpty(Load &&load)
  {
    if (head_ == nullptr)
      load();
  }

  void Append(Record *record)
  {
    record->previous = last_;
    record->next = nullptr;
    if (last_ == nullptr)
      head_ = record;
    else
      last_->next = record;
    last_ = record;
  }

  // Takes the record out of the list; the caller owns it then.
  void Unlink(Record *record)
  {
    if (record->previous != nullptr)
      record->previous->next = record->next;
    else
      head_ = record->next;
    if (record->next != nullptr)
      record->next->previous = record->previous;
    else
      last_ = record->previous;
    record->previous = nullptr;
    record->next = nullptr;
  }

  // Makes record the head, so that a name looked up again is found at once.
  void MoveToFront(Record *record)
  {
    if (record == head_)
      return;
    Unlink(record);
    record->next = head_;
    if (head_ != nullptr)
      head_->previous = record;
    else
      last_ = record;
    head_ = record;
  }

  // Inserts record before next (at the end when next is null).
  void InsertBefore(Record *next, Record *record)
  {
    if (next == nullptr)
    {
      Append(record);
      return;
    }
    record->next = next;
    record->previous = next->previous;
    if (next->previous != nullptr)
      next->previous->next = record;
    else
      head_ = record;
    next->previous = record;
  }

  // Frees every record, marks the registry unloaded and frees the lock: the
  // teardown at exit. The next use loads again.
  void Destroy()
  {
    RegistryLifecycle::Destroy(
        [this]
        {
          while (head_ != nullptr)
          {
            Record *record = head_;
            head_ = record->next;
            free_record_(record);
          }
          last_ = nullptr;
        });
  }

private:
  Record *head_ = nullptr;
  Record *last_ = nullptr;
  FreeRecord free_record_;
};

#endif
