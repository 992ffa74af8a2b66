// The montage options and their translation into the core montage record.
#include "objectapi/Montage.h"

#include <cstring>

#include "objectapi/Exception.h"
#include "quarle/handles.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/utility.h"

namespace Quarle
{
namespace
{
// A copy of the text in the record's field, or none for an empty text.
void copyText(char **field, const std::string &text)
{
  *field = text.empty() ? nullptr : AllocateString(text.c_str());
}

// A copy of the geometry's text form, or none for an invalid geometry.
void copyGeometry(char **field, const Geometry &geometry)
{
  *field = geometry.isValid() ? AllocateString(std::string(geometry).c_str()) : nullptr;
}
} // namespace

// The memory is owned by a bare pointer only until the last line. Nothing between the allocation
// and that line can throw once the null check has passed, so the record cannot leak.
MontageInfoPtr allocateMontageInfo()
{
  auto *montageInfo = static_cast<MontageInfo *>(AcquireMemory(sizeof(MontageInfo)));
  if (montageInfo == nullptr)
    throwExceptionExplicit(ResourceLimitError, "MemoryAllocationFailed",
                           "UnableToAllocateMontageInfo");
  // Zeroing makes all the text pointers null, so a record destroyed before updateMontageInfo has
  // filled it holds no stray pointers.
  std::memset(static_cast<void *>(montageInfo), 0, sizeof(*montageInfo));
  return MontageInfoPtr(montageInfo);
}

// The default tile of 6x4 puts 6 columns by 4 rows, 24 tiles, on a page.
Montage::Montage()
    : _backgroundColor("#ffffff"), _fillColor("#000000ff"), _geometry("120x120+4+3>"), _tile("6x4")
{
}

Montage::~Montage() = default;

void Montage::updateMontageInfo(MontageInfo &montageInfo) const
{
  // Old contents are overwritten, not freed: pass a record that owns no texts yet, such as a new
  // one from allocateMontageInfo.
  std::memset(static_cast<void *>(&montageInfo), 0, sizeof(montageInfo));
  montageInfo.background_color = _backgroundColor;
  montageInfo.fill = _fillColor;
  montageInfo.stroke = _strokeColor;
  montageInfo.border_color = Color();
  montageInfo.matte_color = Color();
  montageInfo.border_width = 0;
  ScopedException exception;
  // The name is copied before any text is allocated, so a throw here leaves a record that owns no
  // texts.
  if (!CopyFileName(montageInfo.filename, _fileName, exception.get()))
    throwException(exception.record);
  copyText(&montageInfo.font, _font);
  copyText(&montageInfo.texture, _texture);
  copyText(&montageInfo.title, _title);
  montageInfo.frame = nullptr;
  copyGeometry(&montageInfo.geometry, _geometry);
  copyGeometry(&montageInfo.tile, _tile);
  montageInfo.gravity = _gravity;
  montageInfo.shadow = _shadow ? 1U : 0U;
  montageInfo.pointsize = _pointSize;
  montageInfo.signature = QuarleSignature;
}

MontageFramed::MontageFramed() : _borderColor("#dfdfdf"), _matteColor("#bdbdbd") {}

MontageFramed::~MontageFramed() = default;

void MontageFramed::updateMontageInfo(MontageInfo &montageInfo) const
{
  // The base version must run first: it zeroes the whole record and would wipe any frame settings
  // made before it.
  Montage::updateMontageInfo(montageInfo);
  montageInfo.border_color = _borderColor;
  montageInfo.border_width = _borderWidth;
  copyGeometry(&montageInfo.frame, _frame);
  montageInfo.matte_color = _matteColor;
}
} // namespace Quarle
