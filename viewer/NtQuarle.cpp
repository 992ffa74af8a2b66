// NtQuarle's application object, its start and its about box.
#include "viewer/NtQuarle.h"

#include <filesystem>

#include "quarle/startup.h"
#include "viewer/MainFrm.h"
#include "viewer/NtQuarleDoc.h"
#include "viewer/NtQuarleView.h"
#include "viewer/resource.h"

// Where the library looks for its configuration files first; the build sets it.
#ifndef NTQUARLE_INSTALL_FOLDER
#define NTQUARLE_INSTALL_FOLDER "/usr/local/share/pictorvane"
#endif

BEGIN_MESSAGE_MAP(CNtQuarleApp, CWinApp)
ON_COMMAND(ID_APP_ABOUT, &CNtQuarleApp::OnAppAbout)
ON_COMMAND(ID_FILE_NEW, &CWinApp::OnFileNew)
ON_COMMAND(ID_FILE_OPEN, &CWinApp::OnFileOpen)
END_MESSAGE_MAP()

CNtQuarleApp::CNtQuarleApp()
{
  AfxSetResources(&NtQuarleResources());
}

bool CNtQuarleApp::InitInstance()
{
  SetRegistryKey("NtQuarleView");
  LoadStdProfileSettings(0);
  AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CNtQuarleDoc),
                                        RUNTIME_CLASS(CMainFrame), RUNTIME_CLASS(CNtQuarleView)));
  // The client path is the installation folder; the client name NtQuarle.
  InitializeQuarle(NTQUARLE_INSTALL_FOLDER "/NtQuarle");

  CCommandLineInfo cmdInfo;
  ParseCommandLine(cmdInfo);
  // A file named on the command line opens in the view once the window is
  // up; the document itself always starts empty.
  CString file;
  if (cmdInfo.m_nShellCommand == CCommandLineInfo::FileOpen)
  {
    file = cmdInfo.m_strFileName;
    cmdInfo.m_nShellCommand = CCommandLineInfo::FileNew;
  }
  if (!ProcessShellCommand(cmdInfo))
    return false;
  m_pMainWnd->ShowWindow(SW_SHOW);
  m_pMainWnd->UpdateWindow();
  if (!file.empty())
  {
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(file, error);
    if (auto *view = dynamic_cast<CNtQuarleView *>(m_pMainWnd->GetActiveView()))
      view->OpenImageFile(error ? file : full.lexically_normal().string());
  }
  return true;
}

void CNtQuarleApp::OnAppAbout()
{
  CAboutDlg aboutDlg;
  aboutDlg.DoModal();
}

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

namespace
{
CNtQuarleApp theApp;
} // namespace

int main(int argc, char **argv)
{
  return AfxWinMain(argc, argv);
}
