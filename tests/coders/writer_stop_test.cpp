// Every encoder answers false, with the reason in the image's record, when the
// progress hook stops it or a row cannot be read: a cut-short file is never
// reported as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"
#include "tests/common/coder_fixtures.h"

namespace
{
using coder_fixtures::Bytes;
using coder_fixtures::EncodeToFile;
using coder_fixtures::Kind;
using coder_fixtures::MakeList;
using coder_fixtures::NewImageInfo;
using coder_fixtures::ReadBytes;
using coder_fixtures::TempDir;
using coder_fixtures::WriteBytes;

// The progress text the hook refuses; every other report goes on.
std::string refused_text;

unsigned int RefuseOneText(const char *text, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return refused_text != text;
}

// The last error handed to the error hook: the PNG writer dispatches the
// image's record itself.
std::string dispatched_reason;

void KeepError(const ExceptionType, const char *reason, const char *)
{
  dispatched_reason = reason != nullptr ? reason : "";
}

// The reason of the error a write left: in the image's record, or dispatched.
std::string ErrorReason(const Image *image)
{
  if (image->exception.severity >= ErrorException && image->exception.reason != nullptr)
    return image->exception.reason;
  return dispatched_reason;
}

class WriterStop : public ::testing::Test
{
protected:
  void SetUp() override
  {
    previous_ = SetProgressMonitor(RefuseOneText);
    previous_handler_ = SetErrorHandler(KeepError);
  }
  void TearDown() override
  {
    SetProgressMonitor(previous_);
    SetErrorHandler(previous_handler_);
    refused_text.clear();
  }
  ProgressMonitor previous_ = nullptr;
  ErrorHandler previous_handler_ = nullptr;
};

struct WriterCase
{
  const char *tag;
  Kind kind;
  bool frames; // writes a list into one file
};

const WriterCase kWriters[] = {
    {"GIF", Kind::Pseudo, true},   {"DCX", Kind::Pseudo, true},  {"PCX", Kind::Direct, false},
    {"TGA", Kind::Direct, true},   {"SUN", Kind::Direct, true},  {"SGI", Kind::Direct, true},
    {"JPEG", Kind::Direct, false}, {"PNG", Kind::Direct, false}, {"PPM", Kind::Direct, true},
    {"PGM", Kind::Direct, true},   {"QIFF", Kind::Direct, true},
};

TEST_F(WriterStop, HookThatRefusesRowsOrFramesFailsTheWrite)
{
  TempDir folder;
  for (const WriterCase &writer : kWriters)
  {
    SCOPED_TRACE(writer.tag);
    const std::string path = folder.File(std::string("out.") + writer.tag);
    // "Save/Image" on the first row, then "Save/Images" between two frames.
    for (const char *text : {"Save/Image", "Save/Images"})
    {
      if (std::string(text) == "Save/Images" && !writer.frames)
        continue;
      SCOPED_TRACE(text);
      ImageListPtr images = MakeList(12, 9, writer.frames ? 2 : 1, writer.kind);
      refused_text = text;
      dispatched_reason.clear();
      EXPECT_FALSE(EncodeToFile(writer.tag, images.get(), path));
      EXPECT_EQ(ErrorReason(images.get()), "OperationCancelled");
      // The same list is written when the hook lets it go on.
      refused_text.clear();
      for (Image *p = images.get(); p != nullptr; p = p->next)
      {
        DestroyExceptionInfo(&p->exception);
        InitializeExceptionInfo(&p->exception);
      }
      dispatched_reason.clear();
      EXPECT_TRUE(EncodeToFile(writer.tag, images.get(), path));
      EXPECT_EQ(ErrorReason(images.get()), "");
    }
  }
}

// Without memory or disk for the pixel cache, an image whose pixels were never
// set has no rows to give: the write fails instead of leaving a file without
// them.
TEST_F(WriterStop, UnreadableRowsFailTheWrite)
{
  TempDir folder;
  const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
  const unsigned long disk = GetQuarleResourceLimit(DiskResource);
  for (const WriterCase &writer : kWriters)
  {
    SCOPED_TRACE(writer.tag);
    ImagePtr image(AllocateImage(nullptr));
    image->columns = 12;
    image->rows = 9;
    if (writer.kind == Kind::Pseudo)
    {
      ASSERT_TRUE(AllocateImageColormap(image.get(), 4));
    }
    dispatched_reason.clear();
    SetQuarleResourceLimit(MemoryResource, 0);
    SetQuarleResourceLimit(DiskResource, 0);
    const bool written =
        EncodeToFile(writer.tag, image.get(), folder.File(std::string("out.") + writer.tag));
    SetQuarleResourceLimit(MemoryResource, memory);
    SetQuarleResourceLimit(DiskResource, disk);
    EXPECT_FALSE(written);
    EXPECT_NE(ErrorReason(image.get()), "");
  }
}
} // namespace

