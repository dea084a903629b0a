#include "program/foundation/StartState.h"

#include "program/platform/SingleInstance.h"

#include <QStringList>

namespace skv {

namespace {
TStartState gStartState;
} // namespace

TStartState& StartState() {
    return gStartState;
}

QString ProductVersion() {
    return QStringLiteral(SKV_PRODUCT_VERSION);
}

QString ProductVersionName() {
    // Major and minor only, as menus and captions name a release.
    const QStringList parts = ProductVersion().split(u'.');
    return QString::fromLatin1(kProductName) + u' ' + parts.mid(0, 2).join(u'.');
}

bool DriverUsable() {
    return DriverLock().Owned() && !gStartState.RebootPending;
}

} // namespace skv
