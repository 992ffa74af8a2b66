// HTML writer: a web page with a client-side image map for an image (a
// montage above all), and the image itself as GIF.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/paint.h"
#include "quarle/path.h"
#include "quarle/utility.h"

namespace
{
// A document that opens with its html element.
bool IsHTML(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 5 && LocaleNCompare(text, "<html", 5) == 0;
}

// Text with the characters that end an attribute or start markup escaped;
// file names and directory names come from the image and may hold any of
// them. Bounded to 1024 characters of input as the page's fields are.
std::string Escape(std::string_view text)
{
  return EscapeMarkup(text.substr(0, 1024), false);
}

// The map: one rectangle over the whole image, or one per montage tile with
// the tile's file name as its address.
std::string ImageMap(const Image *image, const std::string &map_name, const std::string &url,
                     const std::string &filename)
{
  RectangleInfo tile{image->columns, image->rows, 0, 0};
  if (image->montage != nullptr)
    (void)ParseAbsoluteGeometry(image->montage, &tile);
  char text[MaxTextSize];
  std::string out = "<map name=\"" + Escape(map_name) + "\">\n";
  out += "  <area href=\"" + Escape(url);
  if (image->directory == nullptr)
  {
    std::snprintf(text, sizeof(text), "\" shape=rect coords=\"0,0,%lu,%lu\">\n", tile.width - 1,
                  tile.height - 1);
    out += Escape(filename) + text;
  }
  else
  {
    const std::string_view directory = image->directory;
    std::size_t start = 0;
    while (start < directory.size())
    {
      const std::size_t end = directory.find('\n', start);
      if (end == std::string_view::npos)
      {
        // A last name without its line feed opens an area that is never
        // closed by a rectangle: close it over the next tile as well.
        out += Escape(directory.substr(start));
        start = directory.size();
      }
      else
      {
        out += Escape(directory.substr(start, end - start));
        start = end + 1;
      }
      std::snprintf(text, sizeof(text), "\" shape=rect coords=\"%ld,%ld,%ld,%ld\">\n", tile.x,
                    tile.y, tile.x + static_cast<long>(tile.width) - 1,
                    tile.y + static_cast<long>(tile.height) - 1);
      out += text;
      if (start < directory.size())
        out += "  <area href=\"" + Escape(url);
      tile.x += static_cast<long>(tile.width);
      if (tile.x >= static_cast<long>(image->columns))
      {
        tile.x = 0;
        tile.y += static_cast<long>(tile.height);
      }
    }
  }
  out += "</map>\n";
  return out;
}

bool WriteText(Image *image, const std::string &text)
{
  return WriteBlob(image, text.size(), text.data()) == text.size();
}

// The name of a file beside the page: the page's name given to the writer up
// to its extension, the frame's number when the frame is written to a file of
// its own ("page.html.2" has the picture "page.2.gif"), and the extension.
// The name is made whole: one that grows too long for the name fields is
// refused where it is opened, never cut.
std::string BesideName(const std::string &name, const std::string &number, const char *format)
{
  if (name.empty() || name == "-")
  {
    char text[MaxTextSize];
    CopyFixedText(text, name);
    (void)AppendImageFormat(format, text);
    return text;
  }
  char root[MaxTextSize];
  GetPathComponent(name.c_str(), RootPath, root);
  return std::string(root) + number + "." + format;
}

// A file beside the page (the picture, the map file) written through a blob
// of its own, which writes a new file beside the name: the new file replaces
// the old one only when Commit closes it, after the page was written, and one
// not committed is removed with the old file left as it was.
class PartFile
{
public:
  PartFile() = default;
  ~PartFile() { Discard(); }
  PartFile(const PartFile &) = delete;
  PartFile &operator=(const PartFile &) = delete;

