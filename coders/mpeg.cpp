// MPEG video coder through delegates: "mpeg-probe" tells a stream's frame size
// and count, "mpeg-decode" turns it into one file of PPM frames, "mpeg-encode" turns planar YUV
// frames into a stream described by a parameter file.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/read_write.h"
#include "quarle/convert_blob.h"
#include "quarle/delegate.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/path.h"
#include "quarle/spawn.h"
#include "quarle/transform.h"
#include "quarle/utility.h"

namespace
{
// A sequence header start code.
bool IsMPEG(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\000\000\001\263", 4) == 0;
}

// The default intra quantizer matrix of the MPEG standards.
constexpr unsigned char kIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// How often a frame is encoded: once per three hundredths of a second of its
// delay, at least once.
unsigned long FrameRepetitions(const Image *frame)
{
  return std::max<unsigned long>(1, (frame->delay + 1) / 3);
}

// An orphan copy of the frame at the even size the parameter file names (the
// YUV frames of the encoder are of that size): a frame of odd columns or rows
// has its last column or row repeated. Null with the reason in exception.
ImagePtr EvenSizedFrame(const Image *frame, ExceptionInfo *exception)
{
  const unsigned long columns = (frame->columns + 1) / 2 * 2;
  const unsigned long rows = (frame->rows + 1) / 2 * 2;
  if (columns == frame->columns && rows == frame->rows)
    return ImagePtr(CloneImage(frame, 0, 0, true, exception));
  ImagePtr copy(CloneImage(frame, columns, rows, true, exception));
  if (copy == nullptr)
    return nullptr;
  copy->storage_class = DirectClass;
  for (unsigned long y = 0; y < rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(
        frame, 0, static_cast<long>(std::min(y, frame->rows - 1)), frame->columns, 1, exception);
    PixelPacket *q = SetImagePixels(copy.get(), 0, static_cast<long>(y), columns, 1);
    if (p == nullptr || q == nullptr)
      return nullptr;
    std::copy(p, p + frame->columns, q);
    std::fill(q + frame->columns, q + columns, p[frame->columns - 1]);
    if (!SyncImagePixels(copy.get()))
      return nullptr;
  }
  return copy;
}

// The name of a frame's file beside the base name, made whole: one too long
// for the name fields is refused where it is written, never cut.
std::string FrameName(const char *base, unsigned long number)
{
  return std::string(base) + "." + std::to_string(number) + ".yuv";
}

// Writes 64 matrix values, eight to a line; false when the file could not be
// written.
bool WriteMatrixFile(const std::string &path, const double *values)
{
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr)
    return false;
  for (int i = 0; i < 64; i++)
  {
    const double limited = std::clamp(values[i], 1.0, 255.0);
    std::fprintf(file, " %d", static_cast<int>(limited));
    if (i % 8 == 7)
      std::fputc('\n', file);
  }
  return std::fclose(file) == 0;
}
} // namespace

