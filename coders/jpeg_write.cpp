// JPEG/JFIF encoder (libjpeg): the blob destination, the marker writers, the
// sampling factors and the pooled coefficient memory.
//
// libjpeg reports fatal errors by a long jump back into the handler that set the
// recovery point. Every frame such a jump can cross (the encoder's libjpeg
// sections, the callbacks and marker writers below) holds only plain data, so
// that no destructor is skipped: the encoder's state lives in a plain record
// allocated before the recovery point is set.
#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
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
// Profile bytes per APP2 marker: 65533 data bytes less the 14-byte ICC header.
constexpr std::size_t kICCChunk = 65519;
// IPTC bytes per APP13 marker: leaves room for the 14-byte header and a pad byte.
constexpr std::size_t kIPTCChunk = 65500;
// Data bytes of one marker: its 16-bit length counts itself.
constexpr std::size_t kMarkerData = 65533;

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

// What starts each marker of a piece of a long block of data.
struct MarkerHead
{
  const char *text;      // with its terminating NUL
  std::size_t length;    // of text, the NUL counted
  bool numbered = false; // a byte with the piece's number (from 1) and one with the count follow
};

// Writes data as consecutive markers, each the head and at most piece bytes
// of the data; with pad, a piece of odd length is followed by a zero byte.
void WriteJPEGMarkerPieces(j_compress_ptr jpeg_info, int marker, const unsigned char *data,
                           std::size_t length, std::size_t piece, const MarkerHead &head = {},
                           bool pad = false)
{
  const std::size_t count = (length + piece - 1) / piece;
  const std::size_t head_length = head.length + (head.numbered ? 2 : 0);
  for (std::size_t offset = 0; offset < length; offset += piece)
  {
    const std::size_t n = length - offset < piece ? length - offset : piece;
    const bool padded = pad && (n & 1) != 0;
    jpeg_write_m_header(jpeg_info, marker,
                        static_cast<unsigned int>(head_length + n + (padded ? 1 : 0)));
    for (std::size_t i = 0; i < head.length; i++)
      jpeg_write_m_byte(jpeg_info, static_cast<unsigned char>(head.text[i]));
    if (head.numbered)
    {
      jpeg_write_m_byte(jpeg_info, static_cast<unsigned char>(offset / piece + 1));
      jpeg_write_m_byte(jpeg_info, static_cast<unsigned char>(count));
    }
    for (std::size_t i = 0; i < n; i++)
      jpeg_write_m_byte(jpeg_info, data[offset + i]);
    if (padded)
      jpeg_write_m_byte(jpeg_info, 0);
  }
}

// The comment, the profiles and the generic "APPn" profiles, in that order.
void WriteJPEGMarkers(j_compress_ptr jpeg_info, const Image *image, bool logging)
{
  const ImageAttribute *comment = GetImageAttribute(image, "comment");
  if (comment != nullptr && comment->value != nullptr)
    WriteJPEGMarkerPieces(jpeg_info, JPEG_COM,
                          reinterpret_cast<const unsigned char *>(comment->value),
                          std::strlen(comment->value), kMarkerData);
  if (image->color_profile.length != 0 && image->color_profile.info != nullptr)
  {
    // Profile bytes per APP2 marker, each numbered with the count.
    WriteJPEGMarkerPieces(jpeg_info, JPEG_APP0 + 2, image->color_profile.info,
                          image->color_profile.length, kICCChunk, {"ICC_PROFILE", 12, true});
    if (logging)
      LogJPEG("ICC profile: %ld bytes", static_cast<long>(image->color_profile.length));
  }
  if (image->iptc_profile.length != 0 && image->iptc_profile.info != nullptr)
  {
    // "Photoshop 3.0" APP13 markers of even length.
    WriteJPEGMarkerPieces(jpeg_info, JPEG_APP0 + 13, image->iptc_profile.info,
                          image->iptc_profile.length, kIPTCChunk, {"Photoshop 3.0", 14}, true);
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
    WriteJPEGMarkerPieces(jpeg_info, JPEG_APP0 + static_cast<int>(n), profile.info, profile.length,
                          kMarkerData);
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
  int components = 4;
  switch (image->colorspace)
  {
  case RGBColorspace:
    LogJPEG(" Image colorspace is RGB");
    components = 3;
    break;
  case GRAYColorspace:
    LogJPEG("Colorspace: GRAY");
    components = 1;
    break;
  case YCbCrColorspace:
    LogJPEG("Colorspace: YCbCr");
    components = 3;
    break;
  case CMYKColorspace:
    LogJPEG("Colorspace: CMYK");
    break;
  default:
    LogJPEG("Colorspace: %d", static_cast<int>(image->colorspace));
    break;
  }
  // "(h,v)" of each component libjpeg set up, joined by commas: a gray
  // picture of an RGB image is written with one component, and the entries
  // past it were never set.
  components = std::min(components, jpeg_info->num_components);
  char factors[MaxTextSize] = "";
  std::size_t used = 0;
  for (int i = 0; i < components && used < sizeof(factors); i++)
  {
    const int n =
        std::snprintf(factors + used, sizeof(factors) - used, "%s(%d,%d)", i == 0 ? "" : ",",
                      jpeg_info->comp_info[i].h_samp_factor, jpeg_info->comp_info[i].v_samp_factor);
    if (n < 0)
      break;
    used += static_cast<std::size_t>(n);
  }
  LogJPEG("Sampling factors: %s", factors);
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

// The compressor's client data: libjpeg's own memory methods that the encoder
// replaces, and the arrays and memory of the current image.
struct JPEGCoefficientMemory
{
  jpeg_memory_mgr libjpeg;
  JPEGBlockArray *arrays; // in libjpeg's image pool
  // One block of pixel memory for each set of arrays realised together.
  std::vector<PixelMemoryBlock> blocks;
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
  memory->blocks.clear();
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
  // No exception may cross libjpeg's frames, and the long jump of ERREXIT1
  // leaves nothing here to destroy.
  bool listed = true;
  try
  {
    memory->blocks.emplace_back();
  }
  catch (const std::bad_alloc &)
  {
    listed = false;
  }
  if (!listed || bytes > SIZE_MAX ||
      !memory->blocks.back().Acquire(static_cast<std::size_t>(bytes)))
    ERREXIT1(jpeg_info, JERR_OUT_OF_MEMORY, 10);
  auto *blocks = memory->blocks.back().as<JBLOCK>();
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
  memory->blocks.clear();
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
} // namespace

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
  auto *state = new (std::nothrow) JPEGWriteState{};
  if (state == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    CloseBlob(image);
    return false;
  }
  const bool status = EncodeJPEG(image_info, image, state);
  delete state;
  if (logging)
    LogJPEG("return");
  return status;
}
