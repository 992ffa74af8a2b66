// The format registry: one record per format tag, carrying the tag's decoder,
// encoder and magic test and the flags the read and write dispatch needs.
#ifndef QUARLE_FORMAT_H
#define QUARLE_FORMAT_H

#include <cstddef>
#include <cstdio>

#include "quarle/blob.h"
#include "quarle/image.h"

// Decodes the file, blob or stream the options name: the first frame of a new
// list owned by the caller, or null with the reason in exception.
using DecoderHandler = Image *(*)(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image (and, with adjoin, the frames after it): true on success, false
// with the reason in the image's exception record.
using EncoderHandler = bool (*)(const ImageInfo *image_info, Image *image);
// True when the leading bytes belong to the format; reads nothing past length.
using MagicTestHandler = bool (*)(const unsigned char *magic, const std::size_t length);

struct QuarleInfo
{
  char *tag;
  char *description;
  char *version;
  char *note;
  char *module;
  void *client_data;
  DecoderHandler decoder;
  EncoderHandler encoder;
  MagicTestHandler magic;
  void *reserved;
  unsigned int adjoin;
  unsigned int raw;
  unsigned int stealth;
  unsigned int seekable_stream;
  unsigned int blob_support;
  unsigned int thread_support;
  // The decoder reads the file front to back, nearly all of it: the blob
  // layer holds such a file in pooled pages (BlobSupport).
  unsigned int sequential_read;
  // The decoder draws the text of a file (or of "@file") into the picture, or
  // lists a local folder: a picture named by another picture's data may not
  // be read so (it would copy a local file, or show what a folder holds).
  unsigned int draws_text;
  unsigned int lists_folder;
  unsigned long signature;
  QuarleInfo *previous;
  QuarleInfo *next;
};

// A new record for tag with the defaults (adjoin, blob and thread support on);
// allocation failure is fatal.
QuarleInfo *AllocateQuarleInfo(const char *tag);
// Inserts info in tag order, replacing any record of the same tag; returns info.
QuarleInfo *RegisterQuarleInfo(QuarleInfo *info);
// Removes and frees the record of tag; true when one was found.
bool UnregisterQuarleInfo(const char *tag);
// The record of a tag (moved to the front), the list head for null or "*", or
// null when no record carries the tag. The first call fills the registry.
const QuarleInfo *GetQuarleInfo(const char *tag, ExceptionInfo *exception);
// The tag of the first record whose magic test accepts the bytes, or null.
// How the format of the tag reads its blob (the registry's answer to
// OpenBlob before it holds a file in memory): nothing for a tag not
// registered.
BlobSupport GetFormatBlobSupport(const char *tag, ExceptionInfo *exception);
const char *GetImageFormatFromMagic(const unsigned char *magic, std::size_t length);
// Prints the format table to file (standard output for null); true.
bool ListQuarleInfo(std::FILE *file, ExceptionInfo *exception);
// A new heap text with the MIME type of a tag.
char *FormatToMimeType(const char *tag);
// Frees every record; the next lookup fills the registry again.
void DestroyQuarleInfoList();

#endif