// Writes the parameter file of the MPEG-2 reference encoder under base and,
// for a quality other than 75, its quantizer matrix files "base.iqm" and
// "base.niq". True on success; false when a file could not be written or the
// sampling factor does not suit the stream kind.
bool WriteMPEGParameterFile(const ImageInfo *image_info, Image *image, const char *base)
{
  const bool mpeg1 = LocaleCompare(image_info->format, "M2V") != 0;
  const int m1 = mpeg1 ? 1 : 0;
  GeometryInfo sampling{2.0, 2.0, 0.0, 0.0};
  if (image_info->sampling_factor != nullptr)
  {
    const unsigned int flags = ParseGeometry(image_info->sampling_factor, &sampling);
    if ((flags & HeightValue) == 0)
      sampling.sigma = sampling.rho;
  }
  const bool vertical_2 = sampling.sigma == 2.0;
  if (sampling.rho != 2.0 || (sampling.sigma != 2.0 && (mpeg1 || sampling.sigma != 1.0)))
    return false;
  const unsigned long quality = image_info->quality;
  if (quality != 75)
  {
    double intra[64], non_intra[64];
    for (int i = 0; i < 64; i++)
    {
      if (quality < 75)
      {
        const double factor = std::max(1.0, (75.0 - static_cast<double>(quality)) / 8.0);
        intra[i] = kIntraMatrix[i] * factor + 0.5;
      }
      else
      {
        const double factor = std::max(1.0, 2.0 * (static_cast<double>(quality) - 75.0));
        intra[i] = kIntraMatrix[i] / factor;
      }
      non_intra[i] = 66.0 - 2.0 * static_cast<double>(quality) / 3.0;
    }
    if (!WriteMatrixFile(std::string(base) + ".iqm", intra) ||
        !WriteMatrixFile(std::string(base) + ".niq", non_intra))
      return false;
  }
  std::FILE *file = std::fopen(base, "w");
  if (file == nullptr)
    return false;
  unsigned long frames = 0;
  for (const Image *p = image; p != nullptr; p = p->next)
    frames += FrameRepetitions(p);
  const unsigned long width = (image->columns + 1) / 2 * 2;
  const unsigned long height = (image->rows + 1) / 2 * 2;
  std::fprintf(file, "MPEG\n");
  // The names in full: the encoder opens the files they name.
  std::fprintf(file, "%s.%%d\n", image->filename);
  std::fprintf(file, "-\n");
  if (quality == 75)
    std::fprintf(file, "-\n-\n");
  else
    std::fprintf(file, "%s.iqm\n%s.niq\n", base, base);
  std::fprintf(file, "%s.log\n", base);
  std::fprintf(file, "1\n");
  std::fprintf(file, "%lu\n", frames);
  std::fprintf(file, "0\n");
  std::fprintf(file, "00:00:00:00\n");
  if (quality > 98)
    std::fprintf(file, "1\n");
  else
    std::fprintf(file, "%d\n", mpeg1 ? 12 : 15);
  std::fprintf(file, "%d\n", quality > 98 ? 1 : 3);
  std::fprintf(file, "%d\n", m1);
  std::fprintf(file, "0\n");
  std::fprintf(file, "%lu\n%lu\n", width, height);
  std::fprintf(file, "%d\n%d\n", mpeg1 ? 8 : 2, mpeg1 ? 3 : 5);
  std::fprintf(file, "%.1f\n", mpeg1 ? 1152000.0 : 5000000.0);
  std::fprintf(file, "%d\n", mpeg1 ? 20 : 112);
  std::fprintf(file, "0\n");
  std::fprintf(file, "%d\n", m1);
  std::fprintf(file, "%d\n%d\n", mpeg1 ? 4 : 1, mpeg1 ? 8 : 4);
  std::fprintf(file, "%d\n", m1);
  std::fprintf(file, "%d\n", vertical_2 ? 1 : 2);
  std::fprintf(file, "%d\n", mpeg1 ? 1 : 2);
  std::fprintf(file, "5\n5\n");
  std::fprintf(file, "%d\n", mpeg1 ? 5 : 4);
  std::fprintf(file, "%lu\n%lu\n", width, height);
  std::fprintf(file, "0\n");
  std::fprintf(file, "%d\n", 1 - m1);
  std::fprintf(file, "%d %d %d\n", m1, m1, m1);
  std::fprintf(file, "0 0 0\n");
  std::fprintf(file, "%d %d %d\n", 1 - m1, 1 - m1, 1 - m1);
  std::fprintf(file, "%d 0 0\n", 1 - m1);
  std::fprintf(file, "0 0 0\n");
  std::fprintf(file, "0\n");
  std::fprintf(file, "%d\n", m1);
  for (int i = 0; i < 9; i++)
    std::fprintf(file, "0\n");
  std::fprintf(file, "2 2 11 11\n1 1 3 3\n1 1 7 7\n1 1 7 7\n1 1 3 3\n");
  const bool ok = std::ferror(file) == 0;
  return std::fclose(file) == 0 && ok;
}

