// JPEG/JFIF coder (libjpeg): registration, the decoder with its blob source and
// marker readers, and the encoder with its blob destination and marker writers.
//
// libjpeg reports fatal errors by a long jump back into the handler that set the
// recovery point. Every frame such a jump can cross (the handlers' libjpeg
// sections, the callbacks and marker readers below) holds only plain data, so
// that no destructor is skipped: the decoder's and encoder's state lives in a
// plain record allocated before the recovery point is set.
#include <array>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/image.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/packed_row.h"
#include "quarle/pixel_pool.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kModule = "coders/jpeg";
// Size of the blob source and destination buffers.
constexpr std::size_t kJPEGBufferSize = 8192;
// Rows passed to libjpeg at once: at most this many, and no more than about
// kJPEGBatchBytes of pixels, so that a batch stays in the cache while it is
// converted.
constexpr unsigned long kJPEGBatchRows = 32;
constexpr std::size_t kJPEGBatchBytes = 256 * 1024;
// Extra bytes of a batch buffer, for FirstScanline.
constexpr std::size_t kJPEGBatchSkew = 64;
// Profile bytes per APP2 marker: 65533 data bytes less the 14-byte ICC header.
constexpr std::size_t kICCChunk = 65519;
// IPTC bytes per APP13 marker: leaves room for the 14-byte header and a pad byte.
constexpr std::size_t kIPTCChunk = 65500;
// Data bytes of one marker: its 16-bit length counts itself.
constexpr std::size_t kMarkerData = 65533;

#define LogJPEG(...) LogEvent(CoderEvent, kModule, "unknown", __LINE__, __VA_ARGS__)

// Client data of the libjpeg error manager: the image that receives the
// messages, and the recovery point of the running handler.
struct JPEGErrorContext
{
  jpeg_error_mgr manager; // first, so that cinfo->err leads back here
  Image *image;
  std::jmp_buf recovery;
  // Slots of the image's generic-profile table, which the decoder grows
  // geometrically: a file of many small APP segments stays linear.
  unsigned long profile_slots;
};

JPEGErrorContext *GetErrorContext(j_common_ptr jpeg_info)
{
  return reinterpret_cast<JPEGErrorContext *>(jpeg_info->err);
}

// A start-of-image marker followed by another marker.
bool IsJPEG(const unsigned char *magic, const std::size_t length)
{
  return length >= 3 && std::memcmp(magic, "\377\330\377", 3) == 0;
}

// libjpeg message routine of the decoder: warnings become CorruptImageWarning,
// messages at or below the trace level CoderError, in the image's record.
void HandleJPEGWarning(j_common_ptr jpeg_info, int level)
{
  JPEGErrorContext *context = GetErrorContext(jpeg_info);
  char message[JMSG_LENGTH_MAX];
  if (level < 0)
  {
    (*jpeg_info->err->format_message)(jpeg_info, message);
    ThrowException(&context->image->exception, CorruptImageWarning, message,
                   context->image->filename);
    jpeg_info->err->num_warnings++;
  }
  else if (jpeg_info->err->trace_level >= level)
  {
    (*jpeg_info->err->format_message)(jpeg_info, message);
    ThrowException(&context->image->exception, CoderError, message, context->image->filename);
  }
}

// libjpeg fatal-error routine: records the message as CoderError (running out
// of the memory the limits leave as ResourceLimitError) and jumps back to the
// recovery point. Does not return.
[[noreturn]] void HandleJPEGError(j_common_ptr jpeg_info)
{
  const int code = jpeg_info->err->msg_code;
  if (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY)
  {
    Image *image = GetErrorContext(jpeg_info)->image;
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
  }
  else
    HandleJPEGWarning(jpeg_info, 0);
  std::longjmp(GetErrorContext(jpeg_info)->recovery, 1);
}

// ---------------------------------------------------------------- decoder

// Working state of one decode, kept off the frames a long jump crosses; the
// decompressor's client data leads back here.
struct JPEGReadState
{
  jpeg_decompress_struct info;
  JPEGErrorContext error;
  // The buffer of a batch of scanlines, and the scanlines in it.
  JSAMPLE *row;
  JSAMPROW rows[kJPEGBatchRows];
  // The text of every COM segment, stored as one "comment" when the decode
  // ends: appending each segment to the attribute copies the whole value.
  char *comments;
  std::size_t comments_length;
  std::size_t comments_capacity;
  // Bytes of the coefficient buffers charged to MemoryResource.
  QuarleSizeType coefficient_charge;
  // Set once jpeg_start_decompress returned: a later libjpeg error returns
  // the rows decoded so far.
  bool decoding;
  // Set when the data ended so early that only fill would follow.
  bool data_exhausted;
};

// libjpeg source manager that reads the image's blob.
struct JPEGBlobSource
{
  jpeg_source_mgr manager; // first, so that cinfo->src leads back here
  Image *image;
  JOCTET *buffer;
  boolean start_of_file;
};

void InitializeJPEGSource(j_decompress_ptr jpeg_info)
{
  reinterpret_cast<JPEGBlobSource *>(jpeg_info->src)->start_of_file = TRUE;
}

// Refills the buffer; at the end of the data an EOI marker stands in for the
// missing bytes (an empty file is a fatal error). Always true.
boolean FillJPEGInputBuffer(j_decompress_ptr jpeg_info)
{
  auto *source = reinterpret_cast<JPEGBlobSource *>(jpeg_info->src);
  std::size_t count = ReadBlob(source->image, kJPEGBufferSize, source->buffer);
  if (count == 0)
  {
    if (source->start_of_file)
      ERREXIT(jpeg_info, JERR_INPUT_EMPTY);
    // Data that end in the first scan before an eighth of the image's rows
    // leave nothing but fill: that is not a truncated picture but a header
    // with no picture behind it.
    if (jpeg_info->input_scan_number <= 1 && jpeg_info->total_iMCU_rows >= 8 &&
        jpeg_info->input_iMCU_row < jpeg_info->total_iMCU_rows / 8)
    {
      auto *state = static_cast<JPEGReadState *>(jpeg_info->client_data);
      state->data_exhausted = true;
      std::longjmp(GetErrorContext(reinterpret_cast<j_common_ptr>(jpeg_info))->recovery, 1);
    }
    WARNMS(jpeg_info, JWRN_JPEG_EOF);
    source->buffer[0] = static_cast<JOCTET>(0xff);
    source->buffer[1] = static_cast<JOCTET>(JPEG_EOI);
    count = 2;
  }
  source->manager.next_input_byte = source->buffer;
  source->manager.bytes_in_buffer = count;
  source->start_of_file = FALSE;
  return TRUE;
}

void SkipJPEGInputData(j_decompress_ptr jpeg_info, long count)
{
  if (count <= 0)
    return;
  jpeg_source_mgr *source = jpeg_info->src;
  auto remaining = static_cast<std::size_t>(count);
  while (remaining > source->bytes_in_buffer)
  {
    remaining -= source->bytes_in_buffer;
    (void)FillJPEGInputBuffer(jpeg_info);
  }
  source->next_input_byte += remaining;
  source->bytes_in_buffer -= remaining;
}

void TerminateJPEGSource(j_decompress_ptr) {}

// Installs the blob source; its record and buffer come from libjpeg's
// permanent pool and go with the decompressor.
void SetJPEGBlobSource(j_decompress_ptr jpeg_info, Image *image)
{
  auto *source = static_cast<JPEGBlobSource *>((*jpeg_info->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(jpeg_info), JPOOL_PERMANENT, sizeof(JPEGBlobSource)));
  source->buffer = static_cast<JOCTET *>((*jpeg_info->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(jpeg_info), JPOOL_PERMANENT, kJPEGBufferSize));
  source->image = image;
  source->start_of_file = TRUE;
  source->manager.init_source = InitializeJPEGSource;
  source->manager.fill_input_buffer = FillJPEGInputBuffer;
  source->manager.skip_input_data = SkipJPEGInputData;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = TerminateJPEGSource;
  source->manager.next_input_byte = nullptr;
  source->manager.bytes_in_buffer = 0;
  jpeg_info->src = &source->manager;
}

// The next byte of marker data (0 to 255).
int ReadJPEGMarkerByte(j_decompress_ptr jpeg_info)
{
  if (jpeg_info->src->bytes_in_buffer == 0)
    (void)(*jpeg_info->src->fill_input_buffer)(jpeg_info);
  jpeg_info->src->bytes_in_buffer--;
  return *jpeg_info->src->next_input_byte++;
}

