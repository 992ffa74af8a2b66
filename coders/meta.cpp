// Profile and metadata formats (8BIM, APP1, EXIF, XMP, ICC, IPTC).
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "8BIM",
     .description = "Photoshop resource format",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "8BIMTEXT",
     .description = "Photoshop resource text format",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "8BIMWTEXT",
     .description = "Photoshop resource wide text format",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "APP1",
     .description = "Raw application information",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "APP1JPEG",
     .description = "Raw JPEG binary data",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "EXIF",
     .description = "Exif digital camera binary data",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "XMP", .description = "Adobe XML metadata", .adjoin = false, .seekable_stream = true},
    {.tag = "ICM", .description = "ICC Color Profile", .adjoin = false, .seekable_stream = true},
    {.tag = "ICC", .description = "ICC Color Profile", .adjoin = false, .seekable_stream = true},
    {.tag = "IPTC", .description = "IPTC Newsphoto", .adjoin = false, .seekable_stream = true},
    {.tag = "IPTCTEXT",
     .description = "IPTC Newsphoto text format",
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "IPTCWTEXT",
     .description = "IPTC Newsphoto text format",
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

void RegisterMETAImage()
{
  RegisterFormatRows("META", format_rows);
}

void UnregisterMETAImage()
{
  UnregisterFormatRows(format_rows);
}
