/*
 * Turns a language file into text lines and tells what kind each line is. ReadProgramFolderFile
 * fetches the raw bytes under checks of name, type and size, and DecodeLanguageFile turns bytes
 * into lines. The character set must be known before the text can be decoded, so DeclaredCharset
 * first scans the undecoded bytes and hands the value to ApplyLanguageHeaderKey. The line tests
 * keep no state between calls.
 */
#include "program/foundation/LanguageFile.h"

#include "program/foundation/Charset.h"
#include "program/platform/Folders.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skv {
namespace {

const QLatin1String kHeaderMark("[Intl File");

int NumberOr(const QString& text, int fallback) {
    bool ok = false;
    const int n = text.trimmed().toInt(&ok, 10);
    return ok ? n : fallback;
}

// Splits at CR LF, LF or a lone CR, the line ends an 8-bit text file may have.
template <typename Text, typename Out> void SplitLines(const Text& text, Out& lines) {
    // Empty lines are kept, but a line end at the very end adds no empty last line: "a\r\n\r\nb\n"
    // gives "a", "" and "b".
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = text.at(i);
        if (c != '\n' && c != '\r')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == '\r' && i + 1 < n && text.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut off.
bool IsValidUtf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned c = p[i];
        int extra = 0;
        unsigned min = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte at i needs `extra` more bytes: for a three-byte lead with only two bytes
        // left, 2 <= 2 refuses it before p[i + 2] is read past the data.
        if (n - i <= extra)
            return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

// Blank as the file format means it: nothing but spaces and control characters.
bool IsBlankLanguageLine(const QString& line) {
    for (QChar c : line)
        if (c.unicode() > u' ')
            return false;
    return true;
}

bool IsLanguageComment(const QString& line) {
    return line.startsWith(u'#') || line.startsWith(u';');
}

// "[name]" at the very start of the line; the name ends at the next "]".
bool LanguageSectionName(const QString& line, QString& name) {
    if (!line.startsWith(u'['))
        return false;
    const qsizetype close = line.indexOf(u']', 1);
    if (close < 0)
        return false;
    name = line.mid(1, close - 1);
    return true;
}

// Keys match exactly, case and spaces included, and unknown ones leave `font` alone. The value is
// everything after the first "=", and a repeated key overwrites the earlier one.
void ApplyLanguageHeaderKey(const QString& line, TLanguageFont& font) {
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0)
        return;
    const QStringView key = QStringView(line).left(eq);
    const QString value = line.mid(eq + 1);
    if (key == QLatin1String("Charset"))
        font.Charset = NumberOr(value, 1);
    else if (key == QLatin1String("Font"))
        font.Name = value;
    else if (key == QLatin1String("FontSize"))
        font.Size = NumberOr(value, 0);
}

bool IsLanguageHeader(const QString& line) {
    return line.startsWith(kHeaderMark);
}

bool IsBareFileName(const QString& name) {
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(u'\\') &&
           !name.contains(QLatin1String("..")) && !name.contains(QChar(0)) && name != u'.';
}

std::optional<QByteArray> ReadProgramFolderFile(const std::filesystem::path& folder,
                                                const QString& name) {
    if (!IsBareFileName(name))
        return std::nullopt;
    const std::filesystem::path path = folder / name.toStdString();
    // No following a link out of the folder, and no waiting on a pipe put in its place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<QByteArray> result;
    // The checks look at the open descriptor, not the path, so they hold for the very file that is
    // read. The size limit also bounds the allocation below.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxLanguageFileBytes) {
        QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
        qsizetype got = 0;
        while (got < bytes.size()) {
            const ssize_t r =
                ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
            if (r < 0 && errno == EINTR)
                continue;
            // Zero is the end of the file and a negative result an error; either way the bytes
            // read so far are kept, and `got` marks where the uninitialized rest begins.
            if (r <= 0)
                break;
            got += r;
        }
        bytes.truncate(got); // a file that shrank while read gives what was there
        result = std::move(bytes);
    }
    ::close(fd);
    return result;
}

int DeclaredCharset(const QByteArray& bytes) {
    QList<QByteArray> lines;
    SplitLines(bytes, lines);
    TLanguageFont font;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& raw = lines.at(i);
        if (raw.startsWith('#') || raw.startsWith(';') || raw.trimmed().isEmpty())
            continue;
        // The header and the line after it are both passed over: this ++i skips one, the loop's
        // own the other. Without this branch a header that closes its bracket would count as the
        // first section and end the scan.
        if (raw.startsWith("[Intl File")) {
            ++i;
            continue;
        }
        if (raw.startsWith('[') && raw.indexOf(']') > 0)
            break;
        if (raw.startsWith("Charset="))
            ApplyLanguageHeaderKey(QString::fromLatin1(raw), font);
    }
    return font.Charset;
}

QStringList DecodeLanguageFile(const QByteArray& bytes) {
    // The mark is dropped either way; if invalid UTF-8 follows it, the declared character set
    // decides.
    const bool bom = bytes.startsWith("\xEF\xBB\xBF");
    const QByteArray body = bom ? bytes.mid(3) : bytes;
    const QString text = bom && IsValidUtf8(body) ? QString::fromUtf8(body)
                                                  : DecodeCharset(body, DeclaredCharset(body));
    QStringList lines;
    SplitLines(text, lines);
    return lines;
}

} // namespace skv