// The data length of the marker being read: its 16-bit length less the two
// bytes of the length itself.
long ReadJPEGMarkerLength(j_decompress_ptr jpeg_info)
{
  long length = static_cast<long>(ReadJPEGMarkerByte(jpeg_info)) << 8;
  length += ReadJPEGMarkerByte(jpeg_info);
  return length - 2;
}

// Copies the next count bytes of marker data into data.
void ReadJPEGMarkerData(j_decompress_ptr jpeg_info, unsigned char *data, std::size_t count)
{
  while (count != 0)
  {
    if (jpeg_info->src->bytes_in_buffer == 0)
      (void)(*jpeg_info->src->fill_input_buffer)(jpeg_info);
    const std::size_t n =
        count < jpeg_info->src->bytes_in_buffer ? count : jpeg_info->src->bytes_in_buffer;
    std::memcpy(data, jpeg_info->src->next_input_byte, n);
    jpeg_info->src->next_input_byte += n;
    jpeg_info->src->bytes_in_buffer -= n;
    data += n;
    count -= n;
  }
}

Image *GetJPEGImage(j_decompress_ptr jpeg_info)
{
  return GetErrorContext(reinterpret_cast<j_common_ptr>(jpeg_info))->image;
}

// Marker readers return false after a memory failure, which they record.
boolean NoteMarkerMemoryFailure(j_decompress_ptr jpeg_info)
{
  ThrowException(&GetJPEGImage(jpeg_info)->exception, ResourceLimitError, "MemoryAllocationFailed",
                 nullptr);
  return FALSE;
}

// Appends length bytes read from the marker to a profile's data.
bool AppendMarkerToProfile(j_decompress_ptr jpeg_info, ProfileInfo *profile, std::size_t length)
{
  std::size_t total;
  if (!CheckedAdd(profile->length, length, &total))
    return false;
  ResizeMemory(&profile->info, total == 0 ? 1 : total);
  if (profile->info == nullptr)
  {
    profile->length = 0;
    return false;
  }
  ReadJPEGMarkerData(jpeg_info, profile->info + profile->length, length);
  profile->length = total;
  return true;
}

// COM: the text is added to the comments gathered so far, as stored.
boolean ReadJPEGComment(j_decompress_ptr jpeg_info)
{
  const long length = ReadJPEGMarkerLength(jpeg_info);
  if (length <= 0)
    return TRUE;
  auto *state = static_cast<JPEGReadState *>(jpeg_info->client_data);
  const auto count = static_cast<std::size_t>(length);
  // Room for the text and a terminating NUL, grown geometrically.
  std::size_t needed;
  if (!CheckedAdd(state->comments_length, count + 1, &needed))
    return NoteMarkerMemoryFailure(jpeg_info);
  if (needed > state->comments_capacity)
  {
    std::size_t capacity;
    if (!CheckedMultiply(state->comments_capacity, 2, &capacity) || capacity < needed)
      capacity = needed;
    ResizeMemory(&state->comments, capacity);
    if (state->comments == nullptr)
    {
      state->comments_length = 0;
      state->comments_capacity = 0;
      return NoteMarkerMemoryFailure(jpeg_info);
    }
    state->comments_capacity = capacity;
  }
  char *piece = state->comments + state->comments_length;
  ReadJPEGMarkerData(jpeg_info, reinterpret_cast<unsigned char *>(piece), count);
  // A comment with an embedded NUL keeps the text before it.
  state->comments_length += strnlen(piece, count);
  return TRUE;
}

// Stores the gathered comments on the image (when there is one) and frees them.
void StoreJPEGComments(JPEGReadState *state, Image *image)
{
  if (image != nullptr && state->comments_length != 0)
  {
    state->comments[state->comments_length] = '\0';
    (void)SetImageAttribute(image, "comment", state->comments);
  }
  ReleaseMemory(&state->comments);
  state->comments_length = 0;
  state->comments_capacity = 0;
}

// APP1, APP3 to APP12 and APP15: one named generic profile per segment.
boolean ReadJPEGGenericProfile(j_decompress_ptr jpeg_info)
{
  const long length = ReadJPEGMarkerLength(jpeg_info);
  if (length <= 0)
    return TRUE;
  Image *image = GetJPEGImage(jpeg_info);
  const int marker = jpeg_info->unread_marker - JPEG_APP0;
  JPEGErrorContext *context = GetErrorContext(reinterpret_cast<j_common_ptr>(jpeg_info));
  if (image->generic_profiles >= context->profile_slots)
  {
    // A new table, so that a failure can still free the entries of the old one.
    const unsigned long slots = image->generic_profiles < 4 ? 8 : 2 * image->generic_profiles;
    std::size_t bytes;
    auto *list = CheckedMultiply(slots, sizeof(ProfileInfo), &bytes)
                     ? static_cast<ProfileInfo *>(AcquireMemory(bytes))
                     : nullptr;
    if (list == nullptr)
    {
      for (unsigned long i = 0; i < image->generic_profiles; i++)
      {
        ReleaseMemory(&image->generic_profile[i].name);
        ReleaseMemory(&image->generic_profile[i].info);
      }
      ReleaseMemory(&image->generic_profile);
      image->generic_profiles = 0;
      context->profile_slots = 0;
      return NoteMarkerMemoryFailure(jpeg_info);
    }
    if (image->generic_profiles != 0)
      std::memcpy(static_cast<void *>(list), image->generic_profile,
                  image->generic_profiles * sizeof(ProfileInfo));
    ReleaseMemory(&image->generic_profile);
    image->generic_profile = list;
    context->profile_slots = slots;
  }
  ProfileInfo *profile = &image->generic_profile[image->generic_profiles];
  *profile = ProfileInfo{};
  char name[MaxTextSize];
  FormatString(name, "APP%d", marker);
  profile->name = AcquireString(name);
  profile->info = static_cast<unsigned char *>(AcquireMemory(static_cast<std::size_t>(length)));
  if (profile->info == nullptr)
  {
    ReleaseMemory(&profile->name);
    return NoteMarkerMemoryFailure(jpeg_info);
  }
  ReadJPEGMarkerData(jpeg_info, profile->info, static_cast<std::size_t>(length));
  profile->length = static_cast<std::size_t>(length);
  image->generic_profiles++;
  if (IsEventLogged(CoderEvent))
    LogJPEG("Profile: %s, %ld bytes", name, length);
  if (marker == 1)
  {
    const char *data = reinterpret_cast<const char *>(profile->info);
    const char *rename = nullptr;
    if (length > 4 && LocaleNCompare(data, "Exif", 4) == 0)
      rename = "EXIF";
    else if (length > 5 && LocaleNCompare(data, "http:", 5) == 0)
      rename = "XMP";
    if (rename != nullptr)
      (void)CloneString(&profile->name, rename);
  }
  return TRUE;
}

// APP2: chunks of an ICC profile, joined in file order.
boolean ReadJPEGICCProfile(j_decompress_ptr jpeg_info)
{
  long length = ReadJPEGMarkerLength(jpeg_info);
  if (length <= 14)
  {
    if (length > 0)
      SkipJPEGInputData(jpeg_info, length);
    return TRUE;
  }
  unsigned char magic[12];
  ReadJPEGMarkerData(jpeg_info, magic, sizeof(magic));
  if (LocaleNCompare(reinterpret_cast<const char *>(magic), "ICC_PROFILE", 11) != 0 ||
      magic[11] != '\0')
  {
    SkipJPEGInputData(jpeg_info, length - 12);
    return TRUE;
  }
  // Sequence number and chunk count: the chunks are taken in file order.
  SkipJPEGInputData(jpeg_info, 2);
  length -= 14;
  Image *image = GetJPEGImage(jpeg_info);
  if (!AppendMarkerToProfile(jpeg_info, &image->color_profile, static_cast<std::size_t>(length)))
    return NoteMarkerMemoryFailure(jpeg_info);
  if (image->color_profile.name == nullptr)
    image->color_profile.name = AcquireString("icc");
  if (IsEventLogged(CoderEvent))
    LogJPEG("ICC profile: %ld bytes", length);
  return TRUE;
}