namespace
{
// Answers 0 to the first report and goes on with every later one.
int reports_seen = 0;

unsigned int RefuseFirstReport(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return reports_seen++ != 0;
}

// A write stopped at its first progress report is a failed write, with the
// stop as its reason (GIF, HTML and MPEG said what their colour reduction or
// conversion said when the stop ended it): it answers false and leaves the file it would replace as
// it was, and no file beside it, for one image and for a list (each frame in a file of its own
// where the format holds one image: the stop ends the list). The first report of most of these
// comes from a conversion the encoder makes, which ends early at the stop and may still answer
// success.
TEST_F(WriterStop, WriteStoppedAtFirstReportLeavesTheOldFile)
{
  const struct
  {
    const char *tag;
    Kind kind;
  } formats[] = {{"MAP", Kind::Direct},  {"BIE", Kind::Direct},  {"FAX", Kind::Direct},
                 {"G3", Kind::Direct},   {"JBIG", Kind::Direct}, {"MONO", Kind::Direct},
                 {"OTB", Kind::Direct},  {"BMP", Kind::Direct},  {"DIB", Kind::Direct},
                 {"JPEG", Kind::Direct}, {"JP2", Kind::Direct},  {"PNG", Kind::Direct},
                 {"GIF", Kind::Direct},  {"HTML", Kind::Direct}, {"MPEG", Kind::Direct}};
  SetProgressMonitor(RefuseFirstReport);
  const Bytes old_bytes("old\n");
  for (const auto &format : formats)
    for (const unsigned frames : {1U, 2U})
    {
      SCOPED_TRACE(std::string(format.tag) + " frames " + std::to_string(frames));
      TempDir folder;
      const std::string path = folder.File(std::string("out.") + format.tag);
      WriteBytes(path, old_bytes);
      ImageListPtr images = MakeList(40, 30, frames, format.kind);
      ImageInfoPtr info = NewImageInfo();
      CopyFixedText(info->format, format.tag);
      reports_seen = 0;
      ScopedException exception;
      EXPECT_FALSE(WriteImages(info.get(), images.get(), path.c_str(), exception.get()));
      EXPECT_GT(reports_seen, 0);
      // The stop is the reason, not what the conversion said when it ended.
      EXPECT_EQ(exception.get()->severity, MonitorError);
      EXPECT_STREQ(exception.get()->reason, "OperationCancelled");
      EXPECT_EQ(ReadBytes(path), old_bytes);
      EXPECT_EQ(FolderNames(folder.File("")),
                std::vector<std::string>{"out." + std::string(format.tag)});
    }
}
} // namespace

namespace
{
// An image whose record already holds an error (as a read of a damaged file
// leaves it), written over a file by an encoder that fails once it has begun
// (the progress hook stops it at its first row): the encoder's failure,
// recorded at a severity the record already had, still fails the write, and
// the file it would replace stays as it was (before, the close took the write
// for a success and renamed its partial file, for PNG the signature and
// header alone, over the old one).
TEST_F(WriterStop, AnErrorRecordedBeforeTheWriteDoesNotHideItsFailure)
{
  const Bytes old_bytes("old\n");
  for (const char *tag : {"PNG", "PPM", "BMP", "TGA", "GIF", "SGI"})
  {
    SCOPED_TRACE(tag);
    TempDir folder;
    const std::string path = folder.File(std::string("out.") + tag);
    WriteBytes(path, old_bytes);
    ImageListPtr image =
        MakeList(12, 9, 1, std::string(tag) == "GIF" ? Kind::Pseudo : Kind::Direct);
    ThrowException(&image->exception, FileOpenError, "UnableToReadImageData", "an earlier read");
    refused_text = "Save/Image";
    EXPECT_FALSE(EncodeToFile(tag, image.get(), path));
    EXPECT_EQ(ReadBytes(path), old_bytes);
    EXPECT_EQ(FolderNames(folder.File("")), std::vector<std::string>{std::string("out.") + tag});
  }
}
} // namespace

namespace
{
// The name the encoder writes under, and the file renamed over it at the
// encoder's first progress report.
std::string swap_target, swap_source;
int swaps = 0;

unsigned int SwapAtFirstReport(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  if (swaps++ == 0)
    (void)std::rename(swap_source.c_str(), swap_target.c_str());
  return 1;
}

// A name swapped for another file while the encoder writes keeps the file
// swapped in, and the write fails with the reason the close gave, in the
// caller's record: PNG as the others (before, its writer handed that reason
// to the handlers and cleared it, and the caller had only
// "AnErrorHasOccurredWritingToFile").
TEST_F(WriterStop, ANameSwappedDuringTheEncodeKeepsItsReason)
{
  const Bytes old_bytes("old\n"), swapped_bytes("swapped in\n");
  SetProgressMonitor(SwapAtFirstReport);
  for (const char *tag : {"PNG", "BMP", "TIFF", "JPEG", "GIF", "PPM"})
  {
    SCOPED_TRACE(tag);
    TempDir folder;
    swap_target = folder.File(std::string("out.") + tag);
    swap_source = folder.File("swapped");
    WriteBytes(swap_target, old_bytes);
    WriteBytes(swap_source, swapped_bytes);
    swaps = 0;
    dispatched_reason.clear();
    ImageListPtr image =
        MakeList(40, 30, 1, std::string(tag) == "GIF" ? Kind::Pseudo : Kind::Direct);
    CopyFixedText(image->filename, swap_target);
    CopyFixedText(image->format, tag);
    ImageInfoPtr info = NewImageInfo();
    EXPECT_FALSE(WriteImage(info.get(), image.get()));
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(image->exception.severity, FileOpenError);
    EXPECT_STREQ(image->exception.reason, "UnableToWriteFile");
    const std::string description =
        image->exception.description != nullptr ? image->exception.description : "";
    EXPECT_NE(description.find("replaced by another file during the write"), std::string::npos)
        << description;
    EXPECT_EQ(ReadBytes(swap_target), swapped_bytes);
    EXPECT_EQ(FolderNames(folder.File("")), std::vector<std::string>{std::string("out.") + tag});
  }
}
} // namespace
