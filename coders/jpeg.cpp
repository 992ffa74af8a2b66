// JPEG/JFIF coder (libjpeg): registration, and the decoder with its blob source
// and marker readers. The encoder is in jpeg_write.cpp.
//
// libjpeg reports fatal errors by a long jump back into the handler that set the
// recovery point. Every frame such a jump can cross (the handler's libjpeg
// sections, the callbacks and marker readers below) holds only plain data, so
// that no destructor is skipped: the decoder's state lives in a plain record
// allocated before the recovery point is set.
#include <array>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/jpeg_private.h"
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
// Extra bytes of a batch buffer, for FirstScanline.
constexpr std::size_t kJPEGBatchSkew = 64;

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
  // The coefficient buffers' working memory, held until the decompressor ends.
  WorkingMemoryCharge coefficient_charge;
  // The rows written straight into the cache, from the first batch on; ended
  // (which clears the rows never written) on every way out of the decode.
  RowWriter *target;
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
  // Every segment is a profile: millions of tiny ones are held to the working
  // memory bound before each is allocated.
  const SignedSize charge = GetProfileRecordBytes(name, static_cast<std::size_t>(length));
  if (!AcquireImageMetadata(image, charge))
    return NoteMarkerMemoryFailure(jpeg_info);
  profile->name = AcquireString(name);
  profile->info = static_cast<unsigned char *>(AcquireMemory(static_cast<std::size_t>(length)));
  if (profile->info == nullptr)
  {
    ReleaseMemory(&profile->name);
    ReleaseImageMetadata(image, charge);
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
      q[x] = PixelPacket{p[x], p[x], p[x], FullyOpaque};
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
    q[x] = PixelPacket{p[third], p[second], p[0], FullyOpaque};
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

// Decodes up to count scanlines into rows; the number decoded, fewer when
// libjpeg stops giving rows.
unsigned long ReadJPEGRows(j_decompress_ptr jpeg_info, JSAMPROW *rows, unsigned long count)
{
  unsigned long done = 0;
  while (done < count)
  {
    const JDIMENSION read =
        jpeg_read_scanlines(jpeg_info, rows + done, static_cast<JDIMENSION>(count - done));
    if (read == 0)
      break;
    done += read;
  }
  return done;
}

// Ends the rows written into the cache, if any.
void EndJPEGRows(JPEGReadState *state)
{
  delete state->target;
  state->target = nullptr;
}

// Ends the decompressor and gives back the memory charged for it.
void DestroyJPEGDecompress(JPEGReadState *state)
{
  jpeg_destroy_decompress(&state->info);
  state->coefficient_charge.Release();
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
SignedSize CoefficientBufferBytes(j_decompress_ptr jpeg_info)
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
  return static_cast<SignedSize>(blocks * sizeof(JBLOCK));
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
  const std::uint64_t needed = MinimumFirstScanBytes(jpeg_info);
  const std::uint64_t buffered = jpeg_info->src->bytes_in_buffer;
  if (needed > buffered && !BlobHoldsBytes(image, needed - buffered))
  {
    ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
    return false;
  }
  if (ping)
    return true;
  const SignedSize coefficients = CoefficientBufferBytes(jpeg_info);
  if (coefficients != 0)
  {
    if (!state->coefficient_charge.Acquire(static_cast<std::uint64_t>(coefficients)))
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return false;
    }
  }
  // libjpeg's large allocations may use what the limit leaves after the
  // charge plus the charge itself; 0 would mean no bound.
  const SignedSize memory = GetWorkingMemoryAvailable();
  if (memory >= 0)
  {
    const SignedSize bound = memory + coefficients;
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
    EndJPEGRows(state);
    ReleaseMemory(&state->row);
    DestroyJPEGDecompress(state);
    CopyImageException(image, exception);
    CloseBlob(image);
    if (ReportReadLimit(image, exception))
    {
      DestroyImageList(image);
      return nullptr;
    }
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
      (state->row = static_cast<JSAMPLE *>(AcquireMemory(batch_bytes + kJPEGBatchSkew))) ==
          nullptr ||
      (state->target = new (std::nothrow) RowWriter(image)) == nullptr)
  {
    ReleaseMemory(&state->row);
    DestroyJPEGDecompress(state);
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  // Batches of scanlines, small enough to stay in the cache, are decoded and
  // then converted straight into the pixels.
  JSAMPLE *scanlines = FirstScanline(state->row);
  for (unsigned long i = 0; i < batch; i++)
    state->rows[i] = scanlines + i * row_bytes;
  bool stopped = false, refused = false;
  for (unsigned long y = 0; y < image->rows && !stopped;)
  {
    const unsigned long count = image->rows - y < batch ? image->rows - y : batch;
    const unsigned long decoded = ReadJPEGRows(jpeg_info, state->rows, count);
    // Progress goes row by row; where it stops, the rows after are left as
    // if never decoded.
    for (unsigned long i = 0; i < decoded && !stopped; i++, y++)
    {
      PixelPacket *q = state->target->Begin(y);
      if (q == nullptr)
      {
        stopped = refused = true;
        break;
      }
      StoreJPEGRow(state->rows[i], q, state->target->Indexes(), image->columns, components,
                   jpeg_info->out_color_space);
      refused = !state->target->End();
      stopped = refused || !ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception);
    }
    if (decoded < count)
      stopped = true;
  }
  EndJPEGRows(state);
  if (refused)
  {
    // The cache's reason, not libjpeg's complaint of the scanlines never
    // taken that finishing the decompressor would give.
    ReleaseMemory(&state->row);
    DestroyJPEGDecompress(state);
    return RefuseReader(exception, image);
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
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  auto *state = new (std::nothrow) JPEGReadState{};
  if (state == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  image = DecodeJPEG(image_info, image, state, exception);
  // Every way out of the decode comes here: the comments of a returned image
  // are stored, and freed in any case.
  StoreJPEGComments(state, image);
  delete state;
  if (logging)
    LogJPEG("return");
  return image;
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
            .thread_support = false,
            .sequential_read = true},
           {.tag = "JPG",
            .description = "Joint Photographic Experts Group JFIF format",
            .decoder = ReadJPEGImage,
            .encoder = WriteJPEGImage,
            .adjoin = false,
            .thread_support = false,
            .sequential_read = true}}};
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
