// Message maps, command routing, update handlers and the program's compiled-in
// resources of the viewer's MFC-shaped layer.
#include "viewer/window/afx_cmd.h"

namespace
{
// Programs that register nothing get these empty tables, so programResources is never null and
// lookups simply miss.
const AfxResources emptyResources;
const AfxResources *programResources = &emptyResources;
} // namespace

const AFX_MSGMAP *CCmdTarget::GetThisMessageMap()
{
  // The scan in OnCmdMsg stops at a row with neither handler, whatever its nID; the null base
  // pointer below ends the chain.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, nullptr, nullptr}};
  static const AFX_MSGMAP messageMap = {nullptr, entries};
  return &messageMap;
}

const AFX_MSGMAP *CCmdTarget::GetMessageMap() const
{
  return GetThisMessageMap();
}

bool CCmdTarget::OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo)
{
  // The most derived class's rows come first, so a class overrides its base.
  for (const AFX_MSGMAP *map = GetMessageMap(); map != nullptr;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr)
  {
    for (const AFX_MSGMAP_ENTRY *entry = map->lpEntries;
         entry->pfn != nullptr || entry->pfnUpdate != nullptr; entry++)
    {
      if (entry->nID != nID)
        continue;
      // A row of the other kind does not end the search, so a derived class's command handler can
      // pair with its base's update handler.
      if (nCode == CN_COMMAND && entry->pfn != nullptr)
      {
        if (pHandlerInfo != nullptr)
          pHandlerInfo->pTarget = this;
        else
          (this->*entry->pfn)();
        return true;
      }
      if (nCode == CN_UPDATE_COMMAND_UI && entry->pfnUpdate != nullptr)
      {
        (this->*entry->pfnUpdate)(static_cast<CCmdUI *>(pExtra));
        return true;
      }
    }
  }
  return false;
}

void CCmdUI::Enable(bool bOn)
{
  m_bEnabled = bOn;
  m_bEnableChanged = true;
}

void CCmdUI::SetCheck(int nCheck)
{
  m_bChecked = nCheck != 0;
}

void CCmdUI::DoUpdate(CCmdTarget *target, bool bDisableIfNoHandler)
{
  m_bEnableChanged = false;
  m_bEnabled = true;
  // A handler that never calls Enable leaves the command enabled, as preset above.
  if (target->OnCmdMsg(m_nID, CN_UPDATE_COMMAND_UI, this, nullptr) || m_bEnableChanged)
    return;
  if (bDisableIfNoHandler)
  {
    AFX_CMDHANDLERINFO info;
    // Passing info makes this a pure query; with a null pointer the command would run during a
    // mere state update.
    m_bEnabled = target->OnCmdMsg(m_nID, CN_COMMAND, this, &info);
  }
}

bool AfxRouteCommand(CCmdTarget *target, UINT nID)
{
  CCmdUI state;
  state.m_nID = nID;
  // With true, an unhandled command comes back disabled and is refused below.
  state.DoUpdate(target, true);
  if (!state.m_bEnabled)
    return false;
  return target->OnCmdMsg(nID, CN_COMMAND, nullptr, nullptr);
}

void AfxSetResources(const AfxResources *resources)
{
  // Only the pointer is kept, and null restores the empty tables.
  programResources = resources != nullptr ? resources : &emptyResources;
}

const AfxResources &AfxGetResources()
{
  return *programResources;
}

CString AfxLoadString(UINT nID)
{
  const auto found = programResources->strings.find(nID);
  return found != programResources->strings.end() ? found->second : CString();
}

CString AfxExtractSubString(const CString &text, int n)
{
  // For "a\nbc\nd" and n = 1, start moves to 2 and end is 4, giving "bc".
  std::size_t start = 0;
  for (int field = 0; field < n; field++)
  {
    start = text.find('\n', start);
    if (start == CString::npos)
      return CString();
    start++;
  }
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == CString::npos ? CString::npos : end - start);
}

UINT AfxTranslateAccelerator(const std::vector<ACCEL> &table, unsigned key, unsigned modifiers)
{
  // Modifiers must match exactly: Ctrl+Shift+O does not select a Ctrl+O row. FVIRTKEY is masked
  // out of the comparison, and the first matching row wins.
  const unsigned wanted = modifiers & (FSHIFT | FCONTROL | FALT);
  for (const ACCEL &accel : table)
    if (accel.key == key && (accel.fVirt & (FSHIFT | FCONTROL | FALT)) == wanted)
      return accel.cmd;
  return 0;
}
