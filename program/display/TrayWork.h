// The refresh of a diagram after each of its intervals, and whenever it is enabled or the
// display settings change: the speeds the displays show, the tooltip text, and then the tray
// icons of the tray kinds or the floating window of the window kinds.
#pragma once

#include "program/diagrams/DiagramList.h"

#include <QString>
#include <functional>

namespace skv {

class TDiagram;
class TTrayHost;

enum class TTrayCall { Add, Modify };

// What a refresh reaches outside the diagram. The program installs the real tray and window
// factory at start; without them a refresh only computes.
struct TDisplayEnv {
    TTrayHost* Tray = nullptr;
    // Creates the floating window of a window diagram, links it with the diagram both ways
    // and shows it.
    std::function<void(TDiagram&)> OpenWindow;
    // The tray shows tips of several lines.
    bool LongTips = true;
};
TDisplayEnv& DisplayEnv();

// The refresh: `call` adds the tray icons or modifies them; `repaintLater` only invalidates a
// floating window instead of repainting it at once. Nothing happens for a disabled diagram.
void TrayWork(TDiagram& diagram, TTrayCall call, bool repaintLater);

// Deletes the ten tray icons of a tray kind, or closes the window of a window kind as closed
// by the program.
void RemoveIcons(TDiagram& diagram);

// What enabling and disabling a diagram show, through the refresh above: the list's display.
class TTrayDisplay : public TDiagramDisplay {
public:
    void AddTrayIcons(TDiagram& diagram) override;
    void OpenWindow(TDiagram& diagram) override;
    void RemoveIcons(TDiagram& diagram) override;
    void ShowWindow(TDiagram& diagram, bool withoutActivating) override;
    void Refresh(TDiagram& diagram, bool modify, bool repaintLater) override;
};

} // namespace skv