namespace
{
// The video stream's frame size and frame count as the "mpeg-probe" delegate
// wrote them ("width,height,count"); false when the answer is not that.
bool ReadProbeAnswer(const char *path, unsigned long *columns, unsigned long *rows,
                     unsigned long *count)
{
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr)
    return false;
  const bool read = std::fscanf(file, "%lu,%lu,%lu", columns, rows, count) == 3;
  std::fclose(file);
  return read && *columns != 0 && *rows != 0;
}

// The ffmpeg demuxer of the stream whose first length bytes are head: a
// program stream (pack header), an elementary video stream (sequence header)
// or a transport stream (a sync byte every 188 bytes); null for anything
// else. The delegates are told this demuxer, so that they read this one file
// as that kind of stream and never probe it as a playlist, a list of other
// files or another container.
const char *MPEGDemuxer(const unsigned char *head, std::size_t length)
{
  if (length >= 4 && std::memcmp(head, "\000\000\001\272", 4) == 0)
    return "mpeg";
  if (IsMPEG(head, length))
    return "mpegvideo";
  constexpr std::size_t kPacket = 188;
  if (length > 2 * kPacket && head[0] == 0x47 && head[kPacket] == 0x47 && head[2 * kPacket] == 0x47)
    return "mpegts";
  return nullptr;
}

// Reads the frames through the delegates: "mpeg-probe" tells the frame size
// and count, which must fit the limits before anything is decoded, then
// "mpeg-decode" writes every frame into one PPM file (a recorded temporary
// file, gone on every way out, a termination signal included). Both runs
// share one deadline and stay within the memory and disk limits.
Image *ReadMPEGImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  if (!MayRunDelegate("mpeg-decode", exception))
    return nullptr;
  // The stream's own first bytes decide how the delegates read it, before
  // any of them runs: a file that is no MPEG stream (a playlist or a list
  // naming other files, whatever its name) reaches none.
  const char *demuxer = nullptr;
  // The delegates read files only: bytes held in memory (a ping of a blob
  // hands them over so) go into a temporary file first, gone on every way out.
  TemporaryFile copy;
  {
    ImagePtr probe(AllocateImage(image_info));
    if (!OpenBlob(image_info, probe.get(), ReadBinaryBlobMode))
      return FailReader(exception, FileOpenError, "UnableToOpenFile", probe.release());
    unsigned char head[3 * 188];
    const std::size_t length = ReadBlob(probe.get(), sizeof(head), head);
    demuxer = MPEGDemuxer(head, length);
    if (demuxer == nullptr)
    {
      CloseBlob(probe.get());
      return FailReader(exception, CorruptImageError, "NotAnMPEGImageFile", probe.release());
    }
    if (GetBlobStreamType(probe.get()) != FileStream)
    {
      char temporary[MaxTextSize] = "";
      const bool copied =
          SeekBlob(probe.get(), 0, SEEK_SET) == 0 && ImageToFile(probe.get(), temporary, exception);
      copy.Adopt(temporary);
      if (!copied)
      {
        if (exception->severity == UndefinedException)
          ThrowException(exception, BlobError, "UnableToWriteBlob", temporary);
        CloseBlob(probe.get());
        return nullptr;
      }
    }
    CloseBlob(probe.get());
  }
  const std::int64_t deadline = DelegateDeadline();
  TemporaryFile output;
  const int descriptor = output.Create();
  if (descriptor == -1)
  {
    ThrowException(exception, FileOpenError, "UnableToCreateTemporaryFile", image_info->filename);
    return nullptr;
  }
  close(descriptor);
  ImageInfoPtr read_info(CloneImageInfo(image_info));
  ImagePtr source(AllocateImage(image_info));
  if (!copy.empty())
    CopyFixedText(source->filename, copy.path());
  if (!SetImageAttribute(source.get(), "mpeg:demuxer", demuxer))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image_info->filename);
    return nullptr;
  }
  // The delegates write into the option record's file name.
  CopyFixedText(read_info->filename, output.path());
  if (InvokeDelegateUntil(read_info.get(), source.get(), "mpeg-probe", nullptr, deadline,
                          exception) != 0)
    return nullptr;
  unsigned long columns = 0, rows = 0, count = 0;
  if (!ReadProbeAnswer(output.path(), &columns, &rows, &count))
  {
    ThrowException(exception, CorruptImageError, "ImproperImageHeader", image_info->filename);
    return nullptr;
  }
  // A raw PPM frame: three bytes a pixel and a header of at most 32 bytes.
  if (count == 0 ||
      !CheckDelegateFrames(count, columns, rows, std::uint64_t(columns) * rows * 3 + 32,
                           image_info->filename, exception))
  {
    if (count == 0)
      ThrowException(exception, CorruptImageError, "ImageSequenceRequired", image_info->filename);
    return nullptr;
  }
  if (InvokeDelegateUntil(read_info.get(), source.get(), "mpeg-decode", nullptr, deadline,
                          exception) != 0 &&
      exception->severity == ResourceLimitError)
    return nullptr;
  // The decoded frames count against the disk limit while they are read.
  struct stat attributes;
  if (stat(output.path(), &attributes) != 0 || attributes.st_size == 0)
    return nullptr;
  if (!ChargeTemporaryFile(output.path(), attributes.st_size))
  {
    ThrowException(exception, ResourceLimitError, "DiskLimitExceeded", image_info->filename);
    return nullptr;
  }
  ImageInfoPtr frame_info(CloneImageInfo(image_info));
  // The frames come from the delegate's file, never from the caller's bytes.
  frame_info->blob = nullptr;
  frame_info->length = 0;
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(frame_info->filename, std::string("PPM:") + output.path(), exception))
    return nullptr;
  Image *images = ReadImage(frame_info.get(), exception);
  unsigned long scene = image_info->subimage;
  for (Image *frame = images; frame != nullptr; frame = frame->next)
  {
    CopyFixedText(frame->format, image_info->format);
    CopyFixedText(frame->filename, image_info->filename);
    frame->scene = scene++;
  }
  return images;
}

