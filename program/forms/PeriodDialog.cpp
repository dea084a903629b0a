/*
 * Builds a form for choosing a start and an end, each a date with an optional time of day, and
 * converts between these fields and the program's period values. SetPeriod loads a period into the
 * controls, and Input copies the raw control contents back out without checking or reordering
 * them. Each time editor follows the check box beside it.
 */
#include "program/forms/PeriodDialog.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace skv {

TfrmPeriod::TfrmPeriod(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmPeriod"));
    setWindowTitle(QStringLiteral("Custom period"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("Select custom period"), this);
    heading->setObjectName(QStringLiteral("lbCaption"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);

    auto* grid = new QGridLayout;
    auto row = [&](int r, const char* caption, const char* dateName, QDateEdit*& date,
                   const char* boxName, QCheckBox*& box, const char* timeName, QTimeEdit*& time) {
        grid->addWidget(new QLabel(QString::fromLatin1(caption), this), r, 0);
        date = new QDateEdit(this);
        date->setObjectName(QString::fromLatin1(dateName));
        date->setCalendarPopup(true);
        date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        grid->addWidget(date, r, 1);
        box = new QCheckBox(QStringLiteral("Time:"), this);
        box->setObjectName(QString::fromLatin1(boxName));
        grid->addWidget(box, r, 2);
        time = new QTimeEdit(this);
        time->setObjectName(QString::fromLatin1(timeName));
        time->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        // A new check box is unchecked and toggled fires on a change, so the editor has to start
        // disabled here to match its box.
        time->setEnabled(false);
        grid->addWidget(time, r, 3);
        connect(box, &QCheckBox::toggled, time, &QWidget::setEnabled);
    };
    row(0, "Start date:", "dtStartDate", dtStartDate, "cbStartTime", cbStartTime, "dtStartTime",
        dtStartTime);
    row(1, "End date:", "dtEndDate", dtEndDate, "cbEndTime", cbEndTime, "dtEndTime", dtEndTime);
    layout->addLayout(grid);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    btnOk = buttons->button(QDialogButtonBox::Ok);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnCancel = buttons->button(QDialogButtonBox::Cancel);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// An end at midnight is shown as the day before: the 5th at 00:00 appears as the 4th with the time
// box off, while the 5th at 14:30 stays the 5th with the box on.
void TfrmPeriod::SetPeriod(const TStatPeriod& period) {
    const QDateTime start = DayToDateTime(period.Start);
    QDateTime end = DayToDateTime(period.End);
    dtStartDate->setDate(start.date());
    dtStartTime->setTime(start.time());
    cbStartTime->setChecked(start.time() != QTime(0, 0));
    // An end at midnight is the end of the day before, with no time.
    const bool endAtMidnight = end.time() == QTime(0, 0);
    if (endAtMidnight)
        end = end.addDays(-1);
    dtEndDate->setDate(end.date());
    dtEndTime->setTime(endAtMidnight ? QTime(0, 0) : end.time());
    cbEndTime->setChecked(!endAtMidnight);
}

// Both times are copied even when their boxes are off. The two Use flags tell the receiver whether
// a time counts, so they must travel with the values.
TCustomPeriodInput TfrmPeriod::Input() const {
    TCustomPeriodInput in;
    in.StartDate = dtStartDate->date();
    in.StartTime = dtStartTime->time();
    in.UseStartTime = cbStartTime->isChecked();
    in.EndDate = dtEndDate->date();
    in.EndTime = dtEndTime->time();
    in.UseEndTime = cbEndTime->isChecked();
    return in;
}

} // namespace skv
