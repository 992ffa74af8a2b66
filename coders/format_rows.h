// Registration of a module's formats from a table of rows: one row per format
// tag, each row naming only what differs from the registry's defaults.
#ifndef CODERS_FORMAT_ROWS_H
#define CODERS_FORMAT_ROWS_H

#include <span>

#include "quarle/format.h"

// A row's module name for a record that carries none.
inline constexpr char NoModuleName[] = "";

// One format record of a module; the fields left out keep the defaults of
// AllocateQuarleInfo (adjoin, blob and thread support on, everything else off).
struct FormatRow
{
  const char *tag;
  const char *description = nullptr;
  const char *version = nullptr;
  const char *note = nullptr;
  // Null: the module name given to RegisterFormatRows; NoModuleName: none.
  const char *module = nullptr;
  DecoderHandler decoder = nullptr;
  EncoderHandler encoder = nullptr;
  MagicTestHandler magic = nullptr;
  bool adjoin = true;
  bool raw = false;
  bool stealth = false;
  bool seekable_stream = false;
  bool blob_support = true;
  bool thread_support = true;
  bool sequential_read = false;
  bool draws_text = false;
  bool lists_folder = false;
};

// Registers one record per row, in row order, each carrying module as its
// module name unless the row names its own.
void RegisterFormatRows(const char *module, std::span<const FormatRow> rows);

// Removes the record of every row's tag, in row order.
void UnregisterFormatRows(std::span<const FormatRow> rows);

#endif
