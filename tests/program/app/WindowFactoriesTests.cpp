// The translators' template written by "/INTL": every window the language files address gets
// its section, the ones not open included, and Qt's own helper windows get none.
#include "program/app/WindowFactories.h"
#include "program/forms/LanguageTemplate.h"
#include "tests/support/TempHome.h"
#include "tests/support/WidgetTestApp.h"

#include <QFile>
#include <QWidget>
#include <gtest/gtest.h>

namespace skv {
namespace {

TEST(WindowFactories, TemplateHasEveryDialogAndNoWindowOfQtsOwn) {
    test::WidgetApp();
    testing::TTempHome home;
    // Qt makes a hidden top-level window of this name for a tray icon.
    QWidget trayHelper;
    trayHelper.setObjectName(QStringLiteral("QSystemTrayIconSys"));
    RegisterShellWindowFactories();
    const QString path = QString::fromStdString((home.Root / "skv2_en.int").string());
    ASSERT_TRUE(WriteLanguageTemplate(path, DefaultTemplateSkipList()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(file.readAll());
    const struct {
        const char* Section;
        const char* Line; // a line the section holds
    } expected[] = {
        {"[MainForm]", nullptr},
        {"[dlgAbout]", nullptr},
        {"[frmStatView]", nullptr},
        {"[frmPeriod]", "Caption=Custom period"},
        {"[dlgCondition]", nullptr},
        {"[frmSMTP]", nullptr},
        {"[frmFilter]", "Caption=Filtering Rule"},
        {"[frmFilterList]", "Caption=Filtering Rules"},
        {"[frmConnections]", "Caption=Active connections"},
        {"[dlgProp]", "Caption=Diagram properties"},
        {"[frmColorShList]", "btnOk.Caption=OK"},
        {"[frmColorSch]", "btnCancel.Caption=Cancel"},
        {"[dlgInstall]", nullptr},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.Section);
        const qsizetype at = text.indexOf(QString::fromLatin1(e.Section) + "\r\n");
        ASSERT_GE(at, 0);
        if (!e.Line)
            continue;
        const qsizetype end = text.indexOf(QStringLiteral("\r\n\r\n"), at);
        const QString section = text.mid(at, end - at) + "\r\n";
        EXPECT_TRUE(section.contains("\r\n" + QString::fromLatin1(e.Line) + "\r\n"))
            << section.toStdString();
    }
    EXPECT_FALSE(text.contains(QStringLiteral("[QSystemTrayIconSys]")));
}

} // namespace
} // namespace skv
