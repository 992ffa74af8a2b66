// The format registry: records kept in tag order, moved to the front on lookup.
#include "quarle/format.h"

#include <cctype>
#include <cstring>
#include <new>

#include "quarle/blob.h"
#include "quarle/memory.h"
#include "quarle/module.h"
#include "quarle/record_registry.h"
#include "quarle/semaphore.h"
#include "quarle/utility.h"

namespace
{
// Serialises the first fill of the registry; quarle_filled (under the registry
// lock) tells that it is done.
SemaphoreInfo *fill_semaphore = nullptr;
// The constant exists only so that the registration runs during static initialisation.
[[maybe_unused]] const bool fill_semaphore_registered = RegisterLibraryRecord(&fill_semaphore);
// Read and written under the registry lock; DestroyQuarleInfoList clears it so that a later lookup
// fills again.
bool quarle_filled = false;

// The five texts are released here, so a record must hold heap strings, not literals. It must be
// out of the list before it is freed.
void FreeQuarleInfo(QuarleInfo *info)
{
  ReleaseMemory(&info->tag);
  ReleaseMemory(&info->description);
  ReleaseMemory(&info->version);
  ReleaseMemory(&info->note);
  ReleaseMemory(&info->module);
  delete info;
}

RecordRegistry<QuarleInfo> quarle_records(FreeQuarleInfo);
// Has to stay below quarle_records: statics of one file are initialised in order, and this one
// calls into it.
[[maybe_unused]] const bool quarle_records_registered =
    RegisterLibraryRecord(quarle_records.Lock());

// The caller holds the registry lock.
QuarleInfo *FindLocked(const char *tag)
{
  for (QuarleInfo *p = quarle_records.Head(); p != nullptr; p = p->next)
    if (LocaleCompare(p->tag, tag) == 0)
      return p;
  return nullptr;
}

struct MimeEntry
{
  const char *tag;
  const char *type;
};

constexpr MimeEntry mime_types[] = {
    {"avi", "video/avi"},
    {"cgm", "image/cgm;Version=4;ProfileId=WebCGM"},
    {"dcm", "application/dicom"},
    {"epdf", "application/pdf"},
    {"epi", "application/postscript"},
    {"eps", "application/postscript"},
    {"eps2", "application/postscript"},
    {"eps3", "application/postscript"},
    {"epsf", "application/postscript"},
    {"ept", "application/postscript"},
    {"fax", "image/g3fax"},
    {"fpx", "image/vnd.fpx"},
    {"g3", "image/g3fax"},
    {"gif", "image/gif"},
    {"gif87", "image/gif"},
    {"jpeg", "image/jpeg"},
    {"mng", "video/x-mng"},
    {"mpeg", "video/mpeg"},
    {"png", "image/png"},
    {"pdf", "application/pdf"},
    {"ps", "application/postscript"},
    {"ps2", "application/postscript"},
    {"ps3", "application/postscript"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"wbmp", "image/vnd.wap.wbmp"},
};
} // namespace

