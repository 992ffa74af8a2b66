// Modal dialogs of the viewer's MFC-shaped layer: template dialogs, the
// message box and the open-file dialog, drawn with Xlib through the layer's
// windows.
#include "viewer/window/afx_dialogs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace
{
constexpr COLORREF kFace = RGB(212, 208, 200);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kShadow = RGB(128, 128, 128);

std::vector<std::string> Lines(const std::string &text)
{
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;)
  {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      return lines;
    start = end + 1;
  }
}

void Fill(CWnd *pWnd, const CRect &rect, COLORREF color)
{
  CDC *dc = pWnd->GetDC();
  if (dc == nullptr)
    return;
  dc->FillSolidRect(&rect, color);
  pWnd->ReleaseDC(dc);
}

// A push button: a framed face with its text centred.
void DrawButton(CWnd *pWnd, const CRect &rect, const std::string &text, bool isDefault)
{
  Fill(pWnd, rect, isDefault ? kBlack : kShadow);
  Fill(pWnd, CRect{rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1}, kFace);
  const int width = AfxTextWidth(text);
  AfxDrawText(pWnd, static_cast<int>(rect.left + (rect.Width() - width) / 2),
              static_cast<int>(rect.top + (rect.Height() + AfxTextHeight()) / 2 - 2), text, kBlack);
}