  // Opens the blob on name and writes the bytes into it, flushed to the new
  // file; false with the reason in the part's record.
  bool Write(const ImageInfo *image_info, const std::string &name, const void *data,
             std::size_t length)
  {
    image_.reset(AllocateImage(nullptr));
    if (!CopyFileName(image_->filename, name, &image_->exception) ||
        !OpenBlob(image_info, image_.get(), WriteBinaryBlobMode))
      return false;
    // Flushed now, so that the close that commits the file has nothing left
    // to meet a full disk with.
    const StreamType type = GetBlobStreamType(image_.get());
    const bool written = WriteBlob(image_.get(), length, data) == length;
    if (!written || ((type == FileStream || type == PipeStream || type == StandardStream) &&
                     SyncBlob(image_.get()) != 0))
    {
      ThrowException(&image_->exception, CorruptImageError, "UnableToWriteImageData",
                     image_->filename);
      return false;
    }
    return true;
  }
  // Closes the blob, the new file replacing the old; false with the reason
  // recorded when it could not. Nothing for a part never written.
  bool Commit()
  {
    if (image_ == nullptr)
      return true;
    CloseBlob(image_.get());
    if (!image_->blob->status && !image_->blob->write_failed)
      return true;
    ThrowSystemException(&image_->exception, CorruptImageError, "AnErrorHasOccurredWritingToFile",
                         image_->filename, image_->blob->error_number);
    return false;
  }
  // Removes the new file, if any.
  void Discard()
  {
    if (image_ == nullptr || GetBlobStreamType(image_.get()) == UndefinedStream)
      return;
    MarkBlobWriteFailed(image_.get());
    CloseBlob(image_.get());
  }
  // What went wrong with the part (an empty record before any write).
  const ExceptionInfo *exception() const
  {
    return image_ != nullptr ? &image_->exception : nullptr;
  }

private:
  ImagePtr image_;
};

// The options the parts are written with: by name alone, never into the
// caller's stream, memory or handler, which hold the page.
ImageInfoPtr PartOptions(const ImageInfo *image_info)
{
  ImageInfoPtr part_info(CloneImageInfo(image_info));
  part_info->adjoin = 1;
  part_info->file = nullptr;
  part_info->blob = nullptr;
  part_info->length = 0;
  part_info->stream = nullptr;
  return part_info;
}

// Whether the page's blob, once opened, is a file the page's parts may sit
// beside: a regular file (or a compressed one, named so). A page on a device,
// a FIFO, a socket, standard output or a command's input holds the page alone,
// as one in memory or in the caller's stream does: no file of the current
// folder or of the device's folder is touched. Decided from what was opened,
// not from the name, which a link may lead anywhere.
bool PageHasParts(Image *page)
{
  switch (GetBlobStreamType(page))
  {
  case FileStream:
  {
    struct stat attributes;
    const int file = GetBlobFileDescriptor(page);
    return !page->blob->exempt && file != -1 && fstat(file, &attributes) == 0 &&
           S_ISREG(attributes.st_mode);
  }
  case GzipStream:
  case BzipStream:
    return true;
  default:
    return false;
  }
}

// The name the page's picture is given in its text: the page's own, or its
// last part when the page went to a device, a FIFO or a socket, whose folder
// is no place for a picture ("/dev/null" names "null.gif").
std::string PartsBase(Image *page, const std::string &given)
{
  if (GetBlobStreamType(page) != FileStream || PageHasParts(page))
    return given;
  const std::size_t slash = given.rfind('/');
  return slash == std::string::npos ? given : given.substr(slash + 1);
}

bool WriteHTMLImage(const ImageInfo *image_info, Image *image)
{
  // A frame of a list written without adjoin goes to a numbered page of its
  // own, and so do its picture and map, which other frames would replace.
  const std::string given = image->filename;
  std::string number;
  char frame_name[MaxTextSize];
  if (FormatFrameFileName(image, !image_info->adjoin, frame_name))
    number = std::string(".").append(std::to_string(GetImageIndexInList(image)));
  // The page works on a copy: the colourspace change and the transparent
  // background of a montage stay out of the caller's image. The copy's record
  // holds this write's reasons alone, so that an error recorded before it
  // began cannot hide a failure of its own from the page's close.
  ImagePtr copy(CloneWriterFrames(image, false));
  if (copy == nullptr)
    return false;
  Image *page = copy.get();
  (void)SetExceptionInfo(&page->exception, UndefinedException);
  // The page (the map itself for SHTML) is written into the blob it shares
  // with the caller's image. The picture and the map file are written beside
  // their names meanwhile and replace the old ones only after the page has
  // replaced the old page; after a failure every new file is removed.
  if (!OpenBlob(image_info, page, WriteBinaryBlobMode))
  {
    ThrowException(&page->exception, FileOpenError, "UnableToOpenFile", page->filename);
    DestroyWriterFrames(copy.release(), image);
    return false;
  }
  // Only a page written by name into a file has parts: one in memory, a
  // handler's or the caller's stream, or on a device or a stream holds the
  // page alone. A name of a stream already open ("/dev/stdout", "/dev/fd/N")
  // is a stream, as "-" is, whatever file the stream writes into; the page
  // names its picture by the name's last part, as on a device.
  const bool stream_name = StreamNameDescriptor(given.c_str()) != -1;
  const bool by_name = image_info->blob == nullptr && image_info->stream == nullptr &&
                       image_info->file == nullptr && !stream_name;
  const bool parts = by_name && PageHasParts(page);
  const std::string parts_base = by_name       ? PartsBase(page, given)
                                 : stream_name ? given.substr(given.rfind('/') + 1)
                                               : given;
  PartFile picture_file, map_file;
  ImagePtr part;
  const auto merge = [&](const ExceptionInfo *part_exception)
  {
    if (part_exception != nullptr && part_exception->severity != UndefinedException)
      ThrowSystemException(&page->exception, part_exception->severity, part_exception->reason,
                           part_exception->description, part_exception->error_number);
  };
  const auto fail = [&]()
  {
    merge(part != nullptr ? &part->exception : nullptr);
    merge(picture_file.exception());
    merge(map_file.exception());
    if (page->exception.severity < ErrorException)
      ThrowException(&page->exception, CorruptImageError, "UnableToWriteImageData", page->filename);
    MarkBlobWriteFailed(page);
    CloseBlob(page);
    picture_file.Discard();
    map_file.Discard();
    DestroyWriterFrames(copy.release(), image);
    return false;
  };
  if (!SetImageColorspace(page, RGBColorspace))
    return fail();
  std::string url;
  std::string filename = page->filename;
  std::string picture = BesideName(parts_base, number, "gif");
  if (LocaleCompare(image_info->format, "FTP") == 0 ||
      LocaleCompare(image_info->format, "HTTP") == 0)
  {
    const std::size_t slash = filename.rfind('/');
    if (slash != std::string::npos)
    {
      url = std::string(image_info->format) + ":" + filename.substr(0, slash + 1);
      filename = filename.substr(slash + 1);
    }
    const std::size_t picture_slash = picture.rfind('/');
    if (picture_slash != std::string::npos)
      picture = picture.substr(picture_slash + 1);
  }
  char base[MaxTextSize];
  GetPathComponent(filename.c_str(), BasePath, base);
  const std::string map_name = BesideName(base, "", "map");
  ImageInfoPtr write_info(CloneImageInfo(image_info));
  write_info->adjoin = 1;
  const std::string map = ImageMap(page, map_name, url, filename);
  if (LocaleCompare(image_info->format, "SHTML") == 0)
  {
    if (!WriteText(page, map))
      return fail();
  }
  else
  {
    const ImageAttribute *label = GetImageAttribute(page, "label");
    std::string text = "<html version=\"2.0\">\n<head>\n<title>";
    text += Escape(label != nullptr && label->value != nullptr ? label->value : base);
    text += "</title>\n</head>\n<body>\n<center>\n<h1>" + Escape(filename) + "</h1>\n<br><br>\n";
    text += "<img ismap usemap=\"#" + Escape(map_name) + "\" src=\"" + Escape(picture) +
            "\" border=0>\n";
    text += map;
    text += "</center>\n</body>\n</html>\n";
    if (!WriteText(page, text))
      return fail();
    if (parts)
    {
      part.reset(CloneImage(page, 0, 0, true, &page->exception));
      if (part == nullptr)
        return fail();
      if (part->montage != nullptr &&
          !TransparentImage(part.get(), GetOnePixel(part.get(), 0, 0), FullyTransparent))
        return fail();
      // The image beside the page, named as the page with the extension gif.
      ImageInfoPtr part_info = PartOptions(write_info.get());
      ImageInfoPtr gif_info(CloneImageInfo(part_info.get()));
      CopyFixedText(gif_info->format, "GIF");
      CopyFixedText(part->format, "GIF");
      std::size_t length = 0;
      void *gif = ImageToBlob(gif_info.get(), part.get(), &length, &part->exception);
      if (gif == nullptr)
        return fail();
      const bool pictured =
          picture_file.Write(part_info.get(), BesideName(parts_base, number, "gif"), gif, length);
      ReleaseMemory(&gif);
      // The map file: the page's name up to its extension followed by the
      // frame's number and "_map.shtml".
      std::string map_path = parts_base;
      const std::size_t dot = map_path.rfind('.');
      if (dot != std::string::npos && dot >= 2)
        map_path.resize(dot);
      map_path += number + "_map.shtml";
      if (!pictured || !map_file.Write(part_info.get(), map_path, map.data(), map.size()))
        return fail();
      merge(&part->exception);
    }
  }
  CloseBlob(page);
  bool status = !page->blob->status && !page->blob->write_failed;
  if (page->blob->status)
    ThrowSystemException(&page->exception, CorruptImageError, "AnErrorHasOccurredWritingToFile",
                         page->filename, page->blob->error_number);
  if (!status || !picture_file.Commit() || !map_file.Commit())
  {
    status = false;
    merge(picture_file.exception());
    merge(map_file.exception());
  }
  DestroyWriterFrames(copy.release(), image);
  return status;
}

const FormatRow format_rows[] = {
    {.tag = "HTM",
     .description = "Hypertext Markup Language and a client-side image map",
     .encoder = WriteHTMLImage,
     .magic = IsHTML,
     .adjoin = false},
    {.tag = "HTML",
     .description = "Hypertext Markup Language and a client-side image map",
     .module = NoModuleName,
     .encoder = WriteHTMLImage,
     .magic = IsHTML,
     .adjoin = false},
    {.tag = "SHTML",
     .description = "Hypertext Markup Language and a client-side image map",
     .encoder = WriteHTMLImage,
     .magic = IsHTML,
     .adjoin = false},
};
} // namespace

void RegisterHTMLImage()
{
  RegisterFormatRows("HTML", format_rows);
}

void UnregisterHTMLImage()
{
  UnregisterFormatRows(format_rows);
}