QuarleInfo *AllocateQuarleInfo(const char *tag)
{
  QuarleInfo *info = new (std::nothrow) QuarleInfo{};
  if (info == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateQuarleInfo");
  info->tag = AcquireString(tag);
  // These three start switched on, so a format that lacks one clears it before registering.
  info->adjoin = 1;
  info->blob_support = 1;
  info->thread_support = 1;
  info->signature = QuarleSignature;
  return info;
}

QuarleInfo *RegisterQuarleInfo(QuarleInfo *info)
{
  if (info == nullptr)
    return nullptr;
  // A record with the same tag is replaced: the old one is freed and pointers to it go stale. info
  // itself must therefore not be in the list yet. This runs before the lock is taken because it
  // takes the same lock.
  UnregisterQuarleInfo(info->tag);
  SemaphoreLock lock(quarle_records.Lock());
  // Before the first record whose tag does not sort first; at the end when all do.
  QuarleInfo *p = quarle_records.Head();
  // Lookups move records to the front, so the list is not strictly sorted. With PNG, GIF, TIFF in
  // the list, JPEG stops at PNG and goes first.
  while (p != nullptr && LocaleCompare(p->tag, info->tag) < 0)
    p = p->next;
  quarle_records.InsertBefore(p, info);
  return info;
}

bool UnregisterQuarleInfo(const char *tag)
{
  QuarleInfo *found = nullptr;
  {
    // Once unlinked under the lock, the record can no longer be found, so it is freed after the
    // lock is released.
    SemaphoreLock lock(quarle_records.Lock());
    found = FindLocked(tag);
    if (found != nullptr)
      quarle_records.Unlink(found);
  }
  if (found == nullptr)
    return false;
  FreeQuarleInfo(found);
  return true;
}

namespace
{
// Fills an empty registry: "IMPLICIT" first, then every module's records
// through the module layer. Runs under the fill lock, so a lookup made while
// another thread fills waits for the whole list instead of seeing a part.
void FillRegistry(ExceptionInfo *exception)
{
  {
    // The inner scope drops the registry lock before the fill lock is taken. The order is fill
    // lock first, registry lock inside it, in short holds, since registering takes the registry
    // lock itself.
    SemaphoreLock lock(quarle_records.Lock());
    if (quarle_filled && quarle_records.Head() != nullptr)
      return;
  }
  SemaphoreLock fill(&fill_semaphore);
  bool empty;
  {
    // Checked again, as another thread may have finished the fill while this one waited.
    SemaphoreLock lock(quarle_records.Lock());
    empty = quarle_records.Head() == nullptr;
  }
  if (empty)
  {
    QuarleInfo *implicit = AllocateQuarleInfo("IMPLICIT");
    implicit->stealth = 1;
    RegisterQuarleInfo(implicit);
    // Called for the records it brings in; its result is not used.
    GetModuleAliasInfo(nullptr, exception);
    bool only_implicit;
    {
      SemaphoreLock lock(quarle_records.Lock());
      only_implicit = quarle_records.Head() != nullptr && quarle_records.Head()->next == nullptr;
    }
    // The module layer runs the static list once per start; a registry
    // emptied without a restart of the layer is refilled here.
    if (only_implicit)
      RegisterStaticModules();
  }
  SemaphoreLock lock(quarle_records.Lock());
  // Set last, so the early check above cannot pass on a half-filled list.
  quarle_filled = true;
}

} // namespace

const QuarleInfo *GetQuarleInfo(const char *tag, ExceptionInfo *exception)
{
  const bool all = tag == nullptr || std::strcmp(tag, "*") == 0;
  // Filled before the modules are opened for "*", so that "IMPLICIT" is still
  // the first record registered.
  FillRegistry(exception);
  if (tag != nullptr && std::strcmp(tag, "*") == 0)
    OpenModules(exception);
  if (all)
  {
    SemaphoreLock lock(quarle_records.Lock());
    return quarle_records.Head();
  }
  bool found;
  {
    SemaphoreLock lock(quarle_records.Lock());
    found = FindLocked(tag) != nullptr;
  }
  if (!found && *tag != '\0')
  {
    // A tag no module can supply is answered with null alone: the failed attempt goes into this
    // private record and not into the caller's. The registry lock is free meanwhile, so a module
    // can register its formats.
    ExceptionInfo module_exception;
    InitializeExceptionInfo(&module_exception);
    OpenModule(tag, &module_exception);
    DestroyExceptionInfo(&module_exception);
  }
  SemaphoreLock lock(quarle_records.Lock());
  // Searched afresh, because the list may have changed while the lock was released.
  QuarleInfo *info = FindLocked(tag);
  if (info != nullptr)
    quarle_records.MoveToFront(info);
  return info;
}

BlobSupport GetFormatBlobSupport(const char *tag, ExceptionInfo *exception)
{
  const QuarleInfo *info = GetQuarleInfo(tag, exception);
  if (info == nullptr)
    return {};
  return {.from_memory = info->blob_support != 0, .sequential = info->sequential_read != 0};
}

const char *GetImageFormatFromMagic(const unsigned char *magic, std::size_t length)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  (void)GetQuarleInfo(nullptr, &exception);
  DestroyExceptionInfo(&exception);
  SemaphoreLock lock(quarle_records.Lock());
  // The first match in list order wins, so recently looked-up formats are tried first. The tag
  // returned still belongs to its record.
  for (const QuarleInfo *p = quarle_records.Head(); p != nullptr; p = p->next)
    if (p->magic != nullptr && p->magic(magic, length))
      return p->tag;
  return nullptr;
}

bool ListQuarleInfo(std::FILE *file, ExceptionInfo *exception)
{
  if (file == nullptr)
    file = stdout;
  (void)GetQuarleInfo("*", exception);
  std::fprintf(file, "   Format  Mode  Description\n");
  std::fprintf(file,
               "-------------------------------------------------------------------------------\n");
  // The list is read again from its head under the lock, not from the pointer GetQuarleInfo gave,
  // because the lock was released in between.
  SemaphoreLock lock(quarle_records.Lock());
  for (const QuarleInfo *p = quarle_records.Head(); p != nullptr; p = p->next)
  {
    if (p->stealth)
      continue;
    // A format with blob support that can only be read shows as "*  r--"; the "+" needs both an
    // encoder and adjoin.
    std::fprintf(file, "%9s%c  %c%c%c", p->tag != nullptr ? p->tag : "",
                 p->blob_support ? '*' : ' ', p->decoder != nullptr ? 'r' : '-',
                 p->encoder != nullptr ? 'w' : '-', p->encoder != nullptr && p->adjoin ? '+' : '-');
    if (p->description != nullptr)
      std::fprintf(file, "  %.1024s", p->description);
    if (p->version != nullptr)
      std::fprintf(file, " (%.1024s)", p->version);
    std::fprintf(file, "\n");
    if (p->note != nullptr)
    {
      // One line of the note at a time, each indented by 12 blanks.
      const char *line = p->note;
      while (*line != '\0')
      {
        const char *end = std::strpbrk(line, "\r\n");
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        std::fprintf(file, "            %.*s\n", static_cast<int>(length < 1024 ? length : 1024),
                     line);
        if (end == nullptr)
          break;
        // A CR LF pair counts as one break, while two line feeds in a row give a blank line.
        line = end + ((end[0] == '\r' && end[1] == '\n') ? 2 : 1);
      }
    }
  }
  std::fprintf(file, "\n* native blob support\n\n");
  std::fflush(file);
  return true;
}

char *FormatToMimeType(const char *tag)
{
  for (const MimeEntry &entry : mime_types)
    if (LocaleCompare(entry.tag, tag) == 0)
      return AcquireString(entry.type);
  char media[MaxTextSize];
  FormatString(media, "image/x-%.1024s", tag != nullptr ? tag : "");
  // Starts after the 8 characters of "image/x-", so "BMP" gives "image/x-bmp". The cast matters
  // because tolower is undefined for negative char values.
  for (char *p = media + 8; *p != '\0'; p++)
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return AcquireString(media);
}

void DestroyQuarleInfoList()
{
  {
    SemaphoreLock lock(quarle_records.Lock());
    // The scope ends before Destroy so that the registry lock is not held during it.
    quarle_filled = false;
  }
  quarle_records.Destroy();
  DestroySemaphoreInfo(&fill_semaphore);
}