// The settings the encode delegate reads from the first frame's attributes.
struct EncoderSettings
{
  const char *key;
  std::string value;
};

// Encodes the frames into the file output through the "mpeg-encode" delegate,
// which reads them as planar YUV files beside a parameter file under a
// temporary base name. False with the reason in image's exception.
bool EncodeMPEGStream(const ImageInfo *image_info, Image *image, const char *output, bool logging)
{
  bool coalesce = false;
  for (const Image *p = image->next; p != nullptr && !coalesce; p = p->next)
    coalesce = p->columns != image->columns || p->rows != image->rows ||
               p->page.x != image->page.x || p->page.y != image->page.y;
  ImageListPtr coalesced;
  if (coalesce)
  {
    coalesced.reset(CoalesceImageList(image, &image->exception));
    if (coalesced == nullptr)
      return false;
  }
  Image *frames = coalesce ? coalesced.get() : image;
  TemporaryFile base;
  const int descriptor = base.Create();
  if (descriptor == -1)
    return FailWriter(image, FileOpenError, "UnableToCreateTemporaryFile");
  close(descriptor);
  const std::string base_name = base.path();
  struct Cleanup
  {
    std::string base;
    ~Cleanup()
    {
      for (const char *suffix : {".iqm", ".niq", ".log"})
        (void)std::remove((base + suffix).c_str());
    }
  } cleanup{base_name};
  CopyFixedText(frames->filename, base_name);
  ImageInfoPtr encode_info(CloneImageInfo(image_info));
  // The frames go to files of their own: the caller's stream or memory is
  // the blob's alone, which gets the stream.
  encode_info->file = nullptr;
  encode_info->blob = nullptr;
  encode_info->length = 0;
  if (!WriteMPEGParameterFile(encode_info.get(), frames, base_name.c_str()))
    return FailWriter(image, CoderError, "UnableToWriteMPEGParameters");
  encode_info->interlace = PlaneInterlace;
  unsigned long count = 0;
  std::vector<std::string> written;
  bool ok = true;
  for (Image *p = frames; p != nullptr && ok; p = p->next)
  {
    const unsigned long scene = p->scene;
    const unsigned long repetitions = FrameRepetitions(p);
    std::string first;
    for (unsigned long i = 0; i < repetitions && ok; i++, count++)
    {
      p->scene = count;
      const std::string name = FrameName(base_name.c_str(), count);
      if (i == 0)
      {
        ImagePtr clone = EvenSizedFrame(p, &image->exception);
        ok = clone != nullptr && CopyFileName(clone->filename, "YUV:" + name, &image->exception);
        if (ok)
        {
          ImageInfoPtr frame_info(CloneImageInfo(encode_info.get()));
          frame_info->adjoin = 0;
          CopyFixedText(frame_info->filename, clone->filename);
          ok = WriteImage(frame_info.get(), clone.get());
          if (!ok)
            ThrowException(&image->exception, clone->exception.severity, clone->exception.reason,
                           clone->exception.description);
        }
        first = name;
      }
      else
      {
        std::size_t length = 0;
        void *data = FileToBlob(first.c_str(), &length, &image->exception);
        char target[MaxTextSize];
        ok = CopyFileName(target, name, &image->exception) && data != nullptr && length != 0 &&
             BlobToFile(target, data, length, &image->exception);
        ReleaseMemory(&data);
      }
      written.push_back(name);
      if (logging)
        (void)LogEvent(CoderEvent, "coders/mpeg", "WriteMPEGImage", __LINE__,
                       ok ? "%lu. Wrote YUV file for scene %lu:"
                          : "%lu. Failed to write YUV file for scene %lu:",
                       i, count);
      if (logging)
        (void)LogEvent(CoderEvent, "coders/mpeg", "WriteMPEGImage", __LINE__, "%.1024s",
                       name.c_str());
    }
    p->scene = scene;
  }
  unsigned int status = 1;
  if (ok)
  {
    // What the encode command needs beyond the parameter file.
    const bool mpeg1 = LocaleCompare(image_info->format, "M2V") != 0;
    const bool chroma_420 = image_info->sampling_factor == nullptr ||
                            std::strcmp(image_info->sampling_factor, "2x1") != 0;
    char size[64];
    std::snprintf(size, sizeof(size), "%lux%lu", (frames->columns + 1) / 2 * 2,
                  (frames->rows + 1) / 2 * 2);
    const EncoderSettings settings[] = {
        {"mpeg:codec", mpeg1 ? "mpeg1video" : "mpeg2video"},
        {"mpeg:pixel-format", chroma_420 ? "yuv420p" : "yuv422p"},
        {"mpeg:size", size},
        {"mpeg:frame-rate", mpeg1 ? "25" : "30"},
        {"mpeg:bit-rate", mpeg1 ? "1152000" : "5000000"},
        {"mpeg:gop", image_info->quality > 98 ? "1" : (mpeg1 ? "12" : "15")},
        {"mpeg:b-frames", image_info->quality > 98 ? "0" : "2"},
    };
    for (const EncoderSettings &setting : settings)
    {
      (void)SetImageAttribute(frames, setting.key, nullptr);
      (void)SetImageAttribute(frames, setting.key, setting.value.c_str());
    }
    CopyFixedText(frames->filename, base_name);
    CopyFixedText(encode_info->filename, output);
    status = InvokeDelegate(encode_info.get(), frames, nullptr, "mpeg-encode", &image->exception);
    for (const EncoderSettings &setting : settings)
      (void)SetImageAttribute(frames, setting.key, nullptr);
  }
  for (const std::string &name : written)
    (void)std::remove(name.c_str());
  for (Image *p = frames; p != nullptr; p = p->next)
    CopyFixedText(p->filename, image_info->filename);
  return ok && status == 0;
}

