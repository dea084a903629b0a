/*
 * Supplies the default statistics folder, ending in the slash SetFolder expects.
 */
#include "program/forms/MainStatStore.h"

#include "program/foundation/Settings.h"

namespace skv {

QString DefaultStatFolder() {
    return GetDataFolder() + QLatin1Char('/');
}

} // namespace skv
