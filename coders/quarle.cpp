// Built-in pictures (LOGO, GRANITE, NETSCAPE, ROSE, or any of them by name
// under QUARLE) and their writer as C source text.
#include <cstdio>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/generated_images.h"
#include "quarle/blob.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
// The tag names the picture, except QUARLE, whose argument does.
Image *ReadQUARLEImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // Tags are compared without regard to case. With the tag ROSE the lookup name is "ROSE" itself
  // and the file name plays no part in the choice.
  const char *name =
      LocaleCompare(image_info->format, "QUARLE") == 0 ? image_info->filename : image_info->format;
  return ReadBuiltinImage(image_info, BuiltinTable::Pictures, name, exception);
}

// Lets a unique_ptr own the encoded bytes, so that every return after the encoding frees them.
// ReleaseMemory takes the address of a pointer, so the call passes that of the parameter, a local
// copy.
struct BlobReleaser
{
  void operator()(void *data) const { ReleaseMemory(&data); }
};

// Writes the image, encoded as GIF (as PPM for ROSE), as a C array
// declaration that a program can compile in.
bool WriteQUARLEImage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  // The encoding works on a copy, because the format tag is changed below and the caller's image
  // already has its blob open for the C text.
  ImagePtr clone(CloneImage(image, 0, 0, true, &image->exception));
  if (clone == nullptr)
    return FailWriter(image, ResourceLimitError, image->exception.reason);
  ImageInfoPtr write_info(CloneImageInfo(image_info));
  // Only the ROSE tag selects PPM; H and LOGO, the other rows with this encoder, give GIF.
  const char *format = LocaleCompare(image_info->format, "ROSE") == 0 ? "PPM" : "GIF";
  CopyFixedText(write_info->format, format);
  CopyFixedText(clone->format, format);
  write_info->adjoin = 0;
  std::size_t length = 0;
  // The whole file is encoded in memory first, since its length has to be known for the #define
  // that precedes the array.
  std::unique_ptr<void, BlobReleaser> data(
      ImageToBlob(write_info.get(), clone.get(), &length, &image->exception));
  if (data == nullptr)
    return FailWriter(image, FileOpenError, image->exception.reason);
  const auto *bytes = static_cast<const unsigned char *>(data.get());
  char text[MaxTextSize];
  (void)WriteBlobString(image, "/*\n");
  (void)WriteBlobString(image, "  Quarle image declaration.\n");
  (void)WriteBlobString(image, "*/\n");
  std::snprintf(text, sizeof(text), "#define QuarleImageExtent  %lu\n\n",
                static_cast<unsigned long>(length));
  (void)WriteBlobString(image, text);
  (void)WriteBlobString(image, "static unsigned char\n");
  (void)WriteBlobString(image, "  QuarleImage[]=\n");
  (void)WriteBlobString(image, "  {\n");
  // The array text is gathered in one string, so that a single length check below covers all of
  // it.
  std::string body = "    ";
  for (std::size_t i = 0; i < length; i++)
  {
    // Each byte takes six characters: 71, the "G" that opens a GIF, becomes "0x47, ". The comma
    // after the last byte is valid in a C initializer.
    std::snprintf(text, sizeof(text), "0x%02X, ", static_cast<unsigned>(bytes[i]));
    body += text;
    // Twelve bytes go on a row: the break follows i = 11, 23 and so on, and brings the next row's
    // indent.
    if (i % 12 == 11)
      body += "\n    ";
  }
  body += "\n  };\n";
  if (WriteBlob(image, body.size(), body.data()) != body.size())
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  CloseBlob(image);
  return true;
}

// Rows without an encoder can only be read.
const FormatRow format_rows[] = {
    {.tag = "GRANITE",
     .description = "Granite texture",
     .decoder = ReadQUARLEImage,
     .adjoin = false},
    {.tag = "H",
     .description = "Internal format",
     .decoder = ReadQUARLEImage,
     .encoder = WriteQUARLEImage,
     .adjoin = false,
     .stealth = true},
    {.tag = "LOGO",
     .description = "Pictorvane Logo",
     .decoder = ReadQUARLEImage,
     .encoder = WriteQUARLEImage,
     .adjoin = false},
    {.tag = "QUARLE",
     .description = "Predefined Quarle Image",
     .decoder = ReadQUARLEImage,
     .adjoin = false},
    {.tag = "NETSCAPE",
     .description = "Netscape 216 color cube",
     .decoder = ReadQUARLEImage,
     .adjoin = false},
    {.tag = "ROSE",
     .description = "70x46 Truecolor rose",
     .decoder = ReadQUARLEImage,
     .encoder = WriteQUARLEImage,
     .adjoin = false,
     .stealth = true},
};
} // namespace

void RegisterQUARLEImage()
{
  RegisterFormatRows("QUARLE", format_rows);
}

void UnregisterQUARLEImage()
{
  // Takes the same table as the registration, so a row added there is covered here too.
  UnregisterFormatRows(format_rows);
}
