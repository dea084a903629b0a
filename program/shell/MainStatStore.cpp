/*
 * Derives the default statistics folder from the data folder.
 */
#include "program/shell/MainStatStore.h"

#include "program/shell/Settings.h"

namespace skv {

// The result ends in '/', so a file name can follow directly.
QString DefaultStatFolder() {
    return GetDataFolder() + QLatin1Char('/');
}

} // namespace skv
