// The viewer layer's message maps: handler lookup through base classes,
// routing along a chain of targets, update handlers deciding the state, and
// accelerator and string-table lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer/window/afx_cmd.h"

namespace
{
std::vector<std::string> calls;

class BaseTarget : public CCmdTarget
{
public:
  void OnBase() { calls.push_back("base 1"); }
  void OnShared() { calls.push_back("base 2"); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BaseTarget, CCmdTarget)
ON_COMMAND(1, &BaseTarget::OnBase)
ON_COMMAND(2, &BaseTarget::OnShared)
END_MESSAGE_MAP()

// Overrides command 2, adds 3 with an update handler and 4 with only one.
class DerivedTarget : public BaseTarget
{
public:
  bool enabled = false;
  CCmdTarget *next = nullptr;
  void OnShared() { calls.push_back("derived 2"); }
  void OnThird() { calls.push_back("derived 3"); }
  void UpdateThird(CCmdUI *ui) { ui->Enable(enabled); }
  bool OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo) override
  {
    return CCmdTarget::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo) ||
           (next != nullptr && next->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo));
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(DerivedTarget, BaseTarget)
ON_COMMAND(2, &DerivedTarget::OnShared)
ON_COMMAND(3, &DerivedTarget::OnThird)
ON_UPDATE_COMMAND_UI(3, &DerivedTarget::UpdateThird)
ON_UPDATE_COMMAND_UI(4, &DerivedTarget::UpdateThird)
END_MESSAGE_MAP()

// The last target of a chain: handles 5 (and 2, which the first one wins).
class TailTarget : public CCmdTarget
{
public:
  void OnFifth() { calls.push_back("tail 5"); }
  void OnShared() { calls.push_back("tail 2"); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TailTarget, CCmdTarget)
ON_COMMAND(5, &TailTarget::OnFifth)
ON_COMMAND(2, &TailTarget::OnShared)
END_MESSAGE_MAP()

bool Enabled(CCmdTarget *target, UINT nID)
{
  CCmdUI ui;
  ui.m_nID = nID;
  ui.DoUpdate(target, true);
  return ui.m_bEnabled;
}

TEST(AfxCmd, RoutingFindsTheMostDerivedHandlerThenTheChain)
{
  DerivedTarget head;
  TailTarget tail;
  head.next = &tail;
  head.enabled = true;
  struct Case
  {
    UINT nID;
    bool ran;
    const char *call;
  } cases[] = {
      {1, true, "base 1"}, {2, true, "derived 2"}, {3, true, "derived 3"},
      {5, true, "tail 5"}, {4, false, ""},         {99, false, ""},
  };
  for (const Case &c : cases)
  {
    calls.clear();
    EXPECT_EQ(AfxRouteCommand(&head, c.nID), c.ran) << c.nID;
    EXPECT_EQ(calls, c.ran ? std::vector<std::string>{c.call} : std::vector<std::string>{})
        << c.nID;
  }
}

TEST(AfxCmd, UpdateHandlersDecideAndCommandsWithoutHandlersAreDisabled)
{
  DerivedTarget head;
  TailTarget tail;
  head.next = &tail;
  calls.clear();
  // An update handler decides; without one a command handler enables.
  EXPECT_FALSE(Enabled(&head, 3));
  EXPECT_TRUE(Enabled(&head, 1));
  EXPECT_TRUE(Enabled(&head, 5));
  EXPECT_FALSE(Enabled(&head, 99));
  // Asking never runs a command, and a disabled command is not run.
  EXPECT_FALSE(AfxRouteCommand(&head, 3));
  EXPECT_TRUE(calls.empty());
  head.enabled = true;
  EXPECT_TRUE(Enabled(&head, 3));
  // An update handler may enable a command that nothing carries out.
  EXPECT_TRUE(Enabled(&head, 4));
  EXPECT_FALSE(AfxRouteCommand(&head, 4));
}

TEST(AfxCmd, AcceleratorsNeedTheExactModifiers)
{
  const std::vector<ACCEL> table = {{FVIRTKEY | FCONTROL, 'O', 57601},
                                    {FVIRTKEY, VK_ESCAPE, 1100},
                                    {FVIRTKEY | FSHIFT, VK_F6, 57681},
                                    {FVIRTKEY, VK_F6, 57680}};
  struct Case
  {
    unsigned key, modifiers;
    UINT expected;
  } cases[] = {
      {'O', FCONTROL, 57601}, {'O', 0, 0},          {'O', FCONTROL | FSHIFT, 0},
      {VK_ESCAPE, 0, 1100},   {VK_ESCAPE, FALT, 0}, {VK_F6, FSHIFT, 57681},
      {VK_F6, 0, 57680},      {'N', FCONTROL, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(AfxTranslateAccelerator(table, c.key, c.modifiers), c.expected)
        << c.key << " " << c.modifiers;
}

TEST(AfxCmd, StringsAndTheirFields)
{
  AfxResources resources;
  resources.strings[128] = "NtQuarle\n\nNtQuar\n\n\nNtQuarle.Document\nNtQuar Document";
  AfxSetResources(&resources);
  EXPECT_EQ(AfxLoadString(128), resources.strings[128]);
  EXPECT_EQ(AfxLoadString(7), "");
  AfxSetResources(nullptr);
  EXPECT_EQ(AfxLoadString(128), "");
  const std::string text = "NtQuarle\n\nNtQuar\n\n\nNtQuarle.Document\nNtQuar Document";
  const char *fields[] = {"NtQuarle",        "", "NtQuar", "", "", "NtQuarle.Document",
                          "NtQuar Document", ""};
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(AfxExtractSubString(text, i), fields[i]) << i;
}
} // namespace
