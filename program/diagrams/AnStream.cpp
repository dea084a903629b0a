/*
 * Reads and writes the sectioned key=value text through which objects store themselves. A reader
 * loads the whole input at construction, settles its encoding and takes in the header section;
 * ReadObject then puts one section at a time on a stack, where the typed Read calls look up keys
 * in the top one. A writer gathers its lines in memory, and for a file they reach the disk in
 * Close(). Write failures are remembered in a flag, whereas the strict number and date readers
 * throw EConvertError.
 */
#include "program/diagrams/AnStream.h"

#include "program/foundation/Rounding.h"

#include <QFile>
#include <QLocale>
#include <QStringDecoder>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace skv {

namespace {

constexpr const char* kHeaderLine = "Stream 1.1 File";
constexpr const char* kMarker = "[Object]";
// A diagram list is a few kilobytes; anything far larger is not one and is not read.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

// The cast to unsigned char matters: where char is signed, bytes of 0x80 and above would compare
// as negative and UTF-8 letters at the ends would be cut off.
std::string TrimControl(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

// Lines may be indented or quoted as in a mail reply: leading blanks and '>' go.
std::string LeadingTrimmed(const std::string& s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '>'))
        ++b;
    return s.substr(b);
}

// The first eight characters are "[object]" in any ASCII case.
bool IsMarkerAnyCase(const std::string& line) {
    // A prefix test, so text after the bracket does not stop a line from being a marker. Letters
    // are folded by hand to stay independent of the locale.
    if (line.size() < 8)
        return false;
    static const char kLower[] = "[object]";
    for (size_t i = 0; i < 8; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kLower[i])
            return false;
    }
    return true;
}

std::string Utf8(const QString& s) {
    return s.toStdString();
}

// A value must stay on its own line: line breaks become blanks.
std::string OneLine(const QString& s) {
    std::string out = Utf8(s);
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return out;
}

bool IsUtf8(const std::string& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoded text itself is not used; hasError() can answer only after the decoder has run
    // over the bytes.
    const QString text =
        decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
}

// The locale's short date format with a four-digit year, so that no century is lost.
QString DateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // Checked first, since replacing "yy" inside "yyyy" would double it. "dd.MM.yy" becomes
    // "dd.MM.yyyy".
    if (!format.contains(QStringLiteral("yyyy")))
        format.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    return format;
}

// Reads a whole file; nullopt when it exists but cannot be read, an empty text when it is
// missing.
std::optional<std::string> ReadWholeFile(const QString& fileName) {
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::string();
        return std::nullopt;
    }
    std::string text;
    char buf[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Too large a file counts as a failed read rather than being cut short. The max() keeps a
        // negative result out of the unsigned sum.
        if (n < 0 || text.size() + size_t(std::max<ssize_t>(n, 0)) > kMaxFileBytes) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

} // namespace

// A class that does not override this still has its section consumed, because ReadObject reads the
// lines before calling it.
void TClass::ReadFromStream(TAnStream&) {}
void TClass::WriteToStream(TAnStream&) const {}

std::optional<int64_t> ParseStreamInteger(const std::string& text) {
    std::string t = TrimControl(text);
    if (t.empty())
        return std::nullopt;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size())
        return std::nullopt;
    // strtoll alone would accept a number followed by other text; this check makes "12a" fail
    // while "+5" and "-5" pass.
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9')
            return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would be
    // mistaken for its own.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return v;
}

