// The main window's message map: every message number the program posts to the main window,
// decoded into a call of its handler. A message that names a diagram or condition that is
// gone (removed while the message waited) reaches no handler.
#pragma once

#include <cstdint>
#include <vector>

namespace skv {

class TDiagram;
class TDiagramList;
class TPostedEvent;

// System messages the map takes besides the program's own.
enum TSystemMessage : int {
    WM_ACTIVATE = 0x0006,
    WM_QUERYENDSESSION = 0x0011,
    WM_SYSCOLORCHANGE = 0x0015,
    WM_HOTKEY = 0x0312,
    WM_REFRESHDATA_VIEWER = 0x0467, // to the statistics viewer: the diagram list changed
    WM_ENABLED_CHANGED = 0x0469,    // to the statistics viewer: a diagram was (dis)abled
};

// Mouse messages of the tray callback.
enum TMouseMessage : int {
    kMouseLButtonDown = 0x0201,
    kMouseLButtonDblClk = 0x0203,
    kMouseRButtonDown = 0x0204,
    kMouseRButtonUp = 0x0205,
};

class TMessageTarget {
public:
    virtual ~TMessageTarget() = default;
    virtual void OnActivate(bool active) = 0;
    virtual void OnQueryEndSession() = 0;
    virtual void OnSysColorChange() = 0;
    virtual void OnHotKey() = 0;
    virtual void OnRefreshData(const TPostedEvent& event) = 0;
    virtual void OnDiagramTick(TDiagram& diagram) = 0;
    virtual void OnTrayCallback(int32_t iconId, int mouseMessage) = 0;
    virtual void OnSaveTick() = 0;
    virtual void OnNewDiagram() = 0;
    virtual void OnDiagramProperties(TDiagram& diagram) = 0;
    virtual void OnShowSettings() = 0;
    virtual void OnShowAbout() = 0;
    virtual void OnCheckConditions(TDiagram& diagram) = 0;
    virtual void OnNotifyCondition(const TPostedEvent& event) = 0;
    virtual void OnWriteEventLog(const TPostedEvent& event) = 0;
    virtual void OnCloseMain() = 0;
    virtual void OnTrayMenu() = 0;
    virtual void OnShowStatistics(TDiagram* diagram) = 0;
    virtual void OnShowConnections() = 0;
    virtual void OnShowApplications() {}
    virtual void OnNetConfigChanged() = 0;
    virtual void OnSwitchEngine(bool driverMode) = 0;
    virtual void OnTrayMenuClosed() = 0;
};

// Every message number the map knows, in ascending order.
std::vector<int> MappedMessages();

// Calls the handler of the event's message. True when the message belongs to the map (also
// when it was ignored because its diagram or condition is gone).
bool DispatchMessage(TMessageTarget& target, const TDiagramList* list, const TPostedEvent& event);

} // namespace skv
