// The window-system-free part of the viewer's MFC-shaped layer: base types,
// runtime classes for dynamic creation, message maps with command routing and
// update handlers, and the compiled-in resources (menus, accelerators,
// strings, dialog templates) that a program registers.
#ifndef VIEWER_WINDOW_AFX_CMD_H
#define VIEWER_WINDOW_AFX_CMD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using UINT = unsigned int;
using DWORD = std::uint32_t;
using LPCTSTR = const char *;
using CString = std::string;

// Command identifiers of the framework's own commands.
constexpr UINT ID_FILE_NEW = 57600;
constexpr UINT ID_FILE_OPEN = 57601;
constexpr UINT ID_FILE_SAVE = 57603;
constexpr UINT ID_EDIT_COPY = 57634;
constexpr UINT ID_EDIT_CUT = 57635;
constexpr UINT ID_EDIT_PASTE = 57637;
constexpr UINT ID_EDIT_UNDO = 57643;
constexpr UINT ID_APP_ABOUT = 57664;
constexpr UINT ID_APP_EXIT = 57665;
constexpr UINT ID_NEXT_PANE = 57680;
constexpr UINT ID_PREV_PANE = 57681;
// String identifiers the framework reads.
constexpr UINT AFX_IDS_APP_TITLE = 57344;
constexpr UINT AFX_IDS_IDLEMESSAGE = 57345;
// Dialog results.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// ------------------------------------------------------------ runtime classes

class CObject
{
public:
  virtual ~CObject() = default;
};

// What a document template needs to make an object of a class by name.
struct CRuntimeClass
{
  const char *m_lpszClassName;
  CObject *(*m_pfnCreateObject)();
  // A new object of the class; the caller owns it.
  CObject *CreateObject() const { return m_pfnCreateObject(); }
};

#define DECLARE_DYNCREATE(class_name)                                                              \
public:                                                                                            \
  static const CRuntimeClass class##class_name;                                                    \
  static CObject *CreateObject();

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                                           \
  CObject *class_name::CreateObject()                                                              \
  {                                                                                                \
    return new class_name;                                                                         \
  }                                                                                                \
  const CRuntimeClass class_name::class##class_name = {#class_name, &class_name::CreateObject};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

// ------------------------------------------------------------- message maps

class CCmdTarget;
class CCmdUI;

using AFX_PMSG = void (CCmdTarget::*)();
using AFX_PMSG_UI = void (CCmdTarget::*)(CCmdUI *);

// One row of a message map: a command handler or an update handler for nID.
struct AFX_MSGMAP_ENTRY
{
  UINT nID;
  AFX_PMSG pfn;
  AFX_PMSG_UI pfnUpdate;
};

// A class's own rows and the way to its base class's map.
struct AFX_MSGMAP
{
  const AFX_MSGMAP *(*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY *lpEntries;
};

// Codes of OnCmdMsg: carry out the command, or ask its update handler.
constexpr int CN_COMMAND = 0;
constexpr int CN_UPDATE_COMMAND_UI = -1;

// Filled when OnCmdMsg only asks whether a handler exists.
struct AFX_CMDHANDLERINFO
{
  CCmdTarget *pTarget = nullptr;
};

#define DECLARE_MESSAGE_MAP()                                                                      \
public:                                                                                            \
  static const AFX_MSGMAP *GetThisMessageMap();                                                    \
                                                                                                   \
protected:                                                                                         \
  const AFX_MSGMAP *GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
  const AFX_MSGMAP *theClass::GetMessageMap() const                                                \
  {                                                                                                \
    return GetThisMessageMap();                                                                    \
  }                                                                                                \
  const AFX_MSGMAP *theClass::GetThisMessageMap()                                                  \
  {                                                                                                \
    using TheBaseClass = baseClass;                                                                \
    static const AFX_MSGMAP_ENTRY entries[] = {

#define ON_COMMAND(id, memberFxn) {id, static_cast<AFX_PMSG>(memberFxn), nullptr},
#define ON_UPDATE_COMMAND_UI(id, memberFxn) {id, nullptr, static_cast<AFX_PMSG_UI>(memberFxn)},

#define END_MESSAGE_MAP()                                                                          \
  {                                                                                                \
    0, nullptr, nullptr                                                                            \
  }                                                                                                \
  }                                                                                                \
  ;                                                                                                \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, entries};                \
  return &messageMap;                                                                              \
  }

