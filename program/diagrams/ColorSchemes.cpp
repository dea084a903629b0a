/*
 * Keeps a list of named colour schemes headed by a fixed default, and carries the others to and
 * from a text file of bracketed sections. The constructor places the default, then loads the file
 * or, when there is none, appends the ready-made schemes. Loading decodes the bytes, cuts them
 * into sections and turns each complete section into a scheme; saving walks the list from position
 * 1, so the default is not written. Both directions share the key table and the list of field
 * pointers, which must stay in the same order. Schemes sit behind unique_ptr, so references handed
 * out survive growth of the list.
 */
#include "program/diagrams/ColorSchemes.h"

#include "hive/HiveFile.h"
#include "program/foundation/Settings.h"

#include <QFile>
#include <QStringDecoder>
#include <array>
#include <string>

namespace skv {

// Spelled a second time in DefaultScheme below; the two must match, or a lookup by this name
// misses the entry at position 0.
const char* const DefaultSchemeName = "<Default>";

namespace {

struct TBuiltIn {
    const char* Name;
    TColor Input, Output, Average, Frame, Background;
};

constexpr TBuiltIn DefaultScheme{"<Default>", 0xFFFF00, 0x00FFFF, 0x00FF00, 0xC0C0C0, 0x800000};
// Colours run input, output, average, frame, background, with blue in the high byte: 0xFFFF00 is
// cyan and 0x800000 a dark blue. "Blue Tray" repeats the default's five colours, so FindByColors
// finds the default first for them.
constexpr std::array<TBuiltIn, 4> BuiltIns{{
    {"Indicator", 0x00FF00, 0x00FFFF, 0xFFFF00, 0xC0C0C0, 0x000000},
    {"Old-style", 0x00FFFF, 0x00FF00, 0x00FF00, 0x404000, 0x808000},
    {"Blue Tray", 0xFFFF00, 0x00FFFF, 0x00FF00, 0xC0C0C0, 0x800000},
    {"Silver Tray", 0xFF0000, 0x0000FF, 0x00FFFF, 0x808080, 0xC0C0C0},
}};

// Key names in the order they are read and written.
constexpr std::array<const char*, 5> Keys{"InputColor", "OutputColor", "AverageColor", "FrameColor",
                                          "BackgroundColor"};

TColorScheme FromBuiltIn(const TBuiltIn& b) {
    TColorScheme s;
    s.Name = QString::fromLatin1(b.Name);
    s.InputColor = b.Input;
    s.OutputColor = b.Output;
    s.AverageColor = b.Average;
    s.FrameColor = b.Frame;
    s.BackgroundColor = b.Background;
    return s;
}

// Entry i belongs to Keys[i]. TColorScheme declares background before frame, the other way round
// from here, so following its declaration order would swap those two colours in the file.
std::array<TColor*, 5> Fields(TColorScheme& s) {
    return {&s.InputColor, &s.OutputColor, &s.AverageColor, &s.FrameColor, &s.BackgroundColor};
}

QString DecodeText(const QByteArray& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) // an older file in an 8-bit code page
        text = QString::fromLatin1(bytes);
    // A byte order mark left in place would hide the opening bracket of a section header on the
    // first line, and that section would be lost.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

struct TSection {
    QString Name;
    std::vector<std::pair<QString, QString>> Values;

