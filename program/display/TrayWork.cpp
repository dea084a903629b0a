#include "program/display/TrayWork.h"

#include "program/diagrams/Diagram.h"
#include "program/diagrams/DiagramWindow.h"
#include "program/display/Hint.h"
#include "program/display/TrayHost.h"
#include "program/display/TrayPictures.h"
#include "program/platform/OsProfile.h"

#include <algorithm>
#include <limits>

namespace skv {

namespace {

constexpr int MaxTrayIcons = 8;

bool Place(TTrayHost& tray, TTrayCall call, int32_t id, const QImage& picture,
           const QString& hint) {
    const QImage icon = TrayIconImage(picture, OsProfile());
    const QString tip = TrayTip(hint);
    return call == TTrayCall::Add ? tray.Add(id, icon, tip) : tray.Modify(id, icon, tip);
}

// A tray graph: the history is split over the icons, 16 columns each. On Windows XP and later
// the tray lists icons added later further left, so they are placed from the last one.
void TrayGraphWork(TDiagram& d, TTrayCall call) {
    const int count = std::clamp(d.IconsCount, 1, MaxTrayIcons);
    const TScale scale = GetScale(d);
    const int32_t average = TrayAverageHeight(d, scale);
    d.History.Fill(d, count * TrayColumns);
    TTrayHost* tray = DisplayEnv().Tray;
    if (!tray)
        return;
    const TTrayColors colors = TrayColorsOf(d);
    const bool reverse = OsProfile().IsXPPlus;
    for (int k = 0; k < count; ++k) {
        const int i = reverse ? count - 1 - k : k;
        QImage picture = NewTrayPicture();
        TrayGraphPicture(picture, TrayGraphColumns(d, i, scale), TrayFrameOf(d, i), colors, average,
                         d.AdapterMissing && i == count - 1);
        // An icon the tray refuses ends this interval's refresh of the diagram.
        if (!Place(*tray, call, d.IconIds[i], picture, d.Hint))
            return;
    }
}

void WindowWork(TDiagram& d, bool repaintLater) {
    TDisplayEnv& env = DisplayEnv();
    if (!d.Window && env.OpenWindow)
        env.OpenWindow(d);
    const TScale scale = GetScale(d);
    d.DisplayScale = scale.Scale == 0 ? 1
                                      : static_cast<int32_t>(std::clamp<int64_t>(
                                            scale.Scale, 1, std::numeric_limits<int32_t>::max()));
    if (!d.Window)
        return;
    if (repaintLater)
        d.Window->Invalidate();
    else
        d.Window->RepaintNow();
}

// A single icon is drawn again only when its state changes (Wi-Fi: always, its picture
// follows the signal); otherwise only a changed tip goes to the tray.
void SingleIconWork(TDiagram& d, TTrayCall call, bool hintChanged) {
    const int state = SingleIconState(d);
    TTrayHost* tray = DisplayEnv().Tray;
    if (call == TTrayCall::Modify && state == d.LastIconState && !d.IsWiFi()) {
        if (hintChanged && tray)
            tray->ModifyTip(d.IconIds[0], TrayTip(d.Hint));
        return;
    }
    QImage picture = NewTrayPicture();
    if (d.IsWiFi())
        WiFiPicture(picture, d.WiFiSignal, d.AdapterMissing);
    else
        SingleIconPicture(picture, state, TrayColorsOf(d), d.AdapterMissing, OsProfile());
    if (!tray)
        return;
    // A picture the tray did not take is drawn again at the next interval.
    if (Place(*tray, call, d.IconIds[0], picture, d.Hint))
        d.LastIconState = state;
}

} // namespace

TDisplayEnv& DisplayEnv() {
    static TDisplayEnv env;
    return env;
}

void TrayWork(TDiagram& d, TTrayCall call, bool repaintLater) {
    if (!d.Enabled)
        return;
    RefreshSpeeds(d);
    const QString hint = BuildHint(d, DisplayEnv().LongTips);
    const bool hintChanged = hint != d.Hint;
    if (hintChanged)
        d.Hint = hint;
    switch (d.Type().ID) {
    case dtGraph:
        TrayGraphWork(d, call);
        break;
    case dtWindow:
    case dtWinGr:
    case dtWinTxt:
        WindowWork(d, repaintLater);
        break;
    case dtIcon:
    case dtWiFi:
        SingleIconWork(d, call, hintChanged);
        break;
    default:
        break;
    }
}

void RemoveIcons(TDiagram& d) {
    if (d.IsTray()) {
        if (TTrayHost* tray = DisplayEnv().Tray)
            for (int32_t id : d.IconIds)
                tray->Delete(id);
        return;
    }
    if (d.IsWindow() && d.Window) {
        TDiagramWindow* w = d.Window;
        d.Window = nullptr;
        w->CloseByProgram();
    }
}

void TTrayDisplay::AddTrayIcons(TDiagram& diagram) {
    TrayWork(diagram, TTrayCall::Add, false);
}

void TTrayDisplay::OpenWindow(TDiagram& diagram) {
    if (!diagram.Window && DisplayEnv().OpenWindow)
        DisplayEnv().OpenWindow(diagram);
}

void TTrayDisplay::RemoveIcons(TDiagram& diagram) {
    skv::RemoveIcons(diagram);
}

void TTrayDisplay::Refresh(TDiagram& diagram, bool modify, bool repaintLater) {
    TrayWork(diagram, modify ? TTrayCall::Modify : TTrayCall::Add, repaintLater);
}

void TTrayDisplay::ShowWindow(TDiagram& diagram, bool withoutActivating) {
    if (diagram.Window)
        diagram.Window->ShowWindow(withoutActivating);
}

} // namespace skv
