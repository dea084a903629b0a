// What the engine asks of a diagram's floating window. The window class itself lives with the
// forms; the model and the count manager only see this face.
#pragma once

#include <QRect>

namespace skv {

class TDiagramWindow {
public:
    virtual ~TDiagramWindow() = default;
    // Topmost (and brought to the foreground) or not.
    virtual void ApplyStayOnTop(bool on) = 0;
    virtual void ApplyBorders(bool on) = 0;
    virtual void ApplyTransparency(int percent) = 0;
    virtual void ApplyClickThrough(bool on) = 0;
    // The client area the diagram is painted into, and the height of the whole window.
    virtual QRect ClientRect() const { return {}; }
    virtual int OuterHeight() const { return ClientRect().height(); }
    // Paint at the next paint cycle; paint now (the refresh after an interval).
    virtual void Invalidate() {}
    virtual void RepaintNow() {}
    // Closes the window as closed by the program (the diagram stays enabled).
    virtual void CloseByProgram() {}
    // Shown without activation and raised; also made the foreground window unless asked not to.
    virtual void ShowWindow(bool /*withoutActivating*/) {}
};

} // namespace skv
