// The figures a diagram refresh computes (speeds and scale) and the 16x16 pictures of the tray
// kinds: the tray graph split over its icons, the single icon with its two lights and the Wi-Fi
// signal indicator.
#pragma once

#include "program/diagrams/ColorSchemes.h"

#include <QImage>
#include <array>
#include <cstdint>
#include <vector>

namespace skv {

class TDiagram;
struct TOsProfile;

constexpr int TrayIconSize = 16;
constexpr int TrayColumns = 16; // columns per tray graph icon
constexpr TColor CrossColor = 255;

// Pixel height H and full-scale value K (bytes per second) of a diagram. Sets `AverageLine`
// from `AverageSpeed` when the average is shown.
struct TScale {
    int32_t Height = 0;
    int64_t Scale = 0;
};
TScale GetScale(TDiagram& diagram);

// `MaxSpeed` and `AverageSpeed` from the shown history.
void RefreshSpeeds(TDiagram& diagram);

// Bar heights of one tray graph column in pixels.
struct TTrayColumn {
    int32_t In = 0;
    int32_t Out = 0;
    bool operator==(const TTrayColumn&) const = default;
};
using TTrayColumns = std::array<TTrayColumn, TrayColumns>;

// The columns of tray graph icon `icon` from the history's prepared display (`Fill` with
// IconsCount x 16 columns); empty when the scale is not positive.
TTrayColumns TrayGraphColumns(const TDiagram& diagram, int icon, const TScale& scale);
// Height of the average line in an icon, 0 for none.
int32_t TrayAverageHeight(const TDiagram& diagram, const TScale& scale);

enum TTrayFrame : int {
    tfNone = 0,   // no frame
    tfSingle = 1, // the only icon: full outline
    tfFirst = 2,  // the first of several: open to the right
    tfLast = 3,   // the last of several: open to the left
    tfMiddle = 4, // top and bottom edges only
};
TTrayFrame TrayFrameOf(const TDiagram& diagram, int icon);

struct TTrayColors {
    TColor In = 0; // red when the adapter is missing
    TColor Out = 0;
    TColor Average = 0;
    TColor Background = 0;
    TColor Frame = 0;
};
TTrayColors TrayColorsOf(const TDiagram& diagram);

// A new 16x16 picture (32-bit, opaque black until drawn).
QImage NewTrayPicture();

void TrayGraphPicture(QImage& bitmap, const TTrayColumns& columns, TTrayFrame frame,
                      const TTrayColors& colors, int32_t averageHeight, bool missing);
// States: 0 none, 1 received, 2 sent, 3 both.
void SingleIconPicture(QImage& bitmap, int state, const TTrayColors& colors, bool missing,
                       const TOsProfile& profile);
void WiFiPicture(QImage& bitmap, int32_t signal, bool missing);
// The red cross that marks a missing adapter in the top left corner.
void DrawMissingCross(QImage& bitmap);

// Which of the seven signal pictures a signal in percent shows (0 = no signal).
int WiFiPictureIndex(int32_t signal);
// The state of a single-icon display from the sums of its shown history.
int SingleIconState(const TDiagram& diagram);

// The program's own tray picture (one for Windows 2000 and later, one for older systems) and
// the signal pictures 0 ... 6.
const QImage& ProgramTrayPicture(bool modern);
const QImage& SignalPicture(int index);

// The pictures of a tray diagram as its refresh draws them (speeds, scale, columns), in icon
// order: IconsCount pictures for a tray graph, one for a single icon or Wi-Fi diagram, none
// for other kinds.
std::vector<QImage> RenderTrayDiagram(TDiagram& diagram, const TOsProfile& profile);

} // namespace skv
