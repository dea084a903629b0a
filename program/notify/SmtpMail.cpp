/*
 * Checks mail settings, composes a notification and sends it with libcurl, blocking the caller
 * until the transfer ends. SendNotificationMail parses the server, refuses a bad host or
 * recipient, and only then builds the message and sets up the handle; ReadUpload feeds the message
 * to libcurl piece by piece. The Problem functions return a sentence for the user or an empty
 * string, and SmtpServerProblem also guards the sending itself.
 */
#include "program/notify/SmtpMail.h"

#include "program/foundation/StringTable.h"
#include "program/notify/NtfSettings.h"
#include "program/platform/Clock.h"

#include <QDateTime>
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace skv {

namespace {

constexpr int DefaultSmtpPort = 25;
constexpr int StrNotification = 192;
// Three minutes for the whole transfer, on top of the separate limits for the connection and for
// one server reply.
constexpr long OverallTimeoutMs = 180000;

// Deliveries may run on several threads at once; call_once makes the late ones wait until the
// global setup is complete.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHostChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u'-' || c == u'_';
}

// Every line end (CR LF, a lone CR or a lone LF) as CR LF, so that the transfer's
// dot-stuffing sees every line start.
QByteArray WithCrLf(const QByteArray& in) {
    // "a\r\nb\rc\n" becomes "a\r\nb\r\nc\r\n": the LF of a CR LF pair is skipped, as it would
    // otherwise count as a second line end.
    QByteArray out;
    out.reserve(in.size() + in.size() / 16 + 2);
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < in.size() && in.at(i + 1) == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// A header text as an encoded word when it is not plain ASCII.
QByteArray HeaderText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // UTF-8 bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above
    // 0x7E). Control characters fail too, so a line break in the text gets encoded and can't end
    // the header early.
    const bool ascii =
        std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (ascii)
        return utf8;
    return "=?UTF-8?B?" + utf8.toBase64() + "?=";
}

// The message and how much of it has been handed out; Pos stays between 0 and the size of Data.
struct TUpload {
    QByteArray Data;
    qsizetype Pos = 0;
};

// libcurl calls this until it returns 0, which marks the end of the message. With 100 bytes left
// and room for 64, the calls return 64, 36 and 0.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* up = static_cast<TUpload*>(user);
    const size_t room = size * count;
    const size_t left = static_cast<size_t>(up->Data.size() - up->Pos);
    const size_t n = std::min(room, left);
    std::copy_n(up->Data.constData() + up->Pos, n, buffer);
    up->Pos += static_cast<qsizetype>(n);
    return n;
}

// Frees the handle and the recipient list on every way out of the sender. libcurl doesn't copy
// that list, so it has to live until the transfer is done.
struct TCurlEasy {
    CURL* Handle = curl_easy_init();
    curl_slist* Recipients = nullptr;
    ~TCurlEasy() {
        curl_slist_free_all(Recipients);
        if (Handle)
            curl_easy_cleanup(Handle);
    }
};

} // namespace

// Splits at the first colon: "mail:2525" gives port 2525, while "mail:", "mail:0" and "mail:x"
// give 25.
TSmtpServer ParseSmtpServer(const QString& setting) {
    TSmtpServer server;
    const QString text = setting.trimmed();
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) {
        server.Host = text;
        return server;
    }
    server.Host = text.left(colon).trimmed();
    bool ok = false;
    const int port = text.mid(colon + 1).trimmed().toInt(&ok);
    server.Port = ok && port > 0 && port <= 65535 ? port : DefaultSmtpPort;
    return server;
}

// An address without "@" gives -1 and one that starts with its only "@" gives 0, so a single
// comparison refuses both, as well as an empty address.
bool IsValidMailAddress(const QString& address) {
    const qsizetype at = address.lastIndexOf(u'@');
    if (at <= 0 || at == address.size() - 1)
        return false;
    return std::none_of(address.begin(), address.end(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7F || c.isSpace() || c == u'<' || c == u'>' ||
               c == u',';
    });
}

// Judges the host part alone; an empty setting and ":25" both count as no server.
QString SmtpServerProblem(const QString& setting) {
    const TSmtpServer server = ParseSmtpServer(setting);
    if (server.Host.isEmpty())
        return QStringLiteral("No SMTP server is set.");
    if (!std::all_of(server.Host.begin(), server.Host.end(), IsHostChar))
        return QStringLiteral("The SMTP server name may hold only letters, digits, \".\", \"-\" "
                              "and \"_\", optionally followed by \":\" and a port number.");
    return {};
}

