/*
 * Translates a shortcut between its virtual-key form, Qt's key sequence and the X key symbol, and
 * holds one combination as a grab on the X root window. The low byte of a shortcut selects the
 * key, the sc flags its modifiers. Register drops the old grab, connects when first needed, turns
 * the symbol into a key code and grabs it once per lock-key state. Key presses then reach
 * ReadEvents through a socket notifier and come out as Pressed. The connection survives Unregister
 * and serves the next Register.
 */
#include "program/forms/HotKey.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <cstdlib>
#include <optional>

namespace skv {

namespace {

// Virtual-key code, Qt key and X key symbol of the keys a shortcut may use.
struct TKeyRow {
    uint8_t Vk;
    int QtKey;
    uint32_t KeySym;
};

constexpr std::array kNamedKeys{
    TKeyRow{0x08, Qt::Key_Backspace, 0xff08}, TKeyRow{0x09, Qt::Key_Tab, 0xff09},
    TKeyRow{0x0D, Qt::Key_Return, 0xff0d},    TKeyRow{0x1B, Qt::Key_Escape, 0xff1b},
    TKeyRow{0x20, Qt::Key_Space, 0x0020},     TKeyRow{0x21, Qt::Key_PageUp, 0xff55},
    TKeyRow{0x22, Qt::Key_PageDown, 0xff56},  TKeyRow{0x23, Qt::Key_End, 0xff57},
    TKeyRow{0x24, Qt::Key_Home, 0xff50},      TKeyRow{0x25, Qt::Key_Left, 0xff51},
    TKeyRow{0x26, Qt::Key_Up, 0xff52},        TKeyRow{0x27, Qt::Key_Right, 0xff53},
    TKeyRow{0x28, Qt::Key_Down, 0xff54},      TKeyRow{0x2D, Qt::Key_Insert, 0xff63},
    TKeyRow{0x2E, Qt::Key_Delete, 0xffff},    TKeyRow{0x13, Qt::Key_Pause, 0xff13},
};

// The keypad: the same Qt keys as the main block, told apart by the keypad modifier.
constexpr std::array kKeypadKeys{
    TKeyRow{0x60, Qt::Key_0, 0xffb0},        TKeyRow{0x61, Qt::Key_1, 0xffb1},
    TKeyRow{0x62, Qt::Key_2, 0xffb2},        TKeyRow{0x63, Qt::Key_3, 0xffb3},
    TKeyRow{0x64, Qt::Key_4, 0xffb4},        TKeyRow{0x65, Qt::Key_5, 0xffb5},
    TKeyRow{0x66, Qt::Key_6, 0xffb6},        TKeyRow{0x67, Qt::Key_7, 0xffb7},
    TKeyRow{0x68, Qt::Key_8, 0xffb8},        TKeyRow{0x69, Qt::Key_9, 0xffb9},
    TKeyRow{0x6A, Qt::Key_Asterisk, 0xffaa}, TKeyRow{0x6B, Qt::Key_Plus, 0xffab},
    TKeyRow{0x6D, Qt::Key_Minus, 0xffad},    TKeyRow{0x6E, Qt::Key_Period, 0xffae},
    TKeyRow{0x6F, Qt::Key_Slash, 0xffaf},    TKeyRow{0x90, Qt::Key_NumLock, 0xff7f},
};

constexpr uint16_t kModShift = XCB_MOD_MASK_SHIFT;
constexpr uint16_t kModControl = XCB_MOD_MASK_CONTROL;
// Alt is taken to be Mod1 and, below, Num Lock to be Mod2, the customary X layout; the server's
// modifier map is not consulted.
constexpr uint16_t kModAlt = XCB_MOD_MASK_1;
// Num Lock and Caps Lock must not keep the combination from firing.
constexpr std::array<uint16_t, 4> kLockVariants{0, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK,
                                                XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};

// Digits and letters need no table, as their virtual-key code equals the Qt key. The X symbol of a
// letter is its lower-case form: 'A' (0x41) gives 0x61. F5 is 0x74, four past 0x70, and so gives
// Qt::Key_F1 + 4 and 0xffc2.
std::optional<TKeyRow> KeyOfVk(uint8_t vk) {
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z'))
        return TKeyRow{vk, vk, static_cast<uint32_t>(vk >= 'A' ? vk + 0x20 : vk)};
    if (vk >= 0x70 && vk <= 0x87) // F1..F24
        return TKeyRow{vk, Qt::Key_F1 + (vk - 0x70), 0xffbeu + (vk - 0x70)};
    for (const TKeyRow& row : kNamedKeys)
        if (row.Vk == vk)
            return row;
    for (const TKeyRow& row : kKeypadKeys)
        if (row.Vk == vk)
            return row;
    return std::nullopt;
}

bool IsKeypadVk(uint8_t vk) {
    for (const TKeyRow& row : kKeypadKeys)
        if (row.Vk == vk)
            return row.QtKey != Qt::Key_NumLock; // Num Lock is no keypad key to Qt
    return false;
}

// The keypad table is searched first: Key_5 with the keypad modifier becomes 0x65, without it
// 0x35. A key that table lacks, such as Home on the keypad, falls through to the main block.
std::optional<TKeyRow> KeyOfQt(int key, bool keypad) {
    if (keypad || key == Qt::Key_NumLock)
        for (const TKeyRow& row : kKeypadKeys)
            if (row.QtKey == key)
                return row;
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z))
        return KeyOfVk(static_cast<uint8_t>(key));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return KeyOfVk(static_cast<uint8_t>(0x70 + (key - Qt::Key_F1)));
    for (const TKeyRow& row : kNamedKeys)
        if (row.QtKey == key)
            return row;
    return std::nullopt;
}

} // namespace

