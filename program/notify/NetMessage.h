// Network messages to a user's desktop: the messenger service over a NetBIOS session (what
// NET SEND does) and the 9x messenger mailslot as a NetBIOS datagram (what WinPopup reads).
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace skv {

struct TNtfSettings;

// NetBIOS suffixes of the names we use.
constexpr uint8_t NbWorkstation = 0x00;
constexpr uint8_t NbMessenger = 0x03;

// A text in the OEM code page; characters it lacks become "?".
QByteArray ToOem(const QString& text);

// The 15-byte NetBIOS name of a computer or user: upper case, OEM, blank-padded. A host name
// gives its first label, an IP address stays whole.
QByteArray NetBiosName(const QString& name);

// First-level encoding of a 15-byte name and its suffix: length 32, two letters "A".."P"
// per byte (high half first), no scope (terminating 0). 34 bytes.
QByteArray EncodeNetBiosName(const QByteArray& name15, uint8_t suffix);

struct TNetResult {
    bool Ok = false;
    QString Error;
};

// NET SEND: a session to `recipient` on the messenger port, one message (sent in 128-byte
// blocks when longer).
TNetResult SendNetMessage(const QString& recipient, const QString& text,
                          const TNtfSettings& settings);

// WinPopup: one datagram to the recipient's "\MAILSLOT\MESSNGR"; the data is sender NUL
// recipient NUL text.
TNetResult SendWinPopup(const QString& recipient, const QString& text,
                        const TNtfSettings& settings);

// The way: WinPopup on the 9x profile, NET SEND otherwise.
TNetResult SendNetworkMessage(const QString& recipient, const QString& text,
                              const TNtfSettings& settings);

} // namespace skv