bool Inside(const CRect &rect, int x, int y)
{
  return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

bool Overlap(const CRect &a, const CRect &b)
{
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// A width x height rectangle of the screen centred over the owner's client
// area (the screen's when there is no owner).
CRect CentreOver(const CWnd *pOwner, int width, int height)
{
  CRect owner = AfxGetScreenRect();
  if (pOwner != nullptr && pOwner->m_hWnd != 0)
  {
    pOwner->GetClientRect(&owner);
    pOwner->ClientToScreen(&owner);
  }
  const int x = static_cast<int>(owner.left + (owner.Width() - width) / 2);
  const int y = static_cast<int>(owner.top + (owner.Height() - height) / 2);
  return CRect{x, y, x + width, y + height};
}

// The rectangle moved, as little as may be, onto the screen (its top-left
// corner first when it is larger).
CRect OnScreen(const CRect &rect)
{
  const CRect screen = AfxGetScreenRect();
  long dx = std::min(0L, screen.right - rect.right), dy = std::min(0L, screen.bottom - rect.bottom);
  dx = std::max(dx, screen.left - rect.left);
  dy = std::max(dy, screen.top - rect.top);
  return CRect{rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
}

// A top-level window at rect of the screen, shown until done.
bool ShowModal(CWnd *pWnd, const CRect &rect, const char *title, bool *done)
{
  if (!pWnd->CreateEx(nullptr, rect, title))
    return false;
  pWnd->ShowWindow(SW_SHOW);
  AfxRunModalLoop(pWnd, done);
  pWnd->DestroyWindow();
  return true;
}

// The message box's window: a window of its own over the one that raised
// it, so it carries its own frame and title strip, and its text stands on
// white above the grey strip of the OK button, apart from any dialog below.
class CMessageBox : public CWnd
{
public:
  CMessageBox(const std::string &text, const std::string &title)
      : m_lines(Lines(text)), m_title(title)
  {
    for (const std::string &line : m_lines)
      m_width = std::max(m_width, AfxTextWidth(line) + 2 * kMargin);
    m_width = std::max(m_width, AfxTextWidth(m_title) + 2 * kMargin);
    // A line too long for the screen is cut at its edge, never the box.
    const long screen = AfxGetScreenRect().Width();
    if (screen > 0)
      m_width = std::min(m_width, static_cast<int>(screen));
    m_stripTop =
        1 + TitleHeight() + 2 * kPadding + static_cast<int>(m_lines.size()) * (AfxTextHeight() + 2);
    m_height = m_stripTop + kStripHeight + 1;
    m_button = CRect{m_width / 2 - 40, m_stripTop + 10, m_width / 2 + 40, m_stripTop + 34};
  }
  void OnPaint() override
  {
    // The frame: a dark line round the box, the title strip inside it.
    Fill(this, CRect{0, 0, m_width, m_height}, kFrame);
    Fill(this, CRect{1, 1, m_width - 1, 1 + TitleHeight()}, kTitle);
    AfxDrawText(this, 8, 1 + (TitleHeight() + AfxTextHeight()) / 2 - 2, m_title,
                RGB(255, 255, 255));
    Fill(this, CRect{1, 1 + TitleHeight(), m_width - 1, m_stripTop}, kBody);
    int y = 1 + TitleHeight() + kPadding + AfxTextHeight() - 2;
    for (const std::string &line : m_lines)
    {
      AfxDrawText(this, kMargin, y, line, kBlack);
      y += AfxTextHeight() + 2;
    }
    Fill(this, CRect{1, m_stripTop, m_width - 1, m_height - 1}, kFace);
    Fill(this, CRect{1, m_stripTop, m_width - 1, m_stripTop + 1}, kShadow);
    DrawButton(this, m_button, "OK", true);
  }
  void OnKeyDown(unsigned key, unsigned, const std::string &) override
  {
    if (key == VK_RETURN || key == VK_ESCAPE || key == ' ')
      m_done = true;
  }
  void OnLButtonDown(int x, int y) override
  {
    if (Inside(m_button, x, y))
      m_done = true;
  }
  void OnClose() override { m_done = true; }

  // Where the box goes: centred over the owner, but below the area to keep
  // clear (above it when the screen has no room below), and on the screen.
  CRect Place(const CWnd *pOwner, const CRect *keepClear) const
  {
    CRect rect = CentreOver(pOwner, m_width, m_height);
    if (keepClear != nullptr && Overlap(rect, *keepClear))
    {
      long top = keepClear->bottom + kGap;
      if (top + m_height > AfxGetScreenRect().bottom)
        top = keepClear->top - kGap - m_height;
      rect = CRect{rect.left, top, rect.right, top + m_height};
    }
    return OnScreen(rect);
  }

  static constexpr COLORREF kFrame = RGB(64, 64, 64);
  static constexpr COLORREF kTitle = RGB(10, 36, 106);
  static constexpr COLORREF kBody = RGB(255, 255, 255);
  static constexpr int kMargin = 20, kPadding = 12, kStripHeight = 44, kGap = 6;
  static int TitleHeight() { return AfxTextHeight() + 6; }

  std::vector<std::string> m_lines;
  std::string m_title;
  int m_width = 240, m_height = 0, m_stripTop = 0;
  CRect m_button;
  bool m_done = false;
};

// Shows the text in a message box over the window of the innermost modal
// loop (else the main window), clear of keepClear (screen coordinates) when
// given. In script mode the text goes to standard error; when the script
// asked for a shot of the next box, it shows until it has drawn and the
// screen is written, and its place (and keepClear) goes to standard output.
void ShowMessageBox(const std::string &text, const CRect *keepClear)
{
  CWinThread *app = AfxGetThread();
  const std::string title = app != nullptr ? app->m_pszAppName : "";
  CWnd *owner = AfxGetModalWindow() != nullptr ? AfxGetModalWindow() : AfxGetMainWnd();
  if (AfxInScriptMode() || AfxGetDisplay() == nullptr)
  {
    std::fprintf(stderr, "%s\n", text.c_str());
    const std::string shot = AfxScriptBoxShot();
    if (shot.empty() || AfxGetDisplay() == nullptr)
      return;
    AfxSetScriptBoxShot("");
    CMessageBox box(text, title);
    const CRect rect = box.Place(owner, keepClear);
    if (!box.CreateEx(nullptr, rect, title.c_str()))
      return;
    box.ShowWindow(SW_SHOW);
    AfxFlushMessages();
    if (!AfxWriteWindowPng(nullptr, shot))
      std::fprintf(stderr, "the screen could not be written to %s\n", shot.c_str());
    std::printf("box: %ld %ld %ld %ld", rect.left, rect.top, rect.right, rect.bottom);
    if (keepClear != nullptr)
      std::printf(" clear of %ld %ld %ld %ld", keepClear->left, keepClear->top, keepClear->right,
                  keepClear->bottom);
    std::printf("\n");
    std::fflush(stdout);
    box.DestroyWindow();
    return;
  }
  CMessageBox box(text, title);
  ShowModal(&box, box.Place(owner, keepClear), title.c_str(), &box.m_done);
}
} // namespace

int AfxMessageBox(const char *lpszText, UINT)
{
  ShowMessageBox(lpszText != nullptr ? lpszText : "", nullptr);
  return IDOK;
}

// ------------------------------------------------------------------ dialogs

namespace
{
// Pixels of a dialog unit: a quarter of the font's average character width
// across, an eighth of its height down.
int DialogX(int units)
{
  return units * (AfxTextWidth("abcdefghijklmnopqrstuvwxyz") / 26) / 4;
}
int DialogY(int units)
{
  return units * AfxTextHeight() / 8;
}

CRect ItemRect(const AfxDialogItem &item)
{
  return CRect{DialogX(item.x), DialogY(item.y), DialogX(item.x + item.cx),
               DialogY(item.y + item.cy)};
}
} // namespace

CDialog::CDialog(UINT nIDTemplate, CWnd *pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd)
{
}

int CDialog::DoModal()
{
  const AfxResources &resources = AfxGetResources();
  const auto found = resources.dialogs.find(m_nIDTemplate);
  if (found == resources.dialogs.end())
    return -1;
  const AfxDialogTemplate &dialog = found->second;
  if (AfxInScriptMode())
  {
    std::fprintf(stderr, "dialog \"%s\"\n", dialog.title);
    return IDOK;
  }
  m_bDone = false;
  m_nResult = IDCANCEL;
  CWnd *parent = m_pParentWnd != nullptr ? m_pParentWnd : AfxGetMainWnd();
  if (!ShowModal(this, OnScreen(CentreOver(parent, DialogX(dialog.cx), DialogY(dialog.cy))),
                 dialog.title, &m_bDone))
    return -1;
  return m_nResult;
}

void CDialog::OnPaint()
{
  const AfxResources &resources = AfxGetResources();
  const auto found = resources.dialogs.find(m_nIDTemplate);
  if (found == resources.dialogs.end())
    return;
  CRect client;
  GetClientRect(&client);
  Fill(this, client, kFace);
  for (const AfxDialogItem &item : found->second.items)
  {
    const CRect rect = ItemRect(item);
    if (item.kind == AfxDialogItem::Text)
      AfxDrawText(this, static_cast<int>(rect.left), static_cast<int>(rect.top) + AfxTextHeight(),
                  item.text, kBlack);
    else if (item.kind == AfxDialogItem::DefaultButton)
      DrawButton(this, rect, item.text, true);
    else if (const auto picture = resources.pictures.find(static_cast<UINT>(item.nID));
             picture != resources.pictures.end())
    {
      // A picture shows at its own size, as a bitmap control does.
      const AfxPicture made = picture->second();
      BITMAPINFO info{};
      info.bmiHeader = {40, made.width, -made.height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
      void *bits = nullptr;
      HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
      if (bitmap == nullptr)
        continue;
      std::copy(made.pixels.begin(),
                made.pixels.begin() + static_cast<std::ptrdiff_t>(
                                          std::min(made.pixels.size(), bitmap->pixels.size())),
                bitmap->pixels.begin());
      CDC *dc = GetDC();
      CDC memory;
      memory.CreateCompatibleDC(dc);
      memory.SelectObject(bitmap);
      dc->BitBlt(static_cast<int>(rect.left), static_cast<int>(rect.top), made.width, made.height,
                 &memory, 0, 0, SRCCOPY);
      memory.DeleteDC();
      ReleaseDC(dc);
      DeleteObject(bitmap);
    }
  }
}

void CDialog::OnKeyDown(unsigned key, unsigned, const std::string &)
{
  if (key == VK_RETURN)
    OnOK();
  else if (key == VK_ESCAPE)
    OnCancel();
}

void CDialog::OnLButtonDown(int x, int y)
{
  const auto found = AfxGetResources().dialogs.find(m_nIDTemplate);
  if (found == AfxGetResources().dialogs.end())
    return;
  for (const AfxDialogItem &item : found->second.items)
    if (item.kind == AfxDialogItem::DefaultButton && Inside(ItemRect(item), x, y))
      EndDialog(item.nID);
}

void CDialog::OnClose()
{
  OnCancel();
}

void CDialog::OnOK()
{
  EndDialog(IDOK);
}

void CDialog::OnCancel()
{
  EndDialog(IDCANCEL);
}

void CDialog::EndDialog(int nResult)
{
  m_nResult = nResult;
  m_bDone = true;
}

// ---------------------------------------------------------- open-file dialog

namespace
{
constexpr int kFileDialogWidth = 560;

CRect OkButton(int height)
{
  return CRect{kFileDialogWidth - 200, height - 40, kFileDialogWidth - 110, height - 14};
}
CRect CancelButton(int height)
{
  return CRect{kFileDialogWidth - 100, height - 40, kFileDialogWidth - 10, height - 14};
}

// The descriptions of a filter text ("description|patterns|...|").
std::vector<std::string> FilterDescriptions(const std::string &filter)
{
  std::vector<std::string> descriptions;
  std::size_t start = 0;
  for (int field = 0;; field++)
  {
    const std::size_t bar = filter.find('|', start);
    const std::string text = filter.substr(start, bar == std::string::npos ? bar : bar - start);
    if (field % 2 == 0 && !text.empty())
      descriptions.push_back(text);
    if (bar == std::string::npos)
      return descriptions;
    start = bar + 1;
  }
}

int FileDialogHeight(std::size_t descriptions)
{
  return 110 + static_cast<int>(descriptions) * (AfxTextHeight() + 2);
}

// Where the dialog goes on the screen: centred over its parent.
CRect FileDialogRect(const CWnd *pParent, const std::string &filter)
{
  return OnScreen(CentreOver(pParent != nullptr ? pParent : AfxGetMainWnd(), kFileDialogWidth,
                             FileDialogHeight(FilterDescriptions(filter).size())));
}

// The file-name field, under its label.
CRect FileNameField()
{
  const int line = AfxTextHeight() + 2;
  return CRect{10, 16 + line, kFileDialogWidth - 10, 22 + 2 * line};
}
} // namespace

CFileDialog::CFileDialog(bool, const char *, const char *lpszFileName, DWORD dwFlags,
                         const char *lpszFilter, CWnd *pParentWnd)
    : m_pParentWnd(pParentWnd)
{
  m_ofn.Flags = dwFlags;
  if (lpszFilter != nullptr)
    m_strFilter = lpszFilter;
  if (lpszFileName != nullptr)
    m_strEntry = lpszFileName;
}

CString CFileDialog::GetFileName() const
{
  const std::size_t slash = m_strPathName.rfind('/');
  return slash == CString::npos ? m_strPathName : m_strPathName.substr(slash + 1);
}

bool CFileDialog::Accept(const std::string &text, bool bShowWhy)
{
  if (text.empty())
    return false;
  std::filesystem::path path(text);
  const std::string folder = m_ofn.lpstrInitialDir != nullptr ? m_ofn.lpstrInitialDir : "";
  if (path.is_relative() && !folder.empty())
    path = std::filesystem::path(folder) / path;
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  const std::string name = error ? path.string() : full.lexically_normal().string();
  struct stat status;
  if ((m_ofn.Flags & OFN_FILEMUSTEXIST) != 0 &&
      (stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)))
  {
    const std::string why = name + "\nFile not found.\nCheck the file name and try again.";
    if (bShowWhy || AfxInScriptMode())
    {
      // The box keeps clear of the field whose name it refuses.
      CRect field = FileNameField();
      ClientToScreen(&field);
      ShowMessageBox(why, m_hWnd != 0 ? &field : nullptr);
    }
    return false;
  }
  m_strPathName = name;
  return true;
}

int CFileDialog::DoModal()
{
  const std::string title = m_ofn.lpstrTitle != nullptr ? m_ofn.lpstrTitle : "Open";
  const std::string folder = m_ofn.lpstrInitialDir != nullptr ? m_ofn.lpstrInitialDir : "";
  m_strPathName.clear();
  if (AfxInScriptMode())
  {
    std::fprintf(stderr, "file dialog \"%s\" in \"%s\"\n", title.c_str(), folder.c_str());
    const std::string *answer = AfxScriptFileAnswer();
    if (answer == nullptr)
      return IDCANCEL;
    // For a shot of its message box the dialog shows, holding the answer.
    const bool shown = !AfxScriptBoxShot().empty() &&
                       CreateEx(nullptr, FileDialogRect(m_pParentWnd, m_strFilter), title.c_str());
    if (shown)
    {
      m_strEntry = *answer;
      ShowWindow(SW_SHOW);
      AfxFlushMessages();
    }
    const bool accepted = Accept(*answer, false);
    if (shown)
      DestroyWindow();
    return accepted ? IDOK : IDCANCEL;
  }
  if (m_strEntry.empty() && !folder.empty())
    m_strEntry = folder == "/" ? folder : folder + "/";
  m_bDone = false;
  m_nResult = IDCANCEL;
  if (!ShowModal(this, FileDialogRect(m_pParentWnd, m_strFilter), title.c_str(), &m_bDone))
    return IDCANCEL;
  return m_nResult;
}

void CFileDialog::OnPaint()
{
  const std::vector<std::string> descriptions = FilterDescriptions(m_strFilter);
  const int height = FileDialogHeight(descriptions.size());
  Fill(this, CRect{0, 0, kFileDialogWidth, height}, kFace);
  const int line = AfxTextHeight() + 2;
  AfxDrawText(this, 10, 10 + line, "File name:", kBlack);
  const CRect entry = FileNameField();
  Fill(this, entry, kShadow);
  Fill(this, CRect{entry.left + 1, entry.top + 1, entry.right - 1, entry.bottom - 1},
       RGB(255, 255, 255));
  // The end of a long name stays in sight.
  std::string shown = m_strEntry + "_";
  while (shown.size() > 1 && AfxTextWidth(shown) > entry.Width() - 8)
    shown.erase(0, 1);
  AfxDrawText(this, 14, 18 + 2 * line, shown, kBlack);
  int y = 34 + 3 * line;
  AfxDrawText(this, 10, y, "Files of type:", kBlack);
  for (const std::string &description : descriptions)
  {
    y += line;
    AfxDrawText(this, 30, y, description, kShadow);
  }
  DrawButton(this, OkButton(height), "Open", true);
  DrawButton(this, CancelButton(height), "Cancel", false);
}

void CFileDialog::End(int nResult)
{
  m_nResult = nResult;
  m_bDone = true;
}

void CFileDialog::OnKeyDown(unsigned key, unsigned modifiers, const std::string &text)
{
  if (key == VK_RETURN)
  {
    if (Accept(m_strEntry, true))
      End(IDOK);
  }
  else if (key == VK_ESCAPE)
    End(IDCANCEL);
  else if (key == VK_BACK)
  {
    // One whole UTF-8 character goes.
    while (!m_strEntry.empty() && (static_cast<unsigned char>(m_strEntry.back()) & 0xc0) == 0x80)
      m_strEntry.pop_back();
    if (!m_strEntry.empty())
      m_strEntry.pop_back();
  }
  else if ((modifiers & (FCONTROL | FALT)) == 0 && !text.empty() &&
           static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7f)
    m_strEntry += text;
  else
    return;
  Invalidate();
}

void CFileDialog::OnLButtonDown(int x, int y)
{
  const int height = FileDialogHeight(FilterDescriptions(m_strFilter).size());
  if (Inside(OkButton(height), x, y))
  {
    if (Accept(m_strEntry, true))
      End(IDOK);
  }
  else if (Inside(CancelButton(height), x, y))
    End(IDCANCEL);
}

void CFileDialog::OnClose()
{
  End(IDCANCEL);
}
