#include "program/diagrams/AnStream.h"

#include <QLocale>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace skv {

namespace {

constexpr const char* kHeaderLine = "Stream 1.1 File";

std::string TrimControl(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

std::string LeadingTrimmed(const std::string& s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '>'))
        ++b;
    return s.substr(b);
}

bool IsMarker(const std::string& line, bool anyCase) {
    if (!anyCase)
        return line == "[Object]";
    if (line.size() < 8)
        return false;
    static const char kMarker[] = "[object]";
    for (size_t i = 0; i < 8; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kMarker[i])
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

} // namespace

void TClass::ReadFromStream(TAnStream&) {}
void TClass::WriteToStream(TAnStream&) const {}

std::optional<int64_t> ParseStreamInteger(const std::string& text) {
    std::string t = TrimControl(text);
    if (t.empty())
        return std::nullopt;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size())
        return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9')
            return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return v;
}

TAnStream::TAnStream(const QString& fileName, bool forWriting) : FForWriting(forWriting) {
    std::string path = fileName.toStdString();
    if (forWriting) {
        FAtEnd = false;
        FOut = std::fopen(path.c_str(), "wb");
        WriteRaw(kHeaderLine);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return; // an empty stream
    std::stringstream ss;
    ss << in.rdbuf();
    FText = ss.str();
    FAtEnd = FText.empty();
    PushSection();
    ReadSection(true);
    FCount = ReadIntegerStrict("Count");
}

TAnStream::~TAnStream() {
    Close();
}

bool TAnStream::Close() {
    if (!FOut)
        return !FWriteFailed;
    bool ok = std::fflush(FOut) == 0 && ::fsync(::fileno(FOut)) == 0;
    ok = std::fclose(FOut) == 0 && ok;
    FOut = nullptr;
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
    size_t nl = FText.find('\n', FPos);
    size_t end = nl == std::string::npos ? FText.size() : nl;
    line.assign(FText, FPos, end - FPos);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    FPos = nl == std::string::npos ? FText.size() : nl + 1;
    return true;
}

void TAnStream::ReadSection(bool trimmed) {
    TStore* store = CurrentSection();
    std::string line;
    while (ReadLine(line)) {
        std::string text = trimmed ? LeadingTrimmed(line) : line;
        if (IsMarker(text, trimmed)) {
            store->EndMarker = text;
            break;
        }
        // Lines past the limit are dropped; the first ones are what the object reads.
        if (store->Lines.size() < TStore::kMaxLines)
            store->Lines.push_back(std::move(text));
    }
    FAtEnd = FPos >= FText.size();
}

std::optional<std::string> TAnStream::FindValue(const QString& key) {
    TStore* store = CurrentSection();
    if (!store)
        return std::nullopt;
    std::string prefix = Utf8(key) + "=";
    for (const auto& line : store->Lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    return std::nullopt;
}

void TAnStream::ReadObject(std::unique_ptr<TClass>& object) {
    PushSection();
    ReadSection(true);
    if (object)
        object->ReadFromStream(*this);
    PopSection();
}

void TAnStream::WriteObject(const TClass& object) {
    WriteRaw("[Object]");
    WriteInteger("Type", 32767);
    object.WriteToStream(*this);
}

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
    return v ? QString::fromStdString(*v) : QString();
}

QString TAnStream::ReadText(const QString& key) {
    return ReadString(key);
}

bool TAnStream::ReadBool(const QString& key) {
    auto v = FindValue(key);
    return v && TrimControl(*v) == "True";
}

int32_t TAnStream::ReadIntegerStrict(const QString& key) {
    auto v = FindValue(key);
    if (!v || TrimControl(*v).empty())
        return 0;
    auto n = ParseStreamInteger(*v);
    if (!n || *n < INT32_MIN || *n > INT32_MAX)
        throw EConvertError("'" + *v + "' is not a valid integer value");
    return int32_t(*n);
}

double TAnStream::ReadComp(const QString& key) {
    auto v = FindValue(key);
    if (!v)
        return 0;
    std::string t = TrimControl(*v);
    if (t.empty())
        return 0;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(d))
        throw EConvertError("'" + t + "' is not a valid floating point value");
    std::fesetround(FE_TONEAREST);
    return std::nearbyint(d); // halves to even
}

QDate TAnStream::ReadDate(const QString& key) {
    auto v = FindValue(key);
    if (!v)
        return {};
    QString t = QString::fromStdString(TrimControl(*v));
    if (t.isEmpty())
        return {};
    // The writer's locale first; then forms another machine may have written.
    for (const QLocale& locale : {QLocale::system(), QLocale::c()}) {
        QDate d = locale.toDate(t, QLocale::ShortFormat);
        if (d.isValid())
            return d;
    }
    QDate iso = QDate::fromString(t, Qt::ISODate);
    if (iso.isValid())
        return iso;
    throw EConvertError("'" + t.toStdString() + "' is not a valid date");
}

void TAnStream::WriteRaw(const std::string& line) {
    if (!FOut) {
        FWriteFailed = true;
        return;
    }
    std::string text = line + "\r\n";
    if (std::fwrite(text.data(), 1, text.size(), FOut) != text.size())
        FWriteFailed = true;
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
    if (value)
        WriteBool(key, value);
}

void TAnStream::WriteIntegerStrict(const QString& key, int32_t value) {
    WriteInteger(key, value);
}

void TAnStream::WriteComp(const QString& key, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    WriteLine(Utf8(key), buf);
}

void TAnStream::WriteDate(const QString& key, const QDate& value) {
    WriteLine(Utf8(key),
              value.isValid() ? Utf8(QLocale::system().toString(value, QLocale::ShortFormat)) : "");
}

bool TAnStream::ValueExists(const QString& key) {
    return FindValue(key).has_value();
}

} // namespace skv