// A key code found in none of the tables gives an empty sequence, whatever modifiers are set.
QKeySequence ShortCutToKeySequence(TShortCut shortCut) {
    auto key = KeyOfVk(shortCut & 0xFF);
    if (!key)
        return {};
    int mods = 0;
    if (shortCut & scShift)
        mods |= Qt::ShiftModifier;
    if (shortCut & scCtrl)
        mods |= Qt::ControlModifier;
    if (shortCut & scAlt)
        mods |= Qt::AltModifier;
    if (IsKeypadVk(key->Vk))
        mods |= Qt::KeypadModifier;
    return QKeySequence(key->QtKey | mods);
}

TShortCut KeySequenceToShortCut(const QKeySequence& sequence) {
    if (sequence.isEmpty())
        return 0;
    // A sequence may hold several combinations in a row; a shortcut has room for one, so the first
    // counts.
    const QKeyCombination combo = sequence[0];
    const auto mods = combo.keyboardModifiers();
    auto key = KeyOfQt(combo.key(), mods.testFlag(Qt::KeypadModifier));
    if (!key)
        return 0;
    TShortCut result = key->Vk;
    if (mods & Qt::ShiftModifier)
        result |= scShift;
    if (mods & Qt::ControlModifier)
        result |= scCtrl;
    if (mods & Qt::AltModifier)
        result |= scAlt;
    return result;
}

uint32_t ShortCutKeySym(TShortCut shortCut) {
    auto key = KeyOfVk(shortCut & 0xFF);
    return key ? key->KeySym : 0;
}

// Owns the X side of the hot key. The notifier goes first because it watches the connection's
// descriptor, and the connection last because the symbol table was made from it. The null checks
// let a half-built object from a failed Connect clean up after itself.
struct TStayOnTopHotKey::TX {
    xcb_connection_t* Conn = nullptr;
    xcb_window_t Root = 0;
    xcb_key_symbols_t* Symbols = nullptr;
    std::unique_ptr<QSocketNotifier> Notifier;
    ~TX() {
        Notifier.reset();
        if (Symbols)
            xcb_key_symbols_free(Symbols);
        if (Conn)
            xcb_disconnect(Conn);
    }
};

TStayOnTopHotKey::TStayOnTopHotKey(QString display, QObject* parent)
    : QObject(parent), FDisplay(std::move(display)) {}

TStayOnTopHotKey::~TStayOnTopHotKey() {
    Unregister();
}

