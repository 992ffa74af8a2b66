// X-Motif UIL table writer: a colour table naming each colour with a key and
// an icon whose rows are strings of those keys.
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/pixmap_keys.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// Writes an image as UIL source text: first a colour table, then an icon whose rows spell each
// pixel as its colour's key. The palette copy supplies both the colour names and the indexes, so
// keys[i] must stay in step with colormap entry i. Text gathers in one string, which the row
// callback sends to the blob and empties, so the table goes out together with the first row.
bool WriteUILImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(
      image_info, image, {},
      [](Image *image)
      {
        // A palette image keeps its colormap; a true-colour one gains an entry for
        // its fully transparent pixels.
        bool transparent = false;
        ImagePtr palette = MakePixmapPalette(image, false, false, &transparent);
        if (palette == nullptr)
        {
          CloseBlob(image);
          return false;
        }
        const unsigned int characters = PixmapCharactersPerPixel(palette->colors);
        const std::string name = CIdentifierOf(image->filename);
        std::string text = "/* UIL */\nvalue\n  " + name + "_ct : color_table(\n";
        std::vector<std::string> keys(palette->colors);
        for (unsigned int i = 0; i < palette->colors; i++)
        {
          keys[i] = PixmapKey(i, characters);
          const bool none = transparent && i + 1 == palette->colors;
          char color_name[MaxTextSize];
          // The name is looked up only for a real colour; the transparent last entry leaves
          // color_name unset, so the test of none below must come first.
          if (!none)
            QueryColorname(palette.get(), &palette->colormap[i], X11Compliance, color_name,
                           &image->exception);
          if (none || LocaleCompare(color_name, "None") == 0)
            text += "    background color = '" + keys[i] + "'";
          else
          {
            const PixelPacket &c = palette->colormap[i];
            // Weighted brightness, rounded by the 0.5, splits at 128: pure yellow (255, 255, 0)
            // gives 226 and foreground, pure red (255, 0, 0) gives 76 and background.
            const auto intensity =
                static_cast<unsigned int>(0.299 * c.red + 0.587 * c.green + 0.114 * c.blue + 0.5);
            text += std::string("    color('") + color_name + "'," +
                    (intensity >= 128 ? "foreground" : "background") + ") = '" + keys[i] + "'";
          }
          text += i + 1 < palette->colors ? ",\n" : ");\n";
        }
        text += "  " + name + "_icon : icon(color_table = " + name + "_ct,\n";
        // A line the blob took short of fails as an unreadable row does.
        const bool rows = EncodeRows(
            image, {.source = palette.get(), .indexes = true},
            [&](unsigned long y, const PixelPacket *, const IndexPacket *indexes, unsigned char *)
            {
              text += "    \"";
              // An index past the palette takes the first key, so the lookup stays inside keys.
              for (unsigned long x = 0; x < palette->columns; x++)
                text += keys[indexes[x] < palette->colors ? indexes[x] : 0];
              text += y + 1 < palette->rows ? "\",\n" : "\");\n";
              const bool written = WriteBlob(image, text.size(), text.data()) == text.size();
              // Emptied so that the next call sends its own row only.
              text.clear();
              return written;
            });
        return rows;
      });
}

// The row names no decoder: UIL is only written.
const FormatRow format_rows[] = {
    {.tag = "UIL", .description = "X-Motif UIL table", .encoder = WriteUILImage, .adjoin = false},
};
} // namespace

void RegisterUILImage()
{
  RegisterFormatRows("UIL", format_rows);
}

void UnregisterUILImage()
{
  UnregisterFormatRows(format_rows);
}
