// Encapsulated PostScript with TIFF preview coder.
#include <cstddef>
#include <cstring>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/ghostscript_render.h"
#include "quarle/blob.h"
#include "quarle/path.h"
#include "quarle/read_write.h"
#include "quarle/convert_blob.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// The EPT header's signature word 0xC6D3D0C5.
bool IsEPT(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\305\320\323\306", 4) == 0;
}
} // namespace

namespace
{
Image *ReadEPTImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadGhostscriptDocument(image_info, exception, GhostscriptDocument::Encapsulated);
}
} // namespace

namespace
{
// The EPT header: signature, PostScript offset and length, no WMF section,
// TIFF offset and length, no checksum.
constexpr std::uint32_t kEPTSignature = 0xC6D3D0C5U;
constexpr std::uint32_t kEPTHeaderSize = 30;

// Writes the image (a frame of a list alone) through the coder of tag into
// exactly the temporary file; true when the coder succeeded.
bool WriteSection(const ImageInfo *image_info, Image *image, const char *tag, TemporaryFile *file)
{
  const int descriptor = file->Create();
  if (descriptor == -1)
  {
    ThrowException(&image->exception, FileOpenError, "UnableToCreateTemporaryFile",
                   image->filename);
    return false;
  }
  close(descriptor);
  // The section goes to its file by name alone: the caller's stream, memory
  // area or handler takes the joined file after it.
  ImageInfoPtr section_info(CloneImageInfo(image_info));
  section_info->file = nullptr;
  section_info->blob = nullptr;
  section_info->length = 0;
  section_info->stream = nullptr;
  section_info->adjoin = 0;
  CopyFixedText(section_info->format, tag);
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(image->filename, std::string(tag) + ":" + file->path(), &image->exception))
    return false;
  CopyFixedText(section_info->filename, image->filename);
  return WriteImageExactly(section_info.get(), image);
}
} // namespace

// Writes an encapsulated PostScript document with a TIFF preview; true, or
// false with the reason in the image's exception record (a section that
// could not be written fails the whole file).
bool WriteEPTImage(const ImageInfo *image_info, Image *image)
{
  const std::string filename = image->filename;
  TemporaryFile postscript, tiff;
  const bool written = WriteSection(image_info, image, "EPS", &postscript) &&
                       WriteSection(image_info, image, "TIFF", &tiff);
  CopyFixedText(image->filename, filename);
  if (!written)
  {
    if (image->exception.severity == UndefinedException)
      ThrowException(&image->exception, CoderError, "UnableToWriteImageData", image->filename);
    return false;
  }
  ScopedException exception;
  std::size_t postscript_length = 0, tiff_length = 0;
  void *postscript_data = FileToBlob(postscript.path(), &postscript_length, exception.get());
  void *tiff_data =
      postscript_data != nullptr ? FileToBlob(tiff.path(), &tiff_length, exception.get()) : nullptr;
  struct Releaser
  {
    void **blocks[2];
    ~Releaser()
    {
      for (void **block : blocks)
        ReleaseMemory(block);
    }
  } releaser{{&postscript_data, &tiff_data}};
  if (tiff_data == nullptr)
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  // The header's fields are 32 bits wide.
  if (postscript_length > UINT32_MAX - kEPTHeaderSize ||
      tiff_length > UINT32_MAX - kEPTHeaderSize - postscript_length)
    return FailWriter(image, ResourceLimitError, "WidthOrHeightExceedsLimit");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  (void)WriteBlobLSBLong(image, kEPTSignature);
  (void)WriteBlobLSBLong(image, kEPTHeaderSize);
  (void)WriteBlobLSBLong(image, static_cast<std::uint32_t>(postscript_length));
  (void)WriteBlobLSBLong(image, 0);
  (void)WriteBlobLSBLong(image, 0);
  (void)WriteBlobLSBLong(image, static_cast<std::uint32_t>(kEPTHeaderSize + postscript_length));
  (void)WriteBlobLSBLong(image, static_cast<std::uint32_t>(tiff_length));
  (void)WriteBlobLSBShort(image, 0xFFFF);
  const bool ok = WriteBlob(image, postscript_length, postscript_data) == postscript_length &&
                  WriteBlob(image, tiff_length, tiff_data) == tiff_length;
  if (!ok)
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  CloseBlob(image);
  return true;
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "EPT",
     .description = "Adobe Encapsulated PostScript with TIFF preview",
     .decoder = ReadEPTImage,
     .encoder = WriteEPTImage,
     .magic = IsEPT,
     .adjoin = false,
     .blob_support = false},
};
} // namespace

void RegisterEPTImage()
{
  RegisterFormatRows("EPT", format_rows);
}

void UnregisterEPTImage()
{
  UnregisterFormatRows(format_rows);
}
