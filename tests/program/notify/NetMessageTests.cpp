/*
 * Tests network messages against servers on the loopback address: a message over a TCP session in
 * one block or in several, and the single-datagram form. TMessenger plays the recipient on its own
 * thread, takes apart what arrives and keeps it in public fields. A test sends, joins that thread
 * and only then compares names, command order and text. The datagram test needs no thread, since
 * its bound socket holds the datagram until it is read.
 */
#include "program/notify/NetMessage.h"
#include "program/notify/NtfSettings.h"
#include "tests/program/notify/LoopbackServer.h"
#include "tests/program/notify/NotifyTestApp.h"

#include <gtest/gtest.h>

#include <QtEndian>
#include <sys/socket.h>

namespace skv {
namespace {

using test::TLoopbackSocket;
using test::TPeer;
using test::TServerThread;

TEST(NetBiosNameTest, EncodesNamesTheFirstLevelWay) {
    // Each byte becomes two letters, high nibble first, each 'A' plus the nibble: 'F' is 0x46 and
    // gives "EG", a padding space is 0x20 and gives "CA". The leading 0x20 is the length, 32
    // letters for 16 bytes, and a zero byte ends the name.
    const QByteArray fred = EncodeNetBiosName(NetBiosName(QStringLiteral("fred")), NbMessenger);
    EXPECT_EQ(fred, QByteArray("\x20"
                               "EGFCEFEE" // F R E D
                               "CACACACACACACACACACACA"
                               "AD", // suffix 0x03
                               33) +
                        QByteArray(1, '\0'));
    // A host name is cut at its first dot, an address in numbers is not. The result is upper case
    // and exactly 15 characters, padded with spaces or cut off.
    const struct {
        const char* Name;
        const char* NetBios;
    } cases[] = {
        {"fred", "FRED           "},
        {"pc7.example.com", "PC7            "},
        {"127.0.0.1", "127.0.0.1      "},
        {"averyveryverylongname", "AVERYVERYVERYLO"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetBiosName(QString::fromUtf8(c.Name)), QByteArray(c.NetBios)) << c.Name;
}

// The messenger service of one recipient: takes one session and keeps the message.
class TMessenger {
public:
    explicit TMessenger(bool refuseSession = false)
        : FRefuse(refuseSession), FSocket(SOCK_STREAM), FThread([this] { Serve(); }) {}
    int Port() const { return FSocket.Port(); }
    void Join() { FThread.Join(); }

    // Written by the server thread, so they may be read only after Join().
    QByteArray Called, Calling;
    QList<uint8_t> Commands;
    QByteArray From, To, Text;

private:
    bool FRefuse;
    TLoopbackSocket FSocket;
    // Declared last because the thread starts running Serve() as soon as it is constructed and
    // uses the members above. It is also destroyed first, which joins it before the socket closes.
    TServerThread FThread;

    static constexpr uint16_t Group = 7;

    bool ReadPacket(TPeer& peer, uint8_t& type, QByteArray& body) {
        QByteArray head;
        if (!peer.ReadExact(4, head))
            return false;
        type = uint8_t(head[0]);
        // The length has 17 bits: the lowest bit of the second byte, then two bytes with the high
        // one first. A head of 81 00 00 44 announces 68 bytes.
        const qsizetype length =
            ((uint8_t(head[1]) & 1) << 16) | (uint8_t(head[2]) << 8) | uint8_t(head[3]);
        return peer.ReadExact(length, body);
    }

    // Builds a reply of a 32-byte header, the word count, the words with their low byte first and
    // a zero byte count. Without words that is 35 bytes, with one word 37, and this size goes into
    // the session header in front.
    static QByteArray Answer(uint8_t command, QList<uint16_t> words) {
        QByteArray smb("\xFFSMB", 4);
        smb += char(command);
        smb += QByteArray(27, '\0');
        smb += char(words.size());
        for (uint16_t w : words)
            smb += char(w & 0xFF), smb += char(w >> 8);
        smb += QByteArray(2, '\0');
        return QByteArray(1, '\0') + char(0) + char(smb.size() >> 8) + char(smb.size() & 0xFF) +
               smb;
    }

    // Reads "\x04name\0" twice from the request's bytes.
    void ReadNames(const QByteArray& bytes, qsizetype& pos) {
        // pos points at the 0x04 before the first name, so the text starts one further. The + 2
        // steps over the closing zero and the second 0x04. pos ends behind the last zero, where a
        // text block may follow.
        const qsizetype fromEnd = bytes.indexOf('\0', pos + 1);
        From = bytes.mid(pos + 1, fromEnd - pos - 1);
        const qsizetype toEnd = bytes.indexOf('\0', fromEnd + 2);
        To = bytes.mid(fromEnd + 2, toEnd - fromEnd - 2);
        pos = toEnd + 1;
    }

    void AddBlock(const QByteArray& bytes, qsizetype pos) {
        // A block is the byte 0x01, a length of two bytes with the low one first, and the text.
        // Appending lets the blocks of a group grow into one text.
        if (bytes.at(pos) != 0x01)
            return;
        const uint16_t n = qFromLittleEndian<uint16_t>(bytes.constData() + pos + 1);
        Text += bytes.mid(pos + 3, n);
    }

    void Serve() {
        TPeer peer(FSocket.Accept());
        uint8_t type = 0;
        QByteArray body;
        // A session request of type 0x81 holds the called and the calling name, 34 bytes each,
        // hence 68.
        if (!peer.Valid() || !ReadPacket(peer, type, body) || type != 0x81 || body.size() != 68)
            return;
        Called = body.left(34);
        Calling = body.mid(34);
        if (FRefuse) {
            // Type 0x83 refuses the session, with one byte of reason; 0x82 below accepts it with
            // an empty body.
            peer.Send(QByteArray("\x83\0\0\x01\x82", 5));
            return;
        }
        peer.Send(QByteArray("\x82\0\0\0", 4));
        // Ends when the sender closes the connection or stays quiet past the receive time-out.
        while (ReadPacket(peer, type, body)) {
            const uint8_t command = uint8_t(body[4]);
            Commands << command;
            const int words = uint8_t(body[32]);
            // Behind the 32-byte header come the count byte, two bytes for each word and the
            // two-byte length of the data.
            const qsizetype bytesAt = 32 + 1 + 2 * words + 2;
            const QByteArray bytes = body.mid(bytesAt);
            qsizetype pos = 0;
            // 0xD0 carries names and text together. A longer text starts with 0xD5 for the names,
            // continues with 0xD7 for each block and ends with 0xD6.
            if (command == 0xD0 || command == 0xD5)
                ReadNames(bytes, pos);
            if (command == 0xD0 || command == 0xD7)
                AddBlock(bytes, pos);
            peer.Send(
                Answer(command, command == 0xD5 ? QList<uint16_t>{Group} : QList<uint16_t>{}));
        }
    }
};

TNtfSettings NetSettings(int port) {
    TNtfSettings s;
    s.NetSendPort = port;
    s.WinPopupPort = port;
    s.HostName = QStringLiteral("myhost");
    s.UserName = QStringLiteral("alice");
    // Shorter than the peer's 10 seconds, so the sender gives up before the server does.
    s.NetTimeoutMs = 5000;
    return s;
}

TEST(NetSendTest, TheMessengerGetsNamesAndTextInOneBlockOrAGroupOfBlocks) {
    test::EnsureApp();
    const QString shortText = QStringLiteral("20:34:56\r\nDiagram 'Größe': over");
    // 303 characters do not fit one block and go out as three, which the command list below
    // expects.
    const QString longText = QString(300, u'x') + QStringLiteral("end");
    for (const QString& text : {shortText, longText}) {
        SCOPED_TRACE(text.size());
        TMessenger messenger;
        const TNetResult r =
            SendNetMessage(QStringLiteral("localhost"), text, NetSettings(messenger.Port()));
        // Waits until the server thread is done, so the fields are complete and no longer being
        // written.
        messenger.Join();
        ASSERT_TRUE(r.Ok) << r.Error.toStdString();
        EXPECT_EQ(messenger.Called, EncodeNetBiosName(QByteArray("LOCALHOST      "), NbMessenger));
        EXPECT_EQ(messenger.Calling, EncodeNetBiosName(QByteArray("MYHOST         "), 0x00));
        EXPECT_EQ(messenger.From, "MYHOST");
        EXPECT_EQ(messenger.To, "LOCALHOST");
        EXPECT_EQ(messenger.Text, ToOem(text));
        if (text == shortText) {
            EXPECT_EQ(messenger.Commands, QList<uint8_t>{0xD0});
            EXPECT_TRUE(messenger.Text.contains('\x94')); // "ö" in the OEM code page
        } else {
            EXPECT_EQ(messenger.Commands, (QList<uint8_t>{0xD5, 0xD7, 0xD7, 0xD7, 0xD6}));
        }
    }
}

TEST(NetSendTest, ARefusedSessionOrNoListenerIsAFailure) {
    TMessenger refusing(true);
    EXPECT_FALSE(SendNetMessage(QStringLiteral("127.0.0.1"), QStringLiteral("x"),
                                NetSettings(refusing.Port()))
                     .Ok);
    refusing.Join();
    // After the refusal the sender must not go on with a message.
    EXPECT_TRUE(refusing.Commands.isEmpty());

    int freePort = 0;
    {
        // Borrows a free port and closes it again at the end of the block, so that nothing listens
        // there when the message is sent.
        TLoopbackSocket probe(SOCK_STREAM);
        freePort = probe.Port();
    }
    EXPECT_FALSE(
        SendNetMessage(QStringLiteral("127.0.0.1"), QStringLiteral("x"), NetSettings(freePort)).Ok);
}

TEST(WinPopupTest, OneMailslotDatagramCarriesSenderRecipientAndText) {
    test::EnsureApp();
    TLoopbackSocket listener(SOCK_DGRAM);
    TNtfSettings settings = NetSettings(listener.Port());
    // With this set, SendNetworkMessage uses the datagram form instead of a session.
    settings.Is9x = true;
    const QString text = QStringLiteral("Diagram 'Net': over");
    ASSERT_TRUE(SendNetworkMessage(QStringLiteral("localhost"), text, settings).Ok);

    QByteArray dgm(2048, '\0');
    const ssize_t n = ::recv(listener.Fd(), dgm.data(), size_t(dgm.size()), 0);
    // 82 bytes are the 14-byte datagram header and two encoded names of 34 bytes; the message
    // follows from there.
    ASSERT_GT(n, 82);
    dgm.resize(n);
    EXPECT_EQ(uint8_t(dgm[0]), 0x10);
    // The length field does not count the 14 bytes of the header itself.
    EXPECT_EQ(qFromBigEndian<uint16_t>(dgm.constData() + 10), n - 14);
    EXPECT_EQ(dgm.mid(14, 34), EncodeNetBiosName(QByteArray("MYHOST"), 0x00));
    EXPECT_EQ(dgm.mid(48, 34), EncodeNetBiosName(QByteArray("LOCALHOST"), NbMessenger));
    const QByteArray smb = dgm.mid(82);
    ASSERT_TRUE(smb.startsWith("\xFFSMB"));
    EXPECT_EQ(uint8_t(smb[4]), 0x25);
    ASSERT_EQ(uint8_t(smb[32]), 17);
    const auto word = [&](int i) {
        // The words start at 33, after the 32-byte header and the count. 17 of them take 34 bytes
        // and the byte count 2 more, so the mailslot name begins at 69.
        return qFromLittleEndian<uint16_t>(smb.constData() + 33 + 2 * i);
    };
    EXPECT_EQ(word(14), 1); // mailslot write
    EXPECT_EQ(smb.mid(33 + 34 + 2, 18), QByteArray("\\MAILSLOT\\MESSNGR\0", 18));
    // Word 12 is the offset of the data from the start of the SMB header and word 11 its length.
    const QByteArray data = smb.mid(word(12), word(11));
    // Sender and recipient each end with a zero byte; the text is the rest and has none. The
    // sender here is the user name, not the host name.
    EXPECT_EQ(data, QByteArray("alice\0localhost\0", 16) + ToOem(text));
}

} // namespace
} // namespace skv