    // The first value of a key, which is matched without regard to case.
    const QString* Value(const QString& key) const {
        // The pointer returned looks into Values, so it lasts only as long as that vector is
        // unchanged.
        for (const auto& [k, v] : Values)
            if (k.compare(key, Qt::CaseInsensitive) == 0)
                return &v;
        return nullptr;
    }
};

// Sections in file order. Every section stands alone, so names that differ only in case
// (or repeat) never merge.
std::vector<TSection> ParseProfile(const QString& text) {
    std::vector<TSection> sections;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')))
            continue;
        if (trimmed.startsWith(QLatin1Char('['))) {
            // The last bracket closes the header, so a name may itself contain one: "[a]b]" gives
            // "a]b".
            const qsizetype close = trimmed.lastIndexOf(QLatin1Char(']'));
            if (close > 0)
                sections.push_back({trimmed.mid(1, close - 1), {}});
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Lines without an equals sign, and values ahead of the first section, are dropped.
        if (eq < 0 || sections.empty())
            continue;
        // The split is at the first equals sign; later ones stay in the value.
        sections.back().Values.emplace_back(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return sections;
}

// A section name cannot hold a line break; such characters are written as blanks.
QString SectionName(const QString& name) {
    QString out = name;
    for (QChar& c : out)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            c = QLatin1Char(' ');
    return out;
}

} // namespace

TColorSchemes::TColorSchemes(QString file) : FFile(std::move(file)) {
    if (FFile.isEmpty())
        FFile = GetDataFolder() + QStringLiteral("/schemes.dat");
    FItems.push_back(std::make_unique<TColorScheme>(FromBuiltIn(DefaultScheme)));
    // An existing file suppresses the ready-made schemes even when it yields no scheme at all; the
    // list then holds just the default.
    if (QFile::exists(FFile))
        Load();
    else
        AddBuiltIns();
}

TColorScheme* TColorSchemes::FindByName(const QString& name) {
    for (auto& s : FItems)
        if (s->Name == name)
            return s.get();
    return nullptr;
}

TColorScheme& TColorSchemes::FindByNameOrDefault(const QString& name) {
    TColorScheme* s = FindByName(name);
    return s ? *s : *FItems.front();
}

// The first match in list order wins. Background comes before frame in the parameters, and since
// all five are plain integers the compiler does not notice a swap.
TColorScheme* TColorSchemes::FindByColors(TColor input, TColor output, TColor average,
                                          TColor background, TColor frame) {
    for (auto& s : FItems)
        if (s->InputColor == input && s->OutputColor == output && s->AverageColor == average &&
            s->BackgroundColor == background && s->FrameColor == frame)
            return s.get();
    return nullptr;
}

void TColorSchemes::MakeUniqueName(TColorScheme& scheme) {
    const QString base = scheme.Name;
    // Cleared so that a scheme already in the list does not collide with its own name.
    scheme.Name.clear();
    QString candidate = base;
    // With "Mine" and "Mine 1" taken by other schemes, the search settles on "Mine 2".
    for (int n = 1; FindByName(candidate); ++n)
        candidate = base + QLatin1Char(' ') + QString::number(n);
    scheme.Name = candidate;
}

TColorScheme& TColorSchemes::Add(const TColorScheme& scheme) {
    FItems.push_back(std::make_unique<TColorScheme>(scheme));
    return *FItems.back();
}

bool TColorSchemes::Delete(int position) {
    if (position < 1 || position >= Count())
        return false;
    // Frees the scheme, so pointers to it dangle. Pointers to the other schemes stay valid, but
    // positions after the removed one drop by one.
    FItems.erase(FItems.begin() + position);
    return true;
}

// Names already in the list are passed over, so a user's scheme of the same name is kept and a
// repeated call adds no duplicates.
void TColorSchemes::AddBuiltIns() {
    for (const TBuiltIn& b : BuiltIns)
        if (!FindByName(QString::fromLatin1(b.Name)))
            Add(FromBuiltIn(b));
}

// Adds to the current list without clearing it or checking for equal names.
bool TColorSchemes::Load() {
    QFile file(FFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const TSection& section : ParseProfile(DecodeText(file.readAll()))) {
        TColorScheme scheme;
        scheme.Name = section.Name;
        bool complete = true;
        const auto fields = Fields(scheme);
        for (size_t i = 0; i < Keys.size() && complete; ++i) {
            const QString* text = section.Value(QString::fromLatin1(Keys[i]));
            // Stays false for a missing key, so an absent colour and a failed conversion end the
            // loop alike.
            bool ok = false;
            if (text)
                *fields[i] = text->toInt(&ok, 10);
            complete = ok;
        }
        if (complete) // a section with a missing or non-numeric colour is skipped
            Add(scheme);
    }
    return true;
}

bool TColorSchemes::Save() const {
    if (Count() <= 1) {
        // No user schemes: no file, so the next start offers the ready-made ones again.
        return !QFile::exists(FFile) || QFile::remove(FFile);
    }
    QString text;
    for (int i = 1; i < Count(); ++i) {
        TColorScheme s = *FItems[i];
        text += QLatin1Char('[') + SectionName(s.Name) + QStringLiteral("]\r\n");
        const auto fields = Fields(s);
        // Colours are written as signed decimal numbers, the form Load parses: 0x800000 becomes
        // 8388608.
        for (size_t k = 0; k < Keys.size(); ++k)
            text += QString::fromLatin1(Keys[k]) + QLatin1Char('=') + QString::number(*fields[k]) +
                    QStringLiteral("\r\n");
    }
    return WriteFileAtomically(QFile::encodeName(FFile).toStdString(), text.toUtf8().toStdString());
}

} // namespace skv
