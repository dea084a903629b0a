// Entry point of the desktop program.
#include "program/app/AppHost.h"
#include "program/app/Startup.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    skv::TAppHost host;
    skv::TStartup startup(host, QCoreApplication::arguments().mid(1));
    return startup.Run();
}
