// The posted-message layer: custom QEvent types that keep the message numbers of the design.
// Messages name diagrams and conditions by identifier, never by pointer; texts travel in
// the event. A receiver looks the identifier up and ignores the message when it is gone.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QString>
#include <cstdint>

namespace skv {

// Window-message numbers (WM_APP = 0x8000, WM_USER = 0x0400), as the message map names them.
enum TMessage : int {
    WM_USER_MSG = 0x0400,
    WM_REFRESHDATA = 0x0466,
    WM_HOST_NAME_REMOTE = 0x8065, // to the connections window: text = name, lParam = address
    WM_HOST_NAME_LOCAL = 0x8066,  // the same for a local address
    WM_DIAGRAM_HINT = 0x8072,     // to a diagram window: show its hint at the cursor
    WM_DIAGRAM_COLORS = 0x8073,   // to a diagram window: its diagram's colours changed
    WM_DIAGRAM_TICK = 0x80C9,     // wParam: diagram identifier
    WM_TRAY_CALLBACK = 0x80CA,    // wParam: icon identifier, lParam: mouse message
    WM_SAVE_TICK = 0x80CB,
    WM_NEW_DIAGRAM = 0x80CD,
    WM_DIAGRAM_PROPERTIES = 0x80CE,
    WM_SHOW_SETTINGS = 0x80CF,
    WM_SHOW_ABOUT = 0x80D0,
    WM_DIAGRAM_REPAINT = 0x80D1,  // to a diagram window: repaint now
    WM_CHECK_CONDITIONS = 0x80D2, // lParam: diagram identifier
    WM_NOTIFY_CONDITION = 0x80D3, // text in the event; wParam/lParam: diagram id, condition no
    WM_WRITE_EVENTLOG = 0x80D4,   // text in the event
    WM_CLOSE_MAIN = 0x80D5,
    WM_TRAY_MENU = 0x80D6,
    WM_SHOW_STATISTICS = 0x80D7,
    WM_SHOW_CONNECTIONS = 0x80D8,
    WM_NETCONFIG_CHANGED = 0x80D9,
    // 0x80DA: the engine switch a second start hands over (SingleInstance.h)
    WM_SHOW_APPLICATIONS = 0x80DB,
};

class TPostedEvent : public QEvent {
public:
    TPostedEvent(int message, int64_t wParam = 0, int64_t lParam = 0, QString text = {})
        : QEvent(static_cast<QEvent::Type>(message)), Message(message), WParam(wParam),
          LParam(lParam), Text(std::move(text)) {}
    const int Message;
    const int64_t WParam;
    const int64_t LParam;
    const QString Text;
};

// PostMessage: queues the event for `receiver`'s thread; false when there is no receiver.
bool PostMessage(QObject* receiver, int message, int64_t wParam = 0, int64_t lParam = 0,
                 QString text = {});
// SendMessage: delivers at once on the calling thread (receiver must live on it).
bool SendMessage(QObject* receiver, int message, int64_t wParam = 0, int64_t lParam = 0,
                 QString text = {});

} // namespace skv