// APP13: the IPTC data of a "Photoshop 3.0" segment; later segments are
// appended whole.
boolean ReadJPEGIPTCProfile(j_decompress_ptr jpeg_info)
{
  long length = ReadJPEGMarkerLength(jpeg_info);
  if (length <= 0)
    return TRUE;
  Image *image = GetJPEGImage(jpeg_info);
  if (image->iptc_profile.length == 0)
  {
    if (length < 10)
    {
      SkipJPEGInputData(jpeg_info, length);
      return TRUE;
    }
    unsigned char magic[10];
    ReadJPEGMarkerData(jpeg_info, magic, sizeof(magic));
    if (LocaleNCompare(reinterpret_cast<const char *>(magic), "Photoshop ", 10) != 0)
    {
      SkipJPEGInputData(jpeg_info, length - 10);
      return TRUE;
    }
    // The rest of "Photoshop 3.0" and its NUL.
    SkipJPEGInputData(jpeg_info, 4);
    length -= 14;
    if (length <= 0)
      return TRUE;
  }
  if (!AppendMarkerToProfile(jpeg_info, &image->iptc_profile, static_cast<std::size_t>(length)))
    return NoteMarkerMemoryFailure(jpeg_info);
  if (image->iptc_profile.name == nullptr)
    image->iptc_profile.name = AcquireString("iptc");
  if (IsEventLogged(CoderEvent))
    LogJPEG("Profile: IPTC, %ld bytes", length);
  return TRUE;
}

// The basic quantization tables of the JPEG standard (Annex K, tables K.1 and
// K.2), in natural order.
constexpr unsigned int kLuminanceTable[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr unsigned int kChrominanceTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// One entry of a standard table scaled as libjpeg's quality setting scales it.
long ScaledQuantEntry(unsigned int basic, long quality)
{
  const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  long value = (static_cast<long>(basic) * scale + 50) / 100;
  return value < 1 ? 1 : (value > 255 ? 255 : value);
}

// Logs the quality the file's quantization tables were most likely made with.
void LogJPEGQuality(j_decompress_ptr jpeg_info)
{
  const JQUANT_TBL *q0 = jpeg_info->quant_tbl_ptrs[0];
  const JQUANT_TBL *q1 = jpeg_info->quant_tbl_ptrs[1];
  if (q0 == nullptr)
    return;
  long sum = 0;
  for (const JQUANT_TBL *table : jpeg_info->quant_tbl_ptrs)
    if (table != nullptr)
      for (unsigned int value : table->quantval)
        sum += value;
  long hash = q0->quantval[2] + q0->quantval[53];
  if (q1 != nullptr)
    hash += q1->quantval[0] + q1->quantval[63];
  for (long quality = 1; quality <= 100; quality++)
  {
    long reference_sum = 0;
    for (unsigned int basic : kLuminanceTable)
      reference_sum += ScaledQuantEntry(basic, quality);
    long reference_hash = ScaledQuantEntry(kLuminanceTable[2], quality) +
                          ScaledQuantEntry(kLuminanceTable[53], quality);
    if (q1 != nullptr)
    {
      for (unsigned int basic : kChrominanceTable)
        reference_sum += ScaledQuantEntry(basic, quality);
      reference_hash += ScaledQuantEntry(kChrominanceTable[0], quality) +
                        ScaledQuantEntry(kChrominanceTable[63], quality);
    }
    if (reference_hash <= hash || reference_sum <= sum)
    {
      if (hash <= reference_hash && sum <= reference_sum)
        LogJPEG("Quality: %ld", quality);
      else
        LogJPEG("Quality: %ld (approximate)", quality);
      return;
    }
  }
}

void LogJPEGReadDetails(j_decompress_ptr jpeg_info)
{
  LogJPEG(jpeg_info->progressive_mode ? "Interlace: progressive" : "Interlace: nonprogressive");
  LogJPEG("Data precision: %d", jpeg_info->data_precision);
  LogJPEG("Geometry: %dx%d", static_cast<int>(jpeg_info->output_width),
          static_cast<int>(jpeg_info->output_height));
  LogJPEGQuality(jpeg_info);
  const jpeg_component_info *c = jpeg_info->comp_info;
  auto factor = [&](int i, bool vertical)
  {
    return i < jpeg_info->num_components ? (vertical ? c[i].v_samp_factor : c[i].h_samp_factor) : 0;
  };
  switch (jpeg_info->out_color_space)
  {
  case JCS_GRAYSCALE:
    LogJPEG("Colorspace: GRAYSCALE");
    LogJPEG("Sampling factors: (%d,%d)", factor(0, false), factor(0, true));
    return;
  case JCS_RGB:
  case JCS_EXT_BGRX:
    LogJPEG("Colorspace: RGB");
    LogJPEG("Sampling factors: (%d,%d),(%d,%d),(%d,%d)", factor(0, false), factor(0, true),
            factor(1, false), factor(1, true), factor(2, false), factor(2, true));
    return;
  case JCS_CMYK:
    LogJPEG("Colorspace: CMYK");
    break;
  default:
    LogJPEG("Colorspace: %d", static_cast<int>(jpeg_info->out_color_space));
    break;
  }
  LogJPEG("Sampling factors: (%d,%d),(%d,%d),(%d,%d),(%d,%d)", factor(0, false), factor(0, true),
          factor(1, false), factor(1, true), factor(2, false), factor(2, true), factor(3, false),
          factor(3, true));
}

// libjpeg reduces by 1/1, 1/2, 1/4 or 1/8: the largest of these that a
// requested denominator allows.
unsigned int JPEGScaleDenominator(unsigned long denominator)
{
  if (denominator >= 8)
    return 8;
  if (denominator >= 4)
    return 4;
  if (denominator >= 2)
    return 2;
  return 1;
}

// Moves the image's own exception record into the caller's.
void CopyImageException(Image *image, ExceptionInfo *exception)
{
  if (image->exception.severity != UndefinedException)
    ThrowException(exception, image->exception.severity, image->exception.reason,
                   image->exception.description);
}

// Rows of a batch for pictures of this width.
unsigned long JPEGBatchRows(unsigned long columns)
{
  const std::size_t rows = kJPEGBatchBytes / (sizeof(PixelPacket) * (columns == 0 ? 1 : columns));
  return rows < 1 ? 1 : (rows > kJPEGBatchRows ? kJPEGBatchRows : static_cast<unsigned long>(rows));
}

// Converts one decoded scanline (count pixels of components samples each)
// into pixels (and the indexes of a gray image).
void StoreJPEGRow(const JSAMPLE *p, PixelPacket *q, IndexPacket *indexes, std::size_t count,
                  int components, J_COLOR_SPACE colorspace)
{
  if (colorspace == JCS_RGB)
  {
    ImportRGBRow(p, count, q);
    return;
  }
  if (components == 1)
  {
    static_assert(sizeof(IndexPacket) == sizeof(JSAMPLE), "gray samples are their indexes");
    if (indexes != nullptr)
      std::memcpy(indexes, p, count);
    for (std::size_t x = 0; x < count; x++)
      q[x] = PixelPacket{p[x], p[x], p[x], OpaqueOpacity};
    return;
  }
  if (colorspace == JCS_CMYK)
  {
    // JPEG files keep CMYK inverted.
    for (std::size_t x = 0; x < count; x++, p += 4)
      q[x] = PixelPacket{
          static_cast<Quantum>(MaxSample - p[2]), static_cast<Quantum>(MaxSample - p[1]),
          static_cast<Quantum>(MaxSample - p[0]), static_cast<Quantum>(MaxSample - p[3])};
    return;
  }
  // Components of an unknown colour space: the first three (the last one
  // repeated when there are only two) become red, green and blue.
  const int last = components - 1;
  const int second = last < 1 ? last : 1, third = last < 2 ? last : 2;
  for (std::size_t x = 0; x < count; x++, p += components)
    q[x] = PixelPacket{p[third], p[second], p[0], OpaqueOpacity};
}

// The first scanline of a batch buffer (kJPEGBatchSkew bytes longer than its
// rows): 4 bytes past a 32-byte boundary. Rows whose length is a multiple of
// 32 then all start off that boundary, where libjpeg-turbo's colour converter
// keeps its stores in the cache (on aligned rows it streams them to memory,
// from where the conversion into pixels would read them back).
JSAMPLE *FirstScanline(JSAMPLE *buffer)
{
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  return buffer + (32 - address % 32) % 32 + 4;
}

// Decodes count scanlines into rows; false when libjpeg stops giving rows.
bool ReadJPEGRows(j_decompress_ptr jpeg_info, JSAMPROW *rows, unsigned long count)
{
  unsigned long done = 0;
  while (done < count)
  {
    const JDIMENSION read =
        jpeg_read_scanlines(jpeg_info, rows + done, static_cast<JDIMENSION>(count - done));
    if (read == 0)
      return false;
    done += read;
  }
  return true;
}

// Ends the decompressor and gives back the memory charged for it.
void DestroyJPEGDecompress(JPEGReadState *state)
{
  jpeg_destroy_decompress(&state->info);
  if (state->coefficient_charge != 0)
    ReleaseQuarleResource(MemoryResource, state->coefficient_charge);
  state->coefficient_charge = 0;
}

// The fewest bytes the first scan can take, known after jpeg_read_header:
// with Huffman coding every block of a sequential scan or of a progressive DC
// scan takes at least one bit. 0 when no bound is known (arithmetic coding,
// a first scan of AC coefficients, whose end-of-band runs span many blocks).
std::uint64_t MinimumFirstScanBytes(j_decompress_ptr jpeg_info)
{
  if (jpeg_info->arith_code || (jpeg_info->progressive_mode && jpeg_info->Ss != 0))
    return 0;
  std::uint64_t blocks = 0;
  for (int i = 0; i < jpeg_info->comps_in_scan; i++)
  {
    const jpeg_component_info *component = jpeg_info->cur_comp_info[i];
    blocks += static_cast<std::uint64_t>(component->width_in_blocks) * component->height_in_blocks;
  }
  return (blocks + 7) / 8;
}

// Bytes of the coefficient buffers libjpeg keeps for the whole image when the
// file has several scans: 128 per block, rows and columns of blocks rounded up
// to the sampling factors. 0 for single-scan files, decoded row by row.
QuarleSizeType CoefficientBufferBytes(j_decompress_ptr jpeg_info)
{
  if (!jpeg_has_multiple_scans(jpeg_info))
    return 0;
  std::uint64_t blocks = 0;
  for (int i = 0; i < jpeg_info->num_components; i++)
  {
    const jpeg_component_info *component = &jpeg_info->comp_info[i];
    const std::uint64_t h = static_cast<std::uint64_t>(component->h_samp_factor);
    const std::uint64_t v = static_cast<std::uint64_t>(component->v_samp_factor);
    const std::uint64_t columns = (component->width_in_blocks + h - 1) / h * h;
    const std::uint64_t rows = (component->height_in_blocks + v - 1) / v * v;
    blocks += columns * rows;
  }
  return static_cast<QuarleSizeType>(blocks * sizeof(JBLOCK));
}

// The gate before jpeg_start_decompress, which allocates what the header
// declares: the output size and the pixel cache against the limits, the data
// left against what the first scan needs, and the coefficient buffers
// charged to the memory limit (not for a ping, which allocates none of them),
// which also bounds libjpeg's own allocations. Returns false after recording
// why.
bool CheckJPEGHeader(Image *image, JPEGReadState *state, bool ping, ExceptionInfo *exception)
{
  j_decompress_ptr jpeg_info = &state->info;
  // JPEG data can describe a flat picture in a tiny fraction of a byte per
  // output pixel (and scaled output has fewer pixels than blocks), so the
  // frame's gate checks the size and the limits and the data are checked
  // against the scan below.
  if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
    return false;
  const QuarleSizeType available = GetBlobAvailable(image);
  if (available >= 0 && MinimumFirstScanBytes(jpeg_info) >
                            static_cast<std::uint64_t>(available) + jpeg_info->src->bytes_in_buffer)
  {
    ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
    return false;
  }
  if (ping)
    return true;
  const QuarleSizeType coefficients = CoefficientBufferBytes(jpeg_info);
  if (coefficients != 0)
  {
    if (!AcquireQuarleResource(MemoryResource, coefficients))
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return false;
    }
    state->coefficient_charge = coefficients;
  }
  // libjpeg's large allocations may use what the limit leaves after the
  // charge plus the charge itself; 0 would mean no bound.
  const QuarleSizeType memory = GetQuarleResourceAvailable(MemoryResource);
  if (memory >= 0)
  {
    const QuarleSizeType bound = memory + coefficients;
    jpeg_info->mem->max_memory_to_use =
        bound > LONG_MAX ? LONG_MAX : static_cast<long>(bound < 1 ? 1 : bound);
  }
  return true;
}

