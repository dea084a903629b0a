// The stay-on-top hot key: one key combination grabbed on the X server's root window for the
// whole desktop. Without an X server (a Wayland session, no display) it cannot be registered
// and is reported like a combination another program holds.
#pragma once

#include "program/foundation/Settings.h"

#include <QKeySequence>
#include <QObject>

#include <cstdint>
#include <memory>

namespace skv {

// The shortcut's key as the hot-key editor shows it, and back (0 when it has no counterpart).
QKeySequence ShortCutToKeySequence(TShortCut shortCut);
TShortCut KeySequenceToShortCut(const QKeySequence& sequence);
// The X key symbol of the shortcut's virtual-key code, or 0.
uint32_t ShortCutKeySym(TShortCut shortCut);

class TStayOnTopHotKey : public QObject {
    Q_OBJECT
public:
    // `display` empty: the session's display.
    explicit TStayOnTopHotKey(QString display = {}, QObject* parent = nullptr);
    ~TStayOnTopHotKey() override;

    // Grabs the combination; a key code of 0 succeeds without grabbing anything. False when
    // there is no X server or another client holds the combination.
    bool Register(TShortCut shortCut);
    void Unregister();
    bool Registered() const { return FGrabbed != 0; }

signals:
    void Pressed();

private:
    struct TX;
    void ReadEvents();
    bool Connect();

    QString FDisplay;
    std::unique_ptr<TX> FX;
    uint32_t FGrabbed = 0; // the grabbed key code
    uint16_t FModifiers = 0;
};

} // namespace skv
