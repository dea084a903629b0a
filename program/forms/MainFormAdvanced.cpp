/*
 * Builds the page for the settings that apply to all diagrams as a two-column grid, with captions
 * on the left, inputs on the right, and the section header and check box spanning both columns.
 * The inputs are kept in members of the form so that other methods can fill and read them; here
 * the four combo boxes stay empty and no signal is connected. The page is returned without a
 * parent, so the caller has to put it into a widget that then owns it and its children.
 */
#include "program/forms/MainForm.h"
#include "program/forms/MainFormParts.h"

#include "program/forms/BrowseFolder.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramList.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/engine/CountManager.h"
#include "program/forms/AboutBox.h"
#include "program/forms/HotKey.h"
#include "program/forms/LanguageWindows.h"
#include "program/forms/MainStatStore.h"
#include "program/forms/ProgramHost.h"
#include "program/forms/ShellIntegrationViews.h"
#include "program/forms/TrayIcon.h"
#include "program/foundation/LanguageList.h"
#include "program/foundation/Settings.h"
#include "program/foundation/ShellIntegration.h"
#include "program/foundation/StringIds.h"
#include "program/foundation/StringTable.h"
#include "program/foundation/Trace.h"
#include "program/notify/DiagramConditions.h"
#include "program/notify/ExecNtf.h"
#include "program/notify/Notifier.h"
#include "program/platform/Clock.h"
#include "program/platform/Folders.h"
#include "program/platform/OsProfile.h"
#include "program/platform/PostedEvents.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace skv {

using namespace mainform;

QWidget* TMainForm::BuildAdvancedPage() {
    auto* page = Named(new QWidget, "tbAdvanced");
    auto* layout = new QGridLayout(page);
    layout->addLayout(
        SectionHeader(page, "lblApplicable", QStringLiteral("Applicable to all diagram settings ")),
        0, 0, 1, 2);
    // The inputs are created before their labels because label() needs the buddy, and in the order
    // of the rows because Qt's default Tab order follows creation. A new input should be created
    // at the point that matches its row.
    cbDirection = Named(new QComboBox(page), "cbDirection");
    cbShowIn = Named(new QComboBox(page), "cbShowIn");
    cbSpeedIn = Named(new QComboBox(page), "cbSpeedIn");
    cbResetPeriod = Named(new QComboBox(page), "cbResetPeriod");
    auto label = [page](const char* name, const char* text, QWidget* buddy) {
        auto* l = Named(new QLabel(QString::fromLatin1(text), page), name);
        l->setBuddy(buddy);
        return l;
    };
    layout->addWidget(label("lblDirection", "Diagram &direction:", cbDirection), 1, 0);
    layout->addWidget(cbDirection, 1, 1);
    layout->addWidget(label("lblShowIn", "Show &values in:", cbShowIn), 2, 0);
    layout->addWidget(cbShowIn, 2, 1);
    layout->addWidget(label("lblSpeedIn", "Show s&peed in:", cbSpeedIn), 3, 0);
    layout->addWidget(cbSpeedIn, 3, 1);
    layout->addWidget(label("lblResetPeriod", "R&eset counters:", cbResetPeriod), 4, 0);
    layout->addWidget(cbResetPeriod, 4, 1);
    cbAlwaysOnTop =
        Named(new QCheckBox(QStringLiteral("Stay On T&op mode for diagram windows"), page),
              "cbAlwaysOnTop");
    layout->addWidget(cbAlwaysOnTop, 5, 0, 1, 2);
    hkHotKey = Named(new QKeySequenceEdit(page), "hkHotKey");
    layout->addWidget(label("lblHotKey", "&Hotkey to toggle Stay On Top mode:", hkHotKey), 6, 0);
    layout->addWidget(hkHotKey, 6, 1);
    edtAllAdapters = Named(new QLineEdit(page), "edtAllAdapters");
    edtAllAdapters->setPlaceholderText(QStringLiteral("Physical interfaces and modems"));
    edtAllAdapters->setToolTip(
        QStringLiteral("The interfaces whose traffic \"All adapters\" counts, separated by "
                       "commas. Empty: every physical interface and modem, so that the traffic "
                       "of bridges, containers and tunnels is not counted twice."));
    layout->addWidget(label("lblAllAdapters", "&Interfaces in All adapters:", edtAllAdapters), 7,
                      0);
    layout->addWidget(edtAllAdapters, 7, 1);
    // Row 8 holds no widget and takes the spare height, so rows 0 to 7 stay together at the top. A
    // setting added in row 8 has to push this stretch down to row 9.
    layout->setRowStretch(8, 1);
    return page;
}

} // namespace skv