// The decoder proper. Returns the image (possibly cut short after a libjpeg
// error), or null after a failure recorded in exception.
Image *DecodeJPEG(const ImageInfo *image_info, Image *image, JPEGReadState *state,
                  ExceptionInfo *exception)
{
  const bool logging = IsEventLogged(CoderEvent);
  j_decompress_ptr jpeg_info = &state->info;
  state->error.image = image;
  state->error.profile_slots = image->generic_profiles;
  jpeg_info->err = jpeg_std_error(&state->error.manager);
  state->error.manager.emit_message = HandleJPEGWarning;
  state->error.manager.error_exit = HandleJPEGError;
  if (setjmp(state->error.recovery) != 0)
  {
    ReleaseMemory(&state->row);
    DestroyJPEGDecompress(state);
    CopyImageException(image, exception);
    CloseBlob(image);
    if (state->data_exhausted)
      ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
    else if (state->decoding)
      return image;
    DestroyImageList(image);
    return nullptr;
  }
  jpeg_create_decompress(jpeg_info);
  jpeg_info->client_data = state;
  SetJPEGBlobSource(jpeg_info, image);
  jpeg_set_marker_processor(jpeg_info, JPEG_COM, ReadJPEGComment);
  jpeg_set_marker_processor(jpeg_info, JPEG_APP0 + 2, ReadJPEGICCProfile);
  jpeg_set_marker_processor(jpeg_info, JPEG_APP0 + 13, ReadJPEGIPTCProfile);
  for (int marker = 1; marker < 16; marker++)
    if (marker != 2 && marker != 13 && marker != 14)
      jpeg_set_marker_processor(jpeg_info, JPEG_APP0 + marker, ReadJPEGGenericProfile);
  if (jpeg_read_header(jpeg_info, TRUE) != JPEG_HEADER_OK)
  {
    // A marker reader ran out of memory and recorded it.
    DestroyJPEGDecompress(state);
    CopyImageException(image, exception);
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  if (jpeg_info->out_color_space == JCS_CMYK)
    image->colorspace = CMYKColorspace;
  if (jpeg_info->saw_JFIF_marker && jpeg_info->X_density != 1 && jpeg_info->Y_density != 1)
  {
    image->x_resolution = jpeg_info->X_density;
    image->y_resolution = jpeg_info->Y_density;
    if (jpeg_info->density_unit == 1)
      image->units = PixelsPerInchResolution;
    else if (jpeg_info->density_unit == 2)
      image->units = PixelsPerCentimeterResolution;
  }
  if (image->columns != 0 && image->rows != 0)
  {
    // Size hint: the smallest reduction that still covers the requested size.
    jpeg_calc_output_dimensions(jpeg_info);
    image->read_columns = jpeg_info->output_width;
    image->read_rows = jpeg_info->output_height;
    const double x_factor = static_cast<double>(jpeg_info->output_width) / image->columns;
    const double y_factor = static_cast<double>(jpeg_info->output_height) / image->rows;
    const double factor = x_factor < y_factor ? x_factor : y_factor;
    const auto scale = static_cast<long>(factor);
    jpeg_info->scale_num = 1;
    jpeg_info->scale_denom =
        JPEGScaleDenominator(scale < 1 ? 1 : static_cast<unsigned long>(scale));
    jpeg_calc_output_dimensions(jpeg_info);
    if (logging)
      LogJPEG("Scale factor: %ld", scale);
  }
  if (image_info->subrange != 0)
  {
    jpeg_info->scale_num = 1;
    jpeg_info->scale_denom = JPEGScaleDenominator(image_info->subrange);
    jpeg_calc_output_dimensions(jpeg_info);
  }
  image->interlace = jpeg_info->progressive_mode ? PlaneInterlace : NoInterlace;
  image->compression = JPEGCompression;
  jpeg_calc_output_dimensions(jpeg_info);
  image->columns = jpeg_info->output_width;
  image->rows = jpeg_info->output_height;
  image->depth = 8;
  if (jpeg_info->out_color_space == JCS_GRAYSCALE)
  {
    if (!AllocateImageColormap(image, 256))
    {
      DestroyJPEGDecompress(state);
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      CloseBlob(image);
      DestroyImageList(image);
      return nullptr;
    }
  }
  // Ping stops here too: jpeg_start_decompress reads every scan of a
  // progressive file into buffers of the declared size.
  if (!CheckJPEGHeader(image, state, image_info->ping != 0, exception))
  {
    DestroyJPEGDecompress(state);
    CopyImageException(image, exception);
    return AbortReader(image);
  }
  if (image_info->ping)
  {
    DestroyJPEGDecompress(state);
    CloseBlob(image);
    CopyImageException(image, exception);
    return image;
  }
  jpeg_start_decompress(jpeg_info);
  state->decoding = true;
  if (logging)
    LogJPEGReadDetails(jpeg_info);
  const int components = jpeg_info->output_components;
  const unsigned long batch = JPEGBatchRows(image->columns);
  std::size_t row_bytes = 0, batch_bytes = 0;
  if (!CheckedMultiply(image->columns, static_cast<std::size_t>(components), &row_bytes) ||
      (row_bytes = (row_bytes + 31) / 32 * 32) == 0 ||
      !CheckedMultiply(row_bytes, batch, &batch_bytes) ||
      (state->row = static_cast<JSAMPLE *>(AcquireMemory(batch_bytes + kJPEGBatchSkew))) == nullptr)
  {
    DestroyJPEGDecompress(state);
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  // Batches of scanlines, small enough to stay in the cache, are decoded and
  // then converted into the pixels.
  JSAMPLE *scanlines = FirstScanline(state->row);
  for (unsigned long i = 0; i < batch; i++)
    state->rows[i] = scanlines + i * row_bytes;
  unsigned long count = 0;
  for (unsigned long y = 0; y < image->rows; y += count)
  {
    count = image->rows - y < batch ? image->rows - y : batch;
    const bool complete = ReadJPEGRows(jpeg_info, state->rows, count);
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, count);
    if (q == nullptr)
      break;
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long i = 0; i < count; i++)
      StoreJPEGRow(state->rows[i], q + i * image->columns,
                   indexes != nullptr ? indexes + i * image->columns : nullptr, image->columns,
                   components, jpeg_info->out_color_space);
    // Progress goes row by row; rows past one where it stops are left as
    // they were, as if never decoded.
    bool stopped = !complete;
    const std::size_t pixels = static_cast<std::size_t>(image->columns) * count;
    for (unsigned long i = 0; i < count && !stopped; i++)
      if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y + i), exception))
      {
        stopped = true;
        const std::size_t kept = static_cast<std::size_t>(image->columns) * (i + 1);
        std::memset(static_cast<void *>(q + kept), 0, (pixels - kept) * sizeof(*q));
        if (indexes != nullptr)
          std::memset(indexes + kept, 0, pixels - kept);
      }
    if (!SyncImagePixels(image) || stopped)
      break;
  }
  jpeg_finish_decompress(jpeg_info);
  DestroyJPEGDecompress(state);
  ReleaseMemory(&state->row);
  CloseBlob(image);
  CopyImageException(image, exception);
  return image;
}

