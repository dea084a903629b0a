// The custom period dialog: a start and an end, each a date and, when its box is checked, a
// time of day.
#pragma once

#include "program/stats/StatPeriod.h"

#include <QDialog>

class QCheckBox;
class QDateEdit;
class QTimeEdit;
class QPushButton;

namespace skv {

class TfrmPeriod : public QDialog {
    Q_OBJECT
public:
    explicit TfrmPeriod(QWidget* parent = nullptr);

    // The fields show this period (a start or end at midnight leaves its time unchecked).
    void SetPeriod(const TStatPeriod& period);
    TCustomPeriodInput Input() const;
    // The period the fields give: swapped when reversed, kept within 5 minutes and 549 days.
    TStatPeriod Period() const { return CustomPeriod(Input()); }

    QDateEdit* dtStartDate = nullptr;
    QTimeEdit* dtStartTime = nullptr;
    QCheckBox* cbStartTime = nullptr;
    QDateEdit* dtEndDate = nullptr;
    QTimeEdit* dtEndTime = nullptr;
    QCheckBox* cbEndTime = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
};

} // namespace skv
