/*
 * Sends a short text to another machine's messenger service in one of two ways, chosen by Is9x.
 * SendNetMessage opens a TCP session, introduces both names and then sends the text as one request
 * or as a group of blocks, checking the answer to each request. SendWinPopup packs sender,
 * recipient and text into a single mailslot datagram and gets no answer. Both build on the same
 * helpers: Connect for the socket, SmbRequest for the message body and EncodeNetBiosName for the
 * names in the outer packet.
 */
#include "program/notify/NetMessage.h"

#include "program/foundation/Charset.h"
#include "program/notify/NtfSettings.h"

#include <QHostAddress>
#include <QtEndian>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace skv {

namespace {

constexpr int OemCharset = 255;
// A NetBIOS name takes 16 bytes: 15 of name and a last one, the suffix, that tells the service.
constexpr int NameLength = 15;

// Session service packet types.
constexpr uint8_t NbSessionMessage = 0x00;
constexpr uint8_t NbSessionRequest = 0x81;
constexpr uint8_t NbPositiveResponse = 0x82;
constexpr uint8_t NbNegativeResponse = 0x83;
constexpr uint8_t NbKeepAlive = 0x85;
// Datagram service: a direct unique datagram, first and only fragment, sent by a B node.
constexpr uint8_t NbDirectUniqueDatagram = 0x10;
constexpr uint8_t NbFirstFragment = 0x02;
constexpr qsizetype MaxDatagramUserData = 512;

// Message commands.
constexpr uint8_t SmbSendMessage = 0xD0;
constexpr uint8_t SmbSendStartMbMessage = 0xD5;
constexpr uint8_t SmbSendEndMbMessage = 0xD6;
constexpr uint8_t SmbSendTextMbMessage = 0xD7;
constexpr uint8_t SmbTransaction = 0x25;
constexpr qsizetype SmbHeaderSize = 32;
constexpr qsizetype MessageBlock = 128; // the most one message block carries

// Buffer formats inside message requests.
constexpr char FormatDataBlock = 0x01;
constexpr char FormatAsciiz = 0x04;

// Mailslot write: opcode, priority, class (unreliable second-class mailslot).
constexpr uint16_t MailslotWrite = 1;
constexpr uint16_t MailslotPriority = 1;
constexpr uint16_t MailslotClass = 2;
const QByteArray MessengerMailslot = QByteArrayLiteral("\\MAILSLOT\\MESSNGR");
// Starting from the process number makes it less likely that two runs close together use the same
// datagram numbers.
std::atomic<uint16_t> gDatagramId{uint16_t(::getpid())};

// Owns one descriptor and closes it on every way out of the send functions. Copying is disabled,
// as a second owner would close the same descriptor again; -1 means there is nothing to close.
class TSocket {
public:
    explicit TSocket(int fd = -1) : Fd(fd) {}
    ~TSocket() {
        if (Fd >= 0)
            ::close(Fd);
    }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    int Fd;
};

QString ErrnoText(const char* what) {
    return QString::fromLatin1(what) + QStringLiteral(": ") +
           QString::fromLocal8Bit(strerror(errno));
}

void SetTimeouts(int fd, int timeoutMs) {
    // Milliseconds are split into seconds and microseconds: 2500 gives 2 and 500000.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket of the given type to host:port; -1 with `error` set on failure.
int Connect(const QString& host, int port, int type, int family, int timeoutMs, QString& error) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    const QByteArray name = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    const int rc = ::getaddrinfo(name.constData(), service.constData(), &hints, &found);
    if (rc != 0) {
        error = QStringLiteral("cannot resolve ") + host + QStringLiteral(": ") +
                QString::fromLocal8Bit(gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    // Set in advance, so that the error is already in place if no address works; it is cleared
    // once one does.
    error = QStringLiteral("cannot connect to ") + host;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        // Opened non-blocking so that poll below can limit the wait. The limit holds for each
        // address, so a host with several addresses can take several times as long.
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
        if (fd < 0)
            continue;
        bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        if (!ok && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int soError = 0;
            socklen_t len = sizeof soError;
            // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            ok = ::poll(&p, 1, timeoutMs) == 1 &&
                 ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
        }
        if (!ok) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        // SendAll and RecvExact rely on blocking calls, so the socket goes back to blocking mode
        // and the timeouts bound each send and receive.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        SetTimeouts(fd, timeoutMs);
        error.clear();
    }
    return fd;
}

// A stream socket may take only part of the data, so sending goes on from `done` until nothing is
// left. A signal merely repeats the call; a timeout or a closed connection ends it with false.
bool SendAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool RecvExact(int fd, qsizetype count, QByteArray& out) {
    out.resize(count);
    qsizetype done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd, out.data() + done, size_t(count - done), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the other side closed the connection before all the bytes had come.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Message fields are little-endian and the NetBIOS packet around them is big-endian: 0x1234 is
// written as 34 12 here and as 12 34 by PutBe16.
void PutLe16(QByteArray& out, uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void PutBe16(QByteArray& out, uint16_t v) {
    out += char(v >> 8);
    out += char(v & 0xFF);
}

// The fields add up to SmbHeaderSize, 32 bytes. Offsets elsewhere, in reading answers and in the
// mailslot write, depend on that size.
QByteArray SmbHeader(uint8_t command, uint16_t mid) {
    QByteArray h("\xFFSMB", 4);
    h += char(command);
    h += QByteArray(4, '\0'); // status
    h += '\0';                // flags
    PutLe16(h, 0);            // flags2
    PutLe16(h, 0);            // PID high
    h += QByteArray(8, '\0'); // security features
    PutLe16(h, 0);            // reserved
    PutLe16(h, 0);            // tree
    PutLe16(h, uint16_t(::getpid()));
    PutLe16(h, 0); // user
    PutLe16(h, mid);
    return h;
}

// After the header come a one-byte count of words, the words, a two-byte count of bytes and the
// bytes themselves.
QByteArray SmbRequest(uint8_t command, uint16_t mid, const std::vector<uint16_t>& words,
                      const QByteArray& bytes) {
    QByteArray smb = SmbHeader(command, mid);
    smb += char(words.size());
    for (uint16_t w : words)
        PutLe16(smb, w);
    PutLe16(smb, uint16_t(bytes.size()));
    smb += bytes;
    return smb;
}

// The messenger side of a NET SEND: one session, its requests answered in turn.
class TMessengerSession {
public:
    explicit TMessengerSession(int fd) : FFd(fd) {}

    // Must succeed before the first Call. The called name comes first, with the messenger suffix,
    // then our own with the workstation suffix.
    bool Open(const QByteArray& called, const QByteArray& calling, QString& error) {
        QByteArray req;
        req += char(NbSessionRequest);
        req += '\0';
        const QByteArray names =
            EncodeNetBiosName(called, NbMessenger) + EncodeNetBiosName(calling, NbWorkstation);
        PutBe16(req, uint16_t(names.size()));
        req += names;
        if (!SendAll(FFd, req))
            return Fail(error, "the session request could not be sent");
        QByteArray head, body;
        if (!ReadPacket(head, body))
            return Fail(error, "no answer to the session request");
        if (uint8_t(head[0]) == NbNegativeResponse)
            return Fail(error, "the recipient refused the session");
        if (uint8_t(head[0]) != NbPositiveResponse)
            return Fail(error, "unexpected answer to the session request");
        return true;
    }

    // Sends one request and checks the answer; gives the answer's parameter words.
    bool Call(uint8_t command, const std::vector<uint16_t>& words, const QByteArray& bytes,
              std::vector<uint16_t>& reply, QString& error) {
        // Message numbers start at 1 and go up with each request of the session.
        const QByteArray smb = SmbRequest(command, ++FMid, words, bytes);
        QByteArray packet;
        packet += char(NbSessionMessage);
        // The length has 17 bits, the top one in the flags byte: 65540 bytes (0x10004) give 01 00
        // 04.
        packet += char((smb.size() >> 16) & 0x01);
        PutBe16(packet, uint16_t(smb.size() & 0xFFFF));
        packet += smb;
        if (!SendAll(FFd, packet))
            return Fail(error, "the message could not be sent");
        QByteArray head, body;
        // Keep-alive packets may arrive ahead of the real answer and are read past.
        do {
            if (!ReadPacket(head, body))
                return Fail(error, "no answer from the recipient");
        } while (uint8_t(head[0]) == NbKeepAlive);
        // The smallest answer is the header plus 3 bytes: an empty word count and the two-byte
        // byte count.
        if (uint8_t(head[0]) != NbSessionMessage || body.size() < SmbHeaderSize + 3 ||
            !body.startsWith("\xFFSMB") || uint8_t(body[4]) != command)
            return Fail(error, "the recipient's answer is not a message answer");
        // Bytes 5 to 8 hold the status; anything but zero is a refusal.
        if (body.mid(5, 4) != QByteArray(4, '\0'))
            return Fail(error, "the recipient did not take the message");
        const int wordCount = uint8_t(body[SmbHeaderSize]);
        // The word count comes from the other side, so it is checked against the bytes received
        // before the words are read.
        if (body.size() < SmbHeaderSize + 1 + 2 * wordCount)
            return Fail(error, "the recipient's answer is cut short");
        reply.clear();
        for (int i = 0; i < wordCount; ++i)
            reply.push_back(
                qFromLittleEndian<uint16_t>(body.constData() + SmbHeaderSize + 1 + 2 * i));
        return true;
    }

private:
    int FFd;
    uint16_t FMid = 0;

    bool ReadPacket(QByteArray& head, QByteArray& body) {
        if (!RecvExact(FFd, 4, head))
            return false;
        // The mask keeps only the top length bit, so a body is at most 131071 bytes whatever the
        // other side sends.
        const qsizetype length = (qsizetype(uint8_t(head[1]) & 0x01) << 16) |
                                 (qsizetype(uint8_t(head[2])) << 8) | uint8_t(head[3]);
        return RecvExact(FFd, length, body);
    }

    static bool Fail(QString& error, const char* text) {
        error = QString::fromLatin1(text);
        return false;
    }
};

QByteArray Asciiz(const QByteArray& text) {
    return FormatAsciiz + text + '\0';
}

// A format byte, a little-endian length and the data: five bytes of text are preceded by 01 05 00.
QByteArray DataBlock(const QByteArray& data) {
    QByteArray b;
    b += FormatDataBlock;
    PutLe16(b, uint16_t(data.size()));
    b += data;
    return b;
}

// The name as the message carries it: the NetBIOS name without its padding.
QByteArray PlainName(const QString& name) {
    QByteArray n = NetBiosName(name);
    while (n.endsWith(' '))
        n.chop(1);
    return n;
}

} // namespace

QByteArray ToOem(const QString& text) {
    // The whole text is tried first; only if that fails is it encoded character by character, so
    // that a single unknown character costs one "?" and not the message.
    if (auto all = EncodeCharset(text, OemCharset))
        return *all;
    QByteArray out;
    for (QChar c : text) {
        const auto one = EncodeCharset(QString(c), OemCharset);
        out += one ? *one : QByteArray("?");
    }
    return out;
}

QByteArray NetBiosName(const QString& name) {
    QString n = name.trimmed();
    // Only a host name is cut at its first dot; a numeric address keeps its dots. "pc7.office"
    // becomes "PC7" and 12 spaces.
    if (QHostAddress(n).isNull())
        n = n.section(u'.', 0, 0);
    QByteArray bytes = ToOem(n.toUpper()).left(NameLength);
    bytes += QByteArray(NameLength - bytes.size(), ' ');
    return bytes;
}

// Each of the 16 bytes becomes two letters, one per half, counted from 'A': 0x41 gives "EB". With
// the leading length byte, 32, and the closing zero the result is 34 bytes.
QByteArray EncodeNetBiosName(const QByteArray& name15, uint8_t suffix) {
    QByteArray raw = name15.left(NameLength);
    raw += QByteArray(NameLength - raw.size(), ' ');
    raw += char(suffix);
    QByteArray out;
    out += char(2 * raw.size());
    for (char c : raw) {
        out += char('A' + ((uint8_t(c) >> 4) & 0x0F));
        out += char('A' + (uint8_t(c) & 0x0F));
    }
    out += '\0';
    return out;
}

TNetResult SendNetMessage(const QString& recipient, const QString& text,
                          const TNtfSettings& settings) {
    TNetResult result;
    if (recipient.trimmed().isEmpty()) {
        result.Error = QStringLiteral("no recipient");
        return result;
    }
    TSocket sock(Connect(recipient.trimmed(), settings.NetSendPort, SOCK_STREAM, AF_UNSPEC,
                         settings.NetTimeoutMs, result.Error));
    if (sock.Fd < 0)
        return result;
    // Inside the messages the names go without padding, while the session request below takes them
    // padded to 15 bytes.
    const QByteArray from = PlainName(settings.HostName);
    const QByteArray to = PlainName(recipient);
    TMessengerSession session(sock.Fd);
    if (!session.Open(NetBiosName(recipient), NetBiosName(settings.HostName), result.Error))
        return result;

    const QByteArray message = ToOem(text);
    const QByteArray names = Asciiz(from) + Asciiz(to);
    std::vector<uint16_t> reply;
    // Exactly 128 bytes still fit in the single-block request. The size is that of the encoded
    // text, not its number of characters.
    if (message.size() <= MessageBlock) {
        result.Ok =
            session.Call(SmbSendMessage, {}, names + DataBlock(message), reply, result.Error);
        return result;
    }
    // Longer texts go as a message group of 128-byte blocks.
    if (!session.Call(SmbSendStartMbMessage, {}, names, reply, result.Error))
        return result;
    if (reply.empty()) {
        result.Error = QStringLiteral("the recipient gave no message group");
        return result;
    }
    // The first word of the start answer identifies the group and must accompany its text blocks
    // and its end.
    const uint16_t group = reply.front();
    // A text of 300 bytes goes out as blocks of 128, 128 and 44. A failed block ends the sending
    // at once, without the end request.
    for (qsizetype pos = 0; pos < message.size(); pos += MessageBlock)
        if (!session.Call(SmbSendTextMbMessage, {group}, DataBlock(message.mid(pos, MessageBlock)),
                          reply, result.Error))
            return result;
    result.Ok = session.Call(SmbSendEndMbMessage, {group}, {}, reply, result.Error);
    return result;
}

TNetResult SendWinPopup(const QString& recipient, const QString& text,
                        const TNtfSettings& settings) {
    TNetResult result;
    const QString to = recipient.trimmed();
    if (to.isEmpty()) {
        result.Error = QStringLiteral("no recipient");
        return result;
    }
    // Connecting a datagram socket sends nothing; it fixes the destination and lets getsockname
    // below report the local address. IPv4 is required because the datagram header has room for a
    // four-byte address only.
    TSocket sock(Connect(to, settings.WinPopupPort, SOCK_DGRAM, AF_INET, settings.NetTimeoutMs,
                         result.Error));
    if (sock.Fd < 0)
        return result;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(sock.Fd, reinterpret_cast<sockaddr*>(&local), &len);

    const QString sender = settings.UserName.isEmpty() ? to : settings.UserName;
    const QByteArray mailslot = MessengerMailslot + '\0';
    const QByteArray head = ToOem(sender) + '\0' + ToOem(to) + '\0';
    constexpr qsizetype TransactionWords = 17;
    // The data begins after the header, the word count, the words, the byte count and the mailslot
    // name: 32 + 1 + 34 + 2 + 18 = 87. That leaves 425 bytes for both names and the text.
    const qsizetype dataOffset = SmbHeaderSize + 1 + 2 * TransactionWords + 2 + mailslot.size();
    // The datagram's user data holds at most 512 bytes; a longer text is cut.
    const QByteArray data = (head + ToOem(text)).left(MaxDatagramUserData - dataOffset);
    // The list must keep exactly TransactionWords entries, or the offsets computed above no longer
    // point at the data. The 3 counts the mailslot words that follow it.
    const std::vector<uint16_t> words = {
        0,
        uint16_t(data.size()),
        0,
        0,
        0,
        0,
        0,
        0,
        0, // counts, limits, flags, time-out
        0,
        uint16_t(dataOffset),
        uint16_t(data.size()),
        uint16_t(dataOffset),
        3,
        MailslotWrite,
        MailslotPriority,
        MailslotClass,
    };
    const QByteArray smb = SmbRequest(SmbTransaction, 0, words, mailslot + data);

    QByteArray dgm;
    dgm += char(NbDirectUniqueDatagram);
    dgm += char(NbFirstFragment);
    // The atomic step gives threads sending at the same time different numbers; after 65535 it
    // starts again at 0.
    PutBe16(dgm, gDatagramId.fetch_add(1));
    // The address and port are already in network byte order and are copied as they stand.
    dgm += QByteArray(reinterpret_cast<const char*>(&local.sin_addr.s_addr), 4);
    dgm += QByteArray(reinterpret_cast<const char*>(&local.sin_port), 2);
    const QByteArray names = EncodeNetBiosName(NetBiosName(settings.HostName), NbWorkstation) +
                             EncodeNetBiosName(NetBiosName(to), NbMessenger);
    // The length covers the two encoded names, 68 bytes together, and the message, but not the
    // datagram header before them.
    PutBe16(dgm, uint16_t(names.size() + smb.size()));
    PutBe16(dgm, 0); // packet offset
    dgm += names;
    dgm += smb;
    if (::send(sock.Fd, dgm.constData(), size_t(dgm.size()), MSG_NOSIGNAL) != dgm.size()) {
        result.Error = ErrnoText("the datagram could not be sent");
        return result;
    }
    // Ok means only that the datagram was handed to the system; whether it arrived is not known.
    result.Ok = true;
    return result;
}

TNetResult SendNetworkMessage(const QString& recipient, const QString& text,
                              const TNtfSettings& settings) {
    return settings.Is9x ? SendWinPopup(recipient, text, settings)
                         : SendNetMessage(recipient, text, settings);
}

} // namespace skv
