// The windows the language template can create when they are not open: the main window, the
// about box, the statistics viewer and period dialog, the properties dialog with its filter,
// condition, mail server and colour scheme dialogs, the connections window and the setup
// wizard.
#pragma once

namespace skv {

// The translators' template "skv2_en.int" in the current folder, written when the program was
// started with "/INTL" and the about box opens. False when it could not be written.
bool WriteAboutTemplate();

// Lets the language template create those windows when they are not open.
void RegisterShellWindowFactories();

} // namespace skv
