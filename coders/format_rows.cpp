// Registration of a module's formats from a table of rows.
#include "coders/format_rows.h"

#include "quarle/utility.h"

namespace
{
// The record texts are owned by the registry, so each is a heap copy.
char *CopyText(const char *text)
{
  // A text the row leaves out stays null in the record instead of reaching AcquireString.
  return text != nullptr ? AcquireString(text) : nullptr;
}
} // namespace

void RegisterFormatRows(const char *module, std::span<const FormatRow> rows)
{
  for (const FormatRow &row : rows)
  {
    QuarleInfo *entry = AllocateQuarleInfo(row.tag);
    entry->decoder = row.decoder;
    entry->encoder = row.encoder;
    entry->magic = row.magic;
    // These flags are assigned for every row, so the initializers in FormatRow decide the
    // defaults, not AllocateQuarleInfo; a default changed in one place must be changed in the
    // other.
    entry->adjoin = row.adjoin ? 1 : 0;
    entry->raw = row.raw ? 1 : 0;
    entry->stealth = row.stealth ? 1 : 0;
    entry->seekable_stream = row.seekable_stream ? 1 : 0;
    entry->blob_support = row.blob_support ? 1 : 0;
    entry->thread_support = row.thread_support ? 1 : 0;
    entry->sequential_read = row.sequential_read ? 1 : 0;
    entry->draws_text = row.draws_text ? 1 : 0;
    entry->lists_folder = row.lists_folder ? 1 : 0;
    entry->description = CopyText(row.description);
    entry->version = CopyText(row.version);
    entry->note = CopyText(row.note);
    // This compares addresses, not text: NoModuleName is an inline constant with one address
    // across the program, so a row must name that constant itself. A null module differs from it
    // and takes the caller's name.
    if (row.module != NoModuleName)
      entry->module = CopyText(row.module != nullptr ? row.module : module);
    RegisterQuarleInfo(entry);
  }
}

void UnregisterFormatRows(std::span<const FormatRow> rows)
{
  // Only the tag is used here, so a row's other fields play no part in removal.
  for (const FormatRow &row : rows)
    UnregisterQuarleInfo(row.tag);
}
