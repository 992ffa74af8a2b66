// The procedural interface: read a picture, resize it, draw and write text on
// it, write it out, then run a command line and free the metadata it made.
// Messages go to a handler of our own, and long work reports its progress.
#include <cstdint>
#include <cstdio>
#include <string>

#include "quarle/quarle.h"

static void Message(const ExceptionType severity, const char *reason, const char *description)
{
  std::fprintf(stderr, "procedural: %d %s %s\n", static_cast<int>(severity),
               reason != nullptr ? reason : "", description != nullptr ? description : "");
}

static unsigned int Progress(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 1; // 0 asks the work to stop
}

int main(int argc, char **argv)
{
  if (argc != 2)
    return 2;
  InitializeQuarle(argv[0]);
  SetWarningHandler(Message); // null silences warnings
  SetErrorHandler(Message);
  SetProgressMonitor(Progress);
  const std::string picture = std::string(argv[1]) + "/procedural.png";

  ImageInfo *info = CloneImageInfo(nullptr);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  CopyFixedText(info->filename, "gradient:yellow-navy");
  CloneString(&info->size, "160x120");
  Image *image = ReadImage(info, &exception);
  Image *small =
      image != nullptr ? ResizeImage(image, 80, 60, LanczosFilter, 1.0, &exception) : nullptr;
  bool ok = small != nullptr;
  if (ok)
  {
    DrawInfo *draw = CloneDrawInfo(info, nullptr);
    CloneString(&draw->primitive, "circle 40,30 40,10");
    QueryColorDatabase("red", &draw->fill, &exception);
    ok = DrawImage(small, draw);
    QueryColorDatabase("white", &draw->fill, &exception);
    CloneString(&draw->text, "Hi");
    draw->gravity = SouthGravity;
    ok = ok && AnnotateImage(small, draw);
    DestroyDrawInfo(draw);
    CopyFixedText(small->filename, picture);
    ok = ok && WriteImage(info, small);
    CatchImageException(small); // what went wrong, through the handlers
  }
  CatchException(&exception);

  // A command line; the metadata text ("%w,%h,%m" of the output) is ours to free.
  const std::string flipped = std::string(argv[1]) + "/flipped.png";
  const char *words[] = {"convert", picture.c_str(), "-flip", flipped.c_str()};
  char *metadata = nullptr;
  ok = ok && ConvertCommand(info, 4, words, &metadata, &exception);
  if (metadata != nullptr)
    std::printf("procedural: %s", metadata);
  ReleaseMemory(&metadata);

  if (small != nullptr)
    DestroyImage(small);
  if (image != nullptr)
    DestroyImage(image);
  DestroyImageInfo(info);
  DestroyExceptionInfo(&exception);
  DestroyQuarle();
  return ok ? 0 : 1;
}