// Reads one JPEG image: the image, or null with the reason in exception.
Image *ReadJPEGImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogJPEG("enter");
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
  {
    ThrowException(exception, FileOpenError, "UnableToOpenFile", image->filename);
    DestroyImageList(image);
    return nullptr;
  }
  auto *state = static_cast<JPEGReadState *>(AcquireMemory(sizeof(JPEGReadState)));
  if (state == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  std::memset(static_cast<void *>(state), 0, sizeof(*state));
  image = DecodeJPEG(image_info, image, state, exception);
  // Every way out of the decode comes here: the comments of a returned image
  // are stored, and freed in any case.
  StoreJPEGComments(state, image);
  ReleaseMemory(&state);
  if (logging)
    LogJPEG("return");
  return image;
}

// ---------------------------------------------------------------- encoder

// libjpeg message routine of the encoder: warnings and messages at or below the
// trace level become CoderError in the image's record.
void HandleJPEGWriteWarning(j_common_ptr jpeg_info, int level)
{
  if (level >= 0 && jpeg_info->err->trace_level < level)
    return;
  JPEGErrorContext *context = GetErrorContext(jpeg_info);
  char message[JMSG_LENGTH_MAX];
  (*jpeg_info->err->format_message)(jpeg_info, message);
  ThrowException(&context->image->exception, CoderError, message, context->image->filename);
}

// libjpeg fatal-error routine of the encoder (a failed write, sampling factors
// libjpeg refuses, too few scanlines): records CoderError and jumps back.
[[noreturn]] void HandleJPEGWriteError(j_common_ptr jpeg_info)
{
  HandleJPEGWriteWarning(jpeg_info, 0);
  std::longjmp(GetErrorContext(jpeg_info)->recovery, 1);
}

// libjpeg destination manager that writes the image's blob.
struct JPEGBlobDestination
{
  jpeg_destination_mgr manager; // first, so that cinfo->dest leads back here
  Image *image;
  JOCTET *buffer;
};

void InitializeJPEGDestination(j_compress_ptr jpeg_info)
{
  auto *destination = reinterpret_cast<JPEGBlobDestination *>(jpeg_info->dest);
  destination->buffer = static_cast<JOCTET *>((*jpeg_info->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(jpeg_info), JPOOL_IMAGE, kJPEGBufferSize));
  destination->manager.next_output_byte = destination->buffer;
  destination->manager.free_in_buffer = kJPEGBufferSize;
}

boolean EmptyJPEGOutputBuffer(j_compress_ptr jpeg_info)
{
  auto *destination = reinterpret_cast<JPEGBlobDestination *>(jpeg_info->dest);
  const std::size_t count = WriteBlob(destination->image, kJPEGBufferSize, destination->buffer);
  if (count != kJPEGBufferSize)
    ERREXIT(jpeg_info, JERR_FILE_WRITE);
  destination->manager.next_output_byte = destination->buffer;
  destination->manager.free_in_buffer = kJPEGBufferSize;
  return TRUE;
}

void TerminateJPEGDestination(j_compress_ptr jpeg_info)
{
  auto *destination = reinterpret_cast<JPEGBlobDestination *>(jpeg_info->dest);
  const std::size_t count = kJPEGBufferSize - destination->manager.free_in_buffer;
  if (count != 0 && WriteBlob(destination->image, count, destination->buffer) != count)
    ERREXIT(jpeg_info, JERR_FILE_WRITE);
  if (SyncBlob(destination->image) != 0)
    ERREXIT(jpeg_info, JERR_FILE_WRITE);
}

// Installs the blob destination (from libjpeg's permanent pool).
void SetJPEGBlobDestination(j_compress_ptr jpeg_info, Image *image)
{
  auto *destination = static_cast<JPEGBlobDestination *>((*jpeg_info->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(jpeg_info), JPOOL_PERMANENT, sizeof(JPEGBlobDestination)));
  destination->image = image;
  destination->buffer = nullptr;
  destination->manager.init_destination = InitializeJPEGDestination;
  destination->manager.empty_output_buffer = EmptyJPEGOutputBuffer;
  destination->manager.term_destination = TerminateJPEGDestination;
  jpeg_info->dest = &destination->manager;
}

// Writes data as consecutive markers of at most 65533 bytes.
void WriteJPEGMarkerPieces(j_compress_ptr jpeg_info, int marker, const unsigned char *data,
                           std::size_t length)
{
  for (std::size_t offset = 0; offset < length; offset += kMarkerData)
  {
    const std::size_t n = length - offset < kMarkerData ? length - offset : kMarkerData;
    jpeg_write_marker(jpeg_info, marker, data + offset, static_cast<unsigned int>(n));
  }
}

// The ICC profile as APP2 markers of at most 65519 profile bytes each.
void WriteJPEGICCProfile(j_compress_ptr jpeg_info, const Image *image)
{
  const ProfileInfo &profile = image->color_profile;
  auto *chunk = static_cast<unsigned char *>(AcquireMemory(kICCChunk + 14));
  if (chunk == nullptr)
    return;
  const std::size_t count = (profile.length + kICCChunk - 1) / kICCChunk;
  for (std::size_t offset = 0; offset < profile.length; offset += kICCChunk)
  {
    const std::size_t n = profile.length - offset < kICCChunk ? profile.length - offset : kICCChunk;
    std::memcpy(chunk, "ICC_PROFILE", 12);
    chunk[12] = static_cast<unsigned char>(offset / kICCChunk + 1);
    chunk[13] = static_cast<unsigned char>(count);
    std::memcpy(chunk + 14, profile.info + offset, n);
    jpeg_write_marker(jpeg_info, JPEG_APP0 + 2, chunk, static_cast<unsigned int>(n + 14));
  }
  ReleaseMemory(&chunk);
}

