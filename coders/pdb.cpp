// Palm database ImageViewer coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The ImageViewer type and creator, or a bitmap type, of a Palm database header.
bool IsPDB(const unsigned char *magic, const std::size_t length)
{
  return length >= 68 &&
         (std::memcmp(magic + 60, "vIMGView", 8) == 0 || std::memcmp(magic + 60, "BMPF", 4) == 0);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PDB", .description = "Palm Database ImageViewer Format", .magic = IsPDB},
};
} // namespace

void RegisterPDBImage()
{
  RegisterFormatRows("PDB", format_rows);
}

void UnregisterPDBImage()
{
  UnregisterFormatRows(format_rows);
}