// True when the file begins as an MPEG stream does: at least the first start
// code of a program, elementary or transport stream.
bool HoldsMPEGStream(const char *path)
{
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr)
    return false;
  unsigned char head[3 * 188];
  const std::size_t length = std::fread(head, 1, sizeof(head), file);
  std::fclose(file);
  return MPEGDemuxer(head, length) != nullptr;
}

// Writes the stream so that nothing replaces the file before the stream is
// whole. A regular file's blob is a new file beside it: the delegate writes
// that file, and the close renames it over the name after a complete stream
// and removes it after a failure. Any other target (standard output, a pipe,
// a device, a compressed name) gets the bytes of a temporary file that the
// delegate writes, through the blob. Either way the delegate is given a path
// of ours, never the caller's name, which would mean a protocol, a numbered
// pattern or an option to it.
bool WriteMPEGFrames(const ImageInfo *image_info, Image *image)
{
  const bool logging =
      LogEvent(CoderEvent, "coders/mpeg", "WriteMPEGImage", __LINE__, "%s", "enter");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  const std::string name = image->filename;
  TemporaryFile stream;
  std::string output;
  // The new file beside a long name may have a name longer than the fields
  // hold, which the delegate would be given cut: the bytes then go through a
  // temporary file of ours.
  if (image->blob->type == FileStream && image->blob->temporary_path != nullptr &&
      std::strlen(image->blob->temporary_path) < MaxTextSize)
    output = image->blob->temporary_path;
  else
  {
    const int descriptor = stream.Create();
    if (descriptor == -1)
      return FailWriter(image, FileOpenError, "UnableToCreateTemporaryFile");
    close(descriptor);
    output = stream.path();
  }
  bool ok = EncodeMPEGStream(image_info, image, output.c_str(), logging);
  // ffmpeg ends with status 0 over a stream it could not write whole unless
  // told otherwise (the command's -xerror): what it leaves must at least
  // begin as a stream.
  if (ok && !HoldsMPEGStream(output.c_str()))
  {
    ThrowException(&image->exception, DelegateError, "DelegateFailed", "mpeg-encode");
    ok = false;
  }
  if (ok && !stream.empty())
    ok = CopyFileToBlob(stream.path(), image);
  CopyFixedText(image->filename, name);
  if (logging)
    (void)LogEvent(CoderEvent, "coders/mpeg", "WriteMPEGImage", __LINE__, "%s", "exit");
  if (!ok)
  {
    // The close removes the new file and leaves the old one.
    if (image->exception.severity < ErrorException)
      ThrowException(&image->exception, CoderError, "UnableToWriteImageData", image->filename);
    MarkBlobWriteFailed(image);
    CloseBlob(image);
    return false;
  }
  CloseBlob(image);
  if (image->blob->status)
  {
    ThrowSystemException(&image->exception, CorruptImageError, "AnErrorHasOccurredWritingToFile",
                         image->filename, image->blob->error_number);
    return false;
  }
  return true;
}
} // namespace