// The IPTC profile as "Photoshop 3.0" APP13 markers of even length.
void WriteJPEGIPTCProfile(j_compress_ptr jpeg_info, const Image *image)
{
  const ProfileInfo &profile = image->iptc_profile;
  auto *chunk = static_cast<unsigned char *>(AcquireMemory(kIPTCChunk + 15));
  if (chunk == nullptr)
    return;
  for (std::size_t offset = 0; offset < profile.length; offset += kIPTCChunk)
  {
    const std::size_t n =
        profile.length - offset < kIPTCChunk ? profile.length - offset : kIPTCChunk;
    std::memcpy(chunk, "Photoshop 3.0", 14);
    std::memcpy(chunk + 14, profile.info + offset, n);
    std::size_t total = n + 14;
    if ((n & 1) != 0)
      chunk[total++] = 0;
    jpeg_write_marker(jpeg_info, JPEG_APP0 + 13, chunk, static_cast<unsigned int>(total));
  }
  ReleaseMemory(&chunk);
}

// The comment, the profiles and the generic "APPn" profiles, in that order.
void WriteJPEGMarkers(j_compress_ptr jpeg_info, const Image *image, bool logging)
{
  const ImageAttribute *comment = GetImageAttribute(image, "comment");
  if (comment != nullptr && comment->value != nullptr)
    WriteJPEGMarkerPieces(jpeg_info, JPEG_COM,
                          reinterpret_cast<const unsigned char *>(comment->value),
                          std::strlen(comment->value));
  if (image->color_profile.length != 0 && image->color_profile.info != nullptr)
  {
    WriteJPEGICCProfile(jpeg_info, image);
    if (logging)
      LogJPEG("ICC profile: %ld bytes", static_cast<long>(image->color_profile.length));
  }
  if (image->iptc_profile.length != 0 && image->iptc_profile.info != nullptr)
  {
    WriteJPEGIPTCProfile(jpeg_info, image);
    if (logging)
      LogJPEG("IPTC profile: %ld bytes", static_cast<long>(image->iptc_profile.length));
  }
  for (unsigned long i = 0; i < image->generic_profiles && image->generic_profile != nullptr; i++)
  {
    const ProfileInfo &profile = image->generic_profile[i];
    if (profile.name == nullptr || LocaleNCompare(profile.name, "APP", 3) != 0 ||
        profile.info == nullptr)
      continue;
    // APP0 to APP15 only: any other number names no marker.
    char *end = nullptr;
    const long n = std::strtol(profile.name + 3, &end, 10);
    if (end == profile.name + 3 || n < 0 || n > 15)
      continue;
    if (logging)
      LogJPEG("Profile: %s, %ld bytes", profile.name, static_cast<long>(profile.length));
    WriteJPEGMarkerPieces(jpeg_info, JPEG_APP0 + static_cast<int>(n), profile.info, profile.length);
  }
}
// Splits a sampling-factor option at commas: a list of heap texts ended by
// null (free each text and the list with ReleaseMemory). Allocation failure is
// fatal.
char **SplitSamplingFactors(const char *text)
{
  std::size_t count = 1;
  for (const char *p = text; *p != '\0'; p++)
    if (*p == ',')
      count++;
  auto **list = static_cast<char **>(AcquireMemory((count + 1) * sizeof(char *)));
  if (list == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToConvertText");
  std::size_t i = 0;
  for (const char *p = text;; p++)
  {
    const char *end = std::strchr(p, ',');
    const std::size_t length = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
    list[i] = static_cast<char *>(AcquireMemory(length + 1));
    if (list[i] == nullptr)
      QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", "UnableToConvertText");
    std::memcpy(list[i], p, length);
    list[i][length] = '\0';
    i++;
    if (end == nullptr)
      break;
    p = end;
  }
  list[i] = nullptr;
  return list;
}

// Reads one "HxV" pair (V = H when missing), truncated to integers.
void ParseSamplingPair(const char *text, int *horizontal, int *vertical)
{
  GeometryInfo geometry = {};
  const unsigned int flags = ParseGeometry(text, &geometry);
  *horizontal = static_cast<int>(geometry.rho);
  *vertical = (flags & HeightValue) != 0 ? static_cast<int>(geometry.sigma) : *horizontal;
}

// Sets the sampling factors of libjpeg's component table from the option;
// with none and a quality of 90 or more every component is 1x1. Touches only
// the table, so no libjpeg error can arise here.
void SetJPEGSamplingFactors(j_compress_ptr jpeg_info, const ImageInfo *image_info)
{
  if (image_info->sampling_factor == nullptr)
  {
    if (image_info->quality >= 90)
      for (int i = 0; i < MAX_COMPONENTS; i++)
        jpeg_info->comp_info[i].h_samp_factor = jpeg_info->comp_info[i].v_samp_factor = 1;
    return;
  }
  char **factors = SplitSamplingFactors(image_info->sampling_factor);
  int i = 0;
  for (; i < MAX_COMPONENTS && factors[i] != nullptr; i++)
    ParseSamplingPair(factors[i], &jpeg_info->comp_info[i].h_samp_factor,
                      &jpeg_info->comp_info[i].v_samp_factor);
  for (char **p = factors; *p != nullptr; p++)
    ReleaseMemory(p);
  ReleaseMemory(&factors);
  int horizontal, vertical;
  ParseSamplingPair(image_info->sampling_factor, &horizontal, &vertical);
  for (; i < MAX_COMPONENTS; i++)
  {
    jpeg_info->comp_info[i].h_samp_factor = horizontal;
    jpeg_info->comp_info[i].v_samp_factor = vertical;
  }
}

void LogJPEGWriteDetails(j_compress_ptr jpeg_info, const ImageInfo *image_info, const Image *image)
{
  LogJPEG(image->storage_class == PseudoClass ? "Storage class: PseudoClass"
                                              : "Storage class: DirectClass");
  LogJPEG("Depth: %lu", static_cast<unsigned long>(image->depth));
  if (image->colors != 0)
    LogJPEG("Number of colors: %lu", static_cast<unsigned long>(image->colors));
  else
    LogJPEG("Number of colors: unspecified");
  LogJPEG("JPEG data precision: %d", jpeg_info->data_precision);
  if (image_info->colorspace == YCbCrColorspace)
    LogJPEG("Colorspace: YCbCr");
  else if (image_info->colorspace == CMYKColorspace)
  {
    LogJPEG("Storage class: DirectClass");
    LogJPEG("Colorspace: CMYK");
  }
  const jpeg_component_info *c = jpeg_info->comp_info;
  switch (image->colorspace)
  {
  case RGBColorspace:
    LogJPEG(" Image colorspace is RGB");
    LogJPEG("Sampling factors: (%d,%d),(%d,%d),(%d,%d)", c[0].h_samp_factor, c[0].v_samp_factor,
            c[1].h_samp_factor, c[1].v_samp_factor, c[2].h_samp_factor, c[2].v_samp_factor);
    return;
  case GRAYColorspace:
    LogJPEG("Colorspace: GRAY");
    LogJPEG("Sampling factors: (%d,%d)", c[0].h_samp_factor, c[0].v_samp_factor);
    return;
  case YCbCrColorspace:
    LogJPEG("Colorspace: YCbCr");
    LogJPEG("Sampling factors: (%d,%d),(%d,%d),(%d,%d)", c[0].h_samp_factor, c[0].v_samp_factor,
            c[1].h_samp_factor, c[1].v_samp_factor, c[2].h_samp_factor, c[2].v_samp_factor);
    return;
  case CMYKColorspace:
    LogJPEG("Colorspace: CMYK");
    break;
  default:
    LogJPEG("Colorspace: %d", static_cast<int>(image->colorspace));
    break;
  }
  LogJPEG("Sampling factors: (%d,%d),(%d,%d),(%d,%d),(%d,%d)", c[0].h_samp_factor,
          c[0].v_samp_factor, c[1].h_samp_factor, c[1].v_samp_factor, c[2].h_samp_factor,
          c[2].v_samp_factor, c[3].h_samp_factor, c[3].v_samp_factor);
}

// Products of the luminance weights with every sample value, so that a gray
// sample is three look-ups and the same sums as the weighted formula.
struct LuminanceTables
{
  double red[256], green[256], blue[256];
  LuminanceTables()
  {
    for (int v = 0; v < 256; v++)
    {
      red[v] = 0.299 * v;
      green[v] = 0.587 * v;
      blue[v] = 0.114 * v;
    }
  }
};

// Fills scanlines from count pixels.
void LoadJPEGRows(const PixelPacket *p, JSAMPLE *q, std::size_t count, J_COLOR_SPACE colorspace)
{
  switch (colorspace)
  {
  case JCS_GRAYSCALE:
  {
    static const LuminanceTables weights;
    for (std::size_t x = 0; x < count; x++)
      q[x] = static_cast<JSAMPLE>(weights.red[p[x].red] + weights.green[p[x].green] +
                                  weights.blue[p[x].blue] + 0.5);
    return;
  }
  case JCS_CMYK:
    for (std::size_t x = 0; x < count; x++, q += 4)
    {
      q[0] = static_cast<JSAMPLE>(MaxSample - p[x].red);
      q[1] = static_cast<JSAMPLE>(MaxSample - p[x].green);
      q[2] = static_cast<JSAMPLE>(MaxSample - p[x].blue);
      q[3] = static_cast<JSAMPLE>(MaxSample - p[x].opacity);
    }
    return;
  default:
    ExportRGBRow(p, count, q);
    return;
  }
}

// Coefficient memory of the encoder. With optimised Huffman tables (and in a
// progressive file) libjpeg keeps every quantised coefficient of the image in
// block arrays: 128 bytes per 8x8 block and component, 72 MB for a 4000x3000
// picture at 4:4:4. libjpeg takes them fresh from the system for every file,
// and the first touch of fresh pages costs more than the whole compression,
// so the encoder replaces libjpeg's block arrays with its own, laid out in
// pixel memory from the pool (quarle/pixel_pool.h): a process that writes
// several files pays for those pages once. The arrays hold exactly what
// libjpeg's would (pooled memory comes cleared, as arrays asked to start at
// zero must), so the file does not change.
struct JPEGBlockArray
{
  JBLOCKARRAY rows; // null until realised
  JDIMENSION blocks_per_row;
  JDIMENSION row_count;
  JDIMENSION max_access; // rows one access may span
  JPEGBlockArray *next;
};

// One block of pixel memory holding the arrays realised together.
struct JPEGBlockMemory
{
  void *block;
  std::size_t mapped;
  JPEGBlockMemory *next;
};

// The compressor's client data: libjpeg's own memory methods that the encoder
// replaces, and the arrays and memory of the current image.
struct JPEGCoefficientMemory
{
  jpeg_memory_mgr libjpeg;
  JPEGBlockArray *arrays;  // in libjpeg's image pool
  JPEGBlockMemory *blocks; // records in libjpeg's image pool
};

JPEGCoefficientMemory *GetCoefficientMemory(j_common_ptr jpeg_info)
{
  return static_cast<JPEGCoefficientMemory *>(jpeg_info->client_data);
}

jvirt_barray_ptr RequestJPEGBlockArray(j_common_ptr jpeg_info, int pool_id, boolean,
                                       JDIMENSION blocks_per_row, JDIMENSION row_count,
                                       JDIMENSION max_access)
{
  // As libjpeg: block arrays live as long as the image.
  if (pool_id != JPOOL_IMAGE)
    ERREXIT1(jpeg_info, JERR_BAD_POOL_ID, pool_id);
  JPEGCoefficientMemory *memory = GetCoefficientMemory(jpeg_info);
  auto *array = static_cast<JPEGBlockArray *>(
      (*memory->libjpeg.alloc_small)(jpeg_info, JPOOL_IMAGE, sizeof(JPEGBlockArray)));
  *array = {nullptr, blocks_per_row, row_count, max_access, memory->arrays};
  memory->arrays = array;
  return reinterpret_cast<jvirt_barray_ptr>(array);
}

// Gives the image's coefficient memory back to the pool.
void ReleaseJPEGBlockMemory(JPEGCoefficientMemory *memory)
{
  for (JPEGBlockMemory *p = memory->blocks; p != nullptr; p = p->next)
    RelinquishPixelMemory(p->block, p->mapped);
  memory->blocks = nullptr;
  memory->arrays = nullptr;
}

void RealizeJPEGBlockArrays(j_common_ptr jpeg_info)
{
  JPEGCoefficientMemory *memory = GetCoefficientMemory(jpeg_info);
  (*memory->libjpeg.realize_virt_arrays)(jpeg_info);
  std::uint64_t bytes = 0;
  for (const JPEGBlockArray *a = memory->arrays; a != nullptr; a = a->next)
    if (a->rows == nullptr)
      bytes += static_cast<std::uint64_t>(a->blocks_per_row) * a->row_count * sizeof(JBLOCK);
  if (bytes == 0)
    return;
  auto *record = static_cast<JPEGBlockMemory *>(
      (*memory->libjpeg.alloc_small)(jpeg_info, JPOOL_IMAGE, sizeof(JPEGBlockMemory)));
  record->mapped = 0;
  record->block = bytes > SIZE_MAX
                      ? nullptr
                      : AcquirePixelMemory(static_cast<std::size_t>(bytes), &record->mapped);
  if (record->block == nullptr)
    ERREXIT1(jpeg_info, JERR_OUT_OF_MEMORY, 10);
  record->next = memory->blocks;
  memory->blocks = record;
  auto *blocks = static_cast<JBLOCK *>(record->block);
  for (JPEGBlockArray *a = memory->arrays; a != nullptr; a = a->next)
  {
    if (a->rows != nullptr)
      continue;
    a->rows = static_cast<JBLOCKARRAY>((*memory->libjpeg.alloc_large)(
        jpeg_info, JPOOL_IMAGE, static_cast<std::size_t>(a->row_count) * sizeof(JBLOCKROW)));
    for (JDIMENSION y = 0; y < a->row_count; y++, blocks += a->blocks_per_row)
      a->rows[y] = blocks;
  }
}

JBLOCKARRAY AccessJPEGBlockArray(j_common_ptr jpeg_info, jvirt_barray_ptr pointer,
                                 JDIMENSION start_row, JDIMENSION row_count, boolean)
{
  const auto *array = reinterpret_cast<const JPEGBlockArray *>(pointer);
  if (array->rows == nullptr || row_count > array->max_access ||
      static_cast<std::uint64_t>(start_row) + row_count > array->row_count)
    ERREXIT(jpeg_info, JERR_BAD_VIRTUAL_ACCESS);
  return array->rows + start_row;
}

void FreeJPEGPool(j_common_ptr jpeg_info, int pool_id)
{
  JPEGCoefficientMemory *memory = GetCoefficientMemory(jpeg_info);
  if (pool_id == JPOOL_IMAGE)
    ReleaseJPEGBlockMemory(memory);
  (*memory->libjpeg.free_pool)(jpeg_info, pool_id);
}

void DestroyJPEGMemory(j_common_ptr jpeg_info)
{
  JPEGCoefficientMemory *memory = GetCoefficientMemory(jpeg_info);
  ReleaseJPEGBlockMemory(memory);
  (*memory->libjpeg.self_destruct)(jpeg_info);
}

// Installs the block arrays above in a compressor just created; memory must
// outlive it.
void UsePooledCoefficientMemory(j_compress_ptr jpeg_info, JPEGCoefficientMemory *memory)
{
  jpeg_memory_mgr *methods = jpeg_info->mem;
  memory->libjpeg = *methods;
  memory->arrays = nullptr;
  memory->blocks = nullptr;
  jpeg_info->client_data = memory;
  methods->request_virt_barray = RequestJPEGBlockArray;
  methods->realize_virt_arrays = RealizeJPEGBlockArrays;
  methods->access_virt_barray = AccessJPEGBlockArray;
  methods->free_pool = FreeJPEGPool;
  methods->self_destruct = DestroyJPEGMemory;
}

// Working state of one encode, kept off the frames a long jump crosses.
struct JPEGWriteState
{
  jpeg_compress_struct info;
  JPEGErrorContext error;
  JPEGCoefficientMemory memory;
  // The buffer of a batch of scanlines when libjpeg cannot read the pixels
  // themselves, and the scanlines of the batch.
  JSAMPLE *row;
  JSAMPROW rows[kJPEGBatchRows];
};

// Ends an encode that stopped before its last row: libjpeg's state and the
// row are freed, the reason recorded and the blob closed. Returns false.
bool AbortJPEGRows(Image *image, JPEGWriteState *state, WriterStop stop)
{
  jpeg_destroy_compress(&state->info);
  ReleaseMemory(&state->row);
  return ThrowWriterStop(image, stop);
}

// Ends an encode whose colourspace conversion failed (the reason is in the
// image's record): libjpeg's state is freed and the blob closed. Returns false.
bool AbortJPEGColorspace(Image *image, JPEGWriteState *state)
{
  jpeg_destroy_compress(&state->info);
  ReleaseMemory(&state->row);
  CloseBlob(image);
  return false;
}

// The encoder proper: true, or false with the reason in the image's record.
bool EncodeJPEG(const ImageInfo *image_info, Image *image, JPEGWriteState *state)
{
  const bool logging = IsEventLogged(CoderEvent);
  j_compress_ptr jpeg_info = &state->info;
  state->error.image = image;
  jpeg_info->err = jpeg_std_error(&state->error.manager);
  state->error.manager.emit_message = HandleJPEGWriteWarning;
  state->error.manager.error_exit = HandleJPEGWriteError;
  if (setjmp(state->error.recovery) != 0)
  {
    jpeg_destroy_compress(jpeg_info);
    ReleaseMemory(&state->row);
    CloseBlob(image);
    return false;
  }
  jpeg_create_compress(jpeg_info);
  UsePooledCoefficientMemory(jpeg_info, &state->memory);
  SetJPEGBlobDestination(jpeg_info, image);
  jpeg_info->image_width = static_cast<JDIMENSION>(image->columns);
  jpeg_info->image_height = static_cast<JDIMENSION>(image->rows);
  jpeg_info->input_components = 3;
  jpeg_info->data_precision = 8;
  jpeg_info->in_color_space = JCS_RGB;
  if (image_info->colorspace == YCbCrColorspace)
  {
    jpeg_info->in_color_space = JCS_YCbCr;
    if (!SetImageColorspace(image, YCbCrColorspace))
      return AbortJPEGColorspace(image, state);
  }
  else if (image_info->colorspace == CMYKColorspace)
  {
    jpeg_info->input_components = 4;
    jpeg_info->in_color_space = JCS_CMYK;
    if (!SetImageColorspace(image, CMYKColorspace))
      return AbortJPEGColorspace(image, state);
  }
  else if (image->colorspace == CMYKColorspace)
  {
    jpeg_info->input_components = 4;
    jpeg_info->in_color_space = JCS_CMYK;
  }
  else if (image->colorspace == YCbCrColorspace)
    jpeg_info->in_color_space = JCS_YCbCr;
  else if (image->colorspace != RGBColorspace && !SetImageColorspace(image, RGBColorspace))
    return AbortJPEGColorspace(image, state);
  if (image_info->type != TrueColorType && IsGrayImage(image, &image->exception))
  {
    jpeg_info->input_components = 1;
    jpeg_info->in_color_space = JCS_GRAYSCALE;
  }
  jpeg_set_defaults(jpeg_info);
  jpeg_info->density_unit = 1;
  if (logging)
    LogJPEG("Image resolution: %ld,%ld", static_cast<long>(image->x_resolution),
            static_cast<long>(image->y_resolution));
  if (image->x_resolution != 0.0 && image->y_resolution != 0.0)
  {
    jpeg_info->write_JFIF_header = TRUE;
    jpeg_info->X_density = static_cast<UINT16>(static_cast<long>(image->x_resolution));
    jpeg_info->Y_density = static_cast<UINT16>(static_cast<long>(image->y_resolution));
    if (image->units == PixelsPerCentimeterResolution)
      jpeg_info->density_unit = 2;
  }
  jpeg_info->dct_method = JDCT_FLOAT;
  jpeg_info->optimize_coding = TRUE;
  if (image_info->interlace != NoInterlace)
    jpeg_simple_progression(jpeg_info);
  if (logging)
    LogJPEG(image_info->interlace != NoInterlace ? "Interlace: progressive"
                                                 : "Interlace: nonprogressive");
  if (image->compression == LosslessJPEGCompression || image_info->quality > 100)
  {
    jpeg_set_quality(jpeg_info, 100, TRUE);
    if (logging)
      LogJPEG("Quality: 100");
  }
  else
  {
    jpeg_set_quality(jpeg_info, static_cast<int>(image_info->quality), TRUE);
    if (logging)
      LogJPEG("Quality: %lu", image_info->quality);
  }
  SetJPEGSamplingFactors(jpeg_info, image_info);
  // RGB pixels go to libjpeg as they lie in memory: libjpeg-turbo reads BGRX
  // samples with the same colour conversion as RGB ones.
  const bool direct = jpeg_info->in_color_space == JCS_RGB;
  if (direct)
  {
    jpeg_info->in_color_space = JCS_EXT_BGRX;
    jpeg_info->input_components = 4;
  }
  jpeg_start_compress(jpeg_info, TRUE);
  if (logging)
    LogJPEGWriteDetails(jpeg_info, image_info, image);
  WriteJPEGMarkers(jpeg_info, image, logging);
  const unsigned long batch = JPEGBatchRows(image->columns);
  std::size_t row_bytes = 0, batch_bytes = 0;
  if (!CheckedMultiply(image->columns, static_cast<std::size_t>(jpeg_info->input_components),
                       &row_bytes) ||
      !CheckedMultiply(row_bytes, batch, &batch_bytes) ||
      (!direct && (state->row = static_cast<JSAMPLE *>(AcquireMemory(batch_bytes))) == nullptr))
  {
    jpeg_destroy_compress(jpeg_info);
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    CloseBlob(image);
    return false;
  }
  unsigned long count = 0;
  for (unsigned long y = 0; y < image->rows; y += count)
  {
    count = image->rows - y < batch ? image->rows - y : batch;
    const PixelPacket *p = AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, count,
                                              &image->exception);
    if (p == nullptr)
      return AbortJPEGRows(image, state, WriterStop::UnreadableRow);
    // libjpeg only reads the rows it is given.
    for (unsigned long i = 0; i < count; i++)
      state->rows[i] =
          direct ? reinterpret_cast<JSAMPROW>(const_cast<PixelPacket *>(p + i * image->columns))
                 : state->row + i * row_bytes;
    if (!direct)
      LoadJPEGRows(p, state->row, static_cast<std::size_t>(image->columns) * count,
                   jpeg_info->in_color_space);
    unsigned long written = 0;
    while (written < count)
    {
      const JDIMENSION rows = jpeg_write_scanlines(jpeg_info, state->rows + written,
                                                   static_cast<JDIMENSION>(count - written));
      if (rows == 0)
        return AbortJPEGRows(image, state, WriterStop::UnreadableRow);
      written += rows;
    }
    for (unsigned long i = 0; i < count; i++)
      if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(y + i), &image->exception))
        return AbortJPEGRows(image, state, WriterStop::Cancelled);
  }
  jpeg_finish_compress(jpeg_info);
  jpeg_destroy_compress(jpeg_info);
  ReleaseMemory(&state->row);
  CloseBlob(image);
  return true;
}

