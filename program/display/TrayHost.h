// The system tray as the diagrams use it: one icon per identifier, each with a 16x16 picture
// and a tip. The program's host puts one tray icon per identifier behind it; tests record
// the calls instead.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>

namespace skv {

struct TOsProfile;

class TTrayHost {
public:
    virtual ~TTrayHost() = default;
    // Adds an icon with its picture and tip; false when the tray refused.
    virtual bool Add(int32_t id, const QImage& picture, const QString& tip) = 0;
    // Replaces the picture and the tip of an icon; false when there is no such icon.
    virtual bool Modify(int32_t id, const QImage& picture, const QString& tip) = 0;
    // Replaces only the tip.
    virtual bool ModifyTip(int32_t id, const QString& tip) = 0;
    virtual bool Delete(int32_t id) = 0;
};

// Longest tip the tray takes.
constexpr int MaxTrayTip = 127;
// The tip text of a hint: cut to 127 characters.
QString TrayTip(const QString& hint);

// A picture as the tray icon shows it: as drawn on Windows 2000 and later; on Windows 9x pure
// white is the transparent colour.
QImage TrayIconImage(const QImage& picture, const TOsProfile& profile);

} // namespace skv
