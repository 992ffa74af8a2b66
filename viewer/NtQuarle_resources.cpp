// NtQuarle's resources: menu and accelerator table 128, the string table,
// the about box (dialog 100) and its picture (131).
#include "viewer/resource.h"

#include <cmath>

namespace
{
// The about box's picture: a small landscape under a sky, in a frame.
AfxPicture AboutPicture()
{
  // Each pixel is computed from its position by the first test that holds: frame, sun, hill, then
  // sky.
  AfxPicture picture;
  picture.width = 124;
  picture.height = 128;
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; y++)
    for (int x = 0; x < picture.width; x++)
    {
      unsigned red, green, blue;
      // The hill's edge swings 14 rows around row 80, so it stays between rows 66 and 94; at x = 0
      // it is exactly 80 and the hill starts at row 81.
      const double hill = 80.0 + 14.0 * std::sin(x / 17.0);
      // The frame is tested first so that its 3-pixel border covers sky and hill alike; across the
      // width of 124 it takes x from 0 to 2 and from 121 to 123.
      if (x < 3 || y < 3 || x >= picture.width - 3 || y >= picture.height - 3)
        red = green = blue = 64;
      else if (std::hypot(x - 88.0, y - 34.0) < 13.0)
        red = 255, green = 214, blue = 90;
      else if (y > hill)
        red = 40 + static_cast<unsigned>(y - hill), green = 120 + static_cast<unsigned>(x / 4),
        blue = 50;
      else
        red = 90 + static_cast<unsigned>(y), green = 150 + static_cast<unsigned>(y / 2), blue = 235;
      // Pixels lie row by row, so x = 1, y = 2 is element 2 * 124 + 1 = 249. Red goes to the high
      // byte and blue to the low one: the sun's 255, 214, 90 becomes 0xFFD65A.
      picture.pixels[static_cast<std::size_t>(y) * picture.width + x] =
          (std::min(red, 255u) << 16) | (std::min(green, 255u) << 8) | std::min(blue, 255u);
    }
  return picture;
}

AfxResources Make()
{
  AfxResources resources;
  // The text after a tab, as in "Ctrl+O", is only a label; the key works through the accelerator
  // table below, so both must be changed together. The entry with a null text separates Exit from
  // the rest.
  resources.menus[IDR_MAINFRAME] = {{"&File",
                                     {{"&Open...\tCtrl+O", ID_FILE_OPEN},
                                      {"Clear", ID_CLEAR_IMAGE},
                                      {nullptr, 0},
                                      {"E&xit", ID_APP_EXIT}}},
                                    {"Rotate",
                                     {{"90 degrees CW", ID_ROTATE_90},
                                      {"90 degrees CCW", ID_ROTATE_MINUS_90},
                                      {"180 degrees", ID_ROTATE_180},
                                      {"Flip horizontal", ID_FLIP_HORIZONTAL},
                                      {"Flip vertically", ID_FLIP_VERTICAL}}},
                                    {"&Help", {{"&About NtQuarle...", ID_APP_ABOUT}}, true}};
  // With FVIRTKEY the letters are virtual-key codes, which equal the capital letters. Some
  // commands have two keys, such as Ctrl+Z and Alt+Backspace for undo.
  resources.accelerators[IDR_MAINFRAME] = {{FVIRTKEY | FCONTROL, 'N', ID_FILE_NEW},
                                           {FVIRTKEY | FCONTROL, 'O', ID_FILE_OPEN},
                                           {FVIRTKEY | FCONTROL, 'S', ID_FILE_SAVE},
                                           {FVIRTKEY | FCONTROL, 'Z', ID_EDIT_UNDO},
                                           {FVIRTKEY | FALT, VK_BACK, ID_EDIT_UNDO},
                                           {FVIRTKEY | FCONTROL, 'X', ID_EDIT_CUT},
                                           {FVIRTKEY | FSHIFT, VK_DELETE, ID_EDIT_CUT},
                                           {FVIRTKEY | FCONTROL, 'C', ID_EDIT_COPY},
                                           {FVIRTKEY | FCONTROL, VK_INSERT, ID_EDIT_COPY},
                                           {FVIRTKEY | FCONTROL, 'V', ID_EDIT_PASTE},
                                           {FVIRTKEY | FSHIFT, VK_INSERT, ID_EDIT_PASTE},
                                           {FVIRTKEY, VK_ESCAPE, ID_CLEAR_IMAGE},
                                           {FVIRTKEY, VK_F6, ID_NEXT_PANE},
                                           {FVIRTKEY | FSHIFT, VK_F6, ID_PREV_PANE}};
  // Line breaks divide a string into fields. OpenDocumentFile takes field 1 of the IDR_MAINFRAME
  // string as the document's name; it is empty here, so the title becomes "Untitled".
  resources.strings = {
      {IDR_MAINFRAME, "NtQuarle\n\nNtQuar\n\n\nNtQuarle.Document\nNtQuar Document"},
      {AFX_IDS_APP_TITLE, "NtQuarle"},
      {AFX_IDS_IDLEMESSAGE, "Ready"},
      {ID_ROTATE_90, "Rotate image 90 degrees clockwise\nRotate 90 degrees clockwise"},
      {ID_ROTATE_180, "Rotate image 180 degrees\nRotate 180 degrees"},
      {ID_ROTATE_MINUS_90,
       "Rotate image 90 degrees counter clockwise\nRotate 90 degrees counter clockwise"},
      {ID_FLIP_HORIZONTAL, "Flip image horizontally\nFlip horizontally"},
      {ID_FLIP_VERTICAL, "Flip image vertically\nFlip vertically"},
      {ID_CLEAR_IMAGE, "Clear the current image\nClear image"}};
  resources.dialogs[IDD_ABOUTBOX] = {
      "About Win32 Pictorvane Viewer",
      235,
      151,
      "MS Sans Serif",
      8,
      {{AfxDialogItem::Picture, nullptr, IDB_ABOUT_PICTURE, 76, 8, 83, 79},
       {AfxDialogItem::Text, "NtQuarleView 1.1", -1, 6, 102, 119, 8},
       {AfxDialogItem::Text, "Sample Pictorvane MFC image viewer ", -1, 5, 113, 131, 8},
       {AfxDialogItem::DefaultButton, "OK", IDOK, 90, 131, 50, 14}}};
  // The function is stored, not its result, so building the table draws no picture.
  resources.pictures[IDB_ABOUT_PICTURE] = &AboutPicture;
  return resources;
}
} // namespace

const AfxResources &NtQuarleResources()
{
  // Built at the first call, which comes from the constructor of the global application object. A
  // table at namespace scope in this file might not be initialized by then.
  static const AfxResources resources = Make();
  return resources;
}