// An object that commands are routed to.
class CCmdTarget : public CObject
{
public:
  // Looks nID up in this object's message map chain: with CN_COMMAND calls
  // the command handler (or, when pHandlerInfo is set, only reports that one
  // exists); with CN_UPDATE_COMMAND_UI calls the update handler with pExtra
  // (a CCmdUI). True when a handler was found. Classes that pass commands on
  // to other targets override it.
  virtual bool OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo);
  static const AFX_MSGMAP *GetThisMessageMap();

protected:
  virtual const AFX_MSGMAP *GetMessageMap() const;
};

// The state of one command, as its update handler sets it.
class CCmdUI
{
public:
  UINT m_nID = 0;
  bool m_bEnabled = true;
  bool m_bChecked = false;
  bool m_bEnableChanged = false;

  void Enable(bool bOn = true);
  void SetCheck(int nCheck = 1);
  // Asks target (the head of the routing chain) for the update handler;
  // without one, the command is enabled exactly when some target handles it.
  void DoUpdate(CCmdTarget *target, bool bDisableIfNoHandler);
};

// Asks the update handler of nID through target and, when the command is
// enabled, carries it out there. True when it ran.
bool AfxRouteCommand(CCmdTarget *target, UINT nID);

// ---------------------------------------------------------------- resources

// A menu item; a null text is a separator. "&" marks the mnemonic and a tab
// separates the accelerator text.
struct AfxMenuItem
{
  const char *text;
  UINT nID;
};

// A drop-down menu of the menu bar.
struct AfxMenuPopup
{
  const char *text;
  std::vector<AfxMenuItem> items;
  bool rightAligned = false;
};

// Accelerator flags and virtual keys.
constexpr unsigned FVIRTKEY = 0x01;
constexpr unsigned FSHIFT = 0x04;
constexpr unsigned FCONTROL = 0x08;
constexpr unsigned FALT = 0x10;
constexpr unsigned VK_BACK = 0x08;
constexpr unsigned VK_RETURN = 0x0d;
constexpr unsigned VK_ESCAPE = 0x1b;
constexpr unsigned VK_INSERT = 0x2d;
constexpr unsigned VK_DELETE = 0x2e;
constexpr unsigned VK_F1 = 0x70;
constexpr unsigned VK_F6 = 0x75;

struct ACCEL
{
  unsigned fVirt;
  unsigned key;
  UINT cmd;
};

// One control of a dialog template, in dialog units; a picture's nID names
// its picture resource.
struct AfxDialogItem
{
  enum Kind
  {
    Text,
    Picture,
    DefaultButton
  } kind;
  const char *text;
  int nID;
  int x, y, cx, cy;
};

struct AfxDialogTemplate
{
  const char *title;
  int cx, cy;
  const char *font;
  int pointSize;
  std::vector<AfxDialogItem> items;
};

// A picture resource: rows of 0x00RRGGBB values.
struct AfxPicture
{
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

// Everything a program would otherwise find in its resource file.
struct AfxResources
{
  std::map<UINT, std::vector<AfxMenuPopup>> menus;
  std::map<UINT, std::vector<ACCEL>> accelerators;
  std::map<UINT, std::string> strings;
  std::map<UINT, AfxDialogTemplate> dialogs;
  std::map<UINT, AfxPicture (*)()> pictures;
};

// The program's resources (set once, before the application starts; the
// object must live as long as the program).
void AfxSetResources(const AfxResources *resources);
const AfxResources &AfxGetResources();
// The string resource nID, or "" when there is none.
CString AfxLoadString(UINT nID);
// Field n (from 0) of a text whose fields are separated by '\n'; "" past the end.
CString AfxExtractSubString(const CString &text, int n);
// The command the key with the modifier flags (FSHIFT, FCONTROL, FALT) selects
// in the accelerator table, or 0 when none does.
UINT AfxTranslateAccelerator(const std::vector<ACCEL> &table, unsigned key, unsigned modifiers);

#endif