// Everything is built in a local TX and moved to FX at the very end, so a failed attempt leaves FX
// null and the next Register tries again.
bool TStayOnTopHotKey::Connect() {
    if (FX)
        return true;
    // A native Wayland session has no global grabs for its clients.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return false;
    const QByteArray name = FDisplay.toLocal8Bit();
    // xcb_connect reads DISPLAY when it gets a null name; with neither given there is no server to
    // try.
    if (name.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    auto x = std::make_unique<TX>();
    int screenNo = 0;
    x->Conn = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNo);
    // A failed xcb_connect still returns an object, so the error state decides; ~TX then
    // disconnects it.
    if (!x->Conn || xcb_connection_has_error(x->Conn))
        return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x->Conn));
    // Steps to the screen named by the display: ":0.1" gives screenNo 1 and therefore one step.
    for (int i = 0; i < screenNo && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return false;
    x->Root = it.data->root;
    x->Symbols = xcb_key_symbols_alloc(x->Conn);
    if (!x->Symbols)
        return false;
    x->Notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x->Conn), QSocketNotifier::Read);
    connect(x->Notifier.get(), &QSocketNotifier::activated, this, &TStayOnTopHotKey::ReadEvents);
    FX = std::move(x);
    return true;
}

// The previous combination is given up before the new one is tried, so a false result leaves
// nothing grabbed.
bool TStayOnTopHotKey::Register(TShortCut shortCut) {
    Unregister();
    if ((shortCut & 0xFF) == 0)
        return true;
    const uint32_t keySym = ShortCutKeySym(shortCut);
    if (!keySym || !Connect())
        return false;
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(FX->Symbols, keySym);
    if (!codes)
        return false;
    // The list ends with XCB_NO_SYMBOL, so that value in first place means no key produces the
    // symbol. When several keys do, the first is used.
    const xcb_keycode_t code = codes[0];
    std::free(codes);
    if (code == XCB_NO_SYMBOL)
        return false;
    uint16_t mods = 0;
    if (shortCut & scShift)
        mods |= kModShift;
    if (shortCut & scCtrl)
        mods |= kModControl;
    if (shortCut & scAlt)
        mods |= kModAlt;
    bool ok = true;
    for (uint16_t lock : kLockVariants) {
        // X compares the modifier state exactly, so each lock state needs its own grab: Ctrl+Alt
        // (0x0C) is grabbed as 0x0C, 0x1C, 0x0E and 0x1E.
        xcb_void_cookie_t cookie = xcb_grab_key_checked(FX->Conn, 1, FX->Root, mods | lock, code,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(FX->Conn, cookie)) {
            std::free(error); // BadAccess: another client holds the combination
            ok = false;
        }
    }
    // Stored even when a grab failed, because Unregister works from these fields and must release
    // the variants that did succeed.
    FGrabbed = code;
    FModifiers = mods;
    if (!ok)
        Unregister();
    return ok;
}

void TStayOnTopHotKey::Unregister() {
    if (!FX || !FGrabbed)
        return;
    // Waits for the server's answer: once this returns, the combination is free for other
    // clients (a plain flush would let another client's grab overtake the release).
    for (uint16_t lock : kLockVariants) {
        xcb_void_cookie_t cookie = xcb_ungrab_key_checked(
            FX->Conn, static_cast<xcb_keycode_t>(FGrabbed), FX->Root, FModifiers | lock);
        std::free(xcb_request_check(FX->Conn, cookie));
    }
    FGrabbed = 0;
}

void TStayOnTopHotKey::ReadEvents() {
    if (!FX)
        return;
    // One wake-up of the notifier can stand for several events, so the queue is emptied.
    while (xcb_generic_event_t* event = xcb_poll_for_event(FX->Conn)) {
        if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
            auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            // The state also carries lock and mouse button bits. Masking reduces 0x1C (Ctrl+Alt
            // with Num Lock) to 0x0C, which then equals FModifiers.
            const uint16_t relevant = press->state & (kModShift | kModControl | kModAlt);
            if (FGrabbed && press->detail == FGrabbed && relevant == FModifiers)
                emit Pressed();
        }
        std::free(event);
    }
}

} // namespace skv
