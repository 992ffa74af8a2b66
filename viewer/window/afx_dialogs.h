// Modal dialogs of the viewer's MFC-shaped layer: dialogs from templates,
// the message box and an open-file dialog of its own (a text entry).
#ifndef VIEWER_WINDOW_AFX_DIALOGS_H
#define VIEWER_WINDOW_AFX_DIALOGS_H

#include <string>

#include "viewer/window/afx_wnd.h"

constexpr UINT MB_OK = 0;

// Shows the text with an OK button until the user closes it, in a framed box
// of its own centred over the dialog in use (else the main window); IDOK. In
// script mode the text goes to standard error and the box closes at once.
int AfxMessageBox(const char *lpszText, UINT nType = MB_OK);

// A modal dialog drawn from a dialog template (texts, pictures and the
// default button, sized from dialog units).
class CDialog : public CWnd
{
public:
  explicit CDialog(UINT nIDTemplate, CWnd *pParentWnd = nullptr);
  // Shows the dialog until OK or Esc; IDOK or IDCANCEL.
  virtual int DoModal();
  void OnPaint() override;
  void OnKeyDown(unsigned key, unsigned modifiers, const std::string &text) override;
  void OnLButtonDown(int x, int y) override;
  void OnClose() override;
  virtual void OnOK();
  virtual void OnCancel();

protected:
  void EndDialog(int nResult);
  UINT m_nIDTemplate;
  CWnd *m_pParentWnd;
  int m_nResult = IDCANCEL;
  bool m_bDone = false;
};

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_EXPLORER = 0x00080000;

struct OPENFILENAME
{
  DWORD Flags = 0;
  const char *lpstrTitle = nullptr;
  const char *lpstrInitialDir = nullptr;
};

// The open-file dialog: a text entry, prefilled with the initial folder and
// a '/', and the filter's descriptions. A relative name is taken in the
// initial folder. With OFN_FILEMUSTEXIST, OK on a name that is not an
// existing file shows why, in a box clear of the file-name field, and keeps
// the dialog open. In script mode the
// script's answer is checked the same way (a refused answer cancels).
class CFileDialog : public CWnd
{
public:
  CFileDialog(bool bOpenFileDialog, const char *lpszDefExt = nullptr,
              const char *lpszFileName = nullptr, DWORD dwFlags = 0,
              const char *lpszFilter = nullptr, CWnd *pParentWnd = nullptr);
  int DoModal();
  // The full path chosen.
  CString GetPathName() const { return m_strPathName; }
  // The last part of the path chosen.
  CString GetFileName() const;
  void OnPaint() override;
  void OnKeyDown(unsigned key, unsigned modifiers, const std::string &text) override;
  void OnLButtonDown(int x, int y) override;
  void OnClose() override;

  OPENFILENAME m_ofn;

private:
  // Takes the entry's text as the answer; false when it must be refused.
  bool Accept(const std::string &text, bool bShowWhy);
  void End(int nResult);

  CString m_strFilter;
  CString m_strEntry;
  CString m_strPathName;
  CWnd *m_pParentWnd;
  int m_nResult = IDCANCEL;
  bool m_bDone = false;
};

#endif
