// The about box: banner, icon, version line, a short description, the release notes and the
// licence agreement.
#pragma once

#include <QDialog>

namespace skv {

class TdlgAbout : public QDialog {
    Q_OBJECT
public:
    explicit TdlgAbout(QWidget* parent = nullptr);
};

// "Skyvane 2.2.0 <comments>": product name, version numbers and comments.
QString AboutVersionLine();

} // namespace skv
