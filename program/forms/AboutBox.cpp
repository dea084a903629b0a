/*
 * Builds the whole modal about dialog in its constructor: a painted banner, the tray icon beside
 * the version line, two text tabs, and the OK and Help buttons. The release notes and licence are
 * constants here, while the product name and version number come from elsewhere in the program.
 * Every widget ends up under the dialog in Qt's parent tree and is deleted with it.
 */
#include "program/forms/AboutBox.h"

#include "program/forms/DialogFrame.h"
#include "program/forms/Help.h"
#include "program/forms/ProgramHost.h"
#include "program/forms/TrayIcon.h"
#include "program/foundation/StartState.h"
#include "program/foundation/Trace.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace skv {

namespace {

constexpr const char* kComments = "for Linux";

// Paints the strip once into a pixmap, so the label showing it needs no paint code. QPixmap needs
// the GUI application to exist, so this must not run during static initialisation.
QPixmap Banner() {
    QPixmap banner(400, 48);
    QPainter p(&banner);
    QLinearGradient g(0, 0, 0, 48);
    g.setColorAt(0, QColor(221, 236, 254));
    g.setColorAt(1, QColor(129, 169, 226));
    p.fillRect(banner.rect(), g);
    QFont f = p.font();
    // A size in pixels, not points, keeps the text within the 48-pixel height whatever the font
    // DPI.
    f.setPixelSize(26);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(0x1f, 0x3f, 0x8f));
    p.drawText(banner.rect().adjusted(12, 0, 0, 0), Qt::AlignVCenter,
               QString::fromLatin1(kProductName));
    return banner;
}

const char* const kReleaseNotes =
    "Skyvane watches the traffic of the machine's network adapters and shows it in diagrams "
    "on the desktop and in the tray.\n\n"
    "This release runs on Linux desktops: the standard engine reads the kernel's interface "
    "counters; the Sievra engine talks to the capture daemon.";

const char* const kLicence =
    "Skyvane is provided as is, without warranty of any kind. You may use it on any number "
    "of machines. You may not sell it or pass it on as part of another product without "
    "permission.";

} // namespace

QString AboutVersionLine() {
    return QString::fromLatin1(kProductName) + QLatin1Char(' ') + ProductVersion() +
           QLatin1Char(' ') + QString::fromLatin1(kComments);
}

TdlgAbout::TdlgAbout(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("dlgAbout"));
    setWindowTitle(QStringLiteral("About Skyvane"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* banner = new QLabel(this);
    banner->setObjectName(QStringLiteral("imgBanner"));
    banner->setPixmap(Banner());
    layout->addWidget(banner);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("imgIcon"));
    icon->setPixmap(ProgramTrayIcon().pixmap(32, 32));
    auto* text = new QVBoxLayout;
    auto* version = new QLabel(AboutVersionLine(), this);
    version->setObjectName(QStringLiteral("lblVersion"));
    // Copies the label's own font and changes only the weight, so family and size still follow the
    // application.
    QFont bold = version->font();
    bold.setBold(true);
    version->setFont(bold);
    auto* description = new QLabel(QStringLiteral("Network traffic monitor"), this);
    description->setObjectName(QStringLiteral("lblDescription"));
    text->addWidget(version);
    text->addWidget(description);
    top->addWidget(icon);
    top->addLayout(text, 1);
    layout->addLayout(top);
    auto* pages = new QTabWidget(this);
    pages->setObjectName(QStringLiteral("pcAbout"));
    auto* notes = new QTextBrowser(pages);
    notes->setObjectName(QStringLiteral("reNotes"));
    // Set as plain text, so the "\n\n" in the notes stays a blank line; HTML would collapse it.
    notes->setPlainText(QString::fromLatin1(kReleaseNotes));
    auto* licence = new QTextBrowser(pages);
    licence->setObjectName(QStringLiteral("reLicence"));
    licence->setPlainText(QString::fromLatin1(kLicence));
    pages->addTab(notes, QStringLiteral("Release notes"));
    pages->addTab(licence, QStringLiteral("License agreement"));
    // The stretch gives the tabs the extra height when the dialog grows.
    layout->addWidget(pages, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Help, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("btnOk"));
    buttons->button(QDialogButtonBox::Help)->setObjectName(QStringLiteral("btnHelp"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // Help leaves the dialog open, as only the accepted signal is tied to closing it.
    connect(buttons, &QDialogButtonBox::helpRequested, this,
            [] { ShowHelpTopic(QStringLiteral("Contents")); });
    layout->addWidget(buttons);
    // Comes after the layout is filled, since the fit depends on the contents.
    ResizeToFit(this, 420, 360);
}

} // namespace skv
