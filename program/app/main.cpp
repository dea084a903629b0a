// Entry point of the desktop program. Start-up grows with the program; for now it loads and
// saves the settings so that a first run creates the user's hive.
#include "program/platform/Hive.h"
#include "program/shell/Settings.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    skv::DataRec().UseDriver = skv::DefaultUseDriver();
    skv::LoadSettings();
    skv::SaveSettings();
    std::printf("Skyvane: settings loaded from %s\n",
                skv::HivePath(skv::THiveRoot::CurrentUser).c_str());
    std::printf("Skyvane: statistics folder %s\n", qPrintable(skv::DataRec().StatPath));
    std::printf("Skyvane: the main window is not built yet; nothing more to start.\n");
    return 0;
}
