/*
 * Turns a posted event into a call on a TMessageTarget by way of one table, kMap. DispatchMessage
 * looks up the event's number and runs that row's handler, which converts WParam and LParam and,
 * where a message names a diagram or condition, looks it up in the list first. The messages carry
 * numbers and not pointers, so a diagram deleted while its message waited is simply not found.
 * MappedMessages reads the same table, so a new message needs only a new row.
 */
#include "program/forms/MessageMap.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/notify/DiagramConditions.h"
#include "program/platform/PostedEvents.h"
#include "program/platform/SingleInstance.h"

#include <algorithm>
#include <array>

namespace skv {

namespace {

using THandler = void (*)(TMessageTarget&, const TDiagramList*, const TPostedEvent&);

// Handler is a plain function pointer, so the lambdas in the table cannot capture anything; all
// they need comes in as arguments.
struct TMapEntry {
    int Message;
    THandler Handler;
};

// A missing list gives the same null as an unknown id, so handlers need only one test. The id is
// cut to 32 bits for FindById.
TDiagram* ById(const TDiagramList* list, int64_t id) {
    return list ? list->FindById(static_cast<int32_t>(id)) : nullptr;
}

// The diagram whose first tray icon identifier is `iconId`.
TDiagram* ByBaseIcon(const TDiagramList* list, int64_t iconId) {
    // Negative identifiers are refused, so that -1, for example, cannot match a diagram whose
    // BaseIconId happens to be negative as well.
    if (!list || iconId < 0)
        return nullptr;
    for (int i = 0; i < list->Count(); ++i)
        if (list->Items(i).BaseIconId == iconId)
            return &list->Items(i);
    return nullptr;
}

// The array takes its size from the rows. Their order is free, but a number must appear only once,
// since the search stops at the first match.
const std::array kMap{
    TMapEntry{WM_ACTIVATE, [](TMessageTarget& t, const TDiagramList*,
                              const TPostedEvent& e) { t.OnActivate(e.WParam != 0); }},
    TMapEntry{WM_QUERYENDSESSION, [](TMessageTarget& t, const TDiagramList*,
                                     const TPostedEvent&) { t.OnQueryEndSession(); }},
    TMapEntry{WM_SYSCOLORCHANGE, [](TMessageTarget& t, const TDiagramList*,
                                    const TPostedEvent&) { t.OnSysColorChange(); }},
    TMapEntry{WM_HOTKEY,
              [](TMessageTarget& t, const TDiagramList*, const TPostedEvent& e) {
                  if (e.WParam == 0) // the one hot key the program registers
                      t.OnHotKey();
              }},
    TMapEntry{WM_USER_MSG, [](TMessageTarget& t, const TDiagramList*,
                              const TPostedEvent&) { t.OnTrayMenuClosed(); }},
    TMapEntry{WM_REFRESHDATA, [](TMessageTarget& t, const TDiagramList*,
                                 const TPostedEvent& e) { t.OnRefreshData(e); }},
    TMapEntry{WM_DIAGRAM_TICK,
              [](TMessageTarget& t, const TDiagramList* l, const TPostedEvent& e) {
                  if (TDiagram* d = ById(l, e.WParam))
                      t.OnDiagramTick(*d);
              }},
    TMapEntry{WM_TRAY_CALLBACK,
              [](TMessageTarget& t, const TDiagramList*, const TPostedEvent& e) {
                  t.OnTrayCallback(static_cast<int32_t>(e.WParam), static_cast<int>(e.LParam));
              }},
    TMapEntry{WM_SAVE_TICK,
              [](TMessageTarget& t, const TDiagramList*, const TPostedEvent&) { t.OnSaveTick(); }},
    TMapEntry{WM_NEW_DIAGRAM, [](TMessageTarget& t, const TDiagramList*,
                                 const TPostedEvent&) { t.OnNewDiagram(); }},
    TMapEntry{WM_DIAGRAM_PROPERTIES,
              [](TMessageTarget& t, const TDiagramList* l, const TPostedEvent& e) {
                  // WParam is a tray icon identifier here, not a diagram id as in WM_DIAGRAM_TICK.
                  if (TDiagram* d = ByBaseIcon(l, e.WParam))
                      t.OnDiagramProperties(*d);
              }},
    TMapEntry{WM_SHOW_SETTINGS, [](TMessageTarget& t, const TDiagramList*,
                                   const TPostedEvent&) { t.OnShowSettings(); }},
    TMapEntry{WM_SHOW_ABOUT,
              [](TMessageTarget& t, const TDiagramList*, const TPostedEvent&) { t.OnShowAbout(); }},
    TMapEntry{WM_CHECK_CONDITIONS,
              [](TMessageTarget& t, const TDiagramList* l, const TPostedEvent& e) {
                  // This message carries the diagram id in LParam, unlike WM_DIAGRAM_TICK, which
                  // has it in WParam.
                  if (TDiagram* d = ById(l, e.LParam))
                      t.OnCheckConditions(*d);
              }},
    TMapEntry{WM_NOTIFY_CONDITION,
              [](TMessageTarget& t, const TDiagramList* l, const TPostedEvent& e) {
                  // The lookup only confirms that the condition still exists; the target gets the
                  // event itself and not the condition found.
                  if (l && FindCondition(*l, static_cast<int32_t>(e.WParam),
                                         static_cast<uint64_t>(e.LParam)))
                      t.OnNotifyCondition(e);
              }},
    TMapEntry{WM_WRITE_EVENTLOG, [](TMessageTarget& t, const TDiagramList*,
                                    const TPostedEvent& e) { t.OnWriteEventLog(e); }},
    TMapEntry{WM_CLOSE_MAIN,
              [](TMessageTarget& t, const TDiagramList*, const TPostedEvent&) { t.OnCloseMain(); }},
    TMapEntry{WM_TRAY_MENU,
              [](TMessageTarget& t, const TDiagramList*, const TPostedEvent&) { t.OnTrayMenu(); }},
    TMapEntry{WM_SHOW_STATISTICS,
              [](TMessageTarget& t, const TDiagramList* l, const TPostedEvent& e) {
                  // Zero means no particular diagram and is passed on as nullptr. An id that is no
                  // longer found opens nothing, rather than being treated like zero.
                  if (e.WParam == 0)
                      t.OnShowStatistics(nullptr);
                  else if (TDiagram* d = ById(l, e.WParam))
                      t.OnShowStatistics(d);
              }},
    TMapEntry{WM_SHOW_CONNECTIONS, [](TMessageTarget& t, const TDiagramList*,
                                      const TPostedEvent&) { t.OnShowConnections(); }},
    TMapEntry{WM_SHOW_APPLICATIONS, [](TMessageTarget& t, const TDiagramList*,
                                       const TPostedEvent&) { t.OnShowApplications(); }},
    TMapEntry{WM_NETCONFIG_CHANGED, [](TMessageTarget& t, const TDiagramList*,
                                       const TPostedEvent&) { t.OnNetConfigChanged(); }},
    TMapEntry{kWmSwitchEngine, [](TMessageTarget& t, const TDiagramList*,
                                  const TPostedEvent& e) { t.OnSwitchEngine(e.WParam != 0); }},
};

} // namespace

// Sorts a copy of the numbers and leaves the table's own order as it is.
std::vector<int> MappedMessages() {
    std::vector<int> result;
    for (const TMapEntry& entry : kMap)
        result.push_back(entry.Message);
    std::sort(result.begin(), result.end());
    return result;
}

bool DispatchMessage(TMessageTarget& target, const TDiagramList* list, const TPostedEvent& event) {
    // A linear search is enough for a table this small.
    for (const TMapEntry& entry : kMap) {
        if (entry.Message == event.Message) {
            entry.Handler(target, list, event);
            return true;
        }
    }
    // An unknown number leaves the target untouched, and the caller can tell it from a message
    // that was ignored.
    return false;
}

} // namespace skv
