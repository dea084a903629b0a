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

// The translators' template "skv2_en.int" in the current folder, written when the program was
// started with "/INTL" and the about box opens. False when it could not be written.
bool WriteAboutTemplate();

// Lets the language template create the main window and the about box when they are not open.
void RegisterShellWindowFactories();

} // namespace skv