// "mail" passes because the port is optional, but "mail:" doesn't: once there is a colon, a number
// must follow.
QString SmtpPortProblem(const QString& setting) {
    const QString text = setting.trimmed();
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0)
        return {};
    bool ok = false;
    const int port = text.mid(colon + 1).trimmed().toInt(&ok);
    if (ok && port > 0 && port <= 65535)
        return {};
    return QStringLiteral("The port after \":\" must be a number from 1 to 65535.");
}

QString RecipientProblem(const QString& address) {
    if (IsValidMailAddress(address.trimmed()))
        return {};
    return QStringLiteral("An e-mail address is name@domain, without blanks, commas, line breaks "
                          "or angle brackets.");
}

// The recipient must have passed IsValidMailAddress, because it goes into the headers unescaped
// and a line break in it would start a new header. The same address serves as To and From.
QByteArray ComposeNotificationMail(const QString& recipient, const QString& text,
                                   std::chrono::system_clock::time_point date) {
    const QByteArray address = recipient.toUtf8();
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
    QByteArray mail;
    mail += "Date: " + when.toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    mail += "To: " + address + "\r\n";
    mail += "From: \"Skyvane\" <" + address + ">\r\n";
    mail +=
        "Subject: " + HeaderText(QStringLiteral("Skyvane ") + LoadStr(StrNotification)) + "\r\n";
    mail += "MIME-Version: 1.0\r\n";
    mail += "Content-Type: text/plain; charset=UTF-8\r\n";
    mail += "Content-Transfer-Encoding: 8bit\r\n";
    mail += "\r\n";
    mail += WithCrLf(text.toUtf8()) + "\r\n\r\n";
    return mail;
}

TMailResult SendNotificationMail(const QString& recipient, const QString& text,
                                 const TNtfSettings& settings) {
    TMailResult result;
    const TSmtpServer server = ParseSmtpServer(settings.SMTPSrv);
    if (server.Host.isEmpty()) {
        result.Error = QStringLiteral("no SMTP server is set");
        return result;
    }
    if (!SmtpServerProblem(settings.SMTPSrv).isEmpty()) {
        result.Error = QStringLiteral("the SMTP server name is not a host name");
        return result;
    }
    if (!IsValidMailAddress(recipient)) {
        result.Error = QStringLiteral("the recipient is not a plain e-mail address");
        return result;
    }
    InitCurlOnce();
    TCurlEasy curl;
    if (!curl.Handle) {
        result.Error = QStringLiteral("the mail transfer could not be set up");
        return result;
    }
    CURL* h = curl.Handle;
    // The host goes into the URL as it is. The check above has left only letters, digits, ".", "-"
    // and "_", so nothing in it can act as a URL delimiter or get lost in Latin-1.
    const QByteArray url =
        "smtp://" + server.Host.toLatin1() + ':' + QByteArray::number(server.Port);
    const QByteArray address = recipient.toUtf8();
    const QByteArray envelope = '<' + address + '>';
    const QByteArray user = settings.SU.toUtf8();
    const QByteArray password = settings.SP.toUtf8();
    // libcurl keeps bare pointers to this object and to the error buffer, so both must outlive
    // curl_easy_perform.
    TUpload upload{ComposeNotificationMail(recipient, text, Clock().Now())};
    curl.Recipients = curl_slist_append(nullptr, envelope.constData());
    char errors[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
    // Without this libcurl may use signals for time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.SmtpConnectTimeoutMs));
    // This option takes whole seconds, so milliseconds are rounded up: 30000 gives 30 and 1500
    // gives 2. The lower bound of 1 keeps a setting of 0 from being passed on as 0.
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     static_cast<long>(std::max(1, (settings.SmtpReplyTimeoutMs + 999) / 1000)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, OverallTimeoutMs);
    if (settings.SAuth) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, envelope.constData());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, curl.Recipients);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    // Upload mode together with a recipient list makes libcurl send a mail, reading its text
    // through ReadUpload.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);

    const CURLcode code = curl_easy_perform(h);
    result.Ok = code == CURLE_OK;
    // The buffer stays empty when libcurl has no details to give; the general text for the code is
    // used then.
    if (!result.Ok)
        result.Error = QString::fromUtf8(errors[0] ? errors : curl_easy_strerror(code));
    return result;
}

} // namespace skv
