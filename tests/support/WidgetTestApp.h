// The one QApplication of the test binary, made on first use (tests run headless) and
// deleted after the last test, so that the leak checker sees the font caches released.
#pragma once

class QApplication;

namespace skv::test {

QApplication* WidgetApp();

} // namespace skv::test
