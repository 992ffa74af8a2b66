// NtQuarle's main frame.
#include "viewer/MainFrm.h"

// Lets the framework create the frame by its class, and leaves both creation steps to CFrameWnd.
IMPLEMENT_DYNCREATE(CMainFrame, CFrameWnd)

bool CMainFrame::PreCreateWindow(CREATESTRUCT &cs)
{
  return CFrameWnd::PreCreateWindow(cs);
}

int CMainFrame::OnCreate(LPCREATESTRUCT lpCreateStruct)
{
  if (CFrameWnd::OnCreate(lpCreateStruct) == -1)
    return -1;
  return 0;
}
