#include "program/display/TrayHost.h"

#include "program/platform/OsProfile.h"

namespace skv {

QString TrayTip(const QString& hint) {
    if (hint.size() <= MaxTrayTip)
        return hint;
    // Never half a character.
    const bool split = hint.at(MaxTrayTip - 1).isHighSurrogate();
    return hint.left(split ? MaxTrayTip - 1 : MaxTrayTip);
}

QImage TrayIconImage(const QImage& picture, const TOsProfile& profile) {
    // The pictures keep their own alpha: the fixed art leaves its background transparent.
    if (!profile.Is9x)
        return picture;
    QImage icon = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < icon.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(icon.scanLine(y));
        for (int x = 0; x < icon.width(); ++x)
            if ((line[x] & 0xFFFFFF) == 0xFFFFFF)
                line[x] = 0;
    }
    return icon;
}

} // namespace skv
