/*
 * Creates the QApplication on first request and deletes it through a GoogleTest environment after
 * the tests; an application made elsewhere is returned but not deleted.
 */
#include "tests/support/WidgetTestApp.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace skv::test {
namespace {

QApplication* gCreated = nullptr;

class TWidgetAppEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete gCreated;
        gCreated = nullptr;
    }
};

[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TWidgetAppEnvironment);

} // namespace

QApplication* WidgetApp() {
    // QApplication keeps referring to argc and argv, so they need static storage.
    static int argc = 1;
    static char name[] = "test_shell";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        gCreated = new QApplication(argc, argv);
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

} // namespace skv::test
