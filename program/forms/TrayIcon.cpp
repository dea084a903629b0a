#include "program/forms/TrayIcon.h"

#include "program/forms/DialogHooks.h"
#include "program/forms/MessageMap.h"
#include "program/platform/PostedEvents.h"

#include <QPainter>
#include <QPixmap>

namespace skv {

namespace {

struct TTrayItem {
    const char* Name;
    const char* Caption; // "-" for a separator
};

// The rows appear in the menu in this order. Name becomes the action's object name, which is the
// key Item() searches by, so renaming a row also means changing the calls that look it up.
constexpr TTrayItem kTrayItems[] = {
    {"pmiNew", "&New diagram..."},
    {"pmiProperties", "Diagram &Properties..."},
    {"miReset", "&Reset counters"},
    {"pmiHideDiagram", "&Hide Diagram"},
    {"miClickThruSpacer", "-"},
    {"miClickThru", "Turn off the click-thro&ugh mode"},
    {"N4", "-"},
    {"pmiOptions", "&Settings..."},
    {"miStats", "View s&tatistics..."},
    {"miConnections", "Active &connections..."},
    {"miApplications", "A&pplications..."},
    {"miHelp", "&Help contents"},
    {"pmiAboutSKV", "&About Skyvane..."},
    {"N1", "-"},
    {"pmiExit", "E&xit"},
};

} // namespace

std::vector<int> TrayMouseMessages(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    // Reasons without a case give an empty list, so the caller's loop posts nothing for them.
    // Context is a single event in Qt, hence the press and release pair made from it.
    case QSystemTrayIcon::Trigger:
        return {kMouseLButtonDown};
    case QSystemTrayIcon::DoubleClick:
        return {kMouseLButtonDblClk};
    case QSystemTrayIcon::Context:
        return {kMouseRButtonDown, kMouseRButtonUp};
    default:
        return {};
    }
}

QIcon ProgramTrayIcon() {
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setPen(QColor(0x1f, 0x3f, 0x8f));
    p.setBrush(QColor(0x81, 0xa9, 0xe2));
    // The one-pixel outline reaches one pixel beyond the given size, so 15 covers the full
    // 16-pixel square.
    p.drawRoundedRect(0, 0, 15, 15, 3, 3);
    // Two bars: received and sent.
    p.fillRect(4, 6, 3, 7, QColor(0x00, 0xa0, 0x00));
    p.fillRect(9, 3, 3, 10, QColor(0xd0, 0x20, 0x20));
    // Painting must end before the pixmap is handed to the icon.
    p.end();
    return QIcon(picture);
}

TProgramTray::TProgramTray(QObject* receiver, bool useTray, QWidget* menuParent)
    : FReceiver(receiver), FUseTray(useTray), FMenu(new QMenu(menuParent)) {
    FMenu->setToolTipsVisible(true);
    FMenu->setObjectName(QStringLiteral("pmTray"));
    for (const TTrayItem& item : kTrayItems) {
        const bool separator = item.Caption[0] == '-' && item.Caption[1] == 0;
        QAction* action =
            separator ? FMenu->addSeparator() : FMenu->addAction(QString::fromLatin1(item.Caption));
        action->setObjectName(QString::fromLatin1(item.Name));
    }
    QFont bold = Item("pmiOptions")->font();
    bold.setBold(true); // the default item
    Item("pmiOptions")->setFont(bold);
}

TProgramTray::~TProgramTray() {
    Remove();
}

QAction* TProgramTray::Item(const char* name) const {
    return FMenu->findChild<QAction*>(QString::fromLatin1(name));
}

void TProgramTray::Add(int32_t id) {
    if (FShown)
        return;
    // The state is recorded before FUseTray is tested, so Shown() and Id() answer the same with
    // the desktop tray switched off. A second Add() returns above and keeps the first identifier.
    FShown = true;
    FId = id;
    if (!FUseTray)
        return;
    if (FStandIn) {
        FStandIn->Add(FId, ProgramTrayIcon().pixmap(16, 16).toImage(), QStringLiteral("Skyvane"));
        return;
    }
    FIcon = std::make_unique<QSystemTrayIcon>(ProgramTrayIcon());
    FIcon->setToolTip(QStringLiteral("Skyvane"));
    connect(FIcon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                for (int mouse : TrayMouseMessages(reason))
                    PostMessage(FReceiver, WM_TRAY_CALLBACK, FId, mouse);
            });
    FIcon->show();
}

void TProgramTray::Remove() {
    if (!FShown)
        return;
    FShown = false;
    if (FStandIn)
        FStandIn->Delete(FId);
    FIcon.reset();
}

void TProgramTray::PrepareMenu(bool mainIconShown, bool driverSockets, bool clickThroughOn,
                               const QString& applicationsWhyNot) {
    Item("miApplications")->setEnabled(applicationsWhyNot.isEmpty());
    Item("miApplications")->setToolTip(applicationsWhyNot);
    const QString programIcon =
        mainIconShown ? QStringLiteral("This is the program's icon: these act on a diagram's icon")
                      : QString();
    // One menu serves all openings, so the tip is cleared again when the entries become enabled.
    for (const char* name : {"pmiProperties", "pmiHideDiagram", "miStats", "miReset"}) {
        Item(name)->setEnabled(!mainIconShown);
        Item(name)->setToolTip(programIcon);
    }
    Item("miConnections")->setEnabled(driverSockets);
    Item("miConnections")
        ->setToolTip(driverSockets
                         ? QString()
                         : QStringLiteral("Needs the Sievra® engine with socket processing"));
    ReflectDialogHelp(Item("miHelp"));
    Item("miClickThru")->setVisible(clickThroughOn);
    Item("miClickThruSpacer")->setVisible(clickThroughOn);
}

} // namespace skv
