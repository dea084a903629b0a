// What the main window's source files share: constants, the row picture, the header strip and
// small widget helpers. Included only by MainForm*.cpp.
#pragma once

#include "program/foundation/StartState.h"
#include "program/foundation/StringIds.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <algorithm>

namespace skv::mainform {

inline const QString kCrLf = QStringLiteral("\r\n");
inline QString Product() {
    return QString::fromLatin1(kProductName);
}

inline const QString kHelpContents = QStringLiteral("Contents");
constexpr int kSaveListMs = 1000;
constexpr int kHideTimerMs = 1000;
constexpr int kToggleWidth = 20; // the state image's column of a row

// Roles of a row.
constexpr int kDiagramIdRole = Qt::UserRole + 1;
constexpr int kStateRole = Qt::UserRole + 2;
constexpr int kKindImageRole = Qt::UserRole + 3;

// String numbers.
enum : int {
    sNewDiagram = 145,
    sDeleteDiagram = 142,
    sDeleteStatsWarning = 162,
    sHotKeyFailed = 141,
    sExitQuestion = 65,
    sNoDiagrams = 184,
    sCantStart = 172,
    sNoDriverSwitch = 173,
    sNotSupported = 174,
    sReinstall = 175,
    sStandardWarning = 176,
    sStandardQuestion = 177,
    sSwitchError = 178,
    sSelectFolder = 179,
    sCantWrite = 180,
    sSelectOtherFolder = 181,
    sOtherStatFolder = 182,
    sMoveStatFiles = 183,
};

struct TPageHeader {
    int Caption;
    int Description;
};
constexpr TPageHeader kPageHeaders[] = {{sPageDiagrams, sPageDiagramsText},
                                        {sPageSettings, sPageSettingsText},
                                        {sPageAdvanced, sPageAdvancedText},
                                        {sPageStatistics, sPageStatisticsText}};

// One row picture: the state box (0 disabled, 1 enabled) and the kind's image beside it.
inline QIcon RowIcon(bool enabled, int kindImage) {
    QPixmap picture(36, 16);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setPen(QColor(0x40, 0x40, 0x40));
    p.setBrush(Qt::white);
    p.drawRect(2, 2, 12, 12);
    if (enabled) {
        p.setPen(QPen(QColor(0x10, 0x80, 0x10), 2));
        p.drawLine(4, 8, 7, 11);
        p.drawLine(7, 11, 12, 4);
    }
    static const QColor kKindColors[] = {Qt::darkBlue,    Qt::darkGreen,  Qt::darkRed, Qt::darkCyan,
                                         Qt::darkMagenta, Qt::darkYellow, Qt::gray};
    const QColor c = kKindColors[std::clamp(kindImage, 0, 6)];
    p.setPen(c);
    p.setBrush(c.lighter(170));
    p.drawRect(20, 2, 13, 12);
    p.fillRect(22, 9, 3, 4, c);
    p.fillRect(26, 6, 3, 7, c);
    p.fillRect(30, 4, 2, 9, c);
    p.end();
    return QIcon(picture);
}

// The page header strip: a vertical two-colour gradient in at most 256 bands.
class TGradientBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QColor top(221, 236, 254), bottom(129, 169, 226);
        const int h = height(), bands = std::min(256, std::max(1, h));
        for (int i = 0; i < bands; ++i) {
            const int y0 = i * h / bands, y1 = (i + 1) * h / bands;
            auto mix = [&](int a, int b) { return a + (b - a) * i / std::max(1, bands - 1); };
            p.fillRect(0, y0, width(), y1 - y0,
                       QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()),
                              mix(top.blue(), bottom.blue())));
        }
    }
};

template <class W> W* Named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A section header: its label and a bevel that starts 3 pixels right of it.
inline QLayout* SectionHeader(QWidget* page, const char* name, const QString& text) {
    auto* row = new QHBoxLayout;
    row->setSpacing(3);
    auto* label = Named(new QLabel(text, page), name);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    auto* bevel = new QFrame(page);
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    row->addWidget(label);
    row->addWidget(bevel, 1);
    return row;
}

} // namespace skv::mainform
