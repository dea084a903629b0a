// The fixed pictures of the tray kinds, kept as readable 16x16 maps: the program's own tray
// picture that the single icon paints its lights into, and the Wi-Fi signal pictures.
#include "program/display/Canvas.h"
#include "program/display/TrayPictures.h"

#include <array>

namespace skv {

namespace {

using TMap = std::array<const char*, TrayIconSize>;

// Two monitors; the lights cover the two screens ('s'), the front one hides part of the back one.
constexpr TMap ModernMap{{
    "......kkkkkkkk..",
    "......kssssssk..",
    "......kssssssk..",
    ".kkkkkkkkssssk..",
    ".kssssssksssskg.",
    ".kssssssksssskg.",
    ".ksssssskkkkkkg.",
    ".kssssssk.gg....",
    ".ksssssskgggg...",
    ".kkkkkkkk.......",
    "....gg..........",
    "....gg..........",
    "..wwwwww........",
    "..gggggg........",
    "................",
    "................",
}};

// A box with two indicator windows.
constexpr TMap OlderMap{{
    "................",
    "..kkkkkk........",
    "..kssssk........",
    "..kssssk........",
    "..kssssk........",
    "..kkkkkkg.......",
    ".......kkkkkkk..",
    ".......ksssssk..",
    ".......ksssssk..",
    ".......ksssssk..",
    ".......ksssssk..",
    ".......kkkkkkk..",
    "........gggggg..",
    "................",
    "................",
    "................",
}};

constexpr bool RowsAreWhole(const TMap& map) {
    for (const char* row : map) {
        int n = 0;
        while (row[n])
            ++n;
        if (n != TrayIconSize)
            return false;
    }
    return true;
}
static_assert(RowsAreWhole(ModernMap) && RowsAreWhole(OlderMap));

struct TPaletteEntry {
    char Key;
    TColor Color;
};

constexpr std::array<TPaletteEntry, 4> Palette{{
    {'k', 0x404040}, // frames
    {'s', 0x202020}, // screens (painted over by the lights)
    {'g', 0x808080}, // stands and shadows
    {'w', 0xE0E0E0}, // highlights
}};

QImage FromMap(const TMap& map) {
    QImage image(TrayIconSize, TrayIconSize, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int y = 0; y < TrayIconSize; ++y)
        for (int x = 0; x < TrayIconSize && map[y][x]; ++x)
            for (const TPaletteEntry& e : Palette)
                if (e.Key == map[y][x])
                    image.setPixel(x, y, ToRgb(e.Color));
    return image;
}

// A wedge of twelve columns growing to the right; picture k lights the first 2k columns.
constexpr int WedgeFirst = 2;
constexpr int WedgeLast = 13;
constexpr int WedgeBottom = 13;
constexpr TColor SignalLit = 0x00C000;
constexpr TColor SignalDark = 0x808080;

QImage SignalWedge(int level) {
    QImage image(TrayIconSize, TrayIconSize, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int x = WedgeFirst; x <= WedgeLast; ++x) {
        const bool lit = x < WedgeFirst + 2 * level;
        for (int y = 15 - x; y <= WedgeBottom; ++y)
            image.setPixel(x, y, ToRgb(lit ? SignalLit : SignalDark));
    }
    return image;
}

} // namespace

const QImage& ProgramTrayPicture(bool modern) {
    static const QImage modernPicture = FromMap(ModernMap);
    static const QImage olderPicture = FromMap(OlderMap);
    return modern ? modernPicture : olderPicture;
}

const QImage& SignalPicture(int index) {
    static const std::array<QImage, 7> pictures = [] {
        std::array<QImage, 7> p;
        for (int i = 0; i < 7; ++i)
            p[i] = SignalWedge(i);
        return p;
    }();
    return pictures[index >= 0 && index < 7 ? index : 0];
}

} // namespace skv
