// Profile and metadata formats (8BIM, APP1, EXIF, XMP, ICC, IPTC).
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterMETAImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("8BIM");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Photoshop resource format");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("8BIMTEXT");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Photoshop resource text format");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("8BIMWTEXT");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Photoshop resource wide text format");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("APP1");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Raw application information");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("APP1JPEG");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Raw JPEG binary data");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("EXIF");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Exif digital camera binary data");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("XMP");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("Adobe XML metadata");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("ICM");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("ICC Color Profile");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("ICC");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("ICC Color Profile");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("IPTC");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("IPTC Newsphoto");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("IPTCTEXT");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("IPTC Newsphoto text format");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("IPTCWTEXT");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->description = AcquireString("IPTC Newsphoto text format");
  entry->module = AcquireString("META");
  RegisterQuarleInfo(entry);
}

void UnregisterMETAImage()
{
  UnregisterQuarleInfo("8BIM");
  UnregisterQuarleInfo("8BIMTEXT");
  UnregisterQuarleInfo("8BIMWTEXT");
  UnregisterQuarleInfo("APP1");
  UnregisterQuarleInfo("APP1JPEG");
  UnregisterQuarleInfo("EXIF");
  UnregisterQuarleInfo("XMP");
  UnregisterQuarleInfo("ICM");
  UnregisterQuarleInfo("ICC");
  UnregisterQuarleInfo("IPTC");
  UnregisterQuarleInfo("IPTCTEXT");
  UnregisterQuarleInfo("IPTCWTEXT");
}