TAnStream::TAnStream(const QString& fileName, bool forWriting) : FForWriting(forWriting) {
    if (forWriting) {
        FAtEnd = false;
        // Existing content is emptied here, while the new text is written in Close(). A new file
        // is readable and writable by its owner alone, and a symbolic link as the last part of the
        // path makes the open fail.
        FFd = ::open(QFile::encodeName(fileName).constData(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        FOpened = FFd >= 0;
        // If the open failed, this call sets FWriteFailed, so Ok() is false from the start.
        WriteRaw(kHeaderLine);
        return;
    }
    std::optional<std::string> text = ReadWholeFile(fileName);
    if (!text) {
        // No section is pushed in this case, so lookups find nothing and the readers return their
        // empty values.
        FReadFailed = true; // an empty stream; the caller decides what the file is worth
        return;
    }
    FText = std::move(*text);
    OpenText();
}

TAnStream::TAnStream(TInMemory, bool forWriting, std::string text)
    : FForWriting(forWriting), FInMemory(true) {
    if (forWriting) {
        FAtEnd = false;
        FOpened = true;
        WriteRaw(kHeaderLine);
        return;
    }
    FText = std::move(text);
    OpenText();
}

TAnStream::~TAnStream() {
    // The result is lost here; a caller that needs to know whether the file was written calls
    // Close() itself.
    Close();
}

void TAnStream::OpenText() {
    if (FText.compare(0, 3, "\xEF\xBB\xBF") == 0)
        FPos = 3;
    // Decided once for the whole text: a single invalid sequence makes all values decode as
    // Latin-1.
    FLatin1 = !IsUtf8(FText);
    FAtEnd = FPos >= FText.size();
    // ReadSection writes into the current section without a null check, so one must be pushed
    // first. The header section stays at the bottom of the stack and answers lookups made outside
    // an object.
    PushSection();
    ReadSection(true);
    // Runs during construction, so an override of ReadIntegerStrict in a derived class is not
    // called.
    FCount = ReadIntegerStrict(QStringLiteral("Count"));
}

QString TAnStream::Decode(const std::string& bytes) const {
    return FLatin1 ? QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()))
                   : QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

bool TAnStream::Close() {
    // Readers and memory writers have no descriptor to flush; a writer that is already closed
    // repeats its result.
    if (FClosed || !FForWriting || FInMemory) {
        FClosed = true;
        return !FWriteFailed;
    }
    FClosed = true;
    if (FFd < 0) {
        FWriteFailed = true;
        return false;
    }
    size_t done = 0;
    while (done < FOutText.size()) {
        // write() may take only part of the data, so the loop goes on from where it stopped.
        const ssize_t n = ::write(FFd, FOutText.data() + done, FOutText.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    bool ok = done == FOutText.size() && ::fsync(FFd) == 0;
    // close() comes first in the expression so that the descriptor is released even after a failed
    // write or sync.
    ok = ::close(FFd) == 0 && ok;
    FFd = -1;
    if (!ok)
        FWriteFailed = true;
    return !FWriteFailed;
}

void TAnStream::WriteCount(int32_t n) {
    if (FForWriting)
        FCount = n;
    WriteLine("Count", std::to_string(n));
}

void TAnStream::PushSection() {
    FSections.push_back(std::make_unique<TStore>());
}

void TAnStream::PopSection() {
    if (!FSections.empty())
        FSections.pop_back();
}

bool TAnStream::ReadLine(std::string& line) {
    if (FPos >= FText.size())
        return false;
    // A last line without a line end is still returned, and an empty line counts as a line. Both
    // "\n" and "\r\n" are accepted.
    size_t nl = FText.find('\n', FPos);
    size_t end = nl == std::string::npos ? FText.size() : nl;
    line.assign(FText, FPos, end - FPos);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    FPos = nl == std::string::npos ? FText.size() : nl + 1;
    return true;
}

// The marker that ends a section is consumed, so the next call starts with the lines of the
// following object. Lines beyond the limit are still read, which keeps the position right for that
// object.
void TAnStream::ReadSection(bool trimmed) {
    TStore* store = CurrentSection();
    std::string line;
    while (ReadLine(line)) {
        std::string text = trimmed ? LeadingTrimmed(line) : line;
        bool marker = false;
        if (trimmed) {
            marker = IsMarkerAnyCase(text);
        } else {
            marker = text == kMarker;
            // Kept as an ordinary line, so whatever it meant to open is not read.
            if (!marker && IsMarkerAnyCase(LeadingTrimmed(text)))
                FLostLines = true;
        }
        if (marker) {
            store->EndMarker = text;
            break;
        }
        // Lines past the limit are dropped; the first ones are what the object reads.
        if (store->Lines.size() < TStore::kMaxLines)
            store->Lines.push_back(std::move(text));
        else
            FLostLines = true;
    }
    FAtEnd = FPos >= FText.size();
}

std::optional<std::string> TAnStream::FindValue(const QString& key) {
    TStore* store = CurrentSection();
    if (!store)
        return std::nullopt;
    // The "=" is part of the comparison, so "Count" does not match "Counter=3". Keys are
    // case-sensitive, and a present but empty value differs from a missing key.
    std::string prefix = Utf8(key) + "=";
    for (const auto& line : store->Lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    return std::nullopt;
}

// The section is read even when object is null, so the stream moves past it; popping makes the
// enclosing section current again.
void TAnStream::ReadObject(std::unique_ptr<TClass>& object) {
    PushSection();
    ReadSection(true);
    if (object)
        object->ReadFromStream(*this);
    PopSection();
}

// There is no end marker: a section lasts until the next "[Object]". An object must therefore
// write its own keys before it writes another object, or they would land in that one's section.
void TAnStream::WriteObject(const TClass& object) {
    WriteRaw(kMarker);
    WriteInteger(QStringLiteral("Type"), 32767);
    object.WriteToStream(*this);
}

// Lenient: a missing key, text that is no integer and a value outside 32 bits, such as 3000000000,
// all give 0.
int32_t TAnStream::ReadInteger(const QString& key) {
    auto v = FindValue(key);
    if (!v)
        return 0;
    auto n = ParseStreamInteger(*v);
    return n && *n >= INT32_MIN && *n <= INT32_MAX ? int32_t(*n) : 0;
}

int64_t TAnStream::ReadInt64(const QString& key) {
    auto v = FindValue(key);
    return v ? ParseStreamInteger(*v).value_or(0) : 0;
}

QString TAnStream::ReadString(const QString& key) {
    auto v = FindValue(key);
    return v ? Decode(*v) : QString();
}

QString TAnStream::ReadText(const QString& key) {
    return ReadString(key);
}

bool TAnStream::ReadBool(const QString& key) {
    auto v = FindValue(key);
    // Only "True" in exactly this case counts; "true" and "1" read as false.
    return v && TrimControl(*v) == "True";
}

// Missing and blank values are still 0, but other text that is not a 32-bit integer throws.
int32_t TAnStream::ReadIntegerStrict(const QString& key) {
    auto v = FindValue(key);
    if (!v || TrimControl(*v).empty())
        return 0;
    auto n = ParseStreamInteger(*v);
    if (!n || *n < INT32_MIN || *n > INT32_MAX)
        throw EConvertError("'" + TrimControl(*v) + "' is not a valid integer value");
    return int32_t(*n);
}

double TAnStream::ReadComp(const QString& key) {
    auto v = FindValue(key);
    if (!v)
        return 0;
    const std::string t = TrimControl(*v);
    if (t.empty())
        return 0;
    // from_chars does not accept a leading "+", so it is stepped over.
    const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
    const char* end = t.data() + t.size();
    double d = 0;
    auto [stop, ec] = std::from_chars(begin, end, d);
    // Requiring the whole text to be consumed sends "12,5" on to the locale's parser instead of
    // reading it as 12.
    bool ok = ec == std::errc() && stop == end;
    // A file written where the decimal point is not '.'.
    const QLocale locale;
    if (!ok && locale.decimalPoint() != QLatin1String("."))
        d = locale.toDouble(Decode(t), &ok);
    // from_chars also reads "inf" and "nan", which are refused here.
    if (!ok || !std::isfinite(d))
        throw EConvertError("'" + t + "' is not a valid floating point value");
    return RoundHalfEven(d);
}

QDate TAnStream::ReadDate(const QString& key) {
    auto v = FindValue(key);
    if (!v)
        return {};
    const QString t = Decode(TrimControl(*v));
    if (t.isEmpty())
        return {};
    // The writer's form first; then forms another machine may have written.
    for (const QLocale& locale : {QLocale(), QLocale::c()}) {
        for (const QString& format :
             {DateFormat(locale), locale.dateFormat(QLocale::ShortFormat)}) {
            // The first format that gives a valid date wins, so where day and month could be
            // swapped the user's own locale decides.
            const QDate d = locale.toDate(t, format);
            if (d.isValid())
                return d;
        }
    }
    const QDate iso = QDate::fromString(t, Qt::ISODate);
    if (iso.isValid())
        return iso;
    throw EConvertError("'" + Utf8(t) + "' is not a valid date");
}

void TAnStream::WriteRaw(const std::string& line) {
    // A write after Close() is dropped and turns Ok() false.
    if (!FOpened || FClosed) {
        FWriteFailed = true;
        return;
    }
    FOutText += line;
    FOutText += "\r\n";
}

void TAnStream::WriteLine(const std::string& key, const std::string& value) {
    WriteRaw(key + "=" + value);
}

void TAnStream::WriteInteger(const QString& key, int32_t value) {
    WriteLine(Utf8(key), std::to_string(value));
}

void TAnStream::WriteInt64(const QString& key, int64_t value) {
    WriteLine(Utf8(key), std::to_string(value));
}

void TAnStream::WriteIntegerNonZero(const QString& key, int32_t value) {
    // Zero can be left out because ReadInteger returns 0 for a missing key.
    if (value != 0)
        WriteInteger(key, value);
}

void TAnStream::WriteInt64NonZero(const QString& key, int64_t value) {
    if (value != 0)
        WriteInt64(key, value);
}

void TAnStream::WriteString(const QString& key, const QString& value) {
    WriteLine(Utf8(key), OneLine(value));
}

void TAnStream::WriteStringNonEmpty(const QString& key, const QString& value) {
    if (!value.isEmpty())
        WriteString(key, value);
}

void TAnStream::WriteText(const QString& key, const QString& value) {
    WriteString(key, value);
}

void TAnStream::WriteBool(const QString& key, bool value) {
    WriteLine(Utf8(key), value ? "True" : "False");
}

void TAnStream::WriteBoolTrue(const QString& key, bool value) {
    // A missing key reads back as false, so false needs no line.
    if (value)
        WriteBool(key, value);
}

void TAnStream::WriteIntegerStrict(const QString& key, int32_t value) {
    WriteInteger(key, value);
}

void TAnStream::WriteComp(const QString& key, double value) {
    // A whole number: no decimals; what cannot be one is written as 0.
    const double whole = std::isfinite(value) ? RoundHalfEven(value) : 0.0;
    // Room for the largest double, which has 309 digits before the point, with its sign and the
    // closing zero.
    char buf[400];
    // Negative zero equals 0 and is replaced, so the text is "0" and not "-0".
    std::snprintf(buf, sizeof buf, "%.0f", whole == 0 ? 0.0 : whole);
    WriteLine(Utf8(key), buf);
}

void TAnStream::WriteDate(const QString& key, const QDate& value) {
    const QLocale locale;
    // An invalid date leaves an empty value, which ReadDate turns back into a null date.
    // DateFormat is also the first format ReadDate tries.
    WriteLine(Utf8(key), value.isValid() ? Utf8(locale.toString(value, DateFormat(locale))) : "");
}

bool TAnStream::ValueExists(const QString& key) {
    // True for a key with an empty value too, which ReadString alone does not make plain.
    return FindValue(key).has_value();
}

} // namespace skv
