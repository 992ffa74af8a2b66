// The single-document template, the command line and the application object
// with its event loop, of the viewer's MFC-shaped layer.
// A program defines one static CWinApp-derived object and calls AfxWinMain
// from main.
#ifndef VIEWER_WINDOW_AFX_APP_H
#define VIEWER_WINDOW_AFX_APP_H

#include <deque>
#include <memory>
#include <string>

#include "viewer/window/afx_wnd.h"

// One document, one frame and one view, made on the first open and reused.
class CSingleDocTemplate : public CDocTemplate
{
public:
  using CDocTemplate::CDocTemplate;
  ~CSingleDocTemplate() override;
  CDocument *OpenDocumentFile(const char *lpszPathName) override;

private:
  std::unique_ptr<CDocument> m_pOnlyDoc;
  std::unique_ptr<CFrameWnd> m_pFrame;
};

// What the command line asks for: a new document, or opening one file.
class CCommandLineInfo
{
public:
  enum
  {
    FileNew,
    FileOpen,
    FileNothing
  } m_nShellCommand = FileNew;
  CString m_strFileName;
};

class CWinApp : public CWinThread
{
public:
  explicit CWinApp(const char *lpszAppName = nullptr);
  ~CWinApp() override;

  virtual bool InitInstance();
  // The event loop; returns the exit status.
  virtual int Run();
  virtual int ExitInstance();

  // The profile goes to the INI file of this key and the application title.
  void SetRegistryKey(const char *lpszRegistryKey);
  // Reads the standard settings; no recent-file list is kept, whatever the count.
  void LoadStdProfileSettings(UINT nMaxMRU = 4);
  void AddDocTemplate(CDocTemplate *pTemplate);
  void ParseCommandLine(CCommandLineInfo &rCmdInfo);
  bool ProcessShellCommand(CCommandLineInfo &rCmdInfo);
  CString GetProfileString(const char *lpszSection, const char *lpszEntry,
                           const char *lpszDefault = nullptr);
  bool WriteProfileString(const char *lpszSection, const char *lpszEntry, const char *lpszValue);
  // The profile's file ("" when there is no folder for it).
  std::string GetProfilePath() const;

  void OnFileNew();
  void OnFileOpen();
  void OnAppExit();
  // Runs after the first paint of the view.
  virtual void OnFirstPaint() {}
  // Closes the document, its frame and its view.
  void CloseAllDocuments();
  // Adds a command to the script that runs after the first paint.
  void QueueScriptCommand(const std::string &line) { m_script.push_back(line); }

  CString m_pszRegistryKey;
  CString m_pszProfileName;
  int m_argc = 0;
  char **m_argv = nullptr;

  DECLARE_MESSAGE_MAP()

protected:
  std::unique_ptr<CDocTemplate> m_pDocTemplate;
  std::deque<std::string> m_script;
  bool m_bScriptFailed = false;

  bool RunScriptCommand(const std::string &line);
};

CWinApp *AfxGetApp();

// The program's entry: opens the display (without one it says so and returns
// 1), starts the application and runs its loop. When "NTQUARLE_SCRIPT" is
// set, its commands, separated by ';' or line ends, run one after another
// once the view has painted: "open PATH" (the Open command with PATH as the
// dialog's answer), "cmd ID" (a menu command), "key NAME" (a key press, as
// "Escape" or "Ctrl+O"), "menu INDEX" (opens a drop-down menu; no index
// closes it), "click X Y" (see AfxSendClick), "state"
// (prints the title, the image state the view reports and the enabled and
// disabled commands on standard output), "shot FILE" (writes the view as a
// PNG), "screen FILE" (the whole screen, menus and all), "boxshot FILE" (the
// next message box shows for real, over the open-file dialog when that
// raises it, and the whole screen is written as a PNG while it shows) and
// "quit". The program ends after the script, with status 2 when a command
// could not be run.
int AfxWinMain(int argc, char **argv);

#endif