// Writes one image as JPEG: true, or false with the reason in the image's record.
bool WriteJPEGImage(const ImageInfo *image_info, Image *image)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogJPEG("enter");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
  {
    ThrowException(&image->exception, FileOpenError, "UnableToOpenFile", image->filename);
    return false;
  }
  auto *state = static_cast<JPEGWriteState *>(AcquireMemory(sizeof(JPEGWriteState)));
  if (state == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    CloseBlob(image);
    return false;
  }
  std::memset(static_cast<void *>(state), 0, sizeof(*state));
  const bool status = EncodeJPEG(image_info, image, state);
  ReleaseMemory(&state);
  if (logging)
    LogJPEG("return");
  return status;
}
} // namespace

namespace
{
// The records of the module; version is the library version number, such as 62.
std::array<FormatRow, 2> FormatRows(const char *version)
{
  return {{{.tag = "JPEG",
            .description = "Joint Photographic Experts Group JFIF format",
            .version = version,
            .module = NoModuleName,
            .decoder = ReadJPEGImage,
            .encoder = WriteJPEGImage,
            .magic = IsJPEG,
            .adjoin = false,
            .thread_support = false},
           {.tag = "JPG",
            .description = "Joint Photographic Experts Group JFIF format",
            .decoder = ReadJPEGImage,
            .encoder = WriteJPEGImage,
            .adjoin = false,
            .thread_support = false}}};
}
} // namespace

void RegisterJPEGImage()
{
  char version[MaxTextSize];
  FormatString(version, "%d", JPEG_LIB_VERSION);
  RegisterFormatRows("JPEG", FormatRows(version));
}

void UnregisterJPEGImage()
{
  UnregisterFormatRows(FormatRows(nullptr));
}
