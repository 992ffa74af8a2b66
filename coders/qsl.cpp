// Quarle scripting language coder: the tag is known, but no XML library reads
// or writes the scripts, so both directions fail with the reason.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
Image *ReadQSLImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  ThrowException(exception, CoderError, "XMLLibraryIsNotAvailable", image_info->filename);
  return nullptr;
}

bool WriteQSLImage(const ImageInfo *, Image *image)
{
  ThrowException(&image->exception, MissingDelegateError, "XMLLibraryIsNotAvailable",
                 image->filename);
  return false;
}

const FormatRow format_rows[] = {
    {.tag = "QSL",
     .description = "Quarle Scripting Language",
     .decoder = ReadQSLImage,
     .encoder = WriteQSLImage},
};
} // namespace

void RegisterQSLImage()
{
  RegisterFormatRows("QSL", format_rows);
}

void UnregisterQSLImage()
{
  UnregisterFormatRows(format_rows);
}
