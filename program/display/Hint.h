// The tooltip text of a diagram: its name, totals and speeds, and the warning when its adapter
// is missing.
#pragma once

#include <QString>

namespace skv {

class TDiagram;

// `longTips`: the tray shows several lines (one item per line); otherwise one short line.
QString BuildHint(const TDiagram& diagram, bool longTips);

} // namespace skv