// Writes the frames as an MPEG-1 stream (MPEG-2 for M2V) through the
// "mpeg-encode" delegate; true when the delegate succeeded.
bool WriteMPEGImage(const ImageInfo *image_info, Image *image)
{
  // Frame names, scenes and the encoder's settings change on copies.
  Image *copies = CloneWriterFrames(image, true);
  if (copies == nullptr)
    return false;
  // The copies' records hold this write's reasons alone: an error recorded
  // before it began must not hide a failure of its own from the close.
  for (Image *p = copies; p != nullptr; p = p->next)
    (void)SetExceptionInfo(&p->exception, UndefinedException);
  const bool status = WriteMPEGFrames(image_info, copies);
  DestroyWriterFrames(copies, image);
  return status;
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MPEG",
     .description = "MPEG Video Stream",
     .decoder = ReadMPEGImage,
     .encoder = WriteMPEGImage,
     .magic = IsMPEG,
     .blob_support = false},
    {.tag = "MPG",
     .description = "MPEG Video Stream",
     .decoder = ReadMPEGImage,
     .encoder = WriteMPEGImage,
     .magic = IsMPEG,
     .blob_support = false},
    {.tag = "M2V",
     .description = "MPEG Video Stream",
     .decoder = ReadMPEGImage,
     .encoder = WriteMPEGImage,
     .magic = IsMPEG,
     .blob_support = false},
};
} // namespace

void RegisterMPEGImage()
{
  RegisterFormatRows("MPEG", format_rows);
}

void UnregisterMPEGImage()
{
  UnregisterFormatRows(format_rows);
}
