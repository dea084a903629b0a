// The windows the language template can create when they are not open: the main window and
// the about box.
#pragma once

namespace skv {

// The translators' template "skv2_en.int" in the current folder, written when the program was
// started with "/INTL" and the about box opens. False when it could not be written.
bool WriteAboutTemplate();

// Lets the language template create the main window and the about box when they are not open.
void RegisterShellWindowFactories();

} // namespace skv
