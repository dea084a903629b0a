// The warning shown before click-through mode is turned on.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

namespace skv {

class TfrmClickThruConfirm : public QDialog {
    Q_OBJECT
public:
    explicit TfrmClickThruConfirm(QWidget* parent = nullptr);
    ~TfrmClickThruConfirm() override;

    QLabel* lblWarn = nullptr;
    QCheckBox* cbWarn = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void SetShowing(bool on);
    bool FShowing = false;
};

// The warning's text: three string-table entries, two line breaks apart.
QString ClickThruWarningText();

// The warning is on screen (the control squares blink meanwhile).
bool ClickThruConfirmShowing();

} // namespace skv
